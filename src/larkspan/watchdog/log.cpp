// logs/watchdog.log and standard output.
#include "larkspan/watchdog/log.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>

#include "larkspan/common/time.h"

namespace larkspan::watchdog {

namespace fs = std::filesystem;

namespace {

// Guards file_slot. Both are function-local statics, built on first use, so logging does not
// depend on the order of static initialisation.
std::mutex& file_mu() {
  static std::mutex mu;
  return mu;
}
std::optional<fs::path>& file_slot() {
  static std::optional<fs::path> file;
  return file;
}

// Line ends inside an entry become CR LF, like the entry's own end.
std::string crlf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size(); ++i) {
    // Adds a CR only where none is present: "a\nb" becomes "a\r\nb", while "a\r\nb" stays as it
    // is.
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

bool append(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::app);
  if (!out) return false;
  out << bytes;
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace

void init_logging(const fs::path& data_dir) {
  // The mutex is not recursive and is held to the end of the function, so nothing in here may call
  // log, which locks it too.
  std::lock_guard lk(file_mu());
  file_slot().reset();
  try {
    fs::path dir = data_dir / "logs";
    fs::create_directories(dir);
    fs::path file = dir / "watchdog.log";
    std::string start = "\r\n" + std::string(60, '=') + "\r\n[" + local_time_format("%Y-%m-%d %H:%M:%S") +
                        "] Watchdog 启动 (PID: " + std::to_string(::getpid()) + ")\r\n";
    // The path is remembered only once the separator has been written, so a file that cannot be
    // written leaves file logging off.
    if (append(file, start)) file_slot() = file;
  } catch (...) {
    file_slot().reset();
  }
}

void log(const std::string& msg) {
  std::string line = "[" + local_time_hms() + "] [watchdog] " + msg;
  {
    std::string out = line + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }
  std::optional<fs::path> file;
  {
    // Copies the path under the lock and writes after releasing it, so a slow disk does not hold
    // up other users of the slot.
    std::lock_guard lk(file_mu());
    file = file_slot();
  }
  if (!file) return;
  // A failed write loses this entry in the file only. The path is kept, so the next entry tries
  // again.
  try {
    append(*file, crlf(line) + "\r\n");
  } catch (...) {
  }
}

std::optional<fs::path> log_file() {
  std::lock_guard lk(file_mu());
  return file_slot();
}

void reset_logging() {
  std::lock_guard lk(file_mu());
  file_slot().reset();
}

}  // namespace larkspan::watchdog
