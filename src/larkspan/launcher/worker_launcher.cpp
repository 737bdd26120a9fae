#include "larkspan/launcher/worker_launcher.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "larkspan/common/errors.h"
#include "larkspan/common/json.h"
#include "larkspan/common/logging.h"
#include "larkspan/common/regex.h"
#include "larkspan/common/strings.h"
#include "larkspan/common/unicode.h"
#include "larkspan/db/task_claim.h"
#include "larkspan/db/tasks.h"
#include "larkspan/launcher/packaging.h"
#include "larkspan/platform/paths.h"

namespace larkspan::launcher {
namespace {

using platform::ExitStatus;
using platform::Process;
using platform::Stream;

std::shared_ptr<spdlog::logger> logger() { return logging::get_logger("larkspan.launcher"); }

std::string tag_of(const std::optional<std::string>& task_id) {
  return task_id ? unicode::truncate(*task_id, 8) : std::string("?");
}

std::string text_of(std::string_view bytes) { return unicode::sanitize_utf8(bytes); }

bool row_is_open(const std::string& task_id, const std::filesystem::path& db_path) {
  auto row = db::get_task(task_id, db_path);
  if (!row || !row->is_object()) return false;
  auto it = row->find("status");
  if (it == row->end() || !it->is_string()) return false;
  const auto& status = it->get_ref<const std::string&>();
  return status == "pending" || status == "running";
}

// A task that had already stored questions (an import ended midway) says
// how many, so the teacher knows what is in the bank. A worker that ended
// for a full disk (it says so by its exit status, or the disk it wrote to is
// full) says that instead; when the row cannot be written for the full disk
// either, the result is kept for the task's status to tell.
void write_error_row(const std::string& task_id, const std::string& message,
                     const std::filesystem::path& db_path, bool disk_full = false) {
  Json result = Json::object();
  result["status"] = "error";
  result["message"] = message;
  const auto stored = db::task_stored_questions(task_id, db_path);
  if (disk_full) {
    result["message"] = db::disk_full_outcome_message(stored);
  } else if (stored) {
    result["message"] = message + db::stored_questions_note(*stored);
  }
  if (stored) result["imported_count"] = *stored;
  try {
    db::update_task_result(task_id, result, "error", db_path);
  } catch (const std::exception& e) {
    if (!is_disk_full(e)) throw;
    db::keep_unsaved_result(task_id, result);
    throw;
  }
}

// Counts the background threads of one child and calls the settings' hook
// when the last of them ends.
struct Background {
  std::atomic<int> running{0};
  std::function<void()> on_done;

  void finish() {
    if (running.fetch_sub(1) == 1 && on_done) {
      try {
        on_done();
      } catch (...) {
      }
    }
  }
};

void drain_output(const std::shared_ptr<Process>& proc, Stream stream, logging::Level level,
                  const std::string& tag) {
  auto log = logger();
  proc->read_lines(stream, [&](std::string_view line) {
    if (line.empty()) return;
    std::string text = text_of(line);
    logging::Level at = level == logging::Level::Info ? level : detail::stderr_line_level(text);
    switch (at) {
      case logging::Level::Debug: log->debug("[worker {}] {}", tag, text); break;
      case logging::Level::Info: log->info("[worker {}] {}", tag, text); break;
      case logging::Level::Warning: log->warn("[worker {}] {}", tag, text); break;
      case logging::Level::Critical: log->critical("[worker {}] {}", tag, text); break;
      default: log->error("[worker {}] {}", tag, text); break;
    }
  });
}

void kill_on_timeout(const std::shared_ptr<Process>& proc, const std::optional<std::string>& task_id,
                     double timeout, const LauncherSettings& settings) {
  auto log = logger();
  const std::string tag = tag_of(task_id);
  if (auto status = proc->wait(timeout)) {
    if (!status->success() && task_id) {
      log->warn("Worker {} exited abnormally (code={}), ensuring task status updated...", tag,
                status->describe());
      try {
        detail::ensure_task_not_running(*task_id, *status, settings.task_db_path);
      } catch (const std::exception& e) {
        log->error("Failed to update task {} after abnormal exit: {}", *task_id, e.what());
      }
    }
    return;
  }
  log->warn("Worker timeout ({}s) for task {}, killing process...", detail::format_seconds(timeout),
            task_id ? *task_id : std::string("?"));
  try {
    // The whole group: a hung worker's own helpers go with it.
    proc->kill_tree();
    proc->wait(settings.kill_wait_seconds);
  } catch (...) {
  }
  if (!task_id) return;
  try {
    detail::update_task_timeout(*task_id, timeout, settings.task_db_path);
  } catch (const std::exception& e) {
    log->error("Failed to update task {} after timeout: {}", *task_id, e.what());
  }
}

}  // namespace

std::string detail::format_seconds(double seconds) {
  if (std::isfinite(seconds) && seconds == std::floor(seconds) && std::fabs(seconds) < 1e15) {
    return std::to_string(static_cast<long long>(seconds));
  }
  return fmt::format("{}", seconds);
}

std::optional<std::string> detail::extract_task_id(const std::vector<std::string>& args) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--task-id" || args[i] == "--plugin-task") return args[i + 1];
  }
  return std::nullopt;
}

