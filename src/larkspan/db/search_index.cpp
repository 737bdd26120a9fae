#include "larkspan/db/search_index.h"

#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <stdexcept>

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

// A question whose id, place (rowid) or searched text changes is noted; an
// update that changes nothing of these is not.
std::string changed_when() {
  std::string when = "old.rowid IS NOT new.rowid OR old.id IS NOT new.id";
  for (const char* column : {"content_html", "answer", "analysis", "custom_tags", "content_opc", "answer_opc",
                             "analysis_opc"})
    when += std::string(" OR old.") + column + " IS NOT new." + column;
  return when;
}

// The index's rowid is the question's rowid, so a search yields rowids that
// the list looks up or walks without a text key. The text itself is kept
// once, in question_search_keys, where a short keyword is looked for.
std::string search_ddl() {
  return "CREATE TABLE question_search_keys (\n"
         "    n           INTEGER PRIMARY KEY,\n"
         "    question_id TEXT NOT NULL UNIQUE,\n"
         "    untrusted   INTEGER NOT NULL DEFAULT 0,\n"
         "    body        TEXT NOT NULL\n"
         ");\n"
         "CREATE VIRTUAL TABLE question_search USING fts5(body, content = 'question_search_keys', "
         "content_rowid = 'n', tokenize = 'trigram case_sensitive 1');\n"
         "CREATE INDEX idx_question_search_untrusted ON question_search_keys(n) WHERE untrusted = 1;\n"
         "CREATE TABLE question_search_dirty (question_id TEXT PRIMARY KEY);\n"
         "CREATE TABLE question_search_state (key TEXT PRIMARY KEY, value INTEGER);\n"
         "CREATE TRIGGER question_search_on_insert AFTER INSERT ON questions BEGIN " +
         note("new") +
         " END;\n"
         "CREATE TRIGGER question_search_on_update AFTER UPDATE ON questions WHEN " +
         changed_when() + " BEGIN " + note("old") + " " + note("new") +
         " END;\n"
         "CREATE TRIGGER question_search_on_delete AFTER DELETE ON questions BEGIN " +
         note("old") + " END;\n";
}

// Every schema entry the search table is made of; a bank missing any of them
// is searched by the scan (and rebuilt at its next open).
constexpr const char* kSearchParts =
    "('question_search', 'question_search_keys', 'question_search_dirty', 'question_search_on_insert', "
    "'question_search_on_update', 'question_search_on_delete')";
constexpr int64_t kSearchPartCount = 6;
// What an earlier layout may have left, removed before the table is made.
constexpr const char* kFormerParts =
    "('question_search', 'question_search_keys', 'question_search_rows', 'question_search_dirty', "
    "'question_search_state', 'question_search_on_insert', 'question_search_on_update', "
    "'question_search_on_delete')";

// Up to this many noted questions a search indexes itself (a few
// milliseconds); more are left to the background.
constexpr int64_t kIndexedBySearch = 200;
// A noted question is read with the exact rule by every part of a search
// through the index (its count, its list and its page), so past this share
// of the bank the scan answers sooner.
constexpr double kNotedShareForIndex = 0.05;
// Indexing a noted question again costs about twice what the fill pays for
// one (its old entry is taken out first): past this share of the bank the
// table is emptied and filled afresh.
constexpr double kNotedShareForRefill = 0.4;

// The rule the search text was made by, kept as "text_version" in the
// state: a table of an earlier rule (or none noted: the first one) is
// emptied and filled afresh, and the scan answers until it is. 2: formulas
// read as they show.
constexpr int64_t kSearchTextVersion = 2;

bool has_state_table(Connection& conn) {
  return conn.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'question_search_state'")
      .has_value();
}

std::optional<int64_t> state_value(Connection& conn, const char* key) {
  if (!has_state_table(conn)) return std::nullopt;
  auto v = conn.query_value("SELECT value FROM question_search_state WHERE key = ?", {key});
  if (!v || v->is_null()) return std::nullopt;
  return v->as_int();
}

// Whether the table holds text of an earlier rule than ours; a table of a
// later rule is left to the program that made it (and not used by ours).
bool text_older(Connection& conn) { return state_value(conn, "text_version").value_or(1) < kSearchTextVersion; }
bool text_ours(Connection& conn) { return state_value(conn, "text_version").value_or(1) == kSearchTextVersion; }

