// Fixed names and addresses the desktop program's back-end control uses.
#pragma once

#include <string>

namespace larkspan::backend {

inline constexpr int DEFAULT_PORT = 9274;
inline constexpr int PLUGIN_WORKER_PORT = 19275;
inline constexpr const char* WATCHDOG_STATUS_URL = "http://127.0.0.1:9275/status";
inline constexpr const char* SERVER_EXE_NAME = "larkspan-server.exe";
inline constexpr const char* PLUGIN_WORKER_EXE_NAME = "larkspan-plugin-worker.exe";
// The office suite's process, whose presence keeps the shared server alive.
inline constexpr const char* WPS_PROCESS_NAME = "wps.exe";

// An executable's file name on this platform: "larkspan-server.exe" stays as
// it is on Windows and loses its ".exe" elsewhere.
std::string platform_exe_name(const std::string& name);

}  // namespace larkspan::backend
