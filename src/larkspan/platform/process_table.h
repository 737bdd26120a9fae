// The process table: is a program of a given name running?
#pragma once

#include <string_view>

namespace larkspan::platform {

// True when a process whose executable has the file name `proc_name` is
// running, compared without regard to letter case ("wps.exe", "WPS.EXE").
// A name ending in ".exe" also matches the same name without it, since
// programs carry no suffix here. The full file name of the executable is
// compared (not the 15-character short name the kernel keeps). Processes
// whose executable cannot be read (another user's) are judged by the first
// element of their command line. The scan stops with false after
// `timeout_seconds`. Never fails: any error reads as false.
bool is_process_running(std::string_view proc_name, double timeout_seconds = 5.0);

}  // namespace larkspan::platform
