// Captures log lines for the lifetime of the object, formatted as
// "<LEVEL> <message>" (logger name in name()).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "larkspan/common/logging.h"

namespace larkspan::test {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  bool contains(const std::string& needle) const;
  size_t count(const std::string& needle) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace larkspan::test