void note_text_version(Connection& conn) {
  conn.execute("INSERT OR REPLACE INTO question_search_state (key, value) VALUES ('text_version', ?)",
               {kSearchTextVersion});
}

// Empties the table; the next steps fill it afresh by rowid.
void begin_refill(Connection& conn) {
  conn.execute("INSERT INTO question_search (question_search) VALUES ('delete-all')");
  conn.execute("DELETE FROM question_search_keys");
  conn.execute("DELETE FROM question_search_dirty");
  conn.execute("INSERT OR REPLACE INTO question_search_state (key, value) VALUES ('filled_through', ?)",
               {std::numeric_limits<int64_t>::min()});
}

bool noted_more_than(Connection& conn, int64_t n) {
  return conn.query_value("SELECT count(*) FROM (SELECT 1 FROM question_search_dirty LIMIT ?)", {n + 1})->as_int() > n;
}

// Whether more questions are noted than `share` of the bank (its highest
// rowid standing for its size, which costs no count), and more than `floor`.
bool noted_beyond(Connection& conn, double share, int64_t floor) {
  auto last = conn.query_value("SELECT max(rowid) FROM questions");
  const double size = last && !last->is_null() ? static_cast<double>(last->as_int()) : 0.0;
  return noted_more_than(conn, std::max(floor, static_cast<int64_t>(size * share)));
}

int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// How long the lock is still to be left to others after the last step of
// any connection; zero when the step may begin. A time in the future (the
// clock set back) does not hold the work up.
std::chrono::milliseconds still_to_wait(Connection& conn, std::chrono::milliseconds pause) {
  const std::optional<int64_t> at = state_value(conn, "worked_at");
  if (!at) return std::chrono::milliseconds(0);
  const int64_t since = wall_ms() - *at;
  if (since < 0 || since >= pause.count()) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(pause.count() - since);
}

// A failure because another connection held the lock (SQLITE_BUSY or
// SQLITE_LOCKED, as SQLite words them).
bool busy_error(const Error& e) {
  const std::string_view what = e.what();
  return what.find("database is locked") != std::string_view::npos ||
         what.find("database table is locked") != std::string_view::npos;
}

// The background step was asked to stop: what it did is rolled back.
struct Stopped : std::exception {};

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

void put_entry(Connection& conn, int64_t n, const Value& id, const std::string& text) {
  conn.execute("INSERT INTO question_search_keys (n, question_id, untrusted, body) VALUES (?, ?, ?, ?)",
               {n, id, static_cast<int64_t>(indexable(text) ? 0 : 1), text});
  conn.execute("INSERT INTO question_search (rowid, body) VALUES (?, ?)", {n, text});
}

// The index holds no copy of the text: an entry is taken out of it with the
// text it was made from.
void drop_entry(Connection& conn, int64_t n) {
  conn.execute("INSERT INTO question_search (question_search, rowid, body) "
               "SELECT 'delete', n, body FROM question_search_keys WHERE n = ?",
               {n});
  conn.execute("DELETE FROM question_search_keys WHERE n = ?", {n});
}

// Writes the index entry of one question from its current row (rowid, then
// the seven columns), or removes it when the question is gone.
void index_question(Connection& conn, const std::string& id, const std::optional<Row>& current) {
  if (auto n = conn.query_value("SELECT n FROM question_search_keys WHERE question_id = ?", {id}))
    drop_entry(conn, n->as_int());
  if (!current) return;
  const int64_t rowid = current->at(0).as_int();
  // An entry left at this rowid by a question that moved away is dropped,
  // and that question noted again, so that it is indexed at its new place.
  if (auto other = conn.query_value("SELECT question_id FROM question_search_keys WHERE n = ?", {rowid})) {
    drop_entry(conn, rowid);
    conn.execute("INSERT INTO question_search_dirty (question_id) SELECT ? WHERE NOT EXISTS "
                 "(SELECT 1 FROM question_search_dirty WHERE question_id = ?)",
                 {*other, *other});
  }
  put_entry(conn, rowid, Value(id), search_text(*current));
}

