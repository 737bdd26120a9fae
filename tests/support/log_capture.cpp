/*
 * Collects formatted log lines in memory through a callback sink, under a mutex shared with the
 * queries.
 */
#include "support/log_capture.h"

namespace larkspan::test {

LogCapture::LogCapture() {
  logging::reset();
  logging::add_callback_sink(
      [this](logging::Level, const std::string&, const std::string& line) {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.push_back(line);
      },
      {"%(levelname)s %(message)s", "", logging::Level::Debug});
}

// The sink captured this, so it must not outlive the object.
LogCapture::~LogCapture() { logging::reset(); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

bool LogCapture::contains(const std::string& needle) const { return count(needle) > 0; }

size_t LogCapture::count(const std::string& needle) const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const auto& l : lines_) {
    // Counts lines, not occurrences: "a" in "a a" adds 1; an empty needle matches every line.
    if (l.find(needle) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace larkspan::test
