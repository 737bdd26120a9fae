// is_process_running against a real child with a name of its own.
#include "larkspan/platform/process_table.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "larkspan/common/strings.h"
#include "larkspan/platform/process.h"
#include "support/temp_dir.h"

namespace larkspan::platform {
namespace {

namespace fs = std::filesystem;

// Runs a copy of the helper under a unique name and asks for that name in several spellings.
TEST(ProcessTableTest, FindsAProgramByItsFullFileName) {
  test::TempDir tmp;
  // Longer than the kernel's 15-character short name, and unique to this run.
  const std::string name = "larkspan-probe-" + tmp.path().filename().string();
  fs::copy_file(std::string(LARKSPAN_BIN_DIR) + "/fake_worker", tmp.path() / name);
  fs::permissions(tmp.path() / name, fs::perms::owner_all);

  // Shows that the name is free beforehand, so a later hit can come only from the child.
  EXPECT_FALSE(is_process_running(name));
  ProcessOptions o;
  o.argv = {(tmp.path() / name).string(), "--hang"};
  auto p = Process::spawn(o);

  struct Case {
    std::string asked;
    bool running;
  };
  // Letter case and an ending ".exe" are ignored, but otherwise the whole name must match.
  // "larkspan-probe-" is exactly 15 characters, so substr(0, 15) is what the kernel's short name
  // would hold.
  const std::vector<Case> cases = {
      {name, true},
      {str::to_upper_ascii(name), true},
      {name + ".exe", true},
      {name + ".EXE", true},
      {name.substr(0, 15), false},  // the short name alone is not the program
      {name.substr(0, name.size() - 1), false},
      {name + "x", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_process_running(c.asked), c.running) << c.asked;
  }
  p->kill();
  // The child must be collected before the next check, as an ended process keeps its table entry
  // until then.
  ASSERT_TRUE(p->wait(30));
  EXPECT_FALSE(is_process_running(name));
}

// A program of our own under a name nobody else runs.
struct NamedChild {
  // Members are destroyed after the destructor body, so the child has ended before its folder
  // object goes.
  test::TempDir tmp;
  std::string name;
  std::shared_ptr<Process> proc;
  explicit NamedChild(const std::string& stem) {
    // The name of the temporary folder makes the program name unique, so lookups by name find this
    // child and no other.
    name = stem + "-" + tmp.path().filename().string();
    fs::copy_file(std::string(LARKSPAN_BIN_DIR) + "/fake_worker", tmp.path() / name);
    fs::permissions(tmp.path() / name, fs::perms::owner_all);
    ProcessOptions o;
    o.argv = {(tmp.path() / name).string(), "--hang"};
    proc = Process::spawn(o);
  }
  ~NamedChild() {
    // Also runs after tests that have already ended the child; a collected process is then sent
    // nothing.
    proc->kill();
    proc->wait(30);
  }
};

// A lookup must return exactly one entry, with the child's id and the full path of its executable,
// and nothing once the child is collected.
TEST(ProcessTableTest, UserProcessesByExecutableName) {
  NamedChild child("larkspan-own");
  EXPECT_TRUE(is_user_process_running(child.name));
  EXPECT_TRUE(is_user_process_running(child.name + ".exe"));
  EXPECT_FALSE(is_user_process_running(child.name + "x"));
  auto found = find_user_processes(child.name);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].pid, child.proc->pid());
  EXPECT_EQ(found[0].exe, child.tmp.path() / child.name);
  child.proc->kill();
  ASSERT_TRUE(child.proc->wait(30));
  EXPECT_FALSE(is_user_process_running(child.name));
  EXPECT_TRUE(find_user_processes(child.name).empty());
}

TEST(ProcessTableTest, ListeningSocketsNameTheirHolder) {
  // Close-on-exec keeps the socket out of programs started meanwhile, which would otherwise count
  // as holders too.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  // The address asked for port 0, so the real number is known only after binding.
  int port = ntohs(sa.sin_port);
  // Bound but not listening yet: nobody holds the port as a listener.
  EXPECT_TRUE(user_pids_listening_on(port).empty());
  ASSERT_EQ(::listen(fd, 4), 0);
  EXPECT_EQ(user_pids_listening_on(port), std::vector<std::int64_t>{::getpid()});
  ::close(fd);
  EXPECT_TRUE(user_pids_listening_on(port).empty());
}

// The id and the executable name must both fit before a signal is sent, which guards against an id
// that has passed to another program.
TEST(ProcessTableTest, KillChecksTheExecutableThroughOneHandle) {
  NamedChild child("larkspan-victim");
  NamedChild other("larkspan-bystander");
  // Wrong name for the id: nothing is sent.
  EXPECT_EQ(kill_user_process(child.proc->pid(), other.name), KillOutcome::NotFound);
  // An empty poll result means the child still runs after the refused kill.
  EXPECT_FALSE(child.proc->poll());
  EXPECT_EQ(kill_user_process(child.proc->pid(), child.name), KillOutcome::Ended);
  // The kill leaves the exit status to be collected here, by the Process object that started the
  // child.
  auto st = child.proc->wait(30);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  // Once ended (and collected), the id names nothing of ours.
  EXPECT_EQ(kill_user_process(child.proc->pid(), child.name), KillOutcome::NotFound);
  // To kill(2), id 0 means the caller's whole process group, so it must be turned away before any
  // signal.
  EXPECT_EQ(kill_user_process(0, child.name), KillOutcome::NotFound);
  EXPECT_FALSE(other.proc->poll());
}

}  // namespace
}  // namespace larkspan::platform
