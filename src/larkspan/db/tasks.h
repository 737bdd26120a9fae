// The task queue: rows of the table `tasks` of the user-configuration
// database, through which routes hand long jobs to task workers.
//
// A TaskRecord is one row as a JSON map with exactly the nine columns id,
// task_type, params (stored JSON text), status, result (stored JSON text or
// null), progress, message, created_at, updated_at. Course of a task:
// pending -> running (claim or first progress report) -> done | error.
//
// Every operation takes the configuration file as its last argument (the claim
// takes it first; empty: the default path), runs ensure_user_config_db on it,
// borrows the thread's cached connection to the file (conn_cache.h), with
// synchronous=NORMAL, and commits what it wrote before returning. Storage errors pass
// on as DatabaseError. Rows of tasks that ended (done or error) more than
// kFinishedTaskKeep ago are deleted when a task is added; no other operation
// deletes rows.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "larkspan/common/json.h"

namespace larkspan::db {

using TaskRecord = Json;

// How long the row of an ended task is kept for status requests.
inline constexpr std::chrono::hours kFinishedTaskKeep{24 * 7};

// Queues a task: status pending, progress 0, message "", params the stored
// text of `params` ("{}" when null or empty). `params` must be a map or null
// (ValueError otherwise). Returns the row read back (an empty map if it cannot
// be read back).
TaskRecord add_task(const std::string& task_type, const Json& params = nullptr,
                    const std::filesystem::path& db_path = {});
// The same operation under the name some callers use.
inline TaskRecord create_task(const std::string& task_type, const Json& params = nullptr,
                              const std::filesystem::path& db_path = {}) {
  return add_task(task_type, params, db_path);
}

// The row of the task, or no value when no row has that id.
std::optional<TaskRecord> get_task(const std::string& task_id,
                                   const std::filesystem::path& db_path = {});

// A task's status and its stored result text ("" when the result is null),
// read without the row's other columns, for a caller that answers with a
// large result as it is stored. No value when no row has that id.
struct TaskOutcome {
  std::string status;
  std::string result;
};
std::optional<TaskOutcome> get_task_outcome(const std::string& task_id,
                                            const std::filesystem::path& db_path = {});

// Takes the oldest pending task (of one of `task_types` when given) and marks
// it running, atomically across threads and processes: one statement moves one
// pending row to running and returns it, so no task goes to two claimers.
// An empty list claims nothing; no list claims any type. No value when there
// is no pending candidate.
std::optional<TaskRecord> claim_pending_task(
    const std::filesystem::path& db_path = {},
    const std::optional<std::vector<std::string>>& task_types = std::nullopt);

// Stores progress and message; a pending task becomes running, any other
// status stays. An unknown id changes nothing.
void update_task_progress(const std::string& task_id, int64_t progress,
                          const std::string& message = "",
                          const std::filesystem::path& db_path = {});

// Stores the result map (ASCII-only JSON text), the status (unchecked; callers
// pass "done" or "error"), the map's "message" entry ("" when it has none or
// it is not text) and the time, whatever the row held before. `result` must
// be a map (ValueError otherwise). An unknown id changes nothing.
void update_task_result(const std::string& task_id, const Json& result,
                        const std::string& status = "done",
                        const std::filesystem::path& db_path = {});

// The same for a result whose "data" runs to megabytes (a document's
// preview): the data is written, as the answers' UTF-8 JSON text, to a task
// result file (task_files.h) and the stored result holds "data_file", the
// file's path, in its place; a route reads the file instead of the row.
// When the file cannot be written (a full disk), the whole result goes into
// the row as update_task_result stores it.
void update_task_result_with_data_file(const std::string& task_id, const Json& result,
                                       const std::string& status = "done",
                                       const std::filesystem::path& db_path = {});

// For a route that has read a finished task's result and answered with it (a
// preview runs to megabytes): the stored result becomes {"status", "message"}
// of the row, so that the row is small from then on. A task that has not
// ended, or an unknown id, is left as it is.
void trim_task_result(const std::string& task_id, const std::filesystem::path& db_path = {});

// A passive checkpoint of the task queue's write-ahead log, for a parent
// whose child's last commit left its pages in the log (detail::DeferCheckpoint).
// A missing file is left missing.
void checkpoint_task_queue(const std::filesystem::path& db_path = {});

// For a program that stops: closes its idle cached connections and lets one
// last connection checkpoint the task queue's log and remove it, so that no
// log is left on disk between runs (unless another process still has the
// file open: then it gives up after about a second). A missing file is left
// missing.
void close_task_queue_log(const std::filesystem::path& db_path = {});

// All tasks, or those of one status when `status` is non-empty; newest first.
std::vector<TaskRecord> list_tasks(const std::optional<std::string>& status = std::nullopt,
                                   const std::filesystem::path& db_path = {});

}  // namespace larkspan::db
