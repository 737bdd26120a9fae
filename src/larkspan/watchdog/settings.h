// The watchdog's fixed values and the few that a run may override.
//
// The defaults are the program's own; tests (and only they, in practice)
// shorten the timings through LARKSPAN_WATCHDOG_TIMINGS and stand harmless
// programs in for the clients through LARKSPAN_WPS_PROCESS and
// LARKSPAN_GUI_PROCESS.
#pragma once

#include <string>

namespace larkspan::watchdog {

inline constexpr int DEFAULT_PORT = 9274;
inline constexpr int STATUS_PORT = 9275;
inline constexpr int MAX_FAILURES = 3;
inline constexpr int MAX_RESTART_ATTEMPTS = 5;
inline constexpr const char* SERVER_EXE_NAME = "larkspan-server.exe";
inline constexpr const char* GUI_EXE_NAME = "larkspan-gui.exe";
inline constexpr const char* WPS_PROCESS_NAME = "wps.exe";
// Name of the per-user single-instance guard.
inline constexpr const char* INSTANCE_LOCK_NAME = "LarkspanWatchdog_SingleInstance";

// Seconds (counts where named so).
struct Timings {
  double check_interval = 5;       // CHECK_INTERVAL: sleep at the start of every cycle
  double wps_gone_grace = 15;      // WPS_GONE_GRACE: no client, server up, before the stop
  double health_timeout = 3;       // HEALTH_TIMEOUT: default time-out of the health probe
  double cooldown_seconds = 300;   // COOLDOWN_SECONDS
  double subprocess_timeout = 5;   // SUBPROCESS_TIMEOUT: process-table queries and the stop
  double idle_log_interval = 60;   // IDLE_LOG_INTERVAL: nominal idle seconds between idle lines
  double start_probe_pause = 1;    // pause before each health probe after a start
  double start_probe_timeout = 2;  // time-out of those probes
  int start_probes = 20;           // how many of them
  double stop_probe_pause = 1;     // pause before each health probe after a stop
  int stop_probes = 10;            // how many of them
  double backoff_cap = 30;         // longest back-off before a restart
  double cooldown_log_period = 30; // the cool-down line's period
  double diagnostic_period = 300;  // the performance line's period
};

// Timings from "name=seconds,name=seconds" (names as the members above);
// entries that do not parse, or name nothing, are left at their defaults.
Timings parse_timings(const std::string& text, Timings base = {});

// The defaults, with LARKSPAN_WATCHDOG_TIMINGS applied when it is set.
Timings timings_from_environment();

// Process names of the two clients: the defaults above, or the values of
// LARKSPAN_WPS_PROCESS and LARKSPAN_GUI_PROCESS when they are set.
struct ClientNames {
  std::string wps = WPS_PROCESS_NAME;
  std::string gui = GUI_EXE_NAME;
};
ClientNames client_names_from_environment();

// The server executable's file name on this platform ("larkspan-server"
// here, SERVER_EXE_NAME on Windows).
std::string server_file_name();

// Seconds as the log lines write them: "5" for whole values, else "0.2".
std::string seconds_text(double seconds);

}  // namespace larkspan::watchdog
