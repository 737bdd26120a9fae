#include "larkspan/db/tasks.h"

#include <chrono>
#include <thread>

#include "larkspan/common/errors.h"
#include "larkspan/common/time.h"
#include "larkspan/db/conn_cache.h"
#include "larkspan/db/connection.h"
#include "larkspan/db/sql_in_list.h"
#include "larkspan/db/task_files.h"
#include "larkspan/db/store.h"
#include "larkspan/db/user_config.h"

namespace fs = std::filesystem;

namespace larkspan::db {

namespace {

// The task queue is written many times a second by a running task: its
// connection stays open on the thread, and commits do not wait for the disk
// (WAL with synchronous=NORMAL loses nothing committed on a process crash).
ConnectionLease open_config(const fs::path& db_path) {
  ensure_user_config_db(db_path);
  return detail::lease_conn(detail::resolve_user_config_path(db_path), {.create = true, .synchronous_normal = true});
}

std::string message_of(const Json& result) {
  auto it = result.find("message");
  if (it == result.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return dumps_utf8(*it);
}

}  // namespace

TaskRecord add_task(const std::string& task_type, const Json& params, const fs::path& db_path) {
  if (!params.is_null() && !params.is_object()) throw ValueError("任务参数必须是对象");
  // Serialise before anything is written, so a value JSON cannot hold fails first.
  const std::string params_text = (params.is_null() || params.empty()) ? "{}" : dumps_ascii(params);
  ConnectionLease lease = open_config(db_path);
  Connection& conn = *lease;
  const std::string id = generate_id();
  const std::string now = now_iso();
  // Rows of tasks that ended long ago go as new ones come, so the queue does
  // not grow with every task ever run.
  conn.execute("DELETE FROM tasks WHERE status IN ('done', 'error') AND updated_at < ?",
               {Value(utc_iso(std::chrono::system_clock::now() - kFinishedTaskKeep))});
  conn.execute(
      "INSERT INTO tasks (id, task_type, params, status, progress, message, created_at, "
      "updated_at) VALUES (?, ?, ?, 'pending', 0, '', ?, ?)",
      {Value(id), Value(task_type), Value(params_text), Value(now), Value(now)});
  conn.commit();
  auto row = conn.query_one("SELECT * FROM tasks WHERE id = ?", {Value(id)});
  return row ? row->to_json() : Json::object();
}

std::optional<TaskRecord> get_task(const std::string& task_id, const fs::path& db_path) {
  ConnectionLease lease = open_config(db_path);
  Connection& conn = *lease;
  auto row = conn.query_one("SELECT * FROM tasks WHERE id = ?", {Value(task_id)});
  if (!row) return std::nullopt;
  return std::move(*row).to_json();
}

std::optional<TaskOutcome> get_task_outcome(const std::string& task_id, const fs::path& db_path) {
  ConnectionLease lease = open_config(db_path);
  Connection& conn = *lease;
  auto row = conn.query_one("SELECT status, result FROM tasks WHERE id = ?", {Value(task_id)});
  if (!row) return std::nullopt;
  // The values are taken over: a result of megabytes is not copied.
  Json values = std::move(*row).to_json();
  TaskOutcome out;
  for (auto [key, into] : {std::pair{"status", &out.status}, std::pair{"result", &out.result}}) {
    Json& v = values[key];
    if (v.is_string()) *into = std::move(v.get_ref<std::string&>());
  }
  return out;
}

std::optional<TaskRecord> claim_pending_task(const fs::path& db_path,
                                             const std::optional<std::vector<std::string>>& task_types) {
  if (task_types && task_types->empty()) return std::nullopt;
  ConnectionLease lease = open_config(db_path);
  Connection& conn = *lease;
  Params params{Value(now_iso())};
  std::string candidate = "SELECT id FROM tasks WHERE status = 'pending'";
  if (task_types) {
    candidate += " AND task_type IN " + sql_in_list(*task_types, params);
  }
  candidate += " ORDER BY created_at ASC LIMIT 1";
  // One statement picks the candidate and moves it to running while it is
  // still pending; under the write lock of an immediate transaction no other
  // claimer can see it pending in between.
  const std::string sql = "UPDATE tasks SET status = 'running', updated_at = ? WHERE id = (" +
                          candidate + ") AND status = 'pending' RETURNING *";
  Transaction tx(conn, Transaction::Mode::Immediate);
  auto rows = conn.query(sql, params);
  tx.commit();
  if (rows.empty()) return std::nullopt;
  return rows.front().to_json();
}

void update_task_progress(const std::string& task_id, int64_t progress, const std::string& message,
                          const fs::path& db_path) {
  ConnectionLease lease = open_config(db_path);
  Connection& conn = *lease;
  conn.execute(
      "UPDATE tasks SET status = CASE WHEN status = 'pending' THEN 'running' ELSE status END, "
      "progress = ?, message = ?, updated_at = ? WHERE id = ?",
      {Value(static_cast<long long>(progress)), Value(message), Value(now_iso()), Value(task_id)});
  conn.commit();
}

void update_task_result(const std::string& task_id, const Json& result, const std::string& status,
                        const fs::path& db_path) {
  if (!result.is_object()) throw ValueError("任务结果必须是对象");
  // A preview result runs to megabytes: its text is made once and moved into
  // the one statement, never copied.
  Params params;
  params.reserve(5);
  params.emplace_back(dumps_ascii(result));
  params.emplace_back(status);
  params.emplace_back(message_of(result));
  params.emplace_back(now_iso());
  params.emplace_back(task_id);
  ConnectionLease lease = open_config(db_path);
  Connection& conn = *lease;
  conn.execute("UPDATE tasks SET result = ?, status = ?, message = ?, updated_at = ? WHERE id = ?", params);
  conn.commit();
}

void update_task_result_with_data_file(const std::string& task_id, const Json& result, const std::string& status,
                                       const fs::path& db_path) {
  if (!result.is_object()) throw ValueError("任务结果必须是对象");
  auto data = result.find("data");
  if (data == result.end()) return update_task_result(task_id, result, status, db_path);
  fs::path file;
  try {
    file = write_task_output(dumps_utf8(*data));
  } catch (const OSError&) {
    return update_task_result(task_id, result, status, db_path);
  }
  // The row keeps the result's keys in their order, the file's path where
  // the data stood.
  Json kept = Json::object();
  for (auto it = result.begin(); it != result.end(); ++it) {
    if (it.key() == "data") kept["data_file"] = file.string();
    else kept[it.key()] = it.value();
  }
  try {
    update_task_result(task_id, kept, status, db_path);
  } catch (...) {
    remove_task_output(file);
    throw;
  }
}

void trim_task_result(const std::string& task_id, const fs::path& db_path) {
  ConnectionLease lease = open_config(db_path);
  Connection& conn = *lease;
  // Only the status and message are read: the large result never comes back
  // into this process.
  auto row = conn.query_one("SELECT status, message FROM tasks WHERE id = ? AND status IN ('done', 'error')",
                            {Value(task_id)});
  if (!row) return;
  Json kept = Json::object();
  kept["status"] = row->at(0).as_text();
  kept["message"] = row->at(1).is_null() ? std::string() : row->at(1).as_text();
  conn.execute("UPDATE tasks SET result = ? WHERE id = ?", {Value(dumps_ascii(kept)), Value(task_id)});
  conn.commit();
}

void checkpoint_task_queue(const fs::path& db_path) {
  const fs::path path = detail::resolve_user_config_path(db_path);
  std::error_code ec;
  if (!fs::exists(path, ec)) return;  // nothing to do, and nothing is created
  ConnectionLease lease = open_config(db_path);
  lease.checkpoint_log();
}

void close_task_queue_log(const fs::path& db_path) {
  const fs::path path = detail::resolve_user_config_path(db_path);
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  // The last connection to close checkpoints the whole log and removes it
  // (SQLite does so only when no other connection is open anywhere). One of
  // this program's own threads may be finishing a checkpoint for a worker
  // that just ended: its connection is closed once it is idle again, so this
  // is tried for a short while; a worker still running keeps the log.
  const std::string wal = path.string() + "-wal";
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    detail::close_cached_conns();
    Connection conn = detail::connect_wal(path);
    conn.close();
    if (!fs::exists(wal, ec)) return;
  }
}

std::vector<TaskRecord> list_tasks(const std::optional<std::string>& status, const fs::path& db_path) {
  ConnectionLease lease = open_config(db_path);
  Connection& conn = *lease;
  std::vector<Row> rows;
  if (status && !status->empty()) {
    rows = conn.query("SELECT * FROM tasks WHERE status = ? ORDER BY created_at DESC", {Value(*status)});
  } else {
    rows = conn.query("SELECT * FROM tasks ORDER BY created_at DESC");
  }
  std::vector<TaskRecord> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(r.to_json());
  return out;
}

}  // namespace larkspan::db
