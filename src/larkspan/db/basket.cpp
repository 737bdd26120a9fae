/*
 * Keeps the question basket, a SQLite file of chosen questions (basket_items) and their pictures
 * (basket_media). A source bank is identified by a normalised path key, and both tables are
 * written and searched with that key, so every path has to pass through norm_path_key first.
 * Adding a question looks for the same id and bank, then for equal content, before it takes the
 * next position; removing one also drops pictures that no remaining item needs. Most operations
 * have a form on an open Basket that does the work and a form on a path that opens one and
 * forwards to it.
 */
#include "larkspan/db/basket.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "larkspan/common/errors.h"
#include "larkspan/common/unicode.h"
#include "larkspan/db/basket_migrate.h"
#include "larkspan/db/conn_cache.h"
#include "larkspan/db/content_hash.h"
#include "larkspan/db/connection.h"
#include "larkspan/db/question_duplicates.h"
#include "larkspan/db/questions.h"
#include "larkspan/db/sql_in_list.h"
#include "larkspan/db/store.h"
#include "larkspan/platform/system.h"

namespace fs = std::filesystem;

namespace larkspan::db {

namespace {

// Applies "." and ".." to the segments of a path below its prefix.
std::vector<std::string> fold_segments(const std::vector<std::string>& parts, bool rooted) {
  std::vector<std::string> out;
  for (const auto& p : parts) {
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      // A ".." cancels the segment before it. With nothing left to cancel it is dropped under a
      // root but kept in a relative path: "/a/../../b" folds to "b" below the root, while
      // "a/../../b" folds to "../b". A kept ".." can't itself be cancelled by the next one.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(p);
      }
      continue;
    }
    out.push_back(p);
  }
  return out;
}

std::vector<std::string> split(std::string_view s, char sep) {
  // Adjacent separators yield empty segments, and empty input yields one; fold_segments discards
  // them.
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      break;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::string detail::norm_path_key_windows(std::string_view input) {
  // Works on the text alone and never asks the file system, so links and the current directory
  // play no part and a relative path stays relative. The steps are: unify separators, split off
  // the drive or share, fold the segments, lower the case. "C:/Banks/./x/../Math.lqbx" becomes
  // "c:\banks\math.lqbx".
  std::string path(input);
  for (auto& c : path) {
    if (c == '/') c = '\\';
  }
  // Drive part: "C:" or the "\\server\share" of a network path.
  std::string prefix;
  std::string rest = path;
  if (path.size() >= 2 && path[1] == ':' && is_drive_letter(path[0])) {
    prefix = path.substr(0, 2);
    rest = path.substr(2);
  } else if (path.size() >= 3 && path[0] == '\\' && path[1] == '\\' && path[2] != '\\') {
    // Server and share together form the prefix, so ".." can't climb out of the share:
    // "\\srv\share\a\..\..\b" becomes "\\srv\share\b". A path that ends before or within the share
    // name is all prefix.
    size_t server_end = path.find('\\', 2);
    if (server_end == std::string::npos) {
      prefix = path;
      rest.clear();
    } else {
      size_t share_end = path.find('\\', server_end + 1);
      if (share_end == std::string::npos) {
        prefix = path;
        rest.clear();
      } else {
        prefix = path.substr(0, share_end);
        rest = path.substr(share_end);
      }
    }
  }
  // The separator after the prefix decides whether the path is rooted. "C:x" has none and stays
  // "c:x", distinct from "c:\x", because it is relative to the drive's current directory.
  bool rooted = false;
  if (!rest.empty() && rest[0] == '\\') {
    rooted = true;
    prefix += '\\';
    size_t i = rest.find_first_not_of('\\');
    rest = i == std::string::npos ? std::string() : rest.substr(i);
  }
  auto segs = fold_segments(split(rest, '\\'), rooted);
  std::string out = prefix + join(segs, '\\');
  // A path that folds away entirely, such as "a\..", becomes ".", so a key is never empty.
  // Pictures stored without a bank have an empty source_db and therefore can't be confused with
  // those of a bank.
  if (out.empty()) out = ".";
  return unicode::lower(out);
}

std::string detail::norm_path_key_posix(std::string_view path) {
  // Unlike the Windows form this keeps the case and treats a backslash as an ordinary character.
  // Repeated leading slashes collapse to one, so "//a/b/" becomes "/a/b".
  const bool rooted = !path.empty() && path[0] == '/';
  auto segs = fold_segments(split(path, '/'), rooted);
  std::string out = (rooted ? "/" : "") + join(segs, '/');
  if (out.empty()) out = ".";
  return out;
}

std::string norm_path_key(const std::optional<std::string>& path) {
  const std::string p = path.value_or("");
  // The platform is fixed when compiling, so a build produces one style of key. A missing path is
  // handled as an empty one and gives ".".
  if constexpr (platform::kPathsIgnoreCase) return detail::norm_path_key_windows(p);
  return detail::norm_path_key_posix(p);
}

ConnectionLease detail::basket_conn(const fs::path& stl_path) {
  return detail::lease_conn(stl_path, {.create = true, .synchronous_normal = true});
}

void create_basket_db(Basket& basket) {
  Connection& conn = basket.conn();
  RollbackOnThrow guard(conn);
  // The script runs before the migration, so the migration finds the tables in place, and the
  // commit comes after both.
  conn.executescript(kStlDdl);
  detail::migrate_basket_db(conn);
  conn.commit();
}

void create_basket_db(const fs::path& db_path) {
  Basket basket = Basket::uncached(db_path);
  return create_basket_db(basket);
}

namespace {

// A NULL column reads as empty text, matching the value_or("") applied to a question being added,
// so an absent answer equals an empty one when the two are compared.
std::string text_of(const Value& v) { return v.is_null() ? std::string() : v.as_text(); }

}  // namespace

bool detail::same_bank(std::string_view a, std::string_view b) {
  // After normalising, only ASCII letters are folded, as SQLite's COLLATE NOCASE does in the
  // queries below. Both ways of comparing must agree, or a bank matched in SQL could differ here.
  // On a platform with case-sensitive paths, two keys that differ only in ASCII case therefore
  // count as one bank.
  const std::string x = norm_path_key(std::string(a)), y = norm_path_key(std::string(b));
  return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), [](char p, char q) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(p) == lower(q);
         });
}

