// Linux: /proc/<pid>/stat and the kernel's boot id.
#include "larkspan/platform/process_identity.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace larkspan::platform {

namespace {

std::string boot_id() {
  static const std::string id = [] {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string s;
    std::getline(in, s);
    return s;
  }();
  return id;
}

}  // namespace

std::int64_t current_pid() { return static_cast<std::int64_t>(::getpid()); }

std::optional<std::string> process_start_token(std::int64_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  // "pid (comm) state ppid ..."; comm may hold blanks and parentheses, so the
  // fields are counted from the last ')'.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::vector<std::string> f;
  std::string x;
  while (fields >> x) f.push_back(x);
  // f[0] is field 3 (state); field 22 (starttime) is f[19].
  if (f.size() < 20) return std::nullopt;
  if (f[0] == "Z" || f[0] == "X" || f[0] == "x") return std::nullopt;
  return boot_id() + ":" + f[19];
}

bool same_process_running(std::int64_t pid, const std::string& token) {
  auto now = process_start_token(pid);
  return now && *now == token;
}

}  // namespace larkspan::platform
