// Starting task workers: one `larkspan-worker` child per queued task.
//
// The caller inserts the task row (status "pending") and calls spawn_worker
// with "--task-id" and the row's id. spawn_worker starts the child, checks
// after a short moment that it did not end at once, and returns; background
// threads re-log the child's output under "[worker <first 8 characters of the
// task id>]" (standard output at info, standard error at the level each line
// names, error when it names none) to the logger
// "larkspan.launcher" and, when a time-out is given, watch the child: a child
// that runs too long is killed, one that dies is noticed. In those cases, and
// when the worker cannot be started, the launcher marks the row "error"
// itself, so no task stays "pending" or "running" for ever. It writes such a
// failure row only while the row is still "pending" or "running": a result the
// worker stored itself is never replaced.
//
// A child's environment is a copy of the launcher's own at the call.
//
// Calls share nothing but the logger and may run on any number of threads at
// once. Children are not ended when the launching program exits, and the
// background threads do not delay that exit.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "larkspan/common/logging.h"
#include "larkspan/platform/process.h"

namespace larkspan::launcher {

// The exit status of a worker that could not store its task's result
// because the disk is full (its row then says so, by the launcher).
inline constexpr int kWorkerExitDiskFull = 28;

// What callers normally leave at its default; tests shorten the times and
// point at a stand-in worker.

struct LauncherSettings {
  // The worker program; empty: larkspan-worker beside the running program.
  std::filesystem::path worker_exe;
  // The children's working folder; empty: get_project_root().
  std::filesystem::path cwd;
  // The task queue's database; empty: the default user-configuration file.
  std::filesystem::path task_db_path;
  double start_check_seconds = 0.2;  // how long after the start the early end is checked
  double kill_wait_seconds = 5.0;    // how long a killed child is waited for
  // Called once when every background thread of this child is done (output
  // forwarded to its end, watcher finished), on the last of those threads.
  // Not called when spawn_worker raises (no thread is started then).
  std::function<void()> on_background_done;
};

// The child handle: pid(), poll() (no value while it runs), wait(timeout),
// kill(). The plug-in worker keeps it to collect the child later.
using WorkerProcess = std::shared_ptr<platform::Process>;

// Starts a worker for `args` (passed to the child unchanged) and returns once
// the start check has passed. A time-out (seconds) greater than 0 starts the
// watcher. Errors: FileNotFoundError when the worker program does not exist
// (after the "Worker 启动失败: " row); Error "Worker process exited immediately
// with code <status>: <first 300 characters of its standard error, or
// 'no stderr'>" when the child ended with a status other than 0 before the
// check (after the "Worker 进程启动后立即退出 ..." row); any other failure to
// create the process unchanged. A child that already ended with status 0 at
// the check has done its work and is handled like one that ended later,
// unless its row is still "pending" or "running" (then it counts as an early
// end like any other).
WorkerProcess spawn_worker(const std::vector<std::string>& args,
                           std::optional<double> timeout = std::nullopt,
                           const LauncherSettings& settings = {});

struct WorkerRun {
  platform::ExitStatus status;
  std::string out;  // standard output (empty when not captured)
  std::string err;  // standard error (empty when not captured)
};

// Starts the same child and waits for its end. With `capture` its standard
// output and standard error are returned, otherwise they go to the caller's
// own streams; standard input is the caller's. Errors: TimeoutError when
// `timeout` seconds pass (the child is killed first), FileNotFoundError when
// the worker program does not exist. No log line, no start check, no row.
WorkerRun run_worker(const std::vector<std::string>& args, std::optional<double> timeout = std::nullopt,
                     bool capture = true, const LauncherSettings& settings = {});

// ---- Internals, exposed for tests ----

namespace detail {

// The worker program followed by `args`.
std::vector<std::string> build_cmd(const std::vector<std::string>& args,
                                    const LauncherSettings& settings = {});

// The element after the first "--task-id" or "--plugin-task" (the plug-in
// worker's hand-over of a task it claimed) that has one; no value otherwise.
std::optional<std::string> extract_task_id(const std::vector<std::string>& args);

// The level at which a line of the child's standard error is re-logged: the
// level the line names in the worker's own format
// "[worker] HH:MM:SS LEVEL: message" (DEBUG, INFO, WARNING, ERROR, CRITICAL),
// error for a line that names none (a crash report, a plain message).
logging::Level stderr_line_level(std::string_view line);

// The failure-row texts.
std::string startup_exit_message(const platform::ExitStatus& status, const std::string& stderr_text);
std::string timeout_message(double timeout_seconds);
std::string abnormal_exit_message(const platform::ExitStatus& status);

// A time-out as the callers wrote it: 300 for a whole number, else 1.5.
std::string format_seconds(double seconds);

// Row writers. Each writes {"status": "error", "message": ...} with status
// "error", only when the row exists and is "pending" or "running"; true when
// it wrote. Store errors reach the caller. A worker that ended at its start
// for a full disk (`disk_full`) is told as such, with the import's count.
bool write_task_startup_error(const std::string& task_id, const std::string& message,
                               const std::filesystem::path& db_path = {}, bool disk_full = false);
bool update_task_timeout(const std::string& task_id, double timeout_seconds,
                          const std::filesystem::path& db_path = {});
bool ensure_task_not_running(const std::string& task_id, const platform::ExitStatus& status,
                              const std::filesystem::path& db_path = {});

}  // namespace detail

}  // namespace larkspan::launcher
