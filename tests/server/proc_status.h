// What the kernel tells of a running process: its /proc/<pid>/status fields
// and its open descriptors, for tests that watch a real server's memory,
// threads and connections.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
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

}  // namespace larkspan::test
