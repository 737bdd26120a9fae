#include "larkspan/db/import_commits.h"

#include <thread>

#include "larkspan/db/conn_cache.h"
#include "larkspan/db/store.h"

namespace larkspan::db {

namespace {

// Rows of tasks older than this are dropped when a later import begins: by
// then every reader of the count (the task's status) has had it.
constexpr const char* kCountsKeptFor = "-30 days";
constexpr std::chrono::milliseconds kBetweenRuns{20};

}  // namespace

ImportCommits::ImportCommits(Connection& conn, size_t questions_per_commit, std::chrono::milliseconds max_open)
    : conn_(conn), per_commit_(questions_per_commit == 0 ? 1 : questions_per_commit), max_open_(max_open) {}

ImportCommits::~ImportCommits() {
  try {
    commit();
  } catch (...) {
  }
}

void ImportCommits::note_if_ended() {
  if (open_ && !conn_.in_transaction()) {
    lost_ += stored_;
    open_ = false;
    in_run_ = stored_ = 0;
    count_table_ready_ = false;  // a first run's table went with it
  }
}

void ImportCommits::count_for_task(std::string task_id) { task_id_ = std::move(task_id); }

void ImportCommits::next() {
  note_if_ended();
  if (open_ && (in_run_ >= per_commit_ || std::chrono::steady_clock::now() - opened_at_ >= max_open_)) {
    commit();
    // A moment without the lock, so that a writer waiting for it (a request
    // of the server, which tries every millisecond) gets in between two
    // runs instead of waiting for the whole import.
    std::this_thread::sleep_for(kBetweenRuns);
  }
  if (!open_) {
    conn_.begin_immediate();
    open_ = true;
    opened_at_ = std::chrono::steady_clock::now();
    if (!task_id_.empty() && !count_table_ready_) {
      // Made by the first run, so that a failure takes it back with the run.
      conn_.execute(
          "CREATE TABLE IF NOT EXISTS import_task_counts ("
          "task_id TEXT PRIMARY KEY, stored INTEGER NOT NULL, updated_at TEXT NOT NULL)");
      conn_.execute(std::string("DELETE FROM import_task_counts WHERE updated_at < strftime('%Y-%m-%dT%H:%M:%S', "
                                "'now', '") + kCountsKeptFor + "')");
      count_table_ready_ = true;
    }
  }
  ++in_run_;
}

void ImportCommits::stored() {
  if (open_) ++stored_;
}

void ImportCommits::commit() {
  note_if_ended();
  if (!open_) return;
  try {
    if (!task_id_.empty()) {
      conn_.execute(
          "INSERT INTO import_task_counts (task_id, stored, updated_at) VALUES (?, ?, ?) "
          "ON CONFLICT(task_id) DO UPDATE SET stored = excluded.stored, updated_at = excluded.updated_at",
          {Value(task_id_), Value(static_cast<long long>(committed_ + stored_)), Value(now_iso())});
    }
    conn_.commit();
  } catch (...) {
    // A commit that failed leaves nothing of its run.
    try {
      conn_.rollback();
    } catch (...) {
    }
    lost_ += stored_;
    open_ = false;
    in_run_ = stored_ = 0;
    count_table_ready_ = false;  // a first run's table went with it
    throw;
  }
  committed_ += stored_;
  open_ = false;
  in_run_ = stored_ = 0;
}

size_t ImportCommits::take_lost() {
  note_if_ended();
  size_t n = lost_;
  lost_ = 0;
  return n;
}

std::optional<std::int64_t> questions_stored_by_task(const std::filesystem::path& bank_path,
                                                     const std::string& task_id) {
  try {
    ConnectionLease lease = detail::lease_conn(bank_path, {.create = false, .migrate = false});
    Connection& conn = *lease;
    if (!conn.query_value("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'questions'")) return std::nullopt;
    if (!conn.query_value("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'import_task_counts'")) return 0;
    auto v = conn.query_value("SELECT stored FROM import_task_counts WHERE task_id = ?", {Value(task_id)});
    return v && !v->is_null() ? v->as_int() : 0;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace larkspan::db
