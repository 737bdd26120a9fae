// platform::Process against real children (the fake_worker helper program).
#include "larkspan/platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "larkspan/common/errors.h"
#include "support/temp_dir.h"

namespace larkspan::platform {
namespace {

namespace fs = std::filesystem;

std::string fake_worker() { return std::string(LARKSPAN_BIN_DIR) + "/fake_worker"; }

// Puts the helper's path in front, so tests list just the arguments.
std::vector<std::string> fw(std::vector<std::string> args) {
  args.insert(args.begin(), fake_worker());
  return args;
}

// Overwrites any argv in the options. They are taken by value, so a test can pass the same options
// to several children.
std::shared_ptr<Process> start(std::vector<std::string> args, ProcessOptions o = {}) {
  o.argv = fw(std::move(args));
  return Process::spawn(o);
}

// Fields of /proc/<pid>/stat after the command name: state, ppid, pgrp.
struct ProcStat {
  char state = '?';
  long ppid = 0;
  long pgrp = 0;
};

// Empty when the process has no entry, meaning it never existed or has been collected. A zombie
// still has one, which is how tests tell ended from collected.
std::optional<ProcStat> proc_stat(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold spaces or ")", so the last ")" ends
  // it. In "7 (a) b) S 1 7" the fields start at "S", two characters further on.
  size_t close = all.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(all.substr(close + 2));
  ProcStat st;
  rest >> st.state >> st.ppid >> st.pgrp;
  return st;
}

// Children of this test process that are zombies (ended, never collected).
std::vector<long> zombie_children() {
  std::vector<long> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    // /proc also holds entries that are not processes, and stol would throw on their names.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    long pid = std::stol(name);
    auto st = proc_stat(pid);
    // A process can vanish between the listing and the read, which leaves st empty.
    if (st && st->ppid == ::getpid() && st->state == 'Z') out.push_back(pid);
  }
  return out;
}

// Ended in any form: no entry, a zombie awaiting its parent, or dead.
bool gone_or_zombie(long pid) {
  auto st = proc_stat(pid);
  return !st || st->state == 'Z' || st->state == 'X';
}

// The expected pairs are exit code and signal, of which one is zero: a crash gives {0, SIGSEGV}
// and is described with the negative number -11.
TEST(ProcessTest, ExitStatusOfRealChildren) {
  struct Case {
    std::vector<std::string> args;
    ExitStatus expected;
    std::string described;
  };
  const std::vector<Case> cases = {
      {{"--exit", "0"}, {0, 0}, "0"},
      {{"--err", "boom\n", "--exit", "1"}, {1, 0}, "1"},
      {{"--exit", "3"}, {3, 0}, "3"},
      {{"--sleep", "0.1", "--exit", "255"}, {255, 0}, "255"},
      {{"--segv"}, {0, SIGSEGV}, "-11, signal SIGSEGV"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.described);
    auto p = start(c.args);
    auto st = p->wait(30);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(*st, c.expected);
    EXPECT_EQ(st->describe(), c.described);
    EXPECT_EQ(st->success(), c.described == "0");
    // Asking again returns the stored status, although the child can be collected just once.
    EXPECT_EQ(p->poll(), st);
    // Collected by the time the exit is known: no zombie remains.
    EXPECT_FALSE(proc_stat(p->pid()).has_value());
  }
  EXPECT_TRUE(zombie_children().empty());
}

// A program that cannot start must make spawn itself throw, rather than show up later as an exit
// code.
TEST(ProcessTest, StartFailuresNameTheirKind) {
  test::TempDir tmp;
  fs::path plain = tmp.path() / "not-executable";
  test::write_file(plain, "#!/bin/sh\nexit 0\n");
  ::chmod(plain.c_str(), 0644);

  // Goes around start(), which would put the helper in front of argv and make a missing or empty
  // program impossible to test.
  auto spawn = [](std::vector<std::string> argv, fs::path cwd = {}) {
    ProcessOptions o;
    o.argv = std::move(argv);
    o.cwd = std::move(cwd);
    return Process::spawn(o);
  };
  std::string missing = (tmp.path() / "larkspan-worker").string();
  try {
    spawn({missing, "--task-id", "x"});
    FAIL() << "a missing program must not start";
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "No such file or directory: '" + missing + "'");
  }
  EXPECT_THROW(spawn({"larkspan-no-such-program-on-path"}), FileNotFoundError);
  // The program exists here; the missing working folder alone causes the same error type.
  EXPECT_THROW(spawn({fake_worker()}, tmp.path() / "no-such-folder"), FileNotFoundError);
  EXPECT_THROW(spawn({plain.string()}), PermissionError);
  EXPECT_THROW(spawn({}), ValueError);
  // A child created before the failure was noticed must have been collected as well.
  EXPECT_TRUE(zombie_children().empty());
}

