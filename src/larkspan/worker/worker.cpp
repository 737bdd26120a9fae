#include "larkspan/worker/worker.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include "larkspan/common/errors.h"
#include "larkspan/common/logging.h"
#include "larkspan/common/value.h"
#include "larkspan/db/conn_cache.h"
#include "larkspan/db/task_claim.h"
#include "larkspan/db/tasks.h"
#include "larkspan/launcher/worker_launcher.h"
#include "larkspan/platform/paths.h"
#include "larkspan/plugin/loader.h"
#include "larkspan/worker/tasks/auto_select.h"
#include "larkspan/worker/tasks/extract_opc_media.h"
#include "larkspan/worker/tasks/generate_exam.h"
#include "larkspan/worker/tasks/kept_objects.h"
#include "larkspan/worker/tasks/parse_docx_preview.h"
#include "larkspan/worker/tasks/parse_questions.h"
#include "larkspan/worker/tasks/rasterize_pdf.h"
#include "larkspan/worker/worker_output.h"

namespace larkspan::worker {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = logging::get_logger("larkspan.worker");
  return log;
}

void out_line(const std::string& line) { output::write_line(output::Stream::Out, line); }

void err_line(const std::string& line) { output::write_line(output::Stream::Err, line); }

// Ends the one-task process once its result row is committed: the output and
// the logs are flushed, and nothing else is left to do. The connections are
// not closed (what they committed is in the store's log already, and a later
// open reads it from there), and the task's objects (a preview result runs to
// many megabytes) are not freed piece by piece.
[[noreturn]] void end_process(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  logging::flush();
  std::_Exit(code);
}

// A one-shot timer on its own thread, cancelled when the handler ends.
class TimeoutWatch {
 public:
  TimeoutWatch(double seconds, std::function<void()> on_fire)
      : thread_([this, seconds, fn = std::move(on_fire)] {
          std::unique_lock<std::mutex> lock(mu_);
          auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(std::max(0.0, seconds)));
          if (!cv_.wait_until(lock, deadline, [this] { return cancelled_; })) fn();
        }) {}
  ~TimeoutWatch() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      cancelled_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  std::thread thread_;
};

std::string params_text(const Json& task) {
  auto it = task.find("params");
  if (it == task.end()) return "{}";
  if (it->is_string()) return it->get<std::string>();
  return "";  // no text at all
}

}  // namespace

std::string id8(const std::string& task_id) { return task_id.substr(0, 8); }

const std::vector<std::pair<std::string, TaskHandler>>& task_handlers() {
  static const std::vector<std::pair<std::string, TaskHandler>> handlers = {
      {"parse_questions", tasks::parse_questions::handle},
      {"parse_docx_preview", tasks::parse_docx_preview::handle},
      {"extract_opc_media", tasks::extract_opc_media::handle},
      {"generate_exam", tasks::generate_exam::handle},
      {"auto_select", tasks::auto_select::handle},
      {"auto_exam", tasks::generate_exam::handle_auto_exam},
      {"rasterize_pdf", tasks::rasterize_pdf::handle},
  };
  return handlers;
}

const std::map<std::string, double>& task_timeouts() {
  static const std::map<std::string, double> timeouts = {
      {"generate_exam", 300.0},     {"auto_exam", 600.0},        {"parse_questions", 300.0},
      {"parse_docx_preview", 300.0}, {"extract_opc_media", 120.0}, {"auto_select", 120.0},
      {"export_questions", 120.0},  {"rasterize_pdf", 120.0},
  };
  return timeouts;
}

plugin::PluginRegistry& detail::worker_plugin_registry() {
  static plugin::PluginRegistry* registry = new plugin::PluginRegistry();
  return *registry;
}

void detail::init_worker_plugins() { plugin::load_plugins(detail::worker_plugin_registry()); }