bool detail::same_basket_question(const BasketQuestion& a, const BasketQuestion& b, bool both_held) {
  // The order matters: the same id in the same bank is a match whatever the content, and both_held
  // then rules out any match by content. The text hash comes before the content marks, which take
  // the pictures into account through the lookups, so differing text ends the comparison early.
  if (a.question_id == b.question_id && same_bank(a.source_db, b.source_db)) return true;
  if (both_held) return false;
  if (question_text_hash(a.content, a.answer, a.analysis) != question_text_hash(b.content, b.answer, b.analysis))
    return false;
  return content_marks(a.content, a.answer, a.analysis, a.pictures)
      .same_as(content_marks(b.content, b.answer, b.analysis, b.pictures));
}

bool detail::repeats_held(const BasketQuestion& added, const BasketQuestion& held, const BankView& bank) {
  // Another question of the same bank that the bank still holds is its own
  // question here too.
  const bool both_held = held.question_id != added.question_id && same_bank(held.source_db, added.source_db) &&
                         bank.holds && bank.holds(held.question_id);
  // The bank is asked only about a held item of the added question's own bank with a different id.
  // If no holds function was given, or the bank no longer has that id, both_held is false and the
  // content decides.
  return same_basket_question(added, held, both_held);
}

ImageLookup detail::basket_picture_lookup(Connection& conn, const std::string& question_id,
                                          const std::string& source_db) {
  // The returned function keeps a reference to the connection but copies of the id and key, so the
  // connection must outlive it. Each call runs its own query, and a row with NULL data counts as
  // no picture.
  const std::string key = norm_path_key(source_db);
  return [&conn, question_id, key](const std::string& rid) -> std::optional<std::string> {
    // The copy of the item's bank before one stored without a bank.
    auto row = conn.query_one(
        "SELECT data FROM basket_media WHERE question_id = ? AND rid = ? AND (source_db = '' OR source_db = ? "
        "COLLATE NOCASE) ORDER BY (source_db = '') ASC LIMIT 1",
        {Value(question_id), Value(rid), Value(key)});
    if (!row || row->at(0).is_null()) return std::nullopt;
    return row->at(0).as_text();
  };
}

