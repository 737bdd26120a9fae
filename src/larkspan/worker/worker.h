// The task worker: runs queued tasks, one per process in its main mode.
//
// A task handler maps the task row (a TaskRecord map; params still JSON text)
// to a TaskResult map ("status" "done" or "error", "message", task keys). It
// catches the failures it expects; anything that escapes is turned into an
// error result by execute_task, so a handler never ends the process.
//
// Output for the starting program: progress lines on standard output, log
// lines ("[worker] HH:MM:SS LEVEL: message", logger "larkspan.worker") on
// standard error.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "larkspan/common/json.h"
#include "larkspan/plugin/registry.h"

namespace larkspan::worker {

using TaskHandler = std::function<Json(const Json& task)>;

// The built-in handlers, task type to handler.
const std::vector<std::pair<std::string, TaskHandler>>& task_handlers();
// The worker's own time-out per task type (seconds); the rest get the default.
const std::map<std::string, double>& task_timeouts();
inline constexpr double kDefaultTaskTimeout = 300.0;

namespace detail {

// The process's plug-in registry.
plugin::PluginRegistry& worker_plugin_registry();
void init_worker_plugins();

}  // namespace detail

// The dispatcher. `timeout` no value: params' "_timeout", else the table.
// Never ends the process; throws only when params is JSON but not an object.
// The time-out only labels a late failure; it never stops the handler.
Json execute_task(const Json& task, std::optional<double> timeout = std::nullopt);

// The one-task modes. Once the task ran and its result row is committed, the
// process ends there (output and logs flushed, nothing torn down); they
// return only on a failure before that.
int run_single(const std::string& task_id);
[[noreturn]] void run_poll(double interval = 5.0);
namespace detail {
int run_plugin_task(const std::string& task_id, const std::string& task_type);

}  // namespace detail

// The program: parses the command line (usage error: 2), applies --data-dir,
// loads the plug-ins and runs one mode.
int worker_main(int argc, char** argv);

// The first eight characters of a task id.
std::string id8(const std::string& task_id);

}  // namespace larkspan::worker