std::vector<std::string> detail::build_cmd(const std::vector<std::string>& args, const LauncherSettings& settings) {
  std::string exe;
  if (!settings.worker_exe.empty()) {
    exe = settings.worker_exe.string();
  } else if (is_frozen()) {
    exe = detail::get_worker_exe();
  } else {
    // A development build puts every program into one output folder.
    exe = (platform::executable_path().parent_path() / detail::worker_exe_name()).string();
  }
  std::vector<std::string> cmd;
  cmd.reserve(args.size() + 1);
  cmd.push_back(std::move(exe));
  cmd.insert(cmd.end(), args.begin(), args.end());
  return cmd;
}

logging::Level detail::stderr_line_level(std::string_view line) {
  static const Regex re("^\\[[^\\]]*\\] \\d{2}:\\d{2}:\\d{2} (DEBUG|INFO|WARNING|ERROR|CRITICAL): ");
  auto m = re.match(line);
  if (!m) return logging::Level::Error;
  std::string_view name = m->group(1);
  if (name == "DEBUG") return logging::Level::Debug;
  if (name == "INFO") return logging::Level::Info;
  if (name == "WARNING") return logging::Level::Warning;
  if (name == "CRITICAL") return logging::Level::Critical;
  return logging::Level::Error;
}

std::string detail::startup_exit_message(const ExitStatus& status, const std::string& stderr_text) {
  return "Worker 进程启动后立即退出 (exit code=" + status.describe() +
         "): " + (stderr_text.empty() ? std::string("无错误输出") : unicode::truncate(stderr_text, 200));
}

std::string detail::timeout_message(double timeout_seconds) {
  return "任务执行超时（" + detail::format_seconds(timeout_seconds) + "秒），已被系统中断";
}

std::string detail::abnormal_exit_message(const ExitStatus& status) {
  return "Worker 进程异常退出 (exit code=" + status.describe() + ")，任务未正常完成";
}

bool detail::write_task_startup_error(const std::string& task_id, const std::string& message,
                               const std::filesystem::path& db_path, bool disk_full) {
  if (!row_is_open(task_id, db_path)) return false;
  write_error_row(task_id, message, db_path, disk_full);
  return true;
}

bool detail::update_task_timeout(const std::string& task_id, double timeout_seconds,
                          const std::filesystem::path& db_path) {
  if (!row_is_open(task_id, db_path)) return false;
  write_error_row(task_id, detail::timeout_message(timeout_seconds), db_path);
  return true;
}

bool detail::ensure_task_not_running(const std::string& task_id, const ExitStatus& status,
                              const std::filesystem::path& db_path) {
  if (!row_is_open(task_id, db_path)) return false;
  // A worker that ended on a full disk may have found no room to say so.
  bool disk_full = status.signal == 0 && status.code == kWorkerExitDiskFull;
  if (!disk_full) {
    auto task = db::get_task(task_id, db_path);
    disk_full = task && db::task_disk_nearly_full(*task, db_path);
  }
  write_error_row(task_id, detail::abnormal_exit_message(status), db_path, disk_full);
  return true;
}