Json execute_task(const Json& task, std::optional<double> timeout) {
  std::string task_type = task.at("task_type").get<std::string>();
  std::string task_id = task.contains("id") && task["id"].is_string() ? task["id"].get<std::string>() : "?";

  // The time-out as it is written in messages: a table value with one decimal
  // place, a given integer as an integer.
  Json timeout_value;
  if (timeout) {
    timeout_value = *timeout;
  } else {
    std::string text = params_text(task);
    Json params = text.empty() ? Json() : loads_or_discarded(text);
    Json given;
    if (!params.is_discarded() && !text.empty()) {
      if (!params.is_object()) throw ValueError("任务参数必须是 JSON 对象");
      auto it = params.find("_timeout");
      if (it != params.end()) given = *it;
    }
    if (!given.is_null() && given.is_number()) {
      timeout_value = given;
    } else {
      auto t = task_timeouts().find(task_type);
      timeout_value = t != task_timeouts().end() ? t->second : kDefaultTaskTimeout;
    }
  }
  double seconds = timeout_value.get<double>();

  TaskHandler handler = detail::worker_plugin_registry().get_task_handler(task_type);
  if (!handler) {
    for (const auto& [type, h] : task_handlers()) {
      if (type == task_type) handler = h;
    }
  }
  if (!handler) {
    std::set<std::string> types;
    for (const auto& [type, h] : task_handlers()) types.insert(type);
    for (const auto& type : detail::worker_plugin_registry().list_task_types()) types.insert(type);
    Json result = Json::object();
    result["status"] = "error";
    result["message"] = "未知的任务类型: " + task_type;
    result["supported_types"] = Json(std::vector<std::string>(types.begin(), types.end()));
    return result;
  }

  std::atomic<bool> timed_out{false};
  std::string failure;
  Json result;
  {
    TimeoutWatch watch(seconds, [&] {
      timed_out = true;
      logger()->error("Task {} ({}) timed out after {:.0f}s", id8(task_id), task_type, seconds);
    });
    try {
      result = handler(task);
      if (!result.is_object()) failure = "任务处理函数的返回值不是字典";
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "未知错误";
    }
  }
  if (failure.empty()) {
    if (!result.contains("status")) result["status"] = "done";
    return result;
  }
  Json error = Json::object();
  error["status"] = "error";
  if (timed_out) {
    error["message"] = "任务执行超时 (" + value::display_text(timeout_value) + "s): " + task_type;
  } else {
    error["message"] = "任务执行失败 [" + task_type + "]: " + failure;
  }
  return error;
}

namespace {

// The process's last write: the task's result row. Its commit leaves the
// pages in the task queue's log instead of checkpointing them on the way
// out; the launcher that started this process checkpoints the log once the
// process has ended (and any later commit past the log size would).
// A preview's data (megabytes of questions) goes to a result file that the
// route waiting for it reads, not into the row.
void store_once(const std::string& task_id, const Json& result, const std::string& status,
                const std::string& task_type) {
  db::detail::DeferCheckpoint defer;
  if (task_type == "parse_docx_preview" && status == "done")
    db::update_task_result_with_data_file(task_id, result, status);
  else
    db::update_task_result(task_id, result, status);
}

// On a nearly full disk the write may find no room in the task queue's log:
// once its pages are checkpointed, the log is written from its start again,
// in space it already has, and the write is tried once more.
void store_final_result(const std::string& task_id, const Json& result, const std::string& status,
                        const std::string& task_type = "") {
  try {
    store_once(task_id, result, status, task_type);
  } catch (const std::exception& e) {
    if (!is_disk_full(e)) throw;
    try {
      db::checkpoint_task_queue();
    } catch (const std::exception&) {
    }
    store_once(task_id, result, status, task_type);
  }
}

// What is stored when a result could not be: the failure's text, or on a
// full disk the reason in the teacher's words (with the count of an import,
// whose questions are in the bank: the result's, else the bank's own).
Json failure_result(const std::exception& e, const Json& result, const Json& task) {
  Json err = Json::object();
  err["status"] = "error";
  if (is_disk_full(e)) {
    std::optional<std::int64_t> stored;
    if (result.is_object() && result.contains("imported_count") && result["imported_count"].is_number_integer())
      stored = result["imported_count"].get<std::int64_t>();
    if (!stored) stored = db::task_stored_questions(task);
    err["message"] = db::disk_full_outcome_message(stored);
    if (stored) err["imported_count"] = *stored;
  } else {
    err["message"] = e.what();
  }
  return err;
}

// Runs the task and stores its result; on a failure outside the handler
// stores an error result instead. Then reports the outcome and ends the
// process while the result is still held (end_process). Throws only when no
// result could be stored.
[[noreturn]] void run_store_and_end(const Json& task) {
  std::string task_id = task.value("id", "");
  std::string failure;
  Json err;
  Json result;
  try {
    result = execute_task(task);
    std::string status = result.contains("status") && result["status"].is_string()
                             ? result["status"].get<std::string>()
                             : value::text_of(result["status"]);
    store_final_result(task_id, result, status, task.value("task_type", ""));
    out_line("[worker] Task " + id8(task_id) + " finished: " + status);
    end_process(status == "done" ? 0 : 1);
  } catch (const std::exception& e) {
    failure = e.what();
    err = failure_result(e, result, task);
  }
  store_final_result(task_id, err, "error");
  err_line("[worker] Task " + id8(task_id) + " failed: " + failure);
  end_process(1);
}

}  // namespace