BasketItem add_basket_item(Basket& basket, const std::string& question_id,
                           const std::string& source_db, const std::optional<std::string>& question_type,
                           const std::optional<std::string>& content_opc,
                           const std::optional<std::string>& answer_opc,
                           const std::optional<std::string>& analysis_opc, double score,
                           const BankView& bank) {
  const std::string key = norm_path_key(source_db);
  // Hashing needs no database and is done before the write lock is taken. Without content the hash
  // stays empty, which skips the search by content below and leaves only the test by id and bank.
  const ContentHashForms forms = (content_opc && !content_opc->empty()) ? content_hash_forms(*content_opc)
                                                                        : ContentHashForms{};
  const std::string& hash = forms.current;
  Connection& conn = basket.conn();
  RollbackOnThrow guard(conn);
  // The duplicate tests, the largest position and the insert hold one write
  // lock, so two concurrent adds neither duplicate a question nor share a slot.
  Transaction tx(conn, Transaction::Mode::Immediate);
  auto dup = conn.query_one(
      "SELECT * FROM basket_items WHERE question_id = ? AND source_db = ? COLLATE NOCASE",
      {Value(question_id), Value(key)});
  if (!dup && !hash.empty()) {
    // Items of the same stem hash; an item stored by an earlier program
    // holds an earlier form of its hash, and is one of them only when its
    // own content still hashes to this one.
    std::vector<Row> alike = conn.query("SELECT * FROM basket_items WHERE content_hash = ?", {Value(hash)});
    for (const std::string& earlier : forms.earlier()) {
      for (Row& r : conn.query("SELECT * FROM basket_items WHERE content_hash = ?", {Value(earlier)})) {
        const Value& opc = r["content_opc"];
        // The stored hash alone isn't proof here, so the content is hashed again; a row without
        // content can't be checked and is passed over.
        if (!opc.is_null() && compute_hash(opc.as_text()) == hash) alike.push_back(std::move(r));
      }
    }
    const detail::BasketQuestion added{question_id, source_db, content_opc.value_or(""), answer_opc.value_or(""),
                                       analysis_opc.value_or(""), bank.pictures};
    // Equal stems only make a row a candidate; repeats_held also weighs the answer, analysis and
    // pictures. The first match wins, and rows with the current hash come before those with an
    // earlier form.
    for (Row& r : alike) {
      const std::string qid = text_of(r["question_id"]), src = text_of(r["source_db"]);
      const detail::BasketQuestion held{qid, src, text_of(r["content_opc"]), text_of(r["answer_opc"]),
                                        text_of(r["analysis_opc"]), detail::basket_picture_lookup(conn, qid, src)};
      if (detail::repeats_held(added, held, bank)) {
        dup = std::move(r);
        break;
      }
    }
  }
  if (dup) {
    // Nothing was written; the commit ends the transaction and with it the write lock. The caller
    // gets the row already stored, so the type, score and content passed in are not applied to it.
    tx.commit();
    Json item = dup->to_json();
    item["already_in_basket"] = true;
    return item;
  }
  const std::string id = generate_id();
  auto max_order = conn.query_value("SELECT MAX(sort_order) FROM basket_items");
  // MAX over an empty table is NULL, so the first item gets position 1. Gaps are not refilled:
  // after 1, 2 and 5 comes 6.
  int64_t next = (max_order && !max_order->is_null() ? max_order->as_int() : 0) + 1;
  conn.execute(
      "INSERT INTO basket_items (id, question_id, source_db, question_type, sort_order, score, "
      "content_opc, content_hash, answer_opc, analysis_opc) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {Value(id), Value(question_id), Value(key), Value(question_type), Value(static_cast<long long>(next)),
       Value(score), Value(content_opc), Value(hash), Value(answer_opc), Value(analysis_opc)});
  tx.commit();
  // Read back so that the result has every column of the table, including those the insert doesn't
  // name. The lock is already released, so another connection could have removed the row; the
  // result is then an empty object.
  auto row = conn.query_one("SELECT * FROM basket_items WHERE id = ?", {Value(id)});
  return row ? row->to_json() : Json::object();
}

BasketItem add_basket_item(const fs::path& stl_path, const std::string& question_id,
                           const std::string& source_db, const std::optional<std::string>& question_type,
                           const std::optional<std::string>& content_opc,
                           const std::optional<std::string>& answer_opc,
                           const std::optional<std::string>& analysis_opc, double score,
                           const BankView& bank) {
  Basket basket(stl_path);
  return add_basket_item(basket, question_id, source_db, question_type, content_opc, answer_opc, analysis_opc, score,
                         bank);
}

std::vector<Row> list_basket_item_rows(Basket& basket) {
  // rowid keeps equal positions in insertion order.
  return basket.conn().query("SELECT * FROM basket_items ORDER BY sort_order ASC, rowid ASC");
}

std::vector<BasketItem> list_basket_items(Basket& basket) {
  auto rows = list_basket_item_rows(basket);
  std::vector<BasketItem> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(std::move(r).to_json());
  return out;
}

std::vector<BasketItem> list_basket_items(const fs::path& stl_path) {
  Basket basket(stl_path);
  return list_basket_items(basket);
}