// Fills a new, empty search table from every question of a small bank, a
// page of rows at a time (a bank's markup may be large; it is never all in
// memory).
int64_t fill(Connection& conn) {
  int64_t after = std::numeric_limits<int64_t>::min();
  int64_t done = 0;
  const std::string page = std::string("SELECT rowid, id, ") + kSearchedColumns +
                           " FROM questions WHERE rowid > ? ORDER BY rowid LIMIT 500";
  while (true) {
    const std::vector<Row> rows = conn.query(page, {after});
    if (rows.empty()) break;
    for (const Row& r : rows) {
      if (!r.at(1).is_null()) put_entry(conn, r.at(0).as_int(), r.at(1), search_text(r));
    }
    after = rows.back().at(0).as_int();
    done += static_cast<int64_t>(rows.size());
  }
  return done;
}

// Whether the entries still sit at their questions' rowids. A program that
// copies the questions without their rowids (a dump read back) packs them
// down: the entry of the highest rowid then no longer meets its question.
// Checked at both ends; an entry whose question is noted is not judged.
bool entries_in_place(Connection& conn) {
  for (const char* end : {"DESC", "ASC"}) {
    auto r = conn.query_one(std::string("SELECT k.question_id, q.id FROM (SELECT n, question_id FROM "
                                        "question_search_keys ORDER BY n ") +
                            end + " LIMIT 1) k LEFT JOIN questions q ON q.rowid = k.n");
    if (!r || (!r->at(1).is_null() && r->at(1).as_text() == r->at(0).as_text())) continue;
    if (!conn.query_one("SELECT 1 FROM question_search_dirty WHERE question_id = ?", {r->at(0)})) return false;
  }
  return true;
}

// Whether every entry not noted stands for a question that exists: a row
// can vanish without a trigger only when SQLite replaces it over a second
// unique key (the id is the one a bank has), so the entries are counted
// without reading the questions only when there is no such key.
bool ids_alone_are_unique(Connection& conn) {
  auto unique = conn.query_value("SELECT count(*) FROM pragma_index_list('questions') WHERE \"unique\" = 1");
  return unique && unique->as_int() <= 1;
}

// While one lives, statements on the connection do not wait for another
// connection's lock (its own busy time-out is restored after).
class NotWaiting {
 public:
  explicit NotWaiting(Connection& conn) : conn_(conn) {
    timeout_ = conn_.busy_wait();
    conn_.set_busy_wait(std::chrono::milliseconds(0));
  }
  NotWaiting(const NotWaiting&) = delete;
  NotWaiting& operator=(const NotWaiting&) = delete;
  ~NotWaiting() {
    conn_.set_busy_wait(timeout_);
  }

 private:
  Connection& conn_;
  std::chrono::milliseconds timeout_{0};
};

