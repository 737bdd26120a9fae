// The plug-in worker child of the server: start with a readiness wait,
// re-logging of its output, stop, the sweep of its port and the restart after
// a plug-in change.
//
// One start, stop or sweep runs at a time (a mutex serialises them), so the
// start route, a restart thread and the end of serving never interleave. The
// forwarder to the plug-in worker (plugin::init_plugin_proxy) is created anew
// by every start, before anything else, so that forwarding also reaches a
// plug-in worker that another program started. Everything logs to
// "larkspan.server".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "larkspan/common/logging.h"

namespace larkspan::server {

// The plug-in worker's port on 127.0.0.1 unless --plugin-worker-port says otherwise.
inline constexpr int PLUGIN_WORKER_PORT = 19275;
void set_plugin_worker_port(int port);
int plugin_worker_port();

// Timings of the start and the stop, in seconds (tests shorten them).
struct SupervisionTimings {
  double port_probe = 0.5;    // the connect that tells whether the port is taken
  double ready_total = 15.0;  // the whole readiness wait after the child was made
  double ready_interval = 0.5;
  double probe_timeout = 1.0;  // one GET /__health
  double term_wait = 5.0;      // after SIGTERM
  double kill_wait = 3.0;      // after SIGKILL
  double restart_pause = 1.0;
};
void set_supervision_timings(const SupervisionTimings& t);
SupervisionTimings supervision_timings();

// The executable's file name on this platform.
std::string plugin_worker_exe_name();

// larkspan-plugin-worker beside the server: in the folder of the path the
// server was started as (links resolved), else in the folder of the running
// image; no value when neither holds a regular file of that name.
std::optional<std::filesystem::path> find_plugin_worker_exe();

enum class PluginWorkerStart {
  Started,    // our child runs (or became ready), or our plug-in worker already holds the port
  Skipped,    // nothing to start, the start failed, the child did not answer in time, or serving ends
  PortTaken,  // another program listens on the port; nothing was started
};

// Makes sure a plug-in worker of `data_dir` serves the port (see
// PluginWorkerStart). A plug-in worker found on the port is adopted only
// when it serves `data_dir` (its health answer, or for one that does not
// answer its --data-dir, says so); one of another data folder, another
// user's or another program is neither used nor ended: PortTaken, with the
// reason in plain words in `problem`. A child that does not answer within
// the readiness wait keeps running and its output keeps being re-logged.
PluginWorkerStart start_plugin_worker(const std::filesystem::path& data_dir, std::string* problem = nullptr);

// Why the plug-in worker port is not ours to use, in plain words (the
// reasons of start_plugin_worker's PortTaken), when something other than our
// data folder's plug-in worker listens on it; none otherwise (nothing there,
// or ours). Never throws.
std::optional<std::string> plugin_worker_port_problem(const std::filesystem::path& data_dir);

// Ends our child (SIGTERM, then SIGKILL) and then sweeps the port.
void stop_plugin_worker();

// Ends the current user's plug-in worker processes that listen on the port
// (found in the system's socket table) and serve our data folder; any other
// holder (another data folder's plug-in worker, another program) is logged
// and left alone. Clients connected to the port are never touched. Never
// throws.
void kill_pw_port_processes();

// Stop, pause, start on a thread of its own with the data directory resolved
// now; returns at once. Nothing once serving ends.
void restart_plugin_worker_async();

// The end of serving: restarts under way end without starting anything,
// no start runs from now on, and our child is stopped.
void shutdown_plugin_worker();

// The level a re-logged line of the child is logged at. A line in the
// child's own log form ("[plugin-worker] HH:MM:SS LEVEL: ...") keeps its
// level, whatever its text says (so plug-in output logged at INFO stays
// INFO); a continuation line of a record (one that begins with a blank or a
// tab) keeps the level of the record before it (`previous`). Any other line:
// error for a line holding "ERROR" or "CRITICAL", warning for "WARNING",
// else info.
logging::Level plugin_worker_line_level(std::string_view line,
                                        std::optional<logging::Level> previous = std::nullopt);

// The process id of our child while it runs, else no value.
std::optional<long long> plugin_worker_child_pid();

}  // namespace larkspan::server