WorkerProcess spawn_worker(const std::vector<std::string>& args, std::optional<double> timeout,
                           const LauncherSettings& settings) {
  auto log = logger();
  std::vector<std::string> cmd = detail::build_cmd(args, settings);
  const std::optional<std::string> task_id = detail::extract_task_id(args);
  const std::string tag = tag_of(task_id);
  const std::filesystem::path cwd = settings.cwd.empty() ? std::filesystem::path(get_project_root()) : settings.cwd;

  log->info("Spawning worker: {} (task={}, cwd={})", str::join(cmd, " "), task_id ? *task_id : "?",
            cwd.string());

  platform::ProcessOptions options;
  options.argv = cmd;
  options.cwd = cwd;
  options.stdin_mode = platform::StreamMode::Null;
  options.stdout_mode = platform::StreamMode::Pipe;
  options.stderr_mode = platform::StreamMode::Pipe;
  // A session of its own: no terminal hang-up or interrupt of the caller's
  // session reaches the worker, which finishes its task whatever becomes of
  // the caller (it is still the leader of its own group for kill_tree).
  options.new_session = true;

  std::shared_ptr<Process> proc;
  try {
    proc = Process::spawn(options);
  } catch (const FileNotFoundError& e) {
    log->error("Failed to spawn worker: command not found — {}", e.what());
    if (task_id) {
      try {
        detail::write_task_startup_error(*task_id, std::string("Worker 启动失败: ") + e.what(), settings.task_db_path);
      } catch (...) {
      }
    }
    throw;
  }

  // The early-end check waits on the process itself: a worker that ends
  // sooner (a fast task, or one that fails at once) is seen at its end.
  if (auto status = proc->wait(settings.start_check_seconds)) {
    // Ended already. Status 0 means the worker did its work (a fast task) —
    // unless its row says otherwise, it goes the normal way below.
    bool failed = !status->success();
    if (!failed && task_id) {
      try {
        failed = row_is_open(*task_id, settings.task_db_path);
      } catch (...) {
        failed = false;
      }
    }
    if (failed) {
      std::optional<std::string> raw = proc->read_all(Stream::Stderr);
      std::string err = raw ? text_of(*raw) : std::string("<无法读取>");
      log->error("Worker {} exited immediately with code {}. stderr: {}", tag, status->describe(),
                 unicode::truncate(err, 500));
      if (task_id) {
        try {
          const bool disk_full = status->signal == 0 && status->code == kWorkerExitDiskFull;
          detail::write_task_startup_error(*task_id, detail::startup_exit_message(*status, err), settings.task_db_path,
                                           disk_full);
        } catch (...) {
        }
      }
      throw Error("Worker process exited immediately with code " + status->describe() + ": " +
                  (err.empty() ? std::string("no stderr") : unicode::truncate(err, 300)));
    }
  }

  auto bg = std::make_shared<Background>();
  // A worker leaves its result's pages in the task queue's log (its last
  // commit skips the checkpoint, so that the result is ready sooner): the
  // log is checkpointed here, on the child's own thread, once it has ended.
  bg->on_done = [db_path = settings.task_db_path, hook = settings.on_background_done, tag] {
    try {
      db::checkpoint_task_queue(db_path);
    } catch (const std::exception& e) {
      logger()->warn("Worker {} ended; checkpoint of the task queue failed: {}", tag, e.what());
    }
    if (hook) hook();
  };
  const bool watch = timeout && *timeout > 0;
  bg->running = watch ? 3 : 2;

  auto start = [&](auto body) {
    try {
      std::thread([bg, body = std::move(body)]() mutable {
        try {
          body();
        } catch (...) {
        }
        bg->finish();
      }).detach();
    } catch (...) {
      bg->finish();
      throw;
    }
  };
  start([proc, tag] { drain_output(proc, Stream::Stdout, logging::Level::Info, tag); });
  start([proc, tag] { drain_output(proc, Stream::Stderr, logging::Level::Error, tag); });
  if (watch) {
    LauncherSettings s = settings;
    s.on_background_done = nullptr;
    double t = *timeout;
    start([proc, task_id, t, s] { kill_on_timeout(proc, task_id, t, s); });
  }
  return proc;
}

WorkerRun run_worker(const std::vector<std::string>& args, std::optional<double> timeout, bool capture,
                     const LauncherSettings& settings) {
  std::vector<std::string> cmd = detail::build_cmd(args, settings);
  platform::ProcessOptions options;
  options.argv = cmd;
  options.cwd = settings.cwd.empty() ? std::filesystem::path(get_project_root()) : settings.cwd;
  options.stdin_mode = platform::StreamMode::Inherit;
  options.stdout_mode = capture ? platform::StreamMode::Pipe : platform::StreamMode::Inherit;
  options.stderr_mode = capture ? platform::StreamMode::Pipe : platform::StreamMode::Inherit;
  auto proc = Process::spawn(options);

  auto timed_out = [&]() -> TimeoutError {
    proc->kill_tree();
    proc->wait();
    return TimeoutError("Command '" + str::join(cmd, " ") + "' timed out after " +
                        detail::format_seconds(*timeout) + " seconds");
  };
  WorkerRun run;
  if (capture) {
    auto out = proc->communicate(timeout);
    if (!out) throw timed_out();
    run.status = out->status;
    run.out = text_of(out->out);
    run.err = text_of(out->err);
  } else {
    auto status = proc->wait(timeout);
    if (!status) throw timed_out();
    run.status = *status;
  }
  return run;
}

}  // namespace larkspan::launcher