// Runs `work` in an immediate transaction taken without waiting for another
// connection's lock.
template <typename Work>
bool without_waiting(Connection& conn, Work&& work) {
  NotWaiting not_waiting(conn);
  try {
    Transaction tx(conn, Transaction::Mode::Immediate);
    work();
    tx.commit();
    return true;
  } catch (const Error&) {
    return false;
  }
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

bool search_index_filling(Connection& conn) {
  if (!has_state_table(conn)) return !text_ours(conn);
  // Both rows in one statement: a fill's step writes them in one
  // transaction, and two statements could see one from before it and the
  // other from after it (no fill under way, and an index just emptied).
  auto row = conn.query_one(
      "SELECT (SELECT value FROM question_search_state WHERE key = 'filled_through'),"
      " (SELECT value FROM question_search_state WHERE key = 'text_version')");
  if (!row->at(0).is_null()) return true;
  return (row->at(1).is_null() ? 1 : row->at(1).as_int()) != kSearchTextVersion;
}

bool detail::search_index_behind(Connection& conn) {
  return state_value(conn, "filled_through").has_value() || text_older(conn) ||
         noted_more_than(conn, kIndexedBySearch);
}

bool refresh_search_index(Connection& conn, int64_t limit) {
  try {
    if (conn.in_transaction() || sqlite3_db_readonly(conn.handle(), "main") == 1 || !has_search_index(conn))
      return false;
    if (!conn.query_one("SELECT 1 FROM question_search_dirty LIMIT 1")) return true;
    return without_waiting(conn, [&] {
      const std::string read = std::string("SELECT rowid, ") + kSearchedColumns + " FROM questions WHERE id = ?";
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
  if (keyword.empty() || !answerable(keyword) || !has_search_index(conn) || search_index_filling(conn) ||
      !entries_in_place(conn))
    return std::nullopt;
  std::string folded = keyword;
  fold_ascii(folded);
  // What the index holds for a question written since it was indexed is
  // not used (its entry, and any entry at its present rowid); such questions
  // are read with the exact rule instead. The joins are fixed in this order
  // (CROSS JOIN), so that the rule runs for the noted questions only. The
  // parts never share a rowid, so they are joined without sorting out
  // repeats.
  const std::string noted =
      "(SELECT k.n FROM question_search_dirty d CROSS JOIN question_search_keys k ON k.question_id = d.question_id"
      " UNION ALL SELECT qd.rowid FROM question_search_dirty d CROSS JOIN questions qd ON qd.id = d.question_id)";
  // A text is looked for literally with the rule's plain-text comparison:
  // the stored text is already the visible text, ASCII letters lower-cased.
  const std::string q = std::string(alias);
  std::string rowids, probe;
  Params params;
  if (characters(folded) >= 3) {
    // The trigram index finds the texts holding the keyword as a phrase; a
    // text it may misread is compared literally instead.
    rowids = "SELECT s.rowid FROM question_search s WHERE question_search MATCH ? AND s.rowid NOT IN "
             "(SELECT n FROM question_search_keys WHERE untrusted = 1) AND s.rowid NOT IN " + noted +
             " UNION ALL SELECT k.n FROM question_search_keys k "
             "WHERE k.untrusted = 1 AND visible_text_has(1, k.body, ?) AND k.n NOT IN " + noted;
    probe = "((EXISTS (SELECT 1 FROM question_search s WHERE question_search MATCH ? AND s.rowid = " + q +
            ".rowid) AND " + q + ".rowid NOT IN (SELECT n FROM question_search_keys WHERE untrusted = 1) OR "
            "EXISTS (SELECT 1 FROM question_search_keys k WHERE k.n = " + q +
            ".rowid AND k.untrusted = 1 AND visible_text_has(1, k.body, ?))) AND " + q + ".rowid NOT IN " + noted;
    params.emplace_back(phrase_of(folded));
    params.emplace_back(folded);
  } else {
    rowids = "SELECT k.n FROM question_search_keys k WHERE visible_text_has(1, k.body, ?) AND k.n NOT IN " + noted;
    probe = "(EXISTS (SELECT 1 FROM question_search_keys k WHERE k.n = " + q +
            ".rowid AND visible_text_has(1, k.body, ?)) AND " + q + ".rowid NOT IN " + noted;
    params.emplace_back(folded);
  }
  KeywordCondition exact = keyword_condition(keyword, "qd");
  const std::string rule = "SELECT qd.rowid FROM question_search_dirty d CROSS JOIN questions qd ON "
                           "qd.id = d.question_id WHERE " + exact.sql;
  rowids += " UNION ALL " + rule;
  probe += " OR " + q + ".rowid IN (" + rule + "))";
  for (auto& p : exact.params) params.push_back(std::move(p));
  KeywordCondition c;
  c.sql = "(" + q + ".rowid IN (" + rowids + "))";
  // The "+" keeps SQLite from looking the rowids up one by one: it walks
  // the list's order instead and keeps the rows in the set.
  c.walk_sql = "(+" + q + ".rowid IN (" + rowids + "))";
  // Each row met is asked of the index on its own, without making the set:
  // a phrase asked of the trigram index for one row costs about what a few
  // hundred rows of the literal comparison cost.
  c.probe_sql = std::move(probe);
  c.probe_rows_at_most = characters(folded) >= 3 ? 25 : 10000;
  if (ids_alone_are_unique(conn)) {
    c.count_sql = "SELECT count(*) FROM (" + rowids + ")";
    c.matches_sql = std::move(rowids);
  }
  c.params = std::move(params);
  return c;
}

KeywordCondition search_condition(Connection& conn, const std::string& keyword, std::string_view alias) {
  try {
    if (has_search_index(conn)) {
      if (detail::search_index_behind(conn))
        detail::schedule_search_fill(conn.path());
      else
        refresh_search_index(conn, kIndexedBySearch);
      if (!noted_beyond(conn, kNotedShareForIndex, kIndexedBySearch)) {
        if (auto indexed = indexed_keyword_condition(conn, keyword, alias)) return std::move(*indexed);
      }
    }
  } catch (const Error&) {
    // The scan needs nothing of the search table.
  }
  return keyword_condition(keyword, alias);
}

void detail::migrate_search_index(Connection& conn, const std::filesystem::path& db_path) {
  try {
    if (conn.in_transaction()) return;
    if (has_search_index(conn) && entries_in_place(conn) && !text_older(conn)) {
      if (search_index_behind(conn)) schedule_search_fill(db_path);
      return;
    }
    // A bank of a newer program is left as that program made it.
    auto version = conn.query_value("SELECT value FROM bank_meta WHERE key = 'bank_version'");
    if (version && version->is_text() && version_tuple(version->as_text()) > version_tuple(kVersion)) return;
  } catch (const Error&) {
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  const int64_t step_rows = search_fill_timing().rows;
  int64_t indexed = 0;
  bool background = false;
  try {
    NotWaiting not_waiting(conn);
    Transaction tx(conn, Transaction::Mode::Immediate);
    if (has_search_index(conn) && entries_in_place(conn) && text_older(conn)) {
      // Text of an earlier rule: a bank of at most one step's questions is
      // filled afresh now; a larger one is emptied and filled by the
      // background, and searched by the scan meanwhile.
      if (conn.query_value("SELECT count(*) FROM (SELECT 1 FROM questions LIMIT ?)", {step_rows + 1})->as_int() <=
          step_rows) {
        if (!has_state_table(conn))
          conn.execute("CREATE TABLE question_search_state (key TEXT PRIMARY KEY, value INTEGER)");
        begin_refill(conn);
        conn.execute("DELETE FROM question_search_state WHERE key = 'filled_through'");
        note_text_version(conn);
        indexed = fill(conn);
      } else {
        background = true;
      }
    } else if (!has_search_index(conn) || !entries_in_place(conn)) {
      // Left-overs of a part-made table (a program that dropped a trigger),
      // of an earlier layout or a table whose entries no longer sit at their
      // questions go first; the table is made again whole.
      for (const Row& r : conn.query(std::string("SELECT type, name FROM sqlite_master WHERE name IN ") +
                                     kFormerParts + " ORDER BY type = 'trigger' DESC")) {
        conn.execute("DROP " + str::to_upper_ascii(r.at(0).as_text()) + " IF EXISTS \"" + r.at(1).as_text() + "\"");
      }
      conn.run_script(search_ddl());
      note_text_version(conn);
      // No more questions than one step of the background takes: filled now.
      if (conn.query_value("SELECT count(*) FROM (SELECT 1 FROM questions LIMIT ?)", {step_rows + 1})->as_int() <=
          step_rows) {
        indexed = fill(conn);
      } else {
        conn.execute("INSERT INTO question_search_state (key, value) VALUES ('filled_through', ?)",
                     {std::numeric_limits<int64_t>::min()});
        background = true;
      }
    }
    tx.commit();
  } catch (const Error& e) {
    // A busy bank is simply tried again at its next open.
    if (!busy_error(e)) pkg_log()->warn("bank migrate: 搜索表建立失败 (non-fatal): {}", e.what());
    return;
  }
  if (background) {
    pkg_log()->info("search table built: its questions are indexed in the background");
    schedule_search_fill(db_path);
    return;
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  pkg_log()->info("search table built: {} questions indexed in {} ms", indexed, ms);
}

detail::SearchStep detail::search_index_step(Connection& conn, const SearchFillTiming& timing,
                                             const std::atomic<bool>& stop) {
  using std::chrono::milliseconds;
  SearchStep step;
  try {
    if (conn.in_transaction() || sqlite3_db_readonly(conn.handle(), "main") == 1 || !has_search_index(conn))
      return step;
    if (!search_index_behind(conn) && !conn.query_one("SELECT 1 FROM question_search_dirty LIMIT 1")) return step;
    if (!text_older(conn) && !text_ours(conn)) return step;  // a later program's table
    step.state = SearchStep::State::later;
    if ((step.wait = still_to_wait(conn, timing.pause)) > milliseconds(0)) return step;
    NotWaiting not_waiting(conn);
    Transaction tx(conn, Transaction::Mode::Immediate);
    // Another connection may have stepped since the look above.
    if ((step.wait = still_to_wait(conn, timing.pause)) > milliseconds(0)) return step;
    if (!has_search_index(conn)) return SearchStep{};
    if (!has_state_table(conn))  // a table made before the state was kept
      conn.execute("CREATE TABLE question_search_state (key TEXT PRIMARY KEY, value INTEGER)");
    const auto began = std::chrono::steady_clock::now();
    const auto out_of_time = [&] { return std::chrono::steady_clock::now() - began >= timing.budget; };
    const int64_t rows = std::max<int64_t>(1, timing.rows);
    if (text_older(conn)) {
      // Text of an earlier rule: emptied here, filled afresh by the next steps.
      begin_refill(conn);
      note_text_version(conn);
    } else if (const std::optional<int64_t> through = state_value(conn, "filled_through")) {
      const std::vector<Row> page =
          conn.query(std::string("SELECT rowid, id, ") + kSearchedColumns +
                         " FROM questions WHERE rowid > ? ORDER BY rowid LIMIT ?",
                     {*through, rows});
      int64_t last = *through;
      size_t taken = 0;
      for (const Row& r : page) {
        if (stop) throw Stopped();
        if (taken > 0 && out_of_time()) break;
        ++taken;
        last = r.at(0).as_int();
        if (r.at(1).is_null()) continue;
        const std::string id = r.at(1).as_text();
        // Indexed already where it sits (noted and indexed since the fill
        // began, or by a table that was rebuilt by an earlier program).
        auto there = conn.query_value("SELECT question_id FROM question_search_keys WHERE n = ?", {last});
        if (there && there->as_text() == id) continue;
        index_question(conn, id, r);
        ++step.indexed;
      }
      if (taken == page.size() && static_cast<int64_t>(page.size()) < rows) {
        conn.execute("DELETE FROM question_search_state WHERE key = 'filled_through'");
        step.filled = true;
      } else {
        conn.execute("UPDATE question_search_state SET value = ? WHERE key = 'filled_through'", {last});
      }
    } else if (noted_beyond(conn, kNotedShareForRefill, rows)) {
      // Most of the bank was written (by a program that rewrote every
      // question, say): emptied here, filled afresh by the next steps.
      begin_refill(conn);
    } else {
      const std::string read = std::string("SELECT rowid, ") + kSearchedColumns + " FROM questions WHERE id = ?";
      size_t taken = 0;
      for (const Row& d : conn.query("SELECT question_id FROM question_search_dirty LIMIT ?", {rows})) {
        if (stop) throw Stopped();
        if (taken > 0 && out_of_time()) break;
        ++taken;
        if (!d.at(0).is_null()) {
          const std::string id = d.at(0).as_text();
          index_question(conn, id, conn.query_one(read, {id}));
          ++step.indexed;
        }
        conn.execute("DELETE FROM question_search_dirty WHERE question_id IS ?", {d.at(0)});
      }
    }
    conn.execute("INSERT OR REPLACE INTO question_search_state (key, value) VALUES ('worked_at', ?)", {wall_ms()});
    tx.commit();
    const bool more = state_value(conn, "filled_through").has_value() ||
                      conn.query_one("SELECT 1 FROM question_search_dirty LIMIT 1").has_value();
    step.state = more ? SearchStep::State::more : SearchStep::State::idle;
    step.wait = milliseconds(0);
    return step;
  } catch (const Stopped&) {
    return SearchStep{};
  } catch (const Error& e) {
    if (!busy_error(e)) throw;
    step.state = SearchStep::State::later;
    step.indexed = 0;
    step.filled = false;
    step.wait = timing.pause;
    return step;
  }
}

}  // namespace larkspan::db
