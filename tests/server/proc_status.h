// What the kernel tells of a running process: its /proc/<pid>/status fields,
// its open descriptors and its descriptor limit, for tests that watch a real
// server's memory, threads and connections.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace larkspan::test {

// A numeric field of /proc/<pid>/status: kB for the Vm* fields ("VmRSS",
// "VmData", "VmHWM"), a count for "Threads"; -1 when it cannot be read.
inline long long proc_status(std::int64_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) != 0) continue;
    return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

// How many descriptors the process holds open.
inline size_t open_descriptors(std::int64_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// The soft limit on open descriptors of a running process, from
// /proc/<pid>/limits; -1 when it cannot be read or is "unlimited".
inline long long soft_open_file_limit(std::int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  const std::string key = "Max open files";
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) != 0) continue;
    std::istringstream fields(line.substr(key.size()));
    std::string soft;
    fields >> soft;
    return soft.find_first_not_of("0123456789") == std::string::npos && !soft.empty() ? std::stoll(soft) : -1;
  }
  return -1;
}

// Lowers this process's soft descriptor limit to `soft` while it lives, so
// that the programs a test starts meanwhile inherit the lower one.
class LoweredOpenFileLimit {
 public:
  explicit LoweredOpenFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = soft;
    lowered_ = soft < saved_.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~LoweredOpenFileLimit() {
    if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  LoweredOpenFileLimit(const LoweredOpenFileLimit&) = delete;
  LoweredOpenFileLimit& operator=(const LoweredOpenFileLimit&) = delete;
  bool lowered() const { return lowered_; }
  // The hard limit: what a program may raise its soft limit to.
  long long hard() const { return saved_.rlim_max == RLIM_INFINITY ? -1 : static_cast<long long>(saved_.rlim_max); }

 private:
  rlimit saved_{};
  bool lowered_ = false;
};

}  // namespace larkspan::test
