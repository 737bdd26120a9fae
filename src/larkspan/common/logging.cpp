/*
 * Keeps one process-wide fan-out sink and points each named logger at it, so that swapping the
 * sinks also redirects loggers that already exist. A message passes from a logger, which lets all
 * levels through, to the fan-out with its own threshold, then to the attached sinks, which apply
 * their own level and format. Formats are patterns translated into spdlog's fields plus one custom
 * flag. A built-in standard-error sink serves until the first configuring call. The configuring
 * functions hold one mutex, so that their steps do not interleave.
 */
#include "larkspan/common/logging.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstring>
#include <mutex>

namespace larkspan::logging {
namespace {

spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warning: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Critical: return spdlog::level::critical;
  }
  return spdlog::level::info;
}

// Not an exact inverse of to_spd: trace folds into Debug, and whatever is not listed ends up as
// Critical.
Level from_spd(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace:
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::warn: return Level::Warning;
    case spdlog::level::err: return Level::Error;
    default: return Level::Critical;
  }
}

const char* level_name(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace:
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARNING";
    case spdlog::level::err: return "ERROR";
    default: return "CRITICAL";
  }
}

// %* writes the level name in upper case (WARNING, not "warning").
class LevelNameFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const char* n = level_name(msg.level);
    dest.append(n, n + std::strlen(n));
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

// Turns a pattern written with %(asctime)s-style fields into spdlog's form.
std::string translate(const SinkSpec& format) {
  // The date format is pasted in unescaped, so its fields get spdlog's meaning: %e in the default
  // is milliseconds, not strftime's day of the month. With "%H:%M:%S", the pattern "%(asctime)s
  // [%(levelname)s] %(message)s" becomes "%H:%M:%S [%*] %v".
  std::string datefmt = format.datefmt.empty() ? "%Y-%m-%d %H:%M:%S,%e" : format.datefmt;
  std::string out;
  const std::string& p = format.pattern;
  for (size_t i = 0; i < p.size();) {
    if (p.compare(i, 11, "%(asctime)s") == 0) {
      out += datefmt;
      i += 11;
    } else if (p.compare(i, 13, "%(levelname)s") == 0) {
      out += "%*";
      i += 13;
    } else if (p.compare(i, 8, "%(name)s") == 0) {
      out += "%n";
      i += 8;
    } else if (p.compare(i, 11, "%(message)s") == 0) {
      out += "%v";
      i += 11;
    } else if (p[i] == '%') {
      // A percent sign outside the four known fields is doubled so that spdlog prints it: "50%"
      // turns into "50%%".
      out += "%%";
      ++i;
    } else {
      out += p[i++];
    }
  }
  return out;
}

std::unique_ptr<spdlog::formatter> make_formatter(const SinkSpec& format) {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  // The flag has to be known before set_pattern, which compiles the pattern at once and looks up
  // custom flags while doing so.
  f->add_flag<LevelNameFlag>('*');
  f->set_pattern(translate(format));
  return f;
}

class CallbackSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  using Fn = std::function<void(Level, const std::string&, const std::string&)>;
  explicit CallbackSink(Fn fn) : fn_(std::move(fn)) {}

 protected:
  // Runs under the mutexes of this sink and of the fan-out, so the callback must not log through
  // these loggers: it would wait for a lock its own thread holds.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string line(buf.data(), buf.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    fn_(from_spd(msg.level), std::string(msg.logger_name.begin(), msg.logger_name.end()), line);
  }
  void flush_() override {}

 private:
  Fn fn_;
};

struct State {
  std::mutex mu;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
  bool configured = false;

  State() {
    // Quiet default: warnings and errors on standard error.
    auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    SinkSpec format{"%(asctime)s [%(levelname)s] %(name)s: %(message)s", "%H:%M:%S", Level::Warning};
    err->set_formatter(make_formatter(format));
    err->set_level(to_spd(format.level));
    dist->add_sink(err);
  }
};

State& state() {
  static State* s = new State();  // lives for the whole process; loggers may log during exit
  return *s;
}

// Removes the built-in sink on the first add; later adds find `configured` set and keep what is
// there. Call with s.mu held.
void drop_default(State& s) {
  if (!s.configured) {
    s.dist->set_sinks({});
    s.configured = true;
  }
}

}  // namespace

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // Lookup and registration share one lock, because registering a name twice throws.
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, s.dist);
  logger->set_level(spdlog::level::trace);
  // Flushing from the lowest level up means after every message, which costs speed but leaves no
  // line waiting in a file buffer.
  logger->flush_on(spdlog::level::trace);
  spdlog::register_logger(logger);
  return logger;
}

void configure_stderr(const SinkSpec& format) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  sink->set_formatter(make_formatter(format));
  sink->set_level(to_spd(format.level));
  // Discards file and callback sinks too, so call this before adding those.
  s.dist->set_sinks({sink});
  s.configured = true;
}

void add_file_sink(const std::filesystem::path& file, const SinkSpec& format) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  drop_default(s);
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), /*truncate=*/false);
  sink->set_formatter(make_formatter(format));
  sink->set_level(to_spd(format.level));
  s.dist->add_sink(sink);
}

void add_callback_sink(std::function<void(Level, const std::string&, const std::string&)> fn,
                       const SinkSpec& format) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  drop_default(s);
  auto sink = std::make_shared<CallbackSink>(std::move(fn));
  sink->set_formatter(make_formatter(format));
  sink->set_level(to_spd(format.level));
  s.dist->add_sink(sink);
}

void reset() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.dist->set_sinks({});
  s.configured = true;
}

void set_level(Level level) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // Sets the fan-out's threshold, not that of the sinks: Debug here does not open up a sink added
  // at Warning, while Error holds back its warnings.
  s.dist->set_level(to_spd(level));
}

void flush() { state().dist->flush(); }

}  // namespace larkspan::logging
