#include "larkspan/db/task_claim.h"

#include "larkspan/common/logging.h"
#include "larkspan/db/conn_cache.h"
#include "larkspan/db/connection.h"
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

std::optional<Json> claim_task_by_id(const std::string& task_id, const std::filesystem::path& db_path,
                                     const std::optional<TaskWorker>& worker) {
  ConnectionLease lease = open_config(db_path);
  Connection& conn = *lease;
  Transaction tx(conn, Transaction::Mode::Immediate);
  auto rows = conn.query(
      "UPDATE tasks SET status = 'running', updated_at = ? WHERE id = ? AND status = 'pending' RETURNING *",
      {Value(now_iso()), Value(task_id)});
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
  if (!row) return std::nullopt;
  return TaskWorker{row->at(0).as_int(), row->at(1).as_text()};
}

void record_task_stored_questions(const std::string& task_id, std::int64_t stored,
                                  const std::filesystem::path& db_path) {
  ConnectionLease lease = open_config(db_path);
  Connection& conn = *lease;
  conn.execute(
      "INSERT INTO task_stored_questions (task_id, stored, updated_at) "
      "SELECT id, ?, ? FROM tasks WHERE id = ? AND status = 'running' "
      "ON CONFLICT(task_id) DO UPDATE SET stored = excluded.stored, updated_at = excluded.updated_at",
      {Value(static_cast<long long>(stored)), Value(now_iso()), Value(task_id)});
  conn.commit();
}

std::optional<std::int64_t> task_stored_questions(const std::string& task_id, const std::filesystem::path& db_path) {
  ConnectionLease lease = open_config(db_path);
  Connection& conn = *lease;
  auto v = conn.query_value("SELECT stored FROM task_stored_questions WHERE task_id = ?", {Value(task_id)});
  if (!v || v->is_null()) return std::nullopt;
  return v->as_int();
}

std::string stored_questions_note(std::int64_t stored) {
  return "；中断前已有 " + std::to_string(stored) + " 道题保存到题库";
}

std::string lost_worker_message(std::int64_t progress, const std::string& last_message) {
  std::string msg = "任务中断: Worker 进程已意外结束，最后进度 " + std::to_string(progress) + "%";
  if (!last_message.empty()) msg += "（" + last_message + "）";
  return msg;
}

std::vector<std::string> fail_tasks_of_lost_workers(const std::filesystem::path& db_path,
                                                    const std::optional<std::string>& task_id,
                                                    const std::function<bool(const TaskWorker&)>& is_running) {
  auto alive = is_running ? is_running : [](const TaskWorker& w) {
    return !w.start_token.empty() && platform::same_process_running(w.pid, w.start_token);
  };
  ConnectionLease lease = open_config(db_path);
  Connection& conn = *lease;
  std::string sql =
      "SELECT t.id, t.progress, t.message, w.pid, w.start_token, s.stored FROM tasks t "
      "JOIN task_workers w ON w.task_id = t.id LEFT JOIN task_stored_questions s ON s.task_id = t.id "
      "WHERE t.status = 'running'";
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
    if (!row.at(5).is_null()) {
      result["message"] = result["message"].get<std::string>() + stored_questions_note(row.at(5).as_int());
      result["imported_count"] = row.at(5).as_int();
    }
    const std::string msg = result["message"].get<std::string>();
    int64_t n = conn.execute(
        "UPDATE tasks SET status = 'error', result = ?, message = ?, updated_at = ? WHERE id = ? AND status = 'running'",
        {Value(dumps_ascii(result)), Value(msg), Value(now_iso()), Value(id)});
    conn.commit();
    if (n > 0) {
      logging::get_logger("larkspan.db")
          ->warn("任务 {} 的 Worker 进程 (pid={}) 已不存在，标记为 error", id.substr(0, 8), w.pid);
      marked.push_back(id);
    }
  }
  return marked;
}

}  // namespace larkspan::db
