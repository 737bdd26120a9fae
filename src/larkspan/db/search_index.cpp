#include "larkspan/db/search_index.h"

#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <limits>

#include "larkspan/common/errors.h"
#include "larkspan/common/logging.h"
#include "larkspan/common/strings.h"
#include "larkspan/common/unicode.h"
#include "larkspan/db/bank_migrations.h"
#include "larkspan/version.h"

namespace larkspan::db {

namespace {

std::shared_ptr<spdlog::logger> pkg_log() { return logging::get_logger("larkspan"); }

// The seven searched columns in the order of their lines in the search text.
constexpr const char* kSearchedColumns =
    "content_html, answer, analysis, custom_tags, content_opc, answer_opc, analysis_opc";
constexpr TextKind kSearchedKinds[] = {TextKind::Markup, TextKind::Plain,  TextKind::Plain, TextKind::Tags,
                                       TextKind::Markup, TextKind::Markup, TextKind::Markup};

// Noting an id never meets a constraint (a trigger's own conflict rule gives
// way to the outer statement's, so "OR IGNORE" would not hold under an
// "UPDATE OR ROLLBACK" of another program).
std::string note(const char* row) {
  return std::string("INSERT INTO question_search_dirty (question_id) SELECT ") + row +
         ".id WHERE NOT EXISTS (SELECT 1 FROM question_search_dirty WHERE question_id = " + row + ".id);";
}

std::string search_ddl() {
  return "CREATE VIRTUAL TABLE question_search USING fts5(body, tokenize = 'trigram case_sensitive 1');\n"
         "CREATE TABLE question_search_rows (\n"
         "    n           INTEGER PRIMARY KEY,\n"
         "    question_id TEXT NOT NULL UNIQUE,\n"
         "    untrusted   INTEGER NOT NULL DEFAULT 0\n"
         ");\n"
         "CREATE INDEX idx_question_search_untrusted ON question_search_rows(n) WHERE untrusted = 1;\n"
         "CREATE TABLE question_search_dirty (question_id TEXT PRIMARY KEY);\n"
         "CREATE TRIGGER question_search_on_insert AFTER INSERT ON questions BEGIN " +
         note("new") +
         " END;\n"
         "CREATE TRIGGER question_search_on_update AFTER UPDATE OF id, content_html, answer, analysis, "
         "custom_tags, content_opc, answer_opc, analysis_opc ON questions BEGIN " +
         note("old") + " " + note("new") +
         " END;\n"
         "CREATE TRIGGER question_search_on_delete AFTER DELETE ON questions BEGIN " +
         note("old") + " END;\n";
}

// Every schema entry the search table is made of; a bank missing any of them
// is searched by the scan (and rebuilt at its next open).
constexpr const char* kSearchParts =
    "('question_search', 'question_search_rows', 'question_search_dirty', 'question_search_on_insert', "
    "'question_search_on_update', 'question_search_on_delete')";
constexpr int64_t kSearchPartCount = 6;

void fold_ascii(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
}

// Text the trigram index answers exactly: valid UTF-8 without NUL.
bool indexable(std::string_view text) {
  return std::memchr(text.data(), '\0', text.size()) == nullptr && unicode::is_valid_utf8(text);
}

// The index reads U+FFFE and U+FFFF as U+FFFD, so a keyword holding any of
// the three could be found where it is not.
bool answerable(std::string_view keyword) {
  if (keyword.find('\n') != std::string_view::npos || !indexable(keyword)) return false;
  for (const char* odd : {"\xEF\xBF\xBD", "\xEF\xBF\xBE", "\xEF\xBF\xBF"}) {
    if (keyword.find(odd) != std::string_view::npos) return false;
  }
  return true;
}

size_t characters(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// A keyword as a phrase of the index's query language: quoted, quotes doubled.
std::string phrase_of(std::string_view folded) {
  std::string phrase = "\"";
  for (char ch : folded) {
    phrase.push_back(ch);
    if (ch == '"') phrase.push_back('"');
  }
  phrase.push_back('"');
  return phrase;
}

// Above this many questions holding a keyword, the scan answers it sooner
// than a set of that many ids is made and looked up.
constexpr int64_t kIndexedMatchesAtMost = 10000;

// Writes the index entry of one question from its current row (or removes
// it when the question is gone).
void index_question(Connection& conn, const std::string& id, const std::optional<Row>& columns) {
  auto n = conn.query_value("SELECT n FROM question_search_rows WHERE question_id = ?", {id});
  if (!columns) {
    if (n) {
      conn.execute("DELETE FROM question_search WHERE rowid = ?", {*n});
      conn.execute("DELETE FROM question_search_rows WHERE n = ?", {*n});
    }
    return;
  }
  std::string text = search_text(*columns);
  const int64_t untrusted = indexable(text) ? 0 : 1;
  if (n) {
    conn.execute("UPDATE question_search SET body = ? WHERE rowid = ?", {std::move(text), *n});
    conn.execute("UPDATE question_search_rows SET untrusted = ? WHERE n = ?", {untrusted, *n});
  } else {
    conn.execute("INSERT INTO question_search_rows (question_id, untrusted) VALUES (?, ?)", {id, untrusted});
    conn.execute("INSERT INTO question_search (rowid, body) VALUES (?, ?)",
                 {conn.last_insert_rowid(), std::move(text)});
  }
}

// Fills a new, empty search table from every question, a page of rows at a
// time (a bank's markup may be large; it is never all in memory).
int64_t fill(Connection& conn) {
  int64_t after = std::numeric_limits<int64_t>::min();
  int64_t done = 0;
  const std::string page = std::string("SELECT rowid, id, ") + kSearchedColumns +
                           " FROM questions WHERE rowid > ? AND id IS NOT NULL ORDER BY rowid LIMIT 500";
  while (true) {
    const std::vector<Row> rows = conn.query(page, {after});
    if (rows.empty()) break;
    for (const Row& r : rows) {
      std::string text = search_text(r);
      conn.execute("INSERT INTO question_search_rows (question_id, untrusted) VALUES (?, ?)",
                   {r.at(1), static_cast<int64_t>(indexable(text) ? 0 : 1)});
      conn.execute("INSERT INTO question_search (rowid, body) VALUES (?, ?)",
                   {conn.last_insert_rowid(), std::move(text)});
    }
    after = rows.back().at(0).as_int();
    done += static_cast<int64_t>(rows.size());
  }
  return done;
}

// Runs `work` in an immediate transaction taken without waiting for another
// connection's lock; the connection's own busy time-out is restored after.
template <typename Work>
bool without_waiting(Connection& conn, Work&& work) {
  const int64_t timeout = conn.query_value("PRAGMA busy_timeout")->as_int();
  conn.execute("PRAGMA busy_timeout=0");
  bool done = false;
  try {
    Transaction tx(conn, Transaction::Mode::Immediate);
    work();
    tx.commit();
    done = true;
  } catch (const Error&) {
  }
  conn.execute("PRAGMA busy_timeout=" + std::to_string(timeout));
  return done;
}

}  // namespace

std::string search_text(const Row& columns) {
  // The row may start with other columns (rowid, id): the last seven are
  // the searched ones.
  const size_t first = columns.size() - std::size(kSearchedKinds);
  std::string out;
  for (size_t c = 0; c < std::size(kSearchedKinds); ++c) {
    if (c) out.push_back('\n');
    const Value& v = columns.at(first + c);
    if (!v.is_null()) out += visible_text(v.as_text(), kSearchedKinds[c]);
  }
  fold_ascii(out);
  return out;
}

bool has_search_index(Connection& conn) {
  auto parts = conn.query_value(std::string("SELECT count(*) FROM sqlite_master WHERE name IN ") + kSearchParts);
  return parts && parts->as_int() == kSearchPartCount;
}

bool refresh_search_index(Connection& conn, int64_t limit) {
  try {
    if (conn.in_transaction() || sqlite3_db_readonly(conn.handle(), "main") == 1 || !has_search_index(conn))
      return false;
    if (!conn.query_one("SELECT 1 FROM question_search_dirty LIMIT 1")) return true;
    return without_waiting(conn, [&] {
      const std::string read = std::string("SELECT ") + kSearchedColumns + " FROM questions WHERE id = ?";
      for (const Row& d : conn.query("SELECT question_id FROM question_search_dirty LIMIT ?", {limit})) {
        if (!d.at(0).is_null()) {
          const std::string id = d.at(0).as_text();
          index_question(conn, id, conn.query_one(read, {id}));
        }
        conn.execute("DELETE FROM question_search_dirty WHERE question_id IS ?", {d.at(0)});
      }
    });
  } catch (const Error&) {
    return false;
  }
}

std::optional<KeywordCondition> indexed_keyword_condition(Connection& conn, const std::string& keyword,
                                                          std::string_view alias) {
  if (keyword.empty() || !answerable(keyword) || !has_search_index(conn)) return std::nullopt;
  std::string folded = keyword;
  fold_ascii(folded);
  // Questions written since they were indexed are left out of what the
  // index answers and read with the exact rule instead. The joins are fixed
  // in this order (CROSS JOIN): the index drives, and the rule runs for the
  // noted questions only. The two parts never share an id, so they are
  // joined without sorting out repeats.
  const std::string not_noted =
      " AND NOT EXISTS (SELECT 1 FROM question_search_dirty d WHERE d.question_id = r.question_id)";
  std::string ids;
  Params params;
  if (characters(folded) >= 3) {
    // The trigram index finds the texts holding the keyword as a phrase; a
    // text it may misread is compared literally instead.
    std::string phrase = phrase_of(folded);
    ids = "SELECT r.question_id FROM question_search s CROSS JOIN question_search_rows r ON r.n = s.rowid "
          "WHERE question_search MATCH ? AND r.untrusted = 0" + not_noted +
          " UNION ALL SELECT r.question_id FROM question_search_rows r CROSS JOIN question_search s ON s.rowid = r.n "
          "WHERE r.untrusted = 1 AND instr(s.body, ?) > 0" + not_noted;
    params.emplace_back(std::move(phrase));
    params.emplace_back(folded);
  } else {
    ids = "SELECT r.question_id FROM question_search s CROSS JOIN question_search_rows r ON r.n = s.rowid "
          "WHERE instr(s.body, ?) > 0" + not_noted;
    params.emplace_back(folded);
  }
  KeywordCondition exact = keyword_condition(keyword, "qd");
  ids += " UNION ALL SELECT d.question_id FROM question_search_dirty d CROSS JOIN questions qd ON qd.id = d.question_id"
         " WHERE " + exact.sql;
  for (auto& p : exact.params) params.push_back(std::move(p));
  KeywordCondition c;
  c.sql = "(" + std::string(alias) + ".id IN (" + ids + "))";
  // The "+" keeps SQLite from looking the ids up one by one: it walks the
  // list's order instead and keeps the rows whose id is in the set.
  c.walk_sql = "(+" + std::string(alias) + ".id IN (" + ids + "))";
  c.params = std::move(params);
  return c;
}

KeywordCondition search_condition(Connection& conn, const std::string& keyword, std::string_view alias) {
  try {
    std::string folded = keyword;
    fold_ascii(folded);
    // The index answers a keyword of three or more characters found in a
    // part of the bank; a shorter one, or one in very many questions, is
    // answered sooner by the scan, which stops at the first column holding it.
    if (characters(folded) >= 3 && answerable(folded) && has_search_index(conn)) {
      refresh_search_index(conn);
      auto hits = conn.query_value(
          "SELECT count(*) FROM (SELECT 1 FROM question_search WHERE question_search MATCH ? LIMIT ?)",
          {phrase_of(folded), kIndexedMatchesAtMost + 1});
      if (hits && hits->as_int() <= kIndexedMatchesAtMost) {
        if (auto indexed = indexed_keyword_condition(conn, keyword, alias)) return std::move(*indexed);
      }
    }
  } catch (const Error&) {
    // The scan needs nothing of the search table.
  }
  return keyword_condition(keyword, alias);
}

void detail::migrate_search_index(Connection& conn) {
  try {
    if (conn.in_transaction() || has_search_index(conn)) return;
    // A bank of a newer program is left as that program made it.
    auto version = conn.query_value("SELECT value FROM bank_meta WHERE key = 'bank_version'");
    if (version && version->is_text() && version_tuple(version->as_text()) > version_tuple(kVersion)) return;
  } catch (const Error&) {
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  int64_t indexed = 0;
  try {
    Transaction tx(conn, Transaction::Mode::Immediate);
    if (!has_search_index(conn)) {
      // Left-overs of a part-made table (a program that dropped a trigger)
      // go first; the table is made again whole.
      for (const Row& r : conn.query(std::string("SELECT type, name FROM sqlite_master WHERE name IN ") +
                                     kSearchParts + " ORDER BY type = 'trigger' DESC")) {
        conn.execute("DROP " + str::to_upper_ascii(r.at(0).as_text()) + " IF EXISTS \"" + r.at(1).as_text() + "\"");
      }
      conn.run_script(search_ddl());
      indexed = fill(conn);
    }
    tx.commit();
  } catch (const Error& e) {
    pkg_log()->warn("bank migrate: 搜索表建立失败 (non-fatal): {}", e.what());
    return;
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  pkg_log()->info("search table built: {} questions indexed in {} ms", indexed, ms);
}

}  // namespace larkspan::db