int run_single(const std::string& task_id) {
  output::set_task(task_id);
  std::optional<Json> task;
  try {
    task = db::get_task(task_id);
  } catch (const std::exception& e) {
    logger()->error("Failed to get task {}\n{}", id8(task_id), e.what());
    return 1;
  }
  if (!task) {
    err_line("[worker] Task not found: " + task_id);
    return 1;
  }
  // A task runs once: claim the row (pending -> running in one statement).
  // A row that another worker already runs, or that has ended, is left alone.
  std::optional<Json> claimed;
  try {
    claimed = db::claim_task_by_id(task_id, {}, db::this_task_worker());
  } catch (const std::exception& e) {
    err_line(e.what());
    return is_disk_full(e) ? launcher::kWorkerExitDiskFull : 1;
  }
  if (!claimed) {
    err_line("[worker] Task " + id8(task_id) + " is not pending (status=" + task->value("status", "") +
             "), not run again");
    return 1;
  }
  task = claimed;
  // The process ends once the result is stored: what the task is done with
  // need not be freed (end_process).
  tasks::keep_objects_until_process_end(true);
  std::string task_type = task->value("task_type", "");
  try {
    db::update_task_progress(task_id, 0, "开始执行 " + task_type + "...");
  } catch (const std::exception& e) {
    err_line(e.what());
    return is_disk_full(e) ? launcher::kWorkerExitDiskFull : 1;
  }
  out_line("[worker] Executing task " + id8(task_id) + "... (type=" + task_type + ")");
  try {
    run_store_and_end(*task);
  } catch (const std::exception& e) {
    err_line(e.what());
    // No room for the result: the status says why, for the launcher to tell.
    return is_disk_full(e) ? launcher::kWorkerExitDiskFull : 1;
  }
}

void run_poll(double interval) {
  out_line("[worker] Polling mode started (interval=" + value::display_text(Json(interval)) + "s). Ctrl+C to stop.");
  while (true) {
    std::optional<Json> task;
    try {
      task = db::claim_pending_task();
    } catch (const std::exception& e) {
      err_line(e.what());
      std::exit(1);
    }
    if (!task) {
      std::this_thread::sleep_for(std::chrono::duration<double>(interval));
      continue;
    }
    std::string task_id = task->value("id", "");
    try {
      db::record_task_worker(task_id, db::this_task_worker());
    } catch (const std::exception& e) {
      err_line(e.what());
    }
    out_line("[worker] Claimed task " + id8(task_id) + " (" + task->value("task_type", "") + ")");
    try {
      Json result;
      std::string status;
      try {
        result = execute_task(*task);
        status = value::text_of(result["status"]);
        db::update_task_result(task_id, result, status);
      } catch (const std::exception& e) {
        Json err{{"status", "error"}, {"message", e.what()}};
        db::update_task_result(task_id, err, "error");
        err_line(std::string("[worker] Failed: ") + e.what());
        continue;
      }
      std::string message = result.contains("message") ? value::text_of(result["message"]) : "";
      out_line("[worker] Done: " + status + " \xE2\x80\x94 " + message);
    } catch (const std::exception& e) {
      err_line(e.what());
      std::exit(1);
    }
  }
}

