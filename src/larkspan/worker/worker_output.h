// The worker's standard output and standard error.
//
// The program that started a worker reads both streams on pipes and logs
// them. A worker outlives that program: when the reader goes (the server was
// stopped or crashed), the worker does not die of the broken pipe (SIGPIPE is
// ignored) and goes on with its task; its lines from then on go to a log file
// of its own, "worker-<task id>.log" in the data folder's logs, which takes
// the place of both streams (so what its children and libraries write lands
// there too).
//
// Every line of the worker (its progress lines, its own messages, its log)
// goes through write_line, which notices the broken pipe on the write.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace larkspan::worker::output {

enum class Stream { Out, Err };

// Ignores SIGPIPE for the whole process (called first in main).
void ignore_broken_pipes();
// The task whose worker this is: it names the log file.
void set_task(const std::string& task_id);
// The log file for a task id: <data folder>/logs/worker-<id>.log, with the
// characters of the id that cannot stand in a file name replaced by "_".
std::filesystem::path log_file_for(const std::string& task_id);
// Writes `line` and a line feed to the stream. When the stream's reader has
// gone, both streams are moved to the log file and the line is written there.
void write_line(Stream stream, std::string_view line);
// Sends the worker's log (the larkspan loggers) through write_line on
// standard error, in the worker's format.
void configure_log();

}  // namespace larkspan::worker::output