// LF, CR LF and a lone CR each end a line. Text after the last break still counts as a line, while
// a break at the very end adds no empty one.
TEST(ProcessTest, LinesAreSplitAtEveryKindOfBreak) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> lines;
  };
  // In the split case the reader sees "a\r" first and must remember the CR, or the "\n" arriving
  // later would add an empty line.
  const std::vector<Case> cases = {
      {"lf crlf cr", {"--out", "a\nb\r\nc\rd"}, {"a", "b", "c", "d"}},
      {"blank lines kept, trailing spaces kept", {"--out", "a\n\n  \nb  \r\n"}, {"a", "", "  ", "b  "}},
      {"cr and lf in separate writes are one break", {"--out", "a\r", "--sleep", "0.05", "--out", "\nb\n"}, {"a", "b"}},
      {"two crs are two breaks", {"--out", "a\r\rb"}, {"a", "", "b"}},
      {"last line without break", {"--out", "x\ny"}, {"x", "y"}},
      {"nothing at all", {}, {}},
      {"bytes pass unchanged", {"--out", "题后\t卷末\n\xff\n"}, {"题后\t卷末", "\xff"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = start(c.args);
    std::vector<std::string> got;
    // Copies each line, as the view need not stay valid after the callback returns.
    p->read_lines(Stream::Stdout, [&](std::string_view l) { got.emplace_back(l); });
    EXPECT_EQ(got, c.lines);
    EXPECT_FALSE(p->has_pipe(Stream::Stdout));
    ASSERT_TRUE(p->wait(30));
  }
}

// The flood pattern of fake_worker, rebuilt here.
void flood_expected(std::string& out, std::string& err) {
  static const char* ends[] = {"\n", "\r\n", "\r", "\n\n", "\n   \n"};
  size_t total = 0;
  // The total counts standard output alone and is tested before each line, so the last line
  // carries it just past 1 MiB.
  for (int i = 0; total <= 1024 * 1024; ++i) {
    char head[32];
    std::snprintf(head, sizeof head, "line-%06d ", i);
    // For i = 38 this is "line-000038 ", one x (38 % 37) and the break ends[3], two newlines.
    std::string line = head + std::string(static_cast<size_t>(i % 37), 'x') + ends[i % 5];
    total += line.size();
    out += line;
    // Every fourth line also puts one on standard error, so both streams fill during the same run.
    if (i % 4 == 0) {
      std::snprintf(head, sizeof head, "err-%06d\n", i);
      err += head;
    }
  }
}

// The output is far larger than a pipe holds, so reading one stream to its end before the other
// could block the child for good.
TEST(ProcessTest, CommunicateDrainsBothStreamsCompletely) {
  std::string out, err;
  flood_expected(out, err);
  auto p = start({"--flood", "--exit", "4"});
  auto res = p->communicate(60);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, (ExitStatus{4, 0}));
  EXPECT_EQ(res->out.size(), out.size());
  // Compared as a boolean so that a failure does not print a megabyte of text.
  EXPECT_TRUE(res->out == out);
  EXPECT_TRUE(res->err == err);
}

TEST(ProcessTest, ChunksHoldTheWholeStreamAndAStoppedReaderBreaksThePipe) {
  std::string out, err;
  flood_expected(out, err);
  ProcessOptions o;
  // Nobody reads standard error here, and an unread pipe could fill up and stall the child.
  o.stderr_mode = StreamMode::Null;
  auto p = start({"--flood"}, o);
  std::string got;
  // The comma expression appends the piece and then returns true, which asks for more.
  EXPECT_TRUE(p->read_chunks(Stream::Stdout, [&](std::string_view c) { return got.append(c), true; }));
  EXPECT_TRUE(got == out) << got.size() << " of " << out.size() << " bytes";
  EXPECT_EQ(p->wait(30), (ExitStatus{0, 0}));
  // A stream can be read through once; a further attempt returns false without calling back.
  EXPECT_FALSE(p->read_chunks(Stream::Stdout, [](std::string_view) { return true; })) << "the stream was handed out";
  EXPECT_FALSE(p->read_chunks(Stream::Stderr, [](std::string_view) { return true; })) << "not captured";

  // Stopped at the first piece: the child, writing on, gets a broken pipe.
  auto q = start({"--flood"}, o);
  int pieces = 0;
  // The first call makes pieces 1, so the condition is false and reading stops there.
  EXPECT_FALSE(q->read_chunks(Stream::Stdout, [&](std::string_view) { return ++pieces < 1; }));
  EXPECT_EQ(pieces, 1);
  // Holds only if the child runs with the default action for SIGPIPE; with the signal ignored its
  // writes would fail with an error instead.
  EXPECT_EQ(q->wait(30), (ExitStatus{0, SIGPIPE}));
}

