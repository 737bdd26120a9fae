// Linux: a scan of /proc.
#include "larkspan/platform/process_table.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "larkspan/common/strings.h"

namespace larkspan::platform {
namespace {

namespace fs = std::filesystem;

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string base_name(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The executable's file name, or empty text when it cannot be told (a
// kernel thread, a process gone meanwhile).
std::string executable_name(const fs::path& proc_dir) {
  std::error_code ec;
  fs::path exe = fs::read_symlink(proc_dir / "exe", ec);
  if (!ec && !exe.empty()) {
    std::string s = exe.string();
    static constexpr std::string_view kDeleted = " (deleted)";
    if (str::ends_with(s, kDeleted)) s.resize(s.size() - kDeleted.size());
    return base_name(s);
  }
  std::ifstream in(proc_dir / "cmdline", std::ios::binary);
  if (!in) return {};
  std::string argv0;
  std::getline(in, argv0, '\0');
  return base_name(argv0);
}

bool run_scan(std::string_view proc_name, double timeout_seconds) {
  std::string wanted = str::to_lower_ascii(proc_name);
  if (wanted.empty()) return false;
  std::string wanted_bare;
  if (str::ends_with(wanted, ".exe") && wanted.size() > 4) wanted_bare = wanted.substr(0, wanted.size() - 4);
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(timeout_seconds > 0 ? std::min(timeout_seconds, 1e7) : 0.0));
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    if (std::chrono::steady_clock::now() > deadline) return false;
    const fs::path& dir = it->path();
    if (!all_digits(dir.filename().string())) continue;
    std::string name = str::to_lower_ascii(executable_name(dir));
    if (name.empty()) continue;
    if (name == wanted || (!wanted_bare.empty() && name == wanted_bare)) return true;
  }
  return false;
}

}  // namespace

bool is_process_running(std::string_view proc_name, double timeout_seconds) {
  try {
    return run_scan(proc_name, timeout_seconds);
  } catch (...) {
    return false;
  }
}

}  // namespace larkspan::platform
