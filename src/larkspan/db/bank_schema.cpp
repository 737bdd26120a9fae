/*
 * Defines the tables of a bank, reads and writes its bank_meta rows and keeps the cached counts
 * that listings show. The overloads that take a path open an uncached handle and pass it to the
 * overload that takes a Bank, where the work is done. A count update is written at once through
 * the caller's connection, unless a CachedStatsBatch for that connection is live on the thread;
 * then it is only noted, and one refresh runs when the batch finishes. Live batches form a chain
 * per thread, innermost first.
 */
#include "larkspan/db/bank_schema.h"

#include <utility>
#include <vector>

#include "larkspan/db/data_dir.h"
#include "larkspan/db/store.h"

namespace larkspan::db {

// Each statement has IF NOT EXISTS, so the script can run over a bank that already holds some of
// the tables. It never alters an existing table: a column added here reaches older banks only
// through a migration. The cascades need SQLite's foreign_keys setting to be on.
// knowledge_points.parent_id and change_log.record_id have no foreign key, so child points and log
// rows outlive the record they refer to.
const std::string_view kLqbxDdl = R"SQL(
CREATE TABLE IF NOT EXISTS questions (
    id                  TEXT PRIMARY KEY,
    hash                TEXT NOT NULL,
    content_html        TEXT,
    content_opc         TEXT,
    answer              TEXT,
    answer_opc          TEXT,
    analysis            TEXT,
    analysis_opc        TEXT,
    question_type       TEXT,
    difficulty          TEXT,
    chapter             TEXT,
    knowledge_point     TEXT,
    knowledge_point_ids TEXT,
    custom_tags         TEXT,
    created_at          TEXT NOT NULL,
    updated_at          TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_questions_hash ON questions(hash);
CREATE INDEX IF NOT EXISTS idx_questions_type ON questions(question_type);
CREATE INDEX IF NOT EXISTS idx_questions_difficulty ON questions(difficulty);
CREATE INDEX IF NOT EXISTS idx_questions_created ON questions(created_at DESC);

CREATE TABLE IF NOT EXISTS question_metadata (
    question_id TEXT NOT NULL,
    key         TEXT NOT NULL,
    value       TEXT,
    PRIMARY KEY (question_id, key),
    FOREIGN KEY (question_id) REFERENCES questions(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS bank_meta (
    key   TEXT PRIMARY KEY,
    value TEXT
);

CREATE TABLE IF NOT EXISTS knowledge_points (
    id          TEXT PRIMARY KEY,
    parent_id   TEXT,
    name        TEXT NOT NULL,
    description TEXT,
    sort_order  INTEGER DEFAULT 0,
    created_at  TEXT NOT NULL,
    updated_at  TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_kp_parent ON knowledge_points(parent_id);

CREATE TABLE IF NOT EXISTS question_kp (
    question_id TEXT NOT NULL,
    kp_id       TEXT NOT NULL,
    PRIMARY KEY (question_id, kp_id),
    FOREIGN KEY (question_id) REFERENCES questions(id) ON DELETE CASCADE,
    FOREIGN KEY (kp_id) REFERENCES knowledge_points(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS change_log (
    id         TEXT PRIMARY KEY,
    table_name TEXT NOT NULL,
    record_id  TEXT NOT NULL,
    action     TEXT NOT NULL,
    field      TEXT,
    old_value  TEXT,
    new_value  TEXT,
    changed_at TEXT NOT NULL,
    changed_by TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_change_log_table ON change_log(table_name, record_id);
CREATE INDEX IF NOT EXISTS idx_change_log_time ON change_log(changed_at DESC);

CREATE TABLE IF NOT EXISTS question_media (
    question_id TEXT NOT NULL,
    rid         TEXT NOT NULL,
    filename    TEXT NOT NULL,
    data        BLOB NOT NULL,
    PRIMARY KEY (question_id, rid),
    FOREIGN KEY (question_id) REFERENCES questions(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS question_usage (
    id              TEXT PRIMARY KEY,
    question_id     TEXT NOT NULL,
    exam_history_id TEXT,
    exam_title      TEXT,
    source_stl      TEXT,
    used_at         TEXT NOT NULL,
    FOREIGN KEY (question_id) REFERENCES questions(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_usage_question ON question_usage(question_id);
CREATE INDEX IF NOT EXISTS idx_usage_time ON question_usage(used_at DESC);
)SQL";

// May be run again on an existing bank: tables and stored values stay, and only missing keys are
// added. A `name` passed for a bank that already has a name row therefore has no effect;
// set_bank_meta is the way to change it.
void create_question_db(Bank& bank, const std::optional<std::string>& name,
                        const std::optional<std::string>& description) {
  Connection& conn = bank.conn();
  RollbackOnThrow guard(conn);
  conn.executescript(kLqbxDdl);
  const std::string now = now_iso();
  // A bank created here already has the current tables, so it is marked with the program's version
  // and migrate_bank finds nothing to do at later opens.
  const std::vector<std::pair<const char*, std::string>> defaults = {
      {"created_at", now},
      {"bank_version", kVersion},
      {"name", name.value_or("")},
      {"description", description.value_or("")},
      {"author", ""},
      {"user", ""},
      {"shared", ""},
      {"copy_info", ""},
      {"hint", ""},
      {"is_pinned", "0"},
      {"last_opened_at", ""},
  };
  for (const auto& [key, value] : defaults) {
    conn.execute("INSERT OR IGNORE INTO bank_meta (key, value) VALUES (?, ?)", {key, value});
  }
  conn.commit();
}

void create_question_db(const std::filesystem::path& db_path, const std::optional<std::string>& name,
                        const std::optional<std::string>& description) {
  Bank bank = Bank::uncached(db_path);
  return create_question_db(bank, name, description);
}

Json get_bank_meta(Bank& bank) {
  std::vector<Row> rows;
  {
    Connection& conn = bank.conn();
    rows = conn.query("SELECT key, value FROM bank_meta");
  }
  Json meta = Json::object();
  for (const Row& row : rows) {
    const Value& v = row.at(1);
    // SQL NULL becomes JSON null, and every other value becomes text, even a count or flag;
    // readers such as meta_int must parse it.
    meta[row.at(0).as_text()] = v.is_null() ? Json(nullptr) : Json(v.as_text());
  }
  return meta;
}

// Uses the default open mode, which can upgrade or create the file. scan_banks passes its own read
// handle to the other overload to avoid that.
Json get_bank_meta(const std::filesystem::path& db_path) {
  Bank bank = Bank::uncached(db_path);
  return get_bank_meta(bank);
}

// Commits on its own, so it does not belong in the middle of a larger transaction on the same
// handle: the earlier writes would be committed along with it.
void set_bank_meta(Bank& bank, std::string_view key, std::string_view value) {
  Connection& conn = bank.conn();
  RollbackOnThrow guard(conn);
  conn.execute("INSERT OR REPLACE INTO bank_meta (key, value) VALUES (?, ?)", {key, value});
  conn.commit();
}

void set_bank_meta(const std::filesystem::path& db_path, std::string_view key, std::string_view value) {
  Bank bank = Bank::uncached(db_path);
  return set_bank_meta(bank, key, value);
}

void ensure_bank_migrated(Bank& bank) {
  // The upgrade check runs when the handle opens its file.
  bank.conn();
}

void ensure_bank_migrated(const std::filesystem::path& db_path) {
  Bank bank = Bank::uncached(db_path);
  return ensure_bank_migrated(bank);
}

namespace {

// The innermost live batch of this thread, or none.
thread_local CachedStatsBatch* tl_stats_batch = nullptr;

// Starts and commits no transaction itself. Called directly from update_cached_stats, its three
// rows stand or fall with the caller's changes, so the counts cannot drift from a rolled-back
// edit.
void refresh_cached_stats(Connection& conn) {
  auto count = [&conn](const char* sql) {
    auto v = conn.query_value(sql);
    return v ? v->as_int() : 0;
  };
  const int64_t questions = count("SELECT COUNT(*) as c FROM questions");
  const int64_t knowledge = count("SELECT COUNT(*) as c FROM knowledge_points");
  const std::string now = now_iso();
  conn.execute("INSERT OR REPLACE INTO bank_meta (key, value) VALUES ('question_count', ?)",
               {std::to_string(questions)});
  conn.execute("INSERT OR REPLACE INTO bank_meta (key, value) VALUES ('knowledge_count', ?)",
               {std::to_string(knowledge)});
  conn.execute("INSERT OR REPLACE INTO bank_meta (key, value) VALUES ('last_modified_at', ?)", {now});
}

}  // namespace

void detail::update_cached_stats(const std::filesystem::path& /*db_path*/, Connection& conn) {
  // The whole chain is searched, because the innermost batch may serve another connection. With a
  // batch on A around one on B, an update on A passes over B's batch and marks A's.
  for (CachedStatsBatch* b = tl_stats_batch; b; b = b->outer_) {
    // Connections are matched by address, so a second connection to the same file does not join
    // the batch.
    if (&b->conn_ == &conn) {
      b->pending_ = true;
      return;
    }
  }
  refresh_cached_stats(conn);
}

// `outer_` takes the old head before the body replaces it. Batches must end on the same thread in
// reverse order of creation, as local variables do, or the chain would point to a dead batch.
CachedStatsBatch::CachedStatsBatch(Connection& conn) : conn_(conn), outer_(tl_stats_batch) {
  tl_stats_batch = this;
}

// Can be called before the destructor, which then finds nothing pending. If the refresh throws,
// `pending_` stays true and the destructor tries once more.
void CachedStatsBatch::finish() {
  if (tl_stats_batch == this) tl_stats_batch = outer_;
  if (!pending_) return;
  // An enclosing batch on the same connection takes over the work. Three updates inside two nested
  // batches thus cause one refresh, when the outer one finishes.
  for (CachedStatsBatch* b = outer_; b; b = b->outer_) {
    if (&b->conn_ == &conn_) {
      b->pending_ = true;
      pending_ = false;
      return;
    }
  }
  RollbackOnThrow guard(conn_);
  // Opens its own transaction, and SQLite refuses one inside another, so the caller must have
  // committed its edits before the batch ends.
  conn_.begin_immediate();
  refresh_cached_stats(conn_);
  conn_.commit();
  pending_ = false;
}

// An exception leaving a destructor would end the program, so a failed refresh is dropped here and
// the old counts stay. A caller that must know of the failure calls finish() itself.
CachedStatsBatch::~CachedStatsBatch() {
  try {
    finish();
  } catch (...) {
    if (tl_stats_batch == this) tl_stats_batch = outer_;
  }
}

}  // namespace larkspan::db