TEST(ProcessTest, ForwardingThreadsReadBothStreamsAtOnce) {
  // 1 MiB on standard output while standard error also fills: with both
  // streams read on their own threads neither pipe blocks the child.
  std::string out, err;
  flood_expected(out, err);
  auto p = start({"--flood"});
  size_t out_lines = 0, err_lines = 0;
  std::string last_err;
  // Each counter is touched by one thread alone and read after both joins, so no lock is needed.
  std::thread t1 = p->forward_lines(Stream::Stdout, [&](std::string_view) { ++out_lines; });
  std::thread t2 = p->forward_lines(Stream::Stderr, [&](std::string_view l) { ++err_lines, last_err = l; });
  t1.join();
  t2.join();
  ASSERT_TRUE(p->wait(30));
  EXPECT_GT(out_lines, 0u);
  // Every standard error line ends in a single newline, so counting newlines gives the number of
  // lines.
  EXPECT_EQ(err_lines, static_cast<size_t>(std::count(err.begin(), err.end(), '\n')));
  // Callbacks get lines without their break, hence the newline added back.
  EXPECT_EQ(last_err + "\n", err.substr(err.rfind("err-")));
}

TEST(ProcessTest, StreamModes) {
  {
    SCOPED_TRACE("standard input is the null device by default");
    auto p = start({"--read-stdin"});
    // The null device ends at once, so the child reads 0 bytes instead of waiting for input.
    EXPECT_EQ(p->read_all(Stream::Stdout), "stdin 0\n");
    ASSERT_TRUE(p->wait(30));
  }
  {
    SCOPED_TRACE("both streams on one pipe");
    ProcessOptions o;
    // One shared pipe keeps the order of the writes, which two separate pipes could not show.
    o.stderr_mode = StreamMode::Stdout;
    auto p = start({"--out", "1\n", "--err", "2\n", "--out", "3\n"}, o);
    EXPECT_FALSE(p->has_pipe(Stream::Stderr));
    EXPECT_EQ(p->read_all(Stream::Stdout), "1\n2\n3\n");
    // No value, rather than an empty string, marks a stream that has no pipe of its own.
    EXPECT_EQ(p->read_all(Stream::Stderr), std::nullopt);
    ASSERT_TRUE(p->wait(30));
  }
  {
    SCOPED_TRACE("streams on the null device");
    ProcessOptions o;
    o.stdout_mode = StreamMode::Null;
    o.stderr_mode = StreamMode::Null;
    auto p = start({"--flood"}, o);
    EXPECT_FALSE(p->has_pipe(Stream::Stdout));
    // The flood can finish without a reader because nothing collects in a pipe.
    auto st = p->wait(30);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->success());
  }
}

// Additions leave the inherited variables in place, whereas a whole environment drops them.
TEST(ProcessTest, EnvironmentAndWorkingFolder) {
  test::TempDir tmp;
  ::setenv("LARKSPAN_PROCESS_TEST_INHERITED", "from parent", 1);
  ProcessOptions o;
  o.env_add = {{"LARKSPAN_PROCESS_TEST_ADDED", "值 with spaces"}};
  o.cwd = tmp.path();
  auto p = start({"--print-env", "LARKSPAN_PROCESS_TEST_INHERITED", "--print-env", "LARKSPAN_PROCESS_TEST_ADDED",
                  "--print-cwd"},
                 o);
  // The child reports its folder with links resolved, so the expected path is made canonical too.
  std::string expected = "env LARKSPAN_PROCESS_TEST_INHERITED=from parent\n"
                         "env LARKSPAN_PROCESS_TEST_ADDED=值 with spaces\n"
                         "cwd " + fs::canonical(tmp.path()).string() + "\n";
  EXPECT_EQ(p->read_all(Stream::Stdout), expected);
  ASSERT_TRUE(p->wait(30));

  // A whole environment replaces the inherited one.
  ProcessOptions only;
  only.environment = std::map<std::string, std::string>{{"ONLY_THIS", "1"}};
  auto q = start({"--print-env", "LARKSPAN_PROCESS_TEST_INHERITED", "--print-env", "ONLY_THIS"}, only);
  EXPECT_EQ(q->read_all(Stream::Stdout), "env LARKSPAN_PROCESS_TEST_INHERITED unset\nenv ONLY_THIS=1\n");
  ASSERT_TRUE(q->wait(30));
  ::unsetenv("LARKSPAN_PROCESS_TEST_INHERITED");
}

