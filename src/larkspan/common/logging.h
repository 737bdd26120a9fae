// Named loggers over spdlog.
//
// Every part logs through get_logger("<name>") with one of the system's
// logger names ("larkspan", "larkspan.db", "larkspan.launcher", "larkspan.opc",
// "larkspan.word_gen", "larkspan.plugin.loader", "larkspan.server",
// "larkspan.worker", "larkspan.gui", "larkspan.plugin.worker").
// Messages use fmt's "{}" placeholders and keep their Chinese text exactly.
//
// All loggers share one set of sinks, installed by the program at start-up
// (configure_*); until then messages go to standard error at WARNING and above,
// so libraries log nothing surprising in tests. Level names are written in
// upper case: DEBUG, INFO, WARNING, ERROR, CRITICAL.
//
// Patterns are given in the system's own form:
//   %(asctime)s %(levelname)s %(name)s %(message)s
// with asctime formatted by `datefmt` (strftime; empty: "%Y-%m-%d %H:%M:%S,mmm").
#pragma once

#include <spdlog/spdlog.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace larkspan::logging {

enum class Level { Debug, Info, Warning, Error, Critical };

std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

struct SinkSpec {
  std::string pattern;   // e.g. "%(asctime)s [%(levelname)s] %(name)s: %(message)s"
  std::string datefmt;   // e.g. "%H:%M:%S"
  Level level = Level::Info;
};

// Replaces all sinks: log lines go to standard error with the given format.
void configure_stderr(const SinkSpec& format);
// Adds a UTF-8 file sink (appending; the folder is created).
void add_file_sink(const std::filesystem::path& file, const SinkSpec& format);
// Adds a sink that hands each formatted line to a callback (tests, re-logging).
void add_callback_sink(std::function<void(Level, const std::string& logger, const std::string& line)> fn,
                       const SinkSpec& format);
// Removes every sink (back to the quiet default).
void reset();
void set_level(Level level);
// Flushes every sink.
void flush();

}  // namespace larkspan::logging
