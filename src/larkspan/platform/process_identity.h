// Telling whether the process that recorded itself somewhere is still the one
// running under that process id.
//
// A process id alone is not enough: ids are reused. The pair (pid, start
// token) names one process for the life of the machine's boot; the token is
// opaque text (Linux: the boot id and the start time in clock ticks from
// /proc/<pid>/stat; a Windows build would use the process creation time).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace larkspan::platform {

// The id of the calling process.
std::int64_t current_pid();

// The start token of a live process, or no value when no such process exists
// or it has already ended (a zombie waiting to be reaped counts as ended).
std::optional<std::string> process_start_token(std::int64_t pid);

// True while the process `pid` runs and is the one whose token is `token`.
bool same_process_running(std::int64_t pid, const std::string& token);

}  // namespace larkspan::platform