bool remove_basket_item(Basket& basket, const std::string& item_id) {
  Connection& conn = basket.conn();
  RollbackOnThrow guard(conn);
  Transaction tx(conn, Transaction::Mode::Immediate);
  // Read before the delete, because the question and bank are needed afterwards to find the
  // pictures and would be gone with the row.
  auto item = conn.query_one("SELECT question_id, source_db FROM basket_items WHERE id = ?", {Value(item_id)});
  bool deleted = conn.execute("DELETE FROM basket_items WHERE id = ?", {Value(item_id)}) > 0;
  if (deleted && item) {
    const Value qid = (*item)["question_id"];
    const Value src = (*item)["source_db"];
    auto same_bank = conn.query_value(
        "SELECT COUNT(*) FROM basket_items WHERE question_id = ? AND source_db = ? COLLATE NOCASE",
        {qid, src});
    // Pictures belong to a question and bank, not to an item, so they go only when no item is left
    // for that pair. Suppose q1 is in the basket from banks A and B: removing A's item drops A's
    // pictures and keeps B's and those stored without a bank.
    if (!same_bank || same_bank->as_int() == 0) {
      conn.execute("DELETE FROM basket_media WHERE question_id = ? AND source_db <> '' AND "
                   "source_db = ? COLLATE NOCASE",
                   {qid, src});
    }
    auto any = conn.query_value("SELECT COUNT(*) FROM basket_items WHERE question_id = ?", {qid});
    // Once no item from any bank has this question id, the remaining pictures go too, including
    // those stored without a bank.
    if (!any || any->as_int() == 0) {
      conn.execute("DELETE FROM basket_media WHERE question_id = ?", {qid});
    }
  }
  tx.commit();
  return deleted;
}

bool remove_basket_item(const fs::path& stl_path, const std::string& item_id) {
  Basket basket(stl_path);
  return remove_basket_item(basket, item_id);
}

namespace {

// Up to three attempts, 300 ms apart; `conn_for` gives the connection of each.
template <typename ConnFor>
int64_t clear_basket_with(ConnFor&& conn_for) {
  std::exception_ptr last;
  std::string last_text;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    try {
      // The connection is obtained inside the try, so a failure to open is retried as well. The
      // variable holds either a plain pointer or a lease, and keeps the lease alive until the
      // attempt is over.
      auto&& held = conn_for();
      Connection& conn = *held;
      Transaction tx(conn, Transaction::Mode::Immediate);
      // The result counts the items; deleted pictures are not included.
      int64_t n = conn.execute("DELETE FROM basket_items");
      conn.execute("DELETE FROM basket_media");
      tx.commit();
      return n;
    } catch (const std::exception& e) {
      last = std::current_exception();
      last_text = e.what();
    }
    // There is no wait after the last attempt, so the pauses add up to at most 600 ms.
    if (attempt < 3) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  try {
    // The loop is left only after three failures, so an exception is always stored. Rethrowing it
    // makes it the current one, which throw_with_nested needs to attach the cause to the new
    // error.
    std::rethrow_exception(last);
  } catch (...) {
    std::throw_with_nested(Error("清空试题篮失败（已重试 3 次）: " + last_text));
  }
}

}  // namespace

int64_t clear_basket(Basket& basket) {
  return clear_basket_with([&basket] { return &basket.conn(); });
}

int64_t clear_basket(const fs::path& stl_path) {
  return clear_basket_with([&stl_path] { return detail::basket_conn(stl_path); });
}

int64_t add_basket_media_batch(Basket& basket, const std::string& question_id,
                               const std::vector<QuestionMediaItem>& media_items,
                               const std::optional<std::string>& source_db) {
  // An empty list changes nothing, so it can't be used to clear a question's pictures.
  if (media_items.empty()) return 0;
  const std::string key = source_db ? norm_path_key(*source_db) : std::string();
  Connection& conn = basket.conn();
  RollbackOnThrow guard(conn);
  Transaction tx(conn, Transaction::Mode::Immediate);
  // The old rows for this question and key go in the same transaction as the inserts, so the new
  // set replaces the old one in a single commit.
  conn.execute("DELETE FROM basket_media WHERE question_id = ? AND source_db = ?",
               {Value(question_id), Value(key)});
  std::vector<Params> rows;
  rows.reserve(media_items.size());
  for (const auto& m : media_items) {
    rows.push_back({Value(question_id), Value(m.rid), Value(m.filename), Value(Blob{m.data}), Value(key)});
  }
  conn.executemany(
      "INSERT INTO basket_media (question_id, rid, filename, data, source_db) VALUES (?, ?, ?, ?, ?)", rows);
  tx.commit();
  return static_cast<int64_t>(media_items.size());
}

