/*
 * Finds the pictures that basket items need, reads them from the source banks and writes them into
 * the basket. source_pictures groups the items by bank, reads each bank once per name and returns
 * pictures and failures without touching the basket. copy_source_pictures first learns what the
 * basket holds when only lacking pictures are wanted, calls source_pictures, then writes one group
 * per question and bank. Banks are looked up by the name the item gives, while copies are compared
 * and stored under norm_path_key of that name.
 */
#include "larkspan/db/basket_pictures.h"

#include <algorithm>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include "larkspan/common/value.h"
#include "larkspan/db/media.h"
#include "larkspan/db/sql_in_list.h"
#include "larkspan/db/store_file_check.h"
#include "larkspan/opc/fragment.h"

namespace fs = std::filesystem;

namespace larkspan::db {

namespace {

// Bank keys compare as the basket's queries compare them (COLLATE NOCASE:
// ASCII letters without regard to case).
bool same_key(std::string_view a, std::string_view b) {
  // The size test comes first because this form of std::equal takes no end for the second range
  // and would read past a shorter b. "C:/Bank" equals "c:/bank"; bytes outside A to Z must match
  // exactly.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// What the basket holds, by question: (bank key, relationship id).
using HeldIndex = std::map<std::string, std::vector<std::pair<std::string, std::string>>>;

// Turns the list into a lookup by question, so that each test in holds scans one question's copies
// instead of the whole basket.
HeldIndex index_held(const std::vector<BasketPicture>& held) {
  HeldIndex out;
  for (const auto& p : held) out[p.question_id].emplace_back(p.source_db, p.rid);
  return out;
}

// A copy of `rid` the basket holds for the question from the bank `key`, or
// stored without a bank (which the paper and the page read for any bank).
bool holds(const HeldIndex& held, const std::string& question_id, const std::string& key, const std::string& rid) {
  auto it = held.find(question_id);
  if (it == held.end()) return false;
  for (const auto& [k, r] : it->second)
    if (r == rid && (k.empty() || same_key(k, key))) return true;
  return false;
}

// The error_code form makes a missing or unreachable path give false instead of throwing. An
// exception from check_store_file counts as false too, so such a path is passed over without a
// reported failure.
bool bank_file_at(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  try {
    return check_store_file(path, StoreKind::bank) == StoreFile::store;
  } catch (const std::exception&) {
    return false;  // not a bank: nothing to take from it
  }
}

std::vector<std::string> unique_ids(const std::set<std::string>& ids) { return {ids.begin(), ids.end()}; }

}  // namespace

std::vector<std::string> item_picture_ids(const Json& item) {
  std::vector<std::string> out;
  for (const char* key : {"content_opc", "answer_opc", "analysis_opc"}) {
    // With rId4 and rId5 in the stem and rId5 and rId6 in the answer, the result is rId4, rId5,
    // rId6.
    for (auto& rid : opc::fragment_relationship_ids(value::get_string(item, key)))
      if (std::find(out.begin(), out.end(), rid) == out.end()) out.push_back(std::move(rid));
  }
  return out;
}

SourcePictures source_pictures(const std::vector<Json>& items, const std::vector<BasketPicture>& held,
                               PictureTake take, const BankFor& bank_for) {
  const HeldIndex held_index = take == PictureTake::lacking ? index_held(held) : HeldIndex{};
  // source bank as named -> the questions to read there, each once.
  std::map<std::string, std::vector<std::string>> wanted;
  for (const auto& item : items) {
    const std::string qid = value::get_string(item, "question_id");
    const std::string src = value::get_string(item, "source_db");
    if (qid.empty() || src.empty()) continue;
    const std::vector<std::string> rids = item_picture_ids(item);
    if (rids.empty()) continue;
    // An item whose named pictures are all held asks nothing of its bank, so a bank that only such
    // items name is not opened.
    if (take == PictureTake::lacking) {
      const std::string key = norm_path_key(src);
      if (std::all_of(rids.begin(), rids.end(), [&](const auto& rid) { return holds(held_index, qid, key, rid); }))
        continue;
    }
    // Reached only after all the tests above, so every bank in the map has at least one question
    // to read.
    auto& ids = wanted[src];
    if (std::find(ids.begin(), ids.end(), qid) == ids.end()) ids.push_back(qid);
  }
  SourcePictures out;
  for (const auto& [src, ids] : wanted) {
    try {
      Bank* bank = bank_for ? bank_for(src) : nullptr;
      // Declared outside the branch so that a bank opened here lives until its pictures are
      // copied; it is closed at the end of this turn of the loop. A bank from bank_for stays with
      // the caller.
      std::optional<Bank> own;
      if (!bank) {
        if (!bank_file_at(src)) continue;  // gone or moved: the basket's copies are all there is
        bank = &own.emplace(src, Bank::Open::read);
      }
      const std::string key = norm_path_key(src);
      for (const auto& [qid, media] : get_questions_media_batch(*bank, ids)) {
        for (const auto& [rid, file] : media) {
          // The batch gives every picture of the question, not just the lacking ones. If the
          // basket holds rId4, the item names rId4 and rId5, and the bank has rId4, rId5 and rId6,
          // then rId5 and rId6 are taken.
          if (take == PictureTake::lacking && holds(held_index, qid, key, rid)) continue;
          out.pictures.push_back({qid, key, rid, file.filename, file.data});
        }
      }
    } catch (const std::exception& e) {
      // Caught per bank, so pictures gathered from other banks stay in the result and the loop
      // goes on.
      out.failures.push_back({src, ids, e.what()});
    }
  }
  return out;
}

int64_t CopiedPictures::total() const {
  int64_t n = 0;
  for (const auto& c : copied) n += c.count;
  return n;
}

std::vector<BasketPicture> stored_basket_pictures(Connection& conn, const std::set<std::string>& question_ids) {
  std::vector<BasketPicture> out;
  if (question_ids.empty()) return out;
  if (!conn.query_value("SELECT 1 FROM sqlite_master WHERE type='table' AND name='basket_media'")) return out;
  // An older table has no source_db column, and naming it would fail the query. The literal '' is
  // selected in its place, so column 4 exists either way.
  bool has_bank = false;
  for (const auto& col : conn.query("PRAGMA table_info(basket_media)"))
    has_bank = has_bank || col.at(1).as_text() == "source_db";
  const std::vector<std::string> list = unique_ids(question_ids);
  // SQLite limits the parameters of one statement, so long lists are read in runs: 1200 ids make
  // runs of 500, 500 and 200.
  const size_t kRun = 500;
  for (size_t at = 0; at < list.size(); at += kRun) {
    std::vector<std::string> run(list.begin() + static_cast<long>(at),
                                 list.begin() + static_cast<long>(std::min(list.size(), at + kRun)));
    Params params;
    std::string sql = std::string("SELECT question_id, rid, filename, data, ") + (has_bank ? "source_db" : "''") +
                      " FROM basket_media WHERE question_id IN " + sql_in_list(run, params);
    for (const auto& r : conn.query(sql, params)) {
      // The fields are filled by position, and BasketPicture has source_db second while the query
      // returns it last; the two orders must be kept in step.
      out.push_back({r.at(0).as_text(), r.at(4).is_null() ? "" : r.at(4).as_text(), r.at(1).as_text(),
                     r.at(2).as_text(), r.at(3).as_text()});
    }
  }
  return out;
}

CopiedPictures copy_source_pictures(Basket& basket, const std::vector<Json>& items, PictureTake take,
                                    const BankFor& bank_for) {
  CopiedPictures result;
  std::vector<BasketPicture> held;
  if (take == PictureTake::lacking) {
    // Only questions of items that name a picture matter, since source_pictures skips the rest.
    std::set<std::string> ids;
    for (const auto& item : items) {
      std::string qid = value::get_string(item, "question_id");
      if (!qid.empty() && !item_picture_ids(item).empty()) ids.insert(std::move(qid));
    }
    try {
      // Which copies are held; their bytes are not needed here.
      Connection& conn = basket.conn();
      const std::vector<std::string> list = unique_ids(ids);
      for (size_t at = 0; at < list.size(); at += 500) {
        std::vector<std::string> run(list.begin() + static_cast<long>(at),
                                     list.begin() + static_cast<long>(std::min(list.size(), at + 500)));
        Params params;
        std::string sql = "SELECT question_id, source_db, rid FROM basket_media WHERE question_id IN " +
                          sql_in_list(run, params);
        for (const auto& r : conn.query(sql, params))
          held.push_back({r.at(0).as_text(), r.at(1).as_text(), r.at(2).as_text(), {}, {}});
      }
    } catch (const std::exception& e) {
      // Without knowing what is held, "lacking" cannot be decided, so nothing is copied. The
      // failure carries the basket's own path where others carry a bank's.
      result.failures.push_back({basket.path().string(), unique_ids(ids), e.what()});
      return result;
    }
  }
  SourcePictures found = source_pictures(items, held, take, bank_for);
  result.failures = std::move(found.failures);
  // The bank each item names, by question and bank key, to report as named.
  std::map<std::pair<std::string, std::string>, std::string> named;
  for (const auto& item : items) {
    const std::string src = value::get_string(item, "source_db");
    // emplace keeps the first name when several items reach the same question and key by different
    // spellings.
    if (!src.empty()) named.emplace(std::pair(value::get_string(item, "question_id"), norm_path_key(src)), src);
  }
  // One write per question and bank.
  std::map<std::pair<std::string, std::string>, std::vector<QuestionMediaItem>> groups;
  for (auto& p : found.pictures)
    groups[{p.question_id, p.source_db}].push_back({p.rid, p.filename, std::move(p.data)});
  for (auto& [at, list] : groups) {
    const auto& [qid, key] = at;
    const auto name = named.find(at);
    const std::string src = name == named.end() ? key : name->second;
    try {
      int64_t n = 0;
      if (take == PictureTake::all) {
        n = add_basket_media_batch(basket, qid, list, src);
      } else {
        Connection& conn = basket.conn();
        RollbackOnThrow guard(conn);
        Transaction tx(conn, Transaction::Mode::Immediate);
        std::vector<Params> rows;
        for (const auto& m : list)
          rows.push_back({Value(qid), Value(m.rid), Value(m.filename), Value(Blob{m.data}), Value(key)});
        // IGNORE leaves a row already under the same question, bank and relationship id as it is,
        // including one that another connection stored after the held copies were read.
        conn.executemany(
            "INSERT OR IGNORE INTO basket_media (question_id, rid, filename, data, source_db) VALUES (?, ?, ?, ?, ?)",
            rows);
        tx.commit();
        n = static_cast<int64_t>(rows.size());
      }
      result.copied.push_back({qid, src, n});
    } catch (const std::exception& e) {
      result.failures.push_back({src, {qid}, e.what()});
    }
  }
  return result;
}

}  // namespace larkspan::db