int detail::run_plugin_task(const std::string& task_id, const std::string& task_type) {
  output::set_task(task_id);
  std::optional<Json> task;
  try {
    task = db::get_task(task_id);
  } catch (const std::exception& e) {
    err_line(e.what());
    return 1;
  }
  if (!task) {
    logger()->error("插件任务未找到: task_id={}", id8(task_id));
    return 1;
  }
  try {
    db::record_task_worker(task_id, db::this_task_worker());
    db::update_task_progress(task_id, 0, "开始执行插件任务 " + task_type + "...");
  } catch (const std::exception& e) {
    err_line(e.what());
    return 1;
  }
  logger()->info("执行插件任务: {} (task_id={})", task_type, id8(task_id));
  try {
    Json result = execute_task(*task);
    std::string status = value::text_of(result["status"]);
    store_final_result(task_id, result, status);
    logger()->info("插件任务完成: {} (task_id={}, status={})", task_type, id8(task_id), status);
    end_process(status == "done" ? 0 : 1);
  } catch (const std::exception& e) {
    try {
      db::update_task_result(task_id, Json{{"status", "error"}, {"message", e.what()}}, "error");
    } catch (const std::exception& e2) {
      err_line(e2.what());
    }
    logger()->error("插件任务失败: {} (task_id={}): {}", task_type, id8(task_id), e.what());
    return 1;
  }
}

int worker_main(int argc, char** argv) {
  platform::set_invocation(argc > 0 ? argv[0] : nullptr);
  // The worker finishes its task whatever becomes of the program reading its
  // output (worker_output.h).
  output::ignore_broken_pipes();
  output::configure_log();
  // A render child of a PDF task: no plug-ins, no task row, just pages.
  if (argc > 1 && std::string_view(argv[1]) == tasks::rasterize_pdf::kRenderPagesOption) {
    return tasks::rasterize_pdf::render_pages_main(std::vector<std::string>(argv + 2, argv + argc));
  }

  CLI::App app{"澜岫题库 Worker 进程（执行高风险操作）", "larkspan-worker"};
  std::string task_id, data_dir;
  std::vector<std::string> plugin_task;
  bool poll = false;
  double interval = 5.0;
  auto* o_task = app.add_option("--task-id", task_id, "执行单个任务（通过 UUID 指定）");
  auto* o_plugin = app.add_option("--plugin-task", plugin_task, "执行单个插件任务（Plugin Worker 指挥官模式）")
                       ->expected(2)
                       ->type_name("TASK_ID TASK_TYPE");
  auto* o_poll = app.add_flag("--poll", poll, "轮询模式：持续取 pending 任务执行");
  app.add_option("--interval", interval, "轮询间隔（秒，默认 5）");
  app.add_option("--data-dir", data_dir, "数据目录路径（覆盖环境变量 LARKSPAN_DATA_DIR）");
  o_task->excludes(o_plugin)->excludes(o_poll);
  o_plugin->excludes(o_poll);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << app.help() << "\n" << e.what() << std::endl;
    return 2;
  }

  // The data folder is applied first, so plug-ins, the enabled list and the
  // task row all come from it.
  if (!data_dir.empty()) platform::setenv_str("LARKSPAN_DATA_DIR", data_dir);
  try {
    detail::init_worker_plugins();
  } catch (const std::exception& e) {
    err_line(e.what());
    return 1;
  }

  if (plugin_task.size() == 2) return detail::run_plugin_task(plugin_task[0], plugin_task[1]);
  if (!task_id.empty()) return run_single(task_id);
  if (poll) run_poll(interval);
  std::cout << app.help() << "\n示例:\n"
            << "  larkspan-worker --task-id abc-123-def\n"
            << "  larkspan-worker --plugin-task abc-123-def parse_pdf_questions\n"
            << "  larkspan-worker --poll --interval 3\n";
  return 1;
}

}  // namespace larkspan::worker