int64_t add_basket_media_batch(const fs::path& stl_path, const std::string& question_id,
                               const std::vector<QuestionMediaItem>& media_items,
                               const std::optional<std::string>& source_db) {
  Basket basket(stl_path);
  return add_basket_media_batch(basket, question_id, media_items, source_db);
}

std::map<std::string, QuestionMedia> get_basket_media_batch(Basket& basket,
                                                            const std::vector<std::string>& question_ids,
                                                            const std::optional<std::string>& source_db) {
  std::map<std::string, QuestionMedia> out;
  // Returns early so that no IN list is built from zero ids.
  if (question_ids.empty()) return out;
  std::string sql = "SELECT question_id, rid, filename, data FROM basket_media WHERE question_id IN ";
  Params params;
  sql += sql_in_list(question_ids, params);
  if (source_db) {
    sql += " AND (source_db = '' OR source_db = ? COLLATE NOCASE)";
    // Added after the ids because its placeholder comes after theirs in the statement.
    params.emplace_back(norm_path_key(*source_db));
  }
  // Images stored without a bank come first, so a bank's own copies win.
  sql += " ORDER BY (source_db = '') DESC";
  Connection& conn = basket.conn();
  auto rows = conn.query(sql, params);
  for (const auto& r : rows) {
    // Assignment lets a later row replace an earlier one with the same question and rid, which is
    // what the ORDER BY relies on. Questions without pictures get no entry, so look ids up with
    // find rather than at.
    out[r.at(0).as_text()][r.at(1).as_text()] = MediaFile{r.at(2).as_text(), r.at(3).as_text()};
  }
  return out;
}

std::map<std::string, QuestionMedia> get_basket_media_batch(const fs::path& stl_path,
                                                            const std::vector<std::string>& question_ids,
                                                            const std::optional<std::string>& source_db) {
  Basket basket(stl_path);
  return get_basket_media_batch(basket, question_ids, source_db);
}

std::optional<MediaFile> read_basket_picture(const fs::path& stl_path, const std::string& question_id,
                                             const std::string& rid, const std::string& source_db) {
  Connection conn = detail::open_to_read(stl_path);
  std::optional<MediaFile> out;
  // The basket is read without being migrated, so the source_db column may not exist yet, and
  // naming it in the query would then fail. Such a basket yields no picture.
  const bool has_bank =
      conn.query_value("SELECT 1 FROM pragma_table_info('basket_media') WHERE name = 'source_db'").has_value();
  if (has_bank) {
    auto row = conn.query_one(
        "SELECT filename, data FROM basket_media WHERE question_id = ? AND rid = ? AND (source_db = '' OR "
        "source_db = ? COLLATE NOCASE) ORDER BY (source_db = '') ASC LIMIT 1",
        {Value(question_id), Value(rid), Value(norm_path_key(source_db))});
    // Here the sort is ascending with LIMIT 1, so the bank's own copy is the first row and wins
    // over one stored without a bank; the batch read gets the same preference by overwriting.
    if (row && !row->at(1).is_null()) out = MediaFile{row->at(0).as_text(), row->at(1).as_text()};
  }
  conn.close();
  return out;
}

void reorder_basket(Basket& basket, const std::vector<std::pair<std::string, int64_t>>& item_orders) {
  Connection& conn = basket.conn();
  RollbackOnThrow guard(conn);
  Transaction tx(conn, Transaction::Mode::Immediate);
  // All positions change in one commit, so another connection doesn't see a half-sorted basket.
  // Unknown ids update nothing, items not listed keep their position, and if an id appears twice
  // the later pair counts.
  for (const auto& [id, order] : item_orders) {
    conn.execute("UPDATE basket_items SET sort_order = ? WHERE id = ?",
                 {Value(static_cast<long long>(order)), Value(id)});
  }
  tx.commit();
}

void reorder_basket(const fs::path& stl_path, const std::vector<std::pair<std::string, int64_t>>& item_orders) {
  Basket basket(stl_path);
  return reorder_basket(basket, item_orders);
}

bool update_basket_item_score(Basket& basket, const std::string& item_id, double score) {
  Connection& conn = basket.conn();
  RollbackOnThrow guard(conn);
  int64_t n = conn.execute("UPDATE basket_items SET score = ? WHERE id = ?", {Value(score), Value(item_id)});
  conn.commit();
  // SQLite counts matched rows even if the value stays the same, so false means that no item has
  // this id, not that the score was already set.
  return n > 0;
}

bool update_basket_item_score(const fs::path& stl_path, const std::string& item_id, double score) {
  Basket basket(stl_path);
  return update_basket_item_score(basket, item_id, score);
}

}  // namespace larkspan::db
