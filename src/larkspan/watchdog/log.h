// The watchdog's one log: every message goes to standard output and, once
// init_logging found a writable folder, to logs/watchdog.log under the data
// directory. No levels, no buffering: each entry is written and flushed (the
// file opened and closed) before log returns, so nothing is lost when the
// process is killed. Safe to call from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace larkspan::watchdog {

// Creates <data_dir>/logs, remembers <data_dir>/logs/watchdog.log and appends
// the start separator: an empty line, 60 "=", and
// "[<Y-m-d H:M:S>] Watchdog 启动 (PID: <pid>)". A failure leaves the file
// log off, silently.
void init_logging(const std::filesystem::path& data_dir);

// "[HH:MM:SS] [watchdog] <msg>" with CR LF; a message of several lines is one
// entry (only its first line carries the prefix).
void log(const std::string& msg);

// The log file in use, if any.
std::optional<std::filesystem::path> log_file();

// Back to standard output only (tests).
void reset_logging();

}  // namespace larkspan::watchdog
