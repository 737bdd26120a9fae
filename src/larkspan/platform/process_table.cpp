// Linux: a scan of /proc; /proc/net/tcp{,6} for listening sockets; a pidfd
// for ending a process.
#include "larkspan/platform/process_table.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

#include "larkspan/common/strings.h"

namespace larkspan::platform {
namespace {

namespace fs = std::filesystem;

// True for "1234", false for "self" or an empty name. scan_proc uses it to tell process folders
// from the rest of /proc, and callers then parse the name as a number without checking it again.
bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "/usr/bin/foo" gives "foo", a name without a slash comes back whole, and a path ending in a
// slash gives empty text, which NameMatch refuses.
std::string base_name(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The executable's file name, or empty text when it cannot be told (a
// kernel thread, a process gone meanwhile).
std::string executable_name(const fs::path& proc_dir) {
  std::error_code ec;
  fs::path exe = fs::read_symlink(proc_dir / "exe", ec);
  // An unreadable link, as with another user's process, falls through to the command line below.
  if (!ec && !exe.empty()) {
    std::string s = exe.string();
    // The kernel adds this suffix to the link once the file has been unlinked, for instance by an
    // upgrade under a running program. Left on, "/opt/app (deleted)" would yield "app (deleted)"
    // and match nothing.
    static constexpr std::string_view kDeleted = " (deleted)";
    if (str::ends_with(s, kDeleted)) s.resize(s.size() - kDeleted.size());
    return base_name(s);
  }
  std::ifstream in(proc_dir / "cmdline", std::ios::binary);
  if (!in) return {};
  std::string argv0;
  // Arguments in cmdline end in NUL, so this reads the first alone. A kernel thread's cmdline is
  // empty and leaves argv0 empty.
  std::getline(in, argv0, '\0');
  return base_name(argv0);
}

// Compares executable file names the way the process table's callers expect:
// letter case aside, and "x.exe" also naming "x".
struct NameMatch {
  std::string wanted, wanted_bare;
  explicit NameMatch(std::string_view proc_name) : wanted(str::to_lower_ascii(proc_name)) {
    // "WPS.EXE" becomes wanted "wps.exe" with the bare form "wps", so either file name matches. It
    // does not work the other way: asking for "wps" does not find "wps.exe". A bare ".exe" gets no
    // second form, as nothing would be left of it.
    if (str::ends_with(wanted, ".exe") && wanted.size() > 4) wanted_bare = wanted.substr(0, wanted.size() - 4);
  }
  bool empty() const { return wanted.empty(); }
  bool operator()(const std::string& file_name) const {
    std::string name = str::to_lower_ascii(file_name);
    if (name.empty()) return false;
    return name == wanted || (!wanted_bare.empty() && name == wanted_bare);
  }
};

// The resolved executable path of a process of the current user, or empty
// when the process is another user's, gone, or a kernel thread.
fs::path own_executable(const fs::path& proc_dir) {
  struct stat st {};
  // A /proc/<pid> folder normally belongs to the effective user of its process, so its owner is
  // compared with our own effective id.
  if (::stat(proc_dir.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return {};
  std::error_code ec;
  fs::path exe = fs::read_symlink(proc_dir / "exe", ec);
  // There is no fallback to the command line here, unlike executable_name: a process chooses its
  // own argv, while the exe link comes from the kernel.
  if (ec || exe.empty()) return {};
  std::string s = exe.string();
  static constexpr std::string_view kDeleted = " (deleted)";
  if (str::ends_with(s, kDeleted)) s.resize(s.size() - kDeleted.size());
  return fs::path(s);
}

// Calls `visit` with every numeric /proc entry until it answers true or the
// deadline passes; answers whether a visit answered true.
template <class Visit>
bool scan_proc(std::chrono::steady_clock::time_point deadline, Visit&& visit) {
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    // Checked between entries only, so one slow visit can run past the deadline.
    if (std::chrono::steady_clock::now() > deadline) return false;
    const fs::path& dir = it->path();
    if (!all_digits(dir.filename().string())) continue;
    if (visit(dir)) return true;
  }
  return false;
}

// Zero, negative and NaN timeouts all become 0. The cap of 1e7 seconds keeps the cast from
// overflowing: it is 1e16 nanoseconds, well within a 64-bit count.
std::chrono::steady_clock::time_point deadline_after(double timeout_seconds) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             std::chrono::duration<double>(timeout_seconds > 0 ? std::min(timeout_seconds, 1e7) : 0.0));
}

bool run_scan(std::string_view proc_name, double timeout_seconds) {
  NameMatch match(proc_name);
  if (match.empty()) return false;
  return scan_proc(deadline_after(timeout_seconds),
                   [&](const fs::path& dir) { return match(executable_name(dir)); });
}

// Socket inodes of listening TCP sockets on `port` in one /proc/net table.
void listening_inodes(const char* table, int port, std::set<std::string>& out) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    // Columns are split on blanks, and a row with fewer than ten is skipped.
    if (!(row >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    if (state != "0A") continue;  // TCP_LISTEN
    size_t colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    try {
      // The port is hexadecimal: "0100007F:1F90" ends in 1F90, which is 8080. Inode 0 names no
      // socket that a descriptor could point to. Text that is no number makes stoi throw, which
      // drops this row only.
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port && inode != "0") out.insert(inode);
    } catch (...) {
    }
  }
}

long sys_pidfd_open(pid_t pid) { return ::syscall(SYS_pidfd_open, pid, 0); }
long sys_pidfd_send_signal(int fd, int sig) { return ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0); }

}  // namespace