TEST(ProcessTest, WaitTerminateAndKill) {
  auto p = start({"--hang"});
  EXPECT_EQ(p->poll(), std::nullopt);
  // A wait that runs out returns no value and leaves the child running.
  EXPECT_EQ(p->wait(0.05), std::nullopt);
  EXPECT_TRUE(p->terminate());
  auto st = p->wait(30);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGTERM);
  // Once collected, nothing is sent any more: the id may belong to another
  // process by now.
  EXPECT_FALSE(p->terminate());
  EXPECT_FALSE(p->kill());
  EXPECT_FALSE(p->kill_tree());

  auto q = start({"--hang"});
  EXPECT_TRUE(q->kill());
  st = q->wait(30);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_TRUE(zombie_children().empty());
}

TEST(ProcessTest, KillTreeReachesGrandchildren) {
  // The child prints its group id, starts a grandchild and then hangs, so the output never ends by
  // itself.
  auto p = start({"--print-pgid", "--grandchild", "--hang"});
  long grandchild = 0;
  long pgid = 0;
  // Reading returns once every write end is closed, so the kill has to come from inside the
  // callback; after the loop it would be too late.
  p->read_lines(Stream::Stdout, [&](std::string_view l) {
    std::string s(l);
    if (s.rfind("pgid ", 0) == 0) pgid = std::stol(s.substr(5));
    if (s.rfind("grandchild ", 0) == 0) {
      // "grandchild " is 11 characters long, so the number starts at index 11.
      grandchild = std::stol(s.substr(11));
      // The child hangs with its pipe open: end the tree from here.
      EXPECT_TRUE(p->kill_tree());
    }
  });
  EXPECT_EQ(pgid, p->pid());  // the child leads its own group
  ASSERT_GT(grandchild, 0);
  auto st = p->wait(30);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  // The grandchild was killed too (its new parent collects it in its own time).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The grandchild is not ours to wait for, so its entry is polled with a deadline of 30 seconds.
  while (!gone_or_zombie(grandchild) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone_or_zombie(grandchild));
}

// Output received before the time-out does not make a result, and the child must still be ended by
// the caller.
TEST(ProcessTest, CommunicateTimeOutLeavesChildRunning) {
  auto p = start({"--out", "partial\n", "--hang"});
  EXPECT_EQ(p->communicate(0.2), std::nullopt);
  EXPECT_EQ(p->poll(), std::nullopt);
  EXPECT_TRUE(p->kill());
  ASSERT_TRUE(p->wait(30));
}

TEST(ProcessTest, ManyConcurrentSpawnsKeepTheirPipesApart) {
  // A pipe end leaking into a sibling child would hold a reader open until
  // that sibling ends; each reader here must see its own end at once.
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes to its own slot without a lock.
  std::vector<std::string> got(kThreads);
  std::vector<std::shared_ptr<Process>> hangers(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Stays alive during all the reads. If it inherited another child's pipe, communicate would
      // run out of its 20 seconds and the placeholder text would be stored.
      hangers[i] = start({"--hang"});
      auto p = start({"--out", "child " + std::to_string(i) + "\n"});
      auto res = p->communicate(20);
      got[i] = res ? res->out : "<stream held open>";
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(got[i], "child " + std::to_string(i) + "\n");
    // The hanging child does not end by itself, so it is killed before the wait.
    hangers[i]->kill();
    hangers[i]->wait();
  }
  EXPECT_TRUE(zombie_children().empty());
}

}  // namespace
}  // namespace larkspan::platform

namespace larkspan::platform {
namespace {

// A session leader has its own id as session and as group, so kill_tree can still reach it.
TEST(ProcessTest, NewSessionLeadsItsOwnSessionAndGroup) {
  ProcessOptions o;
  o.new_session = true;
  o.stdout_mode = StreamMode::Null;
  o.stderr_mode = StreamMode::Null;
  auto p = start({"--hang"}, o);
  auto pid = static_cast<pid_t>(p->pid());
  // Asked right after the spawn, so the new session must be in place by the time spawn returns.
  EXPECT_EQ(::getsid(pid), pid);
  EXPECT_NE(::getsid(pid), ::getsid(0));
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_TRUE(p->kill_tree());
  auto st = p->wait(30);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_TRUE(zombie_children().empty());
}

}  // namespace
}  // namespace larkspan::platform
