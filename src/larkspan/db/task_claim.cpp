/*
 * Moves a queued task from pending to running, ties it to the process that works on it, and turns
 * it into an error once that process is gone. The lost-worker check joins tasks with their worker
 * rows, so a running task without such a row is never judged. Its failure text draws on the number
 * of questions already stored and on the free disk space. A result that a full disk refuses is
 * held in this process's memory until it is forgotten.
 */
#include "larkspan/db/task_claim.h"

#include <map>
#include <mutex>

#include "larkspan/common/errors.h"
#include "larkspan/common/logging.h"
#include "larkspan/db/conn_cache.h"
#include "larkspan/db/connection.h"
#include "larkspan/db/import_commits.h"
#include "larkspan/db/store.h"
#include "larkspan/db/user_config.h"
#include "larkspan/platform/process_identity.h"

namespace larkspan::db {

namespace {

// The task queue is written often and by several programs: one cached
// connection per file, committed without a full sync (a crash of the
// process loses nothing committed).
ConnectionLease open_config(const std::filesystem::path& db_path) {
  ensure_user_config_db(db_path);
  return detail::lease_conn(detail::resolve_user_config_path(db_path), {.create = true, .synchronous_normal = true});
}

// One row per task: a second write for the same task replaces pid, token and time. It does not
// commit; the caller does, so that a claim can put this row and the status change in one
// transaction.
void write_worker(Connection& conn, const std::string& task_id, const TaskWorker& worker) {
  conn.execute(
      "INSERT INTO task_workers (task_id, pid, start_token, claimed_at) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(task_id) DO UPDATE SET pid = excluded.pid, start_token = excluded.start_token, "
      "claimed_at = excluded.claimed_at",
      {Value(task_id), Value(static_cast<long long>(worker.pid)), Value(worker.start_token), Value(now_iso())});
}

}  // namespace

TaskWorker this_task_worker() {
  TaskWorker w;
  w.pid = platform::current_pid();
  w.start_token = platform::process_start_token(w.pid).value_or("");
  return w;
}

// The status test inside the UPDATE decides the claim: when two programs try the same task, the
// second matches no row and gets no value. The returned row is the updated one, so its status
// already reads 'running'.
std::optional<Json> claim_task_by_id(const std::string& task_id, const std::filesystem::path& db_path,
                                     const std::optional<TaskWorker>& worker) {
  ConnectionLease lease = open_config(db_path);
  Connection& conn = *lease;
  Transaction tx(conn, Transaction::Mode::Immediate);
  auto rows = conn.query(
      "UPDATE tasks SET status = 'running', updated_at = ? WHERE id = ? AND status = 'pending' RETURNING *",
      {Value(now_iso()), Value(task_id)});
  // Written only after a won claim, since a losing caller would otherwise overwrite the winner's
  // row. Sharing the transaction keeps others from seeing the task running before its worker is
  // known.
  if (!rows.empty() && worker) write_worker(conn, task_id, *worker);
  tx.commit();
  if (rows.empty()) return std::nullopt;
  return rows.front().to_json();
}

void record_task_worker(const std::string& task_id, const TaskWorker& worker, const std::filesystem::path& db_path) {
  ConnectionLease lease = open_config(db_path);
  Connection& conn = *lease;
  write_worker(conn, task_id, worker);
  conn.commit();
}

std::optional<TaskWorker> get_task_worker(const std::string& task_id, const std::filesystem::path& db_path) {
  ConnectionLease lease = open_config(db_path);
  Connection& conn = *lease;
  auto row = conn.query_one("SELECT pid, start_token FROM task_workers WHERE task_id = ?", {Value(task_id)});
  // Also the answer for a task that was claimed without a worker.
  if (!row) return std::nullopt;
  return TaskWorker{row->at(0).as_int(), row->at(1).as_text()};
}

// No value means that a count does not apply (another task type, a template run, unreadable
// params, no bank path), which callers keep apart from a count of zero.
std::optional<std::int64_t> task_stored_questions(const Json& task_row) {
  if (!task_row.is_object() || task_row.value("task_type", Json()) != "parse_questions") return std::nullopt;
  const Json params = loads_or_discarded(task_row.value("params", std::string("{}")));
  if (!params.is_object() || params.value("action", Json()) == "generate_template") return std::nullopt;
  const Json bank = params.value("target_bank_path", Json());
  if (!bank.is_string() || bank.get<std::string>().empty()) return std::nullopt;
  return questions_stored_by_task(bank.get<std::string>(), task_row.value("id", std::string()));
}

std::optional<std::int64_t> task_stored_questions(const std::string& task_id, const std::filesystem::path& db_path) {
  ConnectionLease lease = open_config(db_path);
  auto row = lease->query_one("SELECT id, task_type, params FROM tasks WHERE id = ?", {Value(task_id)});
  if (!row) return std::nullopt;
  Json task = std::move(*row).to_json();
  return task_stored_questions(task);
}

// With `stored` 12 and the result not flagged as unsaved, the text is kDiskFullMessage followed by
// "，导入未完成（已导入 12 题）". A count of 0 is still shown; only a missing one drops the bracket.
std::string disk_full_outcome_message(std::optional<std::int64_t> stored, bool result_unsaved) {
  std::string msg = std::string(kDiskFullMessage) + (result_unsaved ? "，任务结果未能完整保存" : "，导入未完成");
  if (stored) msg += "（已导入 " + std::to_string(*stored) + " 题）";
  return msg;
}

bool data_folder_nearly_full(const std::filesystem::path& db_path) {
  std::error_code ec;
  const auto space = std::filesystem::space(detail::resolve_user_config_path(db_path).parent_path(), ec);
  // Free space that cannot be read counts as not nearly full, so a failed query never blames the
  // disk.
  return !ec && space.available < kNearlyFullBytes;
}

// The bank may lie on another disk than the configuration database, so either folder being short
// of space is enough.
bool task_disk_nearly_full(const Json& task_row, const std::filesystem::path& db_path) {
  if (data_folder_nearly_full(db_path)) return true;
  if (!task_row.is_object()) return false;
  const Json params = loads_or_discarded(task_row.value("params", std::string("{}")));
  const Json bank = params.is_object() ? params.value("target_bank_path", Json()) : Json();
  if (!bank.is_string() || bank.get<std::string>().empty()) return false;
  std::error_code ec;
  const auto space = std::filesystem::space(std::filesystem::path(bank.get<std::string>()).parent_path(), ec);
  return !ec && space.available < kNearlyFullBytes;
}

namespace {
// Guards the map below; every access to it takes this lock first.
std::mutex& unsaved_mutex() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, Json>& unsaved_results() {
  static std::map<std::string, Json> kept;
  return kept;
}
}  // namespace

void keep_unsaved_result(const std::string& task_id, const Json& result) {
  std::lock_guard<std::mutex> lock(unsaved_mutex());
  unsaved_results()[task_id] = result;
}

std::optional<Json> unsaved_result(const std::string& task_id) {
  std::lock_guard<std::mutex> lock(unsaved_mutex());
  auto it = unsaved_results().find(task_id);
  if (it == unsaved_results().end()) return std::nullopt;
  // A copy, so the caller can use it after the lock is released.
  return it->second;
}

void forget_unsaved_result(const std::string& task_id) {
  std::lock_guard<std::mutex> lock(unsaved_mutex());
  unsaved_results().erase(task_id);
}

std::string stored_questions_note(std::int64_t stored) {
  return "；中断前已有 " + std::to_string(stored) + " 道题保存到题库";
}

// Progress 40 with last message "abc" ends in "最后进度 40%（abc）"; an empty message leaves the bracket
// out.
std::string lost_worker_message(std::int64_t progress, const std::string& last_message) {
  std::string msg = "任务中断: Worker 进程已意外结束，最后进度 " + std::to_string(progress) + "%";
  if (!last_message.empty()) msg += "（" + last_message + "）";
  return msg;
}

std::vector<std::string> fail_tasks_of_lost_workers(const std::filesystem::path& db_path,
                                                    const std::optional<std::string>& task_id,
                                                    const std::function<bool(const TaskWorker&)>& is_running) {
  // A pid can be reused by a later process, so the start token must match too; an empty token
  // counts as not running.
  auto alive = is_running ? is_running : [](const TaskWorker& w) {
    return !w.start_token.empty() && platform::same_process_running(w.pid, w.start_token);
  };
  ConnectionLease lease = open_config(db_path);
  Connection& conn = *lease;
  std::string sql =
      "SELECT t.id, t.progress, t.message, w.pid, w.start_token, t.task_type, t.params FROM tasks t "
      "JOIN task_workers w ON w.task_id = t.id WHERE t.status = 'running'";
  Params params;
  if (task_id) {
    sql += " AND t.id = ?";
    params.emplace_back(*task_id);
  }
  std::vector<std::string> marked;
  for (const auto& row : conn.query(sql, params)) {
    TaskWorker w{row.at(3).as_int(), row.at(4).as_text()};
    if (alive(w)) continue;
    const std::string id = row.at(0).as_text();
    const std::int64_t progress = row.at(1).is_null() ? 0 : row.at(1).as_int();
    const std::string last = row.at(2).is_null() ? "" : row.at(2).as_text();
    Json result = Json::object();
    result["status"] = "failed";
    result["message"] = lost_worker_message(progress, last);
    const Json task{{"id", id}, {"task_type", row.at(5).as_text()}, {"params", row.at(6).as_text("{}")}};
    const auto stored = task_stored_questions(task);
    if (task_disk_nearly_full(task, db_path)) {
      // A worker that ended on a full disk (it could not write its result,
      // its log or its row): that is the reason.
      result["message"] = disk_full_outcome_message(stored);
    } else if (stored) {
      // Added only in this branch, because the disk-full text already carries the count.
      result["message"] = result["message"].get<std::string>() + stored_questions_note(*stored);
    }
    if (stored) result["imported_count"] = *stored;
    const std::string msg = result["message"].get<std::string>();
    int64_t n = 0;
    try {
      // The status is tested again because the task may have been finished since the rows were
      // read; then nothing changes, `n` is 0 and the task is not reported.
      n = conn.execute(
          "UPDATE tasks SET status = 'error', result = ?, message = ?, updated_at = ? WHERE id = ? AND status = 'running'",
          {Value(dumps_ascii(result)), Value(msg), Value(now_iso()), Value(id)});
      // Committed task by task, so an error on a later one leaves the earlier ones marked.
      conn.commit();
    } catch (const std::exception& e) {
      if (!is_disk_full(e)) throw;
      // Ends the failed transaction before the loop goes on to the next task with the same
      // connection. The row still says 'running', so a later call finds the task and tries again;
      // until then it is left out of `marked`.
      conn.rollback();
      // Told by the task's status until it can be stored.
      keep_unsaved_result(id, result);
      logging::get_logger("larkspan.db")->warn("任务 {} 的结果因磁盘空间不足未能保存: {}", id.substr(0, 8), e.what());
      continue;
    }
    if (n > 0) {
      logging::get_logger("larkspan.db")
          ->warn("任务 {} 的 Worker 进程 (pid={}) 已不存在，标记为 error", id.substr(0, 8), w.pid);
      marked.push_back(id);
    }
  }
  return marked;
}

}  // namespace larkspan::db