bool is_user_process_running(std::string_view proc_name, double timeout_seconds) {
  try {
    NameMatch match(proc_name);
    if (match.empty()) return false;
    // own_executable answers an empty path for processes that do not count. Its file name is empty
    // too, and NameMatch never matches that.
    return scan_proc(deadline_after(timeout_seconds),
                     [&](const fs::path& dir) { return match(own_executable(dir).filename().string()); });
  } catch (...) {
    return false;
  }
}

std::vector<UserProcess> find_user_processes(std::string_view proc_name) {
  std::vector<UserProcess> out;
  try {
    NameMatch match(proc_name);
    if (match.empty()) return out;
    // The visitor always answers false, so the scan goes on past a match and collects them all. If
    // the deadline or an exception cuts it short, the entries found so far are returned.
    scan_proc(deadline_after(60), [&](const fs::path& dir) {
      fs::path exe = own_executable(dir);
      if (match(exe.filename().string())) out.push_back({std::stoll(dir.filename().string()), exe});
      return false;
    });
  } catch (...) {
  }
  return out;
}

// The kernel's socket tables give inodes but no process ids. So the inodes are gathered first,
// then each of the user's processes is searched for a descriptor that links to one of them.
std::vector<std::int64_t> user_pids_listening_on(int port) {
  std::vector<std::int64_t> out;
  try {
    std::set<std::string> inodes;
    listening_inodes("/proc/net/tcp", port, inodes);
    listening_inodes("/proc/net/tcp6", port, inodes);
    if (inodes.empty()) return out;
    scan_proc(deadline_after(60), [&](const fs::path& dir) {
      struct stat st {};
      if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
      std::error_code ec;
      fs::directory_iterator fds(dir / "fd", ec);
      if (ec) return false;
      for (; fds != fs::directory_iterator(); fds.increment(ec)) {
        if (ec) break;
        std::error_code lec;
        std::string target = fs::read_symlink(fds->path(), lec).string();
        if (lec || !str::starts_with(target, "socket:[")) continue;
        // A target such as "socket:[12345]" has 14 characters: 8 of prefix and 1 closing bracket
        // leave 5, "12345".
        if (inodes.count(target.substr(8, target.size() - 9))) {
          out.push_back(std::stoll(dir.filename().string()));
          // One matching descriptor is enough, so a process is listed once however many it holds.
          // Processes sharing an inherited socket are each listed.
          break;
        }
      }
      return false;
    });
  } catch (...) {
  }
  return out;
}

