// Claiming one named task for the worker started with its id, and knowing
// which worker process runs a claimed task.
//
// The worker of a running task is kept in the table `task_workers` of the
// user-configuration database (task id, process id, start token), beside the
// task row rather than in it, so the rows keep their nine columns for every
// program that reads or writes them. A running task whose recorded worker no
// longer runs has lost its worker: it is marked error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "larkspan/common/json.h"

namespace larkspan::db {

// One worker process: its id and the start token that tells it from a later
// process with the same id (platform::process_start_token).
struct TaskWorker {
  std::int64_t pid = 0;
  std::string start_token;
};

// The calling process as a TaskWorker.
TaskWorker this_task_worker();

// Moves the task from pending to running in one statement and returns the
// row; no value when no row has that id or the row is not pending (another
// worker owns it, or it has ended). Two claimers never both get the row.
// With `worker`, the worker is recorded in the same transaction.
std::optional<Json> claim_task_by_id(const std::string& task_id, const std::filesystem::path& db_path = {},
                                     const std::optional<TaskWorker>& worker = std::nullopt);

// Records (or replaces) the worker of a task.
void record_task_worker(const std::string& task_id, const TaskWorker& worker,
                        const std::filesystem::path& db_path = {});

// The recorded worker of a task, or no value.
std::optional<TaskWorker> get_task_worker(const std::string& task_id, const std::filesystem::path& db_path = {});

// How many questions an import task (a Word import, "parse_questions") has
// committed to its bank so far: what its bank's own count says
// (questions_stored_by_task in import_commits.h), written in the same
// transactions as the questions, so whoever marks the task failed when its
// worker is gone says exactly what was kept. No value for a task of another
// kind, a task without a target bank, or a bank that cannot be read.
std::optional<std::int64_t> task_stored_questions(const std::string& task_id,
                                                  const std::filesystem::path& db_path = {});
// The same for a task row already read (its task_type and params).
std::optional<std::int64_t> task_stored_questions(const Json& task_row);
// The words added to the failure message of such a task:
// "；中断前已有 500 道题保存到题库".
std::string stored_questions_note(std::int64_t stored);

// The message of a task that a full disk ended: "磁盘空间不足，任务结果未能
// 完整保存（已导入 N 题）" when its result could not be stored, "磁盘空间不足，
// 导入未完成（已导入 N 题）" when it could; the count only when known.
std::string disk_full_outcome_message(std::optional<std::int64_t> stored, bool result_unsaved = true);

// True when the file system of the data folder (of the configuration
// database `db_path`) has less than kNearlyFullBytes left, about what a
// task's result row and its commit need: a task whose worker ended there is
// taken to have ended for the full disk. task_disk_nearly_full also looks at
// the folder of an import's bank.
inline constexpr std::uintmax_t kNearlyFullBytes = std::uintmax_t{1} << 20;
bool data_folder_nearly_full(const std::filesystem::path& db_path = {});
bool task_disk_nearly_full(const Json& task_row, const std::filesystem::path& db_path = {});

// Results that could not be stored (the disk was full when the task was
// marked failed), kept in this process so that the task's status can still
// tell them and store them once there is room. take_unsaved_result gives
// one back and forgets it.
void keep_unsaved_result(const std::string& task_id, const Json& result);
std::optional<Json> unsaved_result(const std::string& task_id);
void forget_unsaved_result(const std::string& task_id);

// The message stored for a task whose worker ended while it ran: it names the
// last progress and the last progress message.
std::string lost_worker_message(std::int64_t progress, const std::string& last_message);

// Marks as error every running task (only `task_id` when given) that has a
// recorded worker for which `is_running` is false, with the result
// {"status": "failed", "message": lost_worker_message(...)}; progress stays.
// An import that had committed questions says how many (stored_questions_note)
// and carries them as "imported_count".
// A row that left running meanwhile is not touched. Returns the ids marked.
// `is_running` defaults to platform::same_process_running.
std::vector<std::string> fail_tasks_of_lost_workers(
    const std::filesystem::path& db_path = {}, const std::optional<std::string>& task_id = std::nullopt,
    const std::function<bool(const TaskWorker&)>& is_running = {});

}  // namespace larkspan::db
