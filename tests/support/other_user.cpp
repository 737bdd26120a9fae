/*
 * Finds out by trial what uid 65534 can do here: short child programs run through setpriv, and
 * their exit status is the answer. other_user tries the switch itself first, then prepares the
 * home, then tries each program and copies those that fail. The copies map it fills is what run_as
 * later consults, so command lines are built from the OtherUser it returned.
 */
#include "support/other_user.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "larkspan/platform/process.h"

namespace larkspan::test {

namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;

// True only for exit code 0. A spawn that throws and a wait that yields no status both read as
// false, so callers need no error handling of their own.
bool runs_as(const OtherUser& u, const std::vector<std::string>& argv) {
  try {
    platform::ProcessOptions o;
    o.argv = run_as(u, argv);
    o.stdout_mode = platform::StreamMode::Null;
    o.stderr_mode = platform::StreamMode::Null;
    auto p = platform::Process::spawn(o);
    auto st = p->wait(30);
    return st && st->code == 0;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::vector<std::string> run_as(const OtherUser& user, const std::vector<std::string>& argv) {
  std::vector<std::string> out = {"setpriv", "--reuid=" + std::to_string(user.uid),
                                  "--regid=" + std::to_string(user.gid), "--clear-groups", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  if (argv.size() > 0) {
    // The five setpriv words fill out[0] to out[4], so argv[0] sits at out[5]; another option
    // above would move this index. The lookup needs the path spelled as other_user was given it.
    if (auto it = user.copies.find(argv[0]); it != user.copies.end()) out[5] = it->second;
  }
  return out;
}

std::map<std::string, std::string> home_env(const OtherUser& user) {
  const std::string h = user.home.string();
  return {{"HOME", h},
          {"XDG_CONFIG_HOME", h + "/.config"},
          {"XDG_CACHE_HOME", h + "/.cache"},
          {"XDG_DATA_HOME", h + "/.local/share"},
          {"XDG_RUNTIME_DIR", h + "/run"},
          {"LARKSPAN_DATA_DIR", ""}};
}

std::string first_output_line(const std::shared_ptr<platform::Process>& child) {
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::string line;
  };
  // Shared with the callback, because the detached reader thread can outlive this function once
  // the wait times out.
  auto seen = std::make_shared<Seen>();
  std::thread t = child->forward_lines(platform::Stream::Stdout, [seen](std::string_view l) {
    std::lock_guard<std::mutex> g(seen->mu);
    // The first non-empty text stays; later lines are taken but dropped.
    if (seen->line.empty()) seen->line = std::string(l);
    seen->cv.notify_all();
  });
  t.detach();
  std::unique_lock<std::mutex> lk(seen->mu);
  seen->cv.wait_for(lk, std::chrono::seconds(20), [&] { return !seen->line.empty(); });
  std::string out = seen->line;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

void give_to(const OtherUser& user, const fs::path& path) {
  std::error_code ec;
  if (::lchown(path.c_str(), user.uid, user.gid) != 0) return;
  // is_directory follows links, so the symlink test is what keeps the walk out of a link's target
  // folder.
  if (!fs::is_directory(path, ec) || fs::is_symlink(path, ec)) return;
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    [[maybe_unused]] int r = ::lchown(it->path().c_str(), user.uid, user.gid);
}

std::optional<OtherUser> other_user(const fs::path& parent, const std::vector<fs::path>& programs, std::string& why) {
  if (::geteuid() != 0) {
    why = "only root can start a program as another user (this test runs as uid " + std::to_string(::geteuid()) + ")";
    return std::nullopt;
  }
  OtherUser u;
  u.uid = kNobody;
  u.gid = kNobody;
  if (!runs_as(u, {"/bin/true"})) {
    why = "setpriv cannot switch to uid 65534 on this machine";
    return std::nullopt;
  }
  ::chmod(parent.c_str(), 0711);
  u.home = parent / "home_of_other_user";
  std::error_code ec;
  fs::create_directories(u.home / "run", ec);
  ::chmod((u.home / "run").c_str(), 0700);
  // Comes after run is made, so that the walk hands that folder over too.
  give_to(u, u.home);
  // With sh -c the argument after the script becomes $0, so the path needs no quoting inside the
  // script.
  auto runnable = [&](const fs::path& p) { return runs_as(u, {"/bin/sh", "-c", "test -x \"$0\"", p.string()}); };
  const fs::path copies = parent / "programs_of_other_user";
  for (const auto& p : programs) {
    if (runnable(p)) continue;
    // Side by side, so that a program finds its siblings among the copies.
    fs::create_directories(copies, ec);
    ::chmod(copies.c_str(), 0755);
    fs::path copy = copies / p.filename();
    fs::copy_file(p, copy, fs::copy_options::overwrite_existing, ec);
    ::chmod(copy.c_str(), 0755);
    if (ec || !runnable(copy)) {
      why = "uid 65534 cannot run " + p.string() + " nor a copy of it in " + copies.string();
      return std::nullopt;
    }
    u.copies[p.string()] = copy.string();
  }
  // Asked as the user, so this one answer covers the ownership and mode steps above.
  if (!runs_as(u, {"/bin/sh", "-c", "test -w \"$0\"", u.home.string()})) {
    why = "uid 65534 cannot write its home " + u.home.string();
    return std::nullopt;
  }
  return u;
}

}  // namespace larkspan::test
