// The process table: is a program of a given name running, which of the
// current user's processes run it, and which of them hold a port.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The same question about the current user's processes only (same effective
// user id); the executable's file name decides, never the command line.
bool is_user_process_running(std::string_view proc_name, double timeout_seconds = 5.0);

// One process of the current user.
struct UserProcess {
  std::int64_t pid = 0;
  std::filesystem::path exe;  // the executable's resolved path
};

// The current user's processes whose executable has the file name
// `proc_name` (the matching rules of is_process_running). Never fails: an
// unreadable process table gives an empty list.
std::vector<UserProcess> find_user_processes(std::string_view proc_name);

// Ids of the current user's processes that hold a listening TCP socket on
// `port` (any local address, IPv4 or IPv6). Never fails.
std::vector<std::int64_t> user_pids_listening_on(int port);

// The command line of a process of the current user (its arguments, the
// program first), or an empty list for another user's process or one that
// is gone. Never fails.
std::vector<std::string> user_process_arguments(std::int64_t pid);

// The value of variable `name` in the environment a process of the current
// user was started with, when that process's executable has the file name
// `exe_name` (the matching rules of is_process_running); none for another
// user's process, another program, one that is gone or a variable it was
// not given. Only the process's own user (and the system's administrator)
// can read it. Never fails.
std::optional<std::string> user_process_start_environment(std::int64_t pid, std::string_view exe_name,
                                                          std::string_view name);

enum class KillOutcome {
  Ended,     // the process was sent SIGKILL and is gone (or going)
  NotFound,  // no such process of the current user running `exe_name`
  Denied,    // the system refused the signal
};

// Ends process `pid` with SIGKILL, but only while it is a process of the
// current user whose executable has the file name `exe_name`: the check and
// the signal go through one process handle, so a process id handed to
// another process meanwhile is never signalled. Waits up to `wait_seconds`
// for the process to end.
KillOutcome kill_user_process(std::int64_t pid, std::string_view exe_name, double wait_seconds = 5.0);

}  // namespace larkspan::platform
