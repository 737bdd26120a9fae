#include "larkspan/plugin/worker/task_dispatch.h"

#include <chrono>
#include <vector>

#include "larkspan/common/errors.h"
#include "larkspan/common/logging.h"
#include "larkspan/common/value.h"
#include "larkspan/db/tasks.h"
#include "larkspan/worker/worker.h"

namespace larkspan::plugin_worker {

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get_logger("larkspan.plugin.worker"); }

double wall_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string short_id(const std::string& id) { return id.substr(0, 8); }

}  // namespace

TaskDispatcher::TaskDispatcher(const plugin::PluginRegistry& registry, DispatchSettings settings)
    : registry_(registry), settings_(std::move(settings)) {}

TaskDispatcher::~TaskDispatcher() {
  stopping_ = true;
  wake_.notify_all();
  if (poller_.joinable()) poller_.join();
}

size_t TaskDispatcher::active_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return active_.size();
}

void TaskDispatcher::start() {
  poller_ = std::thread([this] { run_task_poller(); });
}

void TaskDispatcher::spawn_plugin_task(const Json& task) {
  std::string id = value::get_string(task, "id");
  std::string type = value::get_string(task, "task_type");
  log()->info("分发插件任务: {} → 启动子进程 (task_id={})", type, short_id(id));
  try {
    // The row is already ours (claimed as running), so the child is started
    // in the mode that runs a claimed plug-in task; a --task-id child only
    // takes rows that are still pending.
    auto proc = launcher::spawn_worker({"--plugin-task", id, type}, settings_.task_timeout, settings_.launcher);
    size_t count = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      active_[id] = ActivePluginTask{proc, wall_now(), type};
      count = active_.size();
    }
    log()->info("插件任务已分发: {} → 子进程 PID={} (活跃任务: {})", type, proc->pid(), count);
  } catch (const OSError& e) {
    // The worker program missing or the process refused (the launcher has
    // written its own row for the first).
    log()->error("插件任务分发异常 {}: {}", short_id(id), e.what());
    try {
      db::update_task_result(id, Json{{"status", "error"}, {"message", std::string("任务分发失败: ") + e.what()}},
                             "error", settings_.launcher.task_db_path);
    } catch (...) {
    }
  } catch (const std::exception& e) {
    // The child ended within the start check; the launcher wrote the row.
    log()->error("插件任务子进程启动失败 {}: {}", short_id(id), e.what());
  }
}

void TaskDispatcher::collect_completed_tasks() {
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [id, _] : active_) ids.push_back(id);
  }
  for (const auto& id : ids) {
    ActivePluginTask entry;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = active_.find(id);
      if (it == active_.end()) continue;
      entry = it->second;
    }
    auto status = entry.proc->poll();
    if (!status) continue;
    double elapsed = wall_now() - entry.started_at;
    std::string text;
    bool ok = status->success();
    if (ok) text = "完成";
    else if (status->signal) text = "被信号终止(signal=" + std::to_string(status->signal) + ")";
    else text = "异常退出(code=" + std::to_string(status->code) + ")";
    auto level = ok ? spdlog::level::info : spdlog::level::warn;
    log()->log(level, "插件任务子进程已退出: {} (task_id={}, {}, 耗时 {:.1f}s, PID={})", entry.task_type, short_id(id),
               text, elapsed, entry.proc->pid());
    std::lock_guard<std::mutex> lock(mu_);
    active_.erase(id);
  }
}

std::vector<std::string> TaskDispatcher::claimable_types() const {
  // A plug-in may register the name of a built-in task type; the server
  // queues and starts those itself, so they are never claimed here (two
  // dispatchers would run the task twice).
  std::vector<std::string> out;
  for (const auto& t : registry_.list_task_types()) {
    bool builtin = false;
    for (const auto& [name, _] : worker::task_handlers()) builtin = builtin || name == t;
    if (!builtin) out.push_back(t);
  }
  return out;
}

void TaskDispatcher::fill_slots() {
  while (!stopping_ && active_count() < static_cast<size_t>(settings_.max_concurrent)) {
    auto types = claimable_types();
    auto task = db::claim_pending_task(settings_.launcher.task_db_path, types);
    if (!task) return;
    if (stopping_) {
      // Claimed while the worker began to stop: give the task back.
      try {
        db::update_task_result(value::get_string(*task, "id"),
                               Json{{"status", "error"}, {"message", kStoppedMessage}}, "error",
                               settings_.launcher.task_db_path);
      } catch (...) {
      }
      return;
    }
    spawn_plugin_task(*task);
  }
}

void TaskDispatcher::run_task_poller() {
  log()->info("插件任务轮询器启动 — 指挥官模式 (interval={}s, max_concurrent={}, timeout={}s)",
              value::display_text(Json(settings_.interval)), settings_.max_concurrent,
              static_cast<long long>(settings_.task_timeout));
  for (const auto& t : registry_.list_task_types()) {
    bool claimable = false;
    for (const auto& c : claimable_types()) claimable = claimable || c == t;
    if (!claimable) log()->warn("插件任务类型 {} 与内置任务同名，由 Server 启动，Plugin Worker 不分发", t);
  }
  auto pause = std::chrono::duration<double>(settings_.interval);
  while (!stopping_) {
    try {
      collect_completed_tasks();
      fill_slots();
    } catch (const std::exception& e) {
      log()->error("任务轮询异常: {}", e.what());
    }
    std::unique_lock<std::mutex> lock(wake_mu_);
    wake_.wait_for(lock, pause, [this] { return stopping_.load(); });
  }
}

void TaskDispatcher::stop(double budget_seconds) {
  stopping_ = true;
  wake_.notify_all();
  if (poller_.joinable()) poller_.join();
  // Children that finish within the budget store their own results.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(budget_seconds);
  for (;;) {
    collect_completed_tasks();
    if (active_count() == 0 || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::map<std::string, ActivePluginTask> left;
  {
    std::lock_guard<std::mutex> lock(mu_);
    left.swap(active_);
  }
  for (auto& [id, entry] : left) {
    // The row first: a child that still finishes in between replaces it
    // with its own result, which is right as well.
    try {
      auto row = db::get_task(id, settings_.launcher.task_db_path);
      std::string st = row ? value::get_string(*row, "status") : "";
      if (st == "running" || st == "pending")
        db::update_task_result(id, Json{{"status", "error"}, {"message", kStoppedMessage}}, "error",
                               settings_.launcher.task_db_path);
    } catch (const std::exception& e) {
      log()->error("标记插件任务失败状态出错 {}: {}", short_id(id), e.what());
    }
    log()->warn("结束未完成的插件任务子进程: {} (task_id={}, PID={})", entry.task_type, short_id(id),
                   entry.proc->pid());
    entry.proc->kill_tree();
  }
  for (auto& [id, entry] : left) entry.proc->wait(2.0);
}

}  // namespace larkspan::plugin_worker