std::optional<std::string> user_process_start_environment(std::int64_t pid, std::string_view exe_name,
                                                          std::string_view name) {
  if (pid <= 0 || name.empty()) return std::nullopt;
  // One handle on the process's folder for every read, so a process id
  // handed to another process meanwhile is never read.
  const std::string dir = "/proc/" + std::to_string(pid);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st {};
  char exe[4096];
  ssize_t n = 0;
  if (::fstat(dfd, &st) == 0 && st.st_uid == ::geteuid() &&
      (n = ::readlinkat(dfd, "exe", exe, sizeof exe - 1)) > 0) {
    // readlinkat writes no terminating NUL, so the length must come from n.
    std::string path(exe, static_cast<size_t>(n));
    static constexpr std::string_view kDeleted = " (deleted)";
    if (str::ends_with(path, kDeleted)) path.resize(path.size() - kDeleted.size());
    // A different program leaves fd at -1, the same as a failed open, and both end with no value.
    int fd = NameMatch(exe_name)(base_name(path)) ? ::openat(dfd, "environ", O_RDONLY | O_CLOEXEC) : -1;
    if (fd >= 0) {
      std::string block;
      char buf[8192];
      // Files in /proc report no useful size, so the block is read until the end or an error.
      for (ssize_t got; (got = ::read(fd, buf, sizeof buf)) > 0;) block.append(buf, static_cast<size_t>(got));
      ::close(fd);
      // The "=" keeps a search for "PATH" from stopping at "PATHEXT=...". A variable set to
      // nothing gives empty text, not a missing value.
      const std::string key = std::string(name) + "=";
      // The explicit length 1 matters: built from the literal alone, the view would stop at the
      // NUL and be empty.
      for (const auto& entry : str::split(block, std::string_view("\0", 1)))
        if (str::starts_with(entry, key)) {
          out = entry.substr(key.size());
          break;
        }
    }
  }
  ::close(dfd);
  return out;
}

std::vector<std::string> user_process_arguments(std::int64_t pid) {
  std::vector<std::string> out;
  if (pid <= 0) return out;
  fs::path dir = fs::path("/proc") / std::to_string(pid);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return out;
  // Each argument ends in NUL, so empty arguments in the middle are kept as empty strings and
  // positions stay true.
  std::ifstream in(dir / "cmdline", std::ios::binary);
  std::string arg;
  while (std::getline(in, arg, '\0')) out.push_back(arg);
  return out;
}

KillOutcome kill_user_process(std::int64_t pid, std::string_view exe_name, double wait_seconds) {
  if (pid <= 0) return KillOutcome::NotFound;
  long fd = sys_pidfd_open(static_cast<pid_t>(pid));
  // Any failure other than a missing process counts as Denied, including a kernel that does not
  // know this call.
  if (fd < 0) return errno == ESRCH ? KillOutcome::NotFound : KillOutcome::Denied;
  // The handle pins the process: the check below reads the process the
  // handle names for as long as it has not ended, and a signal through the
  // handle never reaches a process that took the id over afterwards.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{static_cast<int>(fd)};
  fs::path exe = own_executable(fs::path("/proc") / std::to_string(pid));
  if (!NameMatch(exe_name)(exe.filename().string())) return KillOutcome::NotFound;
  if (sys_pidfd_send_signal(closer.fd, SIGKILL) != 0) return errno == ESRCH ? KillOutcome::NotFound : KillOutcome::Denied;
  pollfd p{closer.fd, POLLIN, 0};
  // Negative waits become 0, a single look without waiting. The cap of 1e6 seconds gives 1e9
  // milliseconds, which still fits an int.
  int ms = static_cast<int>(std::clamp(wait_seconds, 0.0, 1e6) * 1000);
  // A pidfd turns readable when its process ends. An interrupted poll starts again with the full
  // wait, so signals can lengthen it.
  while (::poll(&p, 1, ms) < 0 && errno == EINTR) {
  }
  // Also reached when the wait runs out: the signal was accepted, but the process may still be
  // ending.
  return KillOutcome::Ended;
}

bool is_process_running(std::string_view proc_name, double timeout_seconds) {
  try {
    // Looks at every user's processes through executable_name, unlike is_user_process_running.
    return run_scan(proc_name, timeout_seconds);
  } catch (...) {
    return false;
  }
}

}  // namespace larkspan::platform
