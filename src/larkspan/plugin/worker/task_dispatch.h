// Plug-in task dispatch: a poller thread claims queued tasks whose type a
// loaded plug-in registered and starts one `larkspan-worker --plugin-task <id>
// <type>` child for each, at most `max_concurrent` at a time. The child runs the
// handler and stores the result; the launcher re-logs its output, kills it
// after the time-out and marks such rows failed. The dispatcher keeps only
// the table of running children, reaps finished ones and logs how each ended.
//
// Only the poller thread inserts into and removes from the table; request
// threads read its size (active_count). stop() ends polling and, after a
// grace period, the children still running: their rows are marked failed so
// that no task is left "running" when the worker goes away.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "larkspan/common/json.h"
#include "larkspan/launcher/worker_launcher.h"
#include "larkspan/plugin/registry.h"

namespace larkspan::plugin_worker {

inline constexpr int MAX_CONCURRENT_TASKS = 3;
inline constexpr int TASK_TIMEOUT = 300;
// How long a stopping worker waits for its children before it ends them; the
// starter allows 5 s after its terminate before it kills the worker.
inline constexpr double kStopBudgetSeconds = 4.0;
// The row message of a task whose child was ended because the worker stopped.
inline constexpr const char* kStoppedMessage = "Plugin Worker 已停止，插件任务被中断，请重新提交";

struct ActivePluginTask {
  launcher::WorkerProcess proc;
  double started_at = 0;  // wall clock, seconds
  std::string task_type;
};

struct DispatchSettings {
  int max_concurrent = MAX_CONCURRENT_TASKS;
  double task_timeout = TASK_TIMEOUT;
  double interval = 2.0;
  launcher::LauncherSettings launcher;  // worker program, task database
};

class TaskDispatcher {
 public:
  TaskDispatcher(const plugin::PluginRegistry& registry, DispatchSettings settings = {});
  ~TaskDispatcher();
  TaskDispatcher(const TaskDispatcher&) = delete;
  TaskDispatcher& operator=(const TaskDispatcher&) = delete;

  // Starts the poller thread (run_task_poller with the configured interval).
  void start();
  // Stops polling; waits up to `budget_seconds` for running children, then
  // marks the rows of those still running failed and ends their process
  // groups. Returns once the table is empty.
  void stop(double budget_seconds = kStopBudgetSeconds);

  size_t active_count() const;
  int max_concurrent() const { return settings_.max_concurrent; }

 private:
  // ---- one step each (the poller's parts) ----
  void spawn_plugin_task(const Json& task);
  void collect_completed_tasks();
  void run_task_poller();
  // Claims and starts tasks while there is room.
  void fill_slots();
  // The registered task types less the built-in ones.
  std::vector<std::string> claimable_types() const;

  const plugin::PluginRegistry& registry_;
  DispatchSettings settings_;
  mutable std::mutex mu_;  // guards active_ (single operations only)
  std::map<std::string, ActivePluginTask> active_;
  std::mutex wake_mu_;
  std::condition_variable wake_;
  std::atomic<bool> stopping_{false};
  std::thread poller_;
};

}  // namespace larkspan::plugin_worker
