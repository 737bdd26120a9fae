// The worker launcher against real children (fake_worker stands in for
// larkspan-worker) and a real user-configuration database in a temp folder.
#include "larkspan/launcher/worker_launcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "larkspan/common/errors.h"
#include "larkspan/common/logging.h"
#include "larkspan/common/unicode.h"
#include "larkspan/db/bank_schema.h"
#include "larkspan/db/import_commits.h"
#include "larkspan/db/questions.h"
#include "larkspan/db/store.h"
#include "larkspan/db/task_claim.h"
#include "larkspan/db/tasks.h"
#include "support/temp_dir.h"

namespace larkspan::launcher {
namespace {

namespace fs = std::filesystem;
using logging::Level;

// One captured message. The sink's format is the bare message, so tests can compare the text
// exactly.
struct LogLine {
  Level level;
  std::string text;
};

// What "larkspan.launcher" logs while one test runs. The sink holds the
// store by shared pointer, so a late line from a stray thread stays harmless.
class LogCapture {
 public:
  static std::shared_ptr<LogCapture> install() {
    auto cap = std::make_shared<LogCapture>();
    logging::reset();
    logging::add_callback_sink(
        [cap](Level level, const std::string& logger, const std::string& line) {
          // The callback runs on whichever thread logs, so the list is guarded by mu_; messages of
          // other loggers are dropped before the lock is taken.
          if (logger != "larkspan.launcher") return;
          std::lock_guard lk(cap->mu_);
          cap->lines_.push_back({level, line});
        },
        logging::SinkSpec{"%(message)s", "", Level::Debug});
    return cap;
  }
  // Lines that contain `needle`, in order.
  std::vector<LogLine> containing(const std::string& needle) {
    // Copies are handed out under the lock, so a test can look through them while background
    // threads go on logging.
    std::lock_guard lk(mu_);
    std::vector<LogLine> out;
    for (const auto& l : lines_) {
      if (l.text.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<LogLine> lines_;
};

// Set when every background thread of one spawn_worker call has ended.
struct Done {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  void set() {
    std::lock_guard lk(mu);
    done = true;
    cv.notify_all();
  }
  bool wait() {
    std::unique_lock lk(mu);
    // The predicate makes a set() that came before this call count and ignores spurious wake-ups.
    // The limit turns a launcher thread that never ends into a failed test: the result is then
    // false.
    return cv.wait_for(lk, std::chrono::seconds(60), [&] { return done; });
  }
};

// Returns the parent's process id from the process's stat entry and stores its state letter, or
// returns -1 when the entry cannot be read. For "4711 (fake_worker) Z 4700 ..." it stores 'Z' and
// returns 4700.
long parent_of(long pid, char* state) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return -1;
  std::string all;
  try {
    all.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return -1;  // the process ended while its entry was read: not a child of ours
  }
  // The program name in parentheses may itself hold spaces or a closing parenthesis, so only the
  // last one reliably ends it.
  size_t close = all.rfind(')');
  if (close == std::string::npos) return -1;
  // Skips the parenthesis and the space after it, so the state and then the parent id are the next
  // two fields.
  std::istringstream rest(all.substr(close + 2));
  long ppid = -1;
  rest >> *state >> ppid;
  return ppid;
}

// Lists the children of this process that have ended but were not waited for; the kernel keeps
// such a child in state Z until its parent collects it.
std::vector<long> zombie_children() {
  std::vector<long> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    // Entries such as "self" or "meminfo" are not processes; skipping them also keeps std::stol
    // from throwing.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    char state = '?';
    if (parent_of(std::stol(name), &state) == ::getpid() && state == 'Z') out.push_back(std::stol(name));
  }
  return out;
}

// Gives each test its own database, log capture and launcher settings, with fake_worker as the
// child. A test whose spawn succeeds must wait for its Done before it ends, because the launcher's
// threads may still be using the database and the child must have been collected by the time of
// TearDown.
class WorkerLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = LogCapture::install();
    db_ = tmp_.path() / "data" / "user_config.db";
    settings_.worker_exe = std::string(LARKSPAN_BIN_DIR) + "/fake_worker";
    settings_.cwd = tmp_.path();
    settings_.task_db_path = db_;
    // Children that are meant to outlive the start check sleep 0.4 s first;
    // tests of an early end give the child longer (early_settings).
    settings_.start_check_seconds = 0.05;
    // Captures a copy of the shared pointer rather than the fixture, so the callback stays valid
    // even if it runs after the fixture is gone.
    settings_.on_background_done = [d = done_] { d->set(); };
  }
  void TearDown() override {
    // Holds every test to one more rule: the launcher must collect each child it started, also
    // after a kill or a failed start.
    EXPECT_TRUE(zombie_children().empty());
    logging::reset();
  }
  LogCapture& logs() { return *log_; }

  // A queued task; `status` "running" or "done"/"error" as the worker would
  // have left it.
  std::string make_task(const std::string& status = "pending", const Json& params = Json::object()) {
    // For "pending" the row stays as create_task made it; the other values are reached through the
    // same database calls that record progress and results.
    auto row = db::create_task("parse_questions", params, db_);
    std::string id = row["id"].get<std::string>();
    if (status == "running") db::update_task_progress(id, 1, "working", db_);
    if (status == "done" || status == "error") {
      // The message differs from the launcher's own texts, so a test can tell whether a stored
      // result was overwritten.
      Json result = {{"status", status}, {"message", "worker's own result"}};
      db::update_task_result(id, result, status, db_);
    }
    return id;
  }
  Json row(const std::string& id) { return db::get_task(id, db_).value(); }
  // The launcher reads the id from these arguments, while fake_worker ignores both elements and
  // acts on the rest.
  std::vector<std::string> task_args(const std::string& id, std::vector<std::string> more) {
    std::vector<std::string> args = {"--task-id", id};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  // Log lines name a task by the first 8 characters of its id, whereas the "(task=...)" part of
  // the spawning line has the full id.
  static std::string tag(const std::string& id) { return unicode::truncate(id, 8); }
  // For children that end at once: a start check they surely do not outlive.
  LauncherSettings early_settings() const {
    LauncherSettings s = settings_;
    s.start_check_seconds = 0.5;
    return s;
  }

  std::shared_ptr<LogCapture> log_;
  test::TempDir tmp_;
  fs::path db_;
  LauncherSettings settings_;
  std::shared_ptr<Done> done_ = std::make_shared<Done>();
};

TEST_F(WorkerLauncherTest, WorkerEndingWellAfterTheCheckLeavesItsRowAlone) {
  std::string id = make_task("running");
  // The sleep of 0.4 s outlasts the start check of 0.05 s, so the handle is returned while the
  // child still runs. The output ends in "\r\n" to show that both characters are removed before
  // the line is logged.
  auto p = spawn_worker(task_args(id, {"--sleep", "0.4", "--out", "progress 50\r\n", "--exit", "0"}), 10, settings_);
  ASSERT_TRUE(done_->wait());
  EXPECT_EQ(p->poll(), (platform::ExitStatus{0, 0}));
  EXPECT_EQ(row(id)["status"], "running");  // the launcher wrote nothing
  EXPECT_EQ(row(id)["message"], "working");
  auto lines = logs().containing("[worker " + tag(id) + "]");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Level::Info);
  EXPECT_EQ(lines[0].text, "[worker " + tag(id) + "] progress 50");
  auto spawning = logs().containing("Spawning worker: ");
  ASSERT_FALSE(spawning.empty());
  EXPECT_EQ(logs().containing("(task=" + id + ", cwd=" + tmp_.path().string() + ")").size(), 1u);
}

TEST_F(WorkerLauncherTest, FastWorkerThatFinishedIsNotReportedAsAFailure) {
  // A worker can finish its task before the start check: its stored result
  // stands and the caller gets the handle, not an error.
  for (const char* final_status : {"done", "error"}) {
    SCOPED_TRACE(final_status);
    // A Done stays set once it has been signalled, so each round needs a fresh one; a shared one
    // would make the second wait return at once.
    auto done = std::make_shared<Done>();
    LauncherSettings s = early_settings();
    s.on_background_done = [done] { done->set(); };
    std::string id = make_task(final_status);
    auto p = spawn_worker(task_args(id, {"--out", "finished\n", "--exit", "0"}), 10, s);
    ASSERT_TRUE(done->wait());
    EXPECT_EQ(row(id)["status"], final_status);
    EXPECT_EQ(row(id)["message"], "worker's own result");
    EXPECT_EQ(logs().containing("[worker " + tag(id) + "] finished").size(), 1u);
    EXPECT_TRUE(logs().containing("Worker " + tag(id) + " exited immediately").empty());
  }
}

TEST_F(WorkerLauncherTest, ChildEndingBeforeTheCheck) {
  // Alternates characters of one and three UTF-8 bytes, 2000 bytes in all, so that a length limit
  // counted in bytes would give a different text from one counted in characters.
  const std::string thousand = [] {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += i % 2 ? "错" : "e";
    return s;
  }();
  // row_before is the state of the row when the child starts. code is the exit status as the texts
  // show it: the plain number, or the negated signal number with its name. row_written is false
  // where the stored result must stand although the caller still gets an error.
  struct Case {
    const char* name;
    std::string row_before;
    std::vector<std::string> child;
    std::string code;
    std::string err;  // what the child wrote to standard error
    bool row_written;
  };
  // An early end passes as success when the exit code is 0 and the row is already finished, as the
  // previous test shows. Each case here breaks at least one of the two: a clean exit with a row
  // still running is reported, and so is exit 1 with a finished row.
  const std::vector<Case> cases = {
      {"exit 1 with 1000 characters of standard error", "pending", {"--err", thousand, "--exit", "1"}, "1", thousand, true},
      {"exit 1 while running, nothing on standard error", "running", {"--exit", "1"}, "1", "", true},
      {"ended by SIGSEGV", "pending", {"--err", "about to crash", "--segv"}, "-11, signal SIGSEGV", "about to crash", true},
      {"exit 0 but the row was never finished", "running", {"--exit", "0"}, "0", "", true},
      {"exit 1 after storing its own error", "error", {"--err", "bad input", "--exit", "1"}, "1", "bad input", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = make_task(c.row_before);
    // The whole row is kept, so an unwanted write to any of its columns shows, not only one to the
    // status.
    Json before = row(id);
    try {
      spawn_worker(task_args(id, c.child), 10, early_settings());
      FAIL() << "an early end must be reported";
    } catch (const Error& e) {
      // The same standard error is cut to three lengths: 300 characters for the exception, 200 for
      // the message in the row and 500 for the log line. With the 1000-character text all three
      // cuts take effect.
      EXPECT_EQ(std::string(e.what()), "Worker process exited immediately with code " + c.code + ": " +
                                           (c.err.empty() ? "no stderr" : unicode::truncate(c.err, 300)));
    }
    Json after = row(id);
    if (c.row_written) {
      std::string message = "Worker 进程启动后立即退出 (exit code=" + c.code + "): " +
                            (c.err.empty() ? "无错误输出" : unicode::truncate(c.err, 200));
      EXPECT_EQ(after["status"], "error");
      EXPECT_EQ(after["message"], message);
      // The result column holds JSON as text, so it is parsed before the comparison and the order
      // of its keys does not matter.
      EXPECT_EQ(loads(after["result"].get<std::string>()), (Json{{"status", "error"}, {"message", message}}));
    } else {
      EXPECT_EQ(after, before);
    }
    auto lines = logs().containing("Worker " + tag(id) + " exited immediately");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, Level::Error);
    EXPECT_EQ(lines[0].text, "Worker " + tag(id) + " exited immediately with code " + c.code +
                                 ". stderr: " + unicode::truncate(c.err, 500));
  }
}

TEST_F(WorkerLauncherTest, HangingWorkerIsKilledAtItsTimeOut) {
  std::string id = make_task("running");
  // The child outlives the start check and would hang for an hour, so only the time-out of 1 s can
  // end it. Its line was written before the kill and must still reach the log.
  auto p = spawn_worker(task_args(id, {"--out", "started\n", "--hang"}), 1, settings_);
  ASSERT_TRUE(done_->wait());
  auto st = p->poll();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  Json r = row(id);
  EXPECT_EQ(r["status"], "error");
  EXPECT_EQ(r["message"], "任务执行超时（1秒），已被系统中断");
  auto warn = logs().containing("Worker timeout (1s) for task " + id + ", killing process...");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, Level::Warning);
  EXPECT_EQ(logs().containing("[worker " + tag(id) + "] started").size(), 1u);
}

TEST_F(WorkerLauncherTest, TimeOutKeepsAResultTheWorkerAlreadyStored) {
  // The row is finished but the process is not. The time-out applies to the process, so it is
  // killed and the warning logged all the same, while the finished row stays as it was.
  std::string id = make_task("done");
  auto p = spawn_worker(task_args(id, {"--hang"}), 1, settings_);
  ASSERT_TRUE(done_->wait());
  EXPECT_EQ(p->poll()->signal, SIGKILL);
  EXPECT_EQ(row(id)["status"], "done");
  EXPECT_EQ(row(id)["message"], "worker's own result");
  EXPECT_EQ(logs().containing("Worker timeout (1s) for task " + id).size(), 1u);
}

TEST_F(WorkerLauncherTest, AbnormalExitAfterTheCheck) {
  // An empty code marks the cases in which nobody watches the exit, so that no warning is
  // expected. A code with row_written false means the warning is logged but the stored result is
  // kept.
  struct Case {
    const char* name;
    std::string row_before;
    std::vector<std::string> child;
    std::optional<double> timeout;
    std::string code;  // the exit status as the texts show it
    bool row_written;
    std::optional<int64_t> stored = std::nullopt;  // questions the task had committed
  };
  // Every child sleeps past the start check first, so its end is seen by the watcher, if there is
  // one, and not by spawn_worker itself. A missing, zero or negative time-out means there is no
  // watcher, and even a crash then leaves the row at "running".
  const std::vector<Case> cases = {
      {"exit 3 while running", "running", {"--sleep", "0.4", "--exit", "3"}, 10, "3", true},
      {"SIGSEGV while running", "running", {"--sleep", "0.4", "--segv"}, 10, "-11, signal SIGSEGV", true},
      {"exit 3 before the first progress write", "pending", {"--sleep", "0.4", "--exit", "3"}, 10, "3", true},
      {"SIGSEGV of an import that stored 50", "running", {"--sleep", "0.4", "--segv"}, 10, "-11, signal SIGSEGV", true, 50},
      {"exit 3 after storing its own error", "error", {"--sleep", "0.4", "--exit", "3"}, 10, "3", false},
      {"exit 3 after storing done", "done", {"--sleep", "0.4", "--exit", "3"}, 10, "3", false},
      {"no watcher without a time-out", "running", {"--sleep", "0.4", "--segv"}, std::nullopt, "", false},
      {"no watcher with time-out 0", "running", {"--sleep", "0.4", "--exit", "3"}, 0, "", false},
      {"no watcher with a negative time-out", "running", {"--sleep", "0.4", "--exit", "3"}, -5, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = std::make_shared<Done>();
    LauncherSettings s = settings_;
    s.on_background_done = [done] { done->set(); };
    const fs::path bank = tmp_.path() / (std::string(c.name) + ".lqbx");
    // The bank's path in the task's parameters leads the launcher to the stored count. The file
    // itself is created only for the case that has one.
    std::string id = make_task(c.row_before, c.stored ? Json{{"target_bank_path", bank.string()}} : Json::object());
    if (c.stored) {
      // The import's committed runs, with the task's count in the bank.
      db::create_question_db(bank);
      db::Connection conn = db::detail::get_conn(bank);
      db::ImportCommits commits(conn);
      // Tying the commits to the task comes before the first question. Each question is then
      // framed by next() and stored(), and the final commit() covers what is left of the last run.
      // The questions go in over the same connection that commits.
      commits.count_for_task(id);
      for (int64_t i = 0; i < *c.stored; ++i) {
        commits.next();
        db::NewQuestion q;
        q.content_opc = "<w:p><w:r><w:t>第 " + std::to_string(i) + " 题</w:t></w:r></w:p>";
        db::add_question(bank, q, &conn);
        commits.stored();
      }
      commits.commit();
    }
    Json before = row(id);
    auto p = spawn_worker(task_args(id, c.child), c.timeout, s);
    ASSERT_TRUE(done->wait());
    // Without a watcher, the background threads finishing says nothing certain about the child, so
    // its end is awaited through the handle before the row is read.
    ASSERT_TRUE(p->wait(30));
    if (c.row_written) {
      EXPECT_EQ(row(id)["status"], "error");
      // Only an interrupted import that had stored questions gets the addition: with 50 stored,
      // the message ends in "；中断前已有 50 道题保存到题库", and the result carries imported_count as well.
      const std::string note = c.stored ? "；中断前已有 " + std::to_string(*c.stored) + " 道题保存到题库" : "";
      EXPECT_EQ(row(id)["message"], "Worker 进程异常退出 (exit code=" + c.code + ")，任务未正常完成" + note);
      Json result = loads(row(id)["result"].get<std::string>());
      EXPECT_EQ(result.contains("imported_count"), c.stored.has_value()) << result.dump();
    } else {
      EXPECT_EQ(row(id), before);
    }
    auto warn = logs().containing("Worker " + tag(id) + " exited abnormally");
    if (!c.code.empty()) {
      ASSERT_EQ(warn.size(), 1u);
      EXPECT_EQ(warn[0].level, Level::Warning);
      EXPECT_EQ(warn[0].text,
                "Worker " + tag(id) + " exited abnormally (code=" + c.code + "), ensuring task status updated...");
    } else {
      EXPECT_TRUE(warn.empty());
    }
  }
}

// The flood pattern of fake_worker, as the launcher should re-log it: every
// non-empty line (a line of spaces included) without its break.
void flood_lines(std::vector<std::string>& out, std::vector<std::string>& err) {
  size_t total = 0;
  // The byte lengths of fake_worker's five line ends in the same order; the last, "\n   \n", has 1
  // + 3 + 1 = 5. They must stay in step with it, because the byte total decides at which line both
  // loops stop.
  static const size_t end_len[] = {1, 2, 1, 2, 5};
  for (int i = 0; total <= 1024 * 1024; ++i) {
    char head[32];
    std::snprintf(head, sizeof head, "line-%06d ", i);
    std::string line = head + std::string(static_cast<size_t>(i % 37), 'x');
    total += line.size() + end_len[i % 5];
    out.push_back(line);
    // The line end for i % 5 == 4 carries a line of three spaces, which is logged. The one for i %
    // 5 == 3 carries an empty line, which is not, so nothing is added for it.
    if (i % 5 == 4) out.push_back("   ");
    if (i % 4 == 0) {
      std::snprintf(head, sizeof head, "err-%06d", i);
      err.push_back(head);
    }
  }
}

TEST_F(WorkerLauncherTest, MuchOutputIsReloggedLineByLine) {
  std::vector<std::string> out, err;
  flood_lines(out, err);
  std::string id = make_task("running");
  // Over 1 MiB is far more than a pipe normally holds, so the child can reach its exit only if the
  // launcher keeps reading both streams while it runs.
  auto p = spawn_worker(task_args(id, {"--sleep", "0.3", "--flood", "--exit", "0"}), 60, settings_);
  ASSERT_TRUE(done_->wait());
  EXPECT_EQ(p->poll(), (platform::ExitStatus{0, 0}));
  EXPECT_EQ(row(id)["status"], "running");
  const std::string prefix = "[worker " + tag(id) + "] ";
  // The lines are split by level and compared per stream, since the order in which lines of the
  // two streams reach the log is not fixed.
  std::vector<std::string> info_lines, error_lines;
  for (const auto& l : logs().containing(prefix)) {
    ASSERT_EQ(l.text.rfind(prefix, 0), 0u);
    (l.level == Level::Info ? info_lines : error_lines).push_back(l.text.substr(prefix.size()));
    if (l.level != Level::Info) {
      EXPECT_EQ(l.level, Level::Error);
    }
  }
  EXPECT_EQ(info_lines.size(), out.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing both lists, which run to thousands
  // of lines.
  EXPECT_TRUE(info_lines == out);
  EXPECT_TRUE(error_lines == err);
}

TEST_F(WorkerLauncherTest, MissingWorkerProgram) {
  std::string id = make_task();
  LauncherSettings s = settings_;
  // Nothing exists at this path in the temporary folder, so the start itself fails and there is
  // never a child.
  s.worker_exe = tmp_.path() / "larkspan-worker";
  const std::string missing = s.worker_exe.string();
  try {
    spawn_worker({"--task-id", id}, 300, s);
    FAIL() << "a missing worker must be reported";
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "No such file or directory: '" + missing + "'");
  }
  // No worker will ever pick this task up, so the launcher has to move the row from pending to
  // error itself, with the reason in the message.
  EXPECT_EQ(row(id)["status"], "error");
  EXPECT_EQ(row(id)["message"], "Worker 启动失败: No such file or directory: '" + missing + "'");
  // The command is logged before the start is attempted, so it appears in the log even for a
  // program that cannot be found.
  EXPECT_EQ(logs()
                .containing("Spawning worker: " + missing + " --task-id " + id + " (task=" + id + ", cwd=")
                .size(),
            1u);
  auto err = logs().containing("Failed to spawn worker: command not found — No such file or directory: '" +
                                          missing + "'");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0].level, Level::Error);

  // Without a task id the error still reaches the caller; no row is touched.
  std::string other = make_task("running");
  // The flag is the last element and has no value, which counts as having no task id.
  EXPECT_THROW(spawn_worker({"--task-id"}, 300, s), FileNotFoundError);
  EXPECT_EQ(row(other)["status"], "running");
}

TEST_F(WorkerLauncherTest, WithoutTaskIdNothingIsWritten) {
  std::string id = make_task("running");
  // Without an id the log shows "?" for each of these workers, so a marker in the output is what
  // ties a line to this test.
  const std::string marker = "no-task-" + tag(id);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<double> timeout;
    bool early;
  };
  const std::vector<Case> cases = {
      {"task id as the last element, abnormal exit", {"--sleep", "0.4", "--out", marker + "\n", "--exit", "3", "--task-id"}, 10, false},
      {"no task id, time-out", {"--out", marker + "\n", "--hang"}, 1, false},
      {"no task id, early exit", {"--err", marker + "\n", "--exit", "2"}, 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = std::make_shared<Done>();
    LauncherSettings s = c.early ? early_settings() : settings_;
    s.on_background_done = [done] { done->set(); };
    if (c.early) {
      EXPECT_THROW(spawn_worker(c.args, c.timeout, s), Error);
      EXPECT_EQ(logs().containing("Worker ? exited immediately with code 2. stderr: " + marker).size(), 1u);
    } else {
      auto p = spawn_worker(c.args, c.timeout, s);
      ASSERT_TRUE(done->wait());
      ASSERT_TRUE(p->wait(30));
    }
  }
  // The one row in the database belongs to none of these workers, so a launcher that guessed at a
  // task would be caught here.
  EXPECT_EQ(row(id)["status"], "running");
  EXPECT_EQ(row(id)["message"], "working");
  // The first two children print the marker on standard output and are logged line by line. The
  // third ends during the start check, where its standard error appears only in the "exited
  // immediately" line, which makes two and not three.
  EXPECT_EQ(logs().containing("[worker ?] " + marker).size(), 2u);
  EXPECT_GE(logs().containing("(task=?, cwd=").size(), 3u);
  EXPECT_GE(logs().containing("Worker timeout (1s) for task ?, killing process...").size(), 1u);
}

TEST_F(WorkerLauncherTest, ConcurrentSpawnsKeepTheirOutputApart) {
  constexpr int kCalls = 8;
  std::vector<std::string> ids;
  for (int i = 0; i < kCalls; ++i) ids.push_back(make_task("running"));
  std::vector<std::shared_ptr<Done>> dones;
  for (int i = 0; i < kCalls; ++i) dones.push_back(std::make_shared<Done>());
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      LauncherSettings s = settings_;
      // Each launcher gets its own copy of the shared pointer, and i is captured by value because
      // the loop changes it while the threads start.
      s.on_background_done = [d = dones[i]] { d->set(); };
      // The returned handle is dropped at once, so logging the output and collecting the child
      // must not depend on the caller keeping it.
      spawn_worker(task_args(ids[i], {"--sleep", "0.3", "--out", "mine " + ids[i] + "\n", "--exit", "0"}), 30, s);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCalls; ++i) {
    // The joined threads only started the workers; the output arrives later, so each call's
    // background threads are awaited before its lines are counted.
    ASSERT_TRUE(dones[i]->wait());
    auto lines = logs().containing("[worker " + tag(ids[i]) + "] ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "[worker " + tag(ids[i]) + "] mine " + ids[i]);
    EXPECT_EQ(row(ids[i])["status"], "running");
  }
}

TEST_F(WorkerLauncherTest, RunWorkerWaitsForTheChild) {
  // A non-zero exit is returned as a status here, unlike spawn_worker, which throws when a child
  // fails at once.
  auto run = run_worker({"--out", "out\n", "--err", "err\n", "--exit", "5"}, 30, true, settings_);
  EXPECT_EQ(run.status, (platform::ExitStatus{5, 0}));
  EXPECT_EQ(run.out, "out\n");
  EXPECT_EQ(run.err, "err\n");

  // The time-out is raised for either value of the third argument. The hanging children must also
  // have been killed and collected, or TearDown would find them.
  EXPECT_THROW(run_worker({"--hang"}, 0.3, true, settings_), TimeoutError);
  EXPECT_THROW(run_worker({"--hang"}, 0.3, false, settings_), TimeoutError);

  LauncherSettings missing = settings_;
  missing.worker_exe = tmp_.path() / "larkspan-worker";
  EXPECT_THROW(run_worker({}, 30, true, missing), FileNotFoundError);
}

// Workers see the launcher's environment as it is at the call, changes made
// after the program started included.
TEST_F(WorkerLauncherTest, WorkersInheritTheCurrentEnvironment) {
  ::setenv("LARKSPAN_LAUNCHER_TEST_VALUE", "第一", 1);
  ::unsetenv("LARKSPAN_LAUNCHER_TEST_GONE");
  auto run = run_worker({"--print-env", "LARKSPAN_LAUNCHER_TEST_VALUE", "--print-env", "LARKSPAN_LAUNCHER_TEST_GONE"},
                        30, true, settings_);
  EXPECT_EQ(run.out, "env LARKSPAN_LAUNCHER_TEST_VALUE=第一\nenv LARKSPAN_LAUNCHER_TEST_GONE unset\n");
  ::setenv("LARKSPAN_LAUNCHER_TEST_VALUE", "second", 1);
  run = run_worker({"--print-env", "LARKSPAN_LAUNCHER_TEST_VALUE"}, 30, true, settings_);
  EXPECT_EQ(run.out, "env LARKSPAN_LAUNCHER_TEST_VALUE=second\n");
  ::unsetenv("LARKSPAN_LAUNCHER_TEST_VALUE");

  const std::string id = make_task("running");
  ::setenv("LARKSPAN_LAUNCHER_TEST_VALUE", "spawned", 1);
  // The variable is removed as soon as the call returns, while the child is still in its 0.4 s
  // sleep. It prints "spawned" all the same, because a process gets its copy of the environment
  // when it starts.
  spawn_worker(task_args(id, {"--sleep", "0.4", "--print-env", "LARKSPAN_LAUNCHER_TEST_VALUE"}), 30, settings_);
  ::unsetenv("LARKSPAN_LAUNCHER_TEST_VALUE");
  ASSERT_TRUE(done_->wait());
  EXPECT_EQ(logs().containing("[worker " + tag(id) + "] env LARKSPAN_LAUNCHER_TEST_VALUE=spawned").size(), 1u);
}

// A worker's standard error carries its whole log: each line is re-logged at
// the level it names, and only lines that name none count as errors.
TEST_F(WorkerLauncherTest, StandardErrorLinesKeepTheirOwnLevel) {
  std::string id = make_task("running");
  const std::string err =
      "[worker] 12:00:01 INFO: 开始解析\n"
      "[worker] 12:00:02 WARNING: 第 3 题缺少答案\n"
      "[worker] 12:00:03 ERROR: 写入失败\n"
      "Traceback: plain text\n";
  // The line on standard output also claims ERROR, to show that the named level counts for
  // standard error alone.
  spawn_worker(task_args(id, {"--sleep", "0.3", "--err", err, "--out", "[worker] 12:00:04 ERROR: on stdout\n",
                              "--exit", "0"}),
               30, settings_);
  ASSERT_TRUE(done_->wait());
  const std::string prefix = "[worker " + tag(id) + "] ";
  std::vector<std::pair<std::string, Level>> got;
  for (const auto& l : logs().containing(prefix)) got.emplace_back(l.text.substr(prefix.size()), l.level);
  // Lines from the two streams may reach the log in either order, so both lists are sorted before
  // they are compared.
  std::sort(got.begin(), got.end());
  std::vector<std::pair<std::string, Level>> want = {
      {"Traceback: plain text", Level::Error},
      {"[worker] 12:00:01 INFO: 开始解析", Level::Info},
      {"[worker] 12:00:02 WARNING: 第 3 题缺少答案", Level::Warning},
      {"[worker] 12:00:03 ERROR: 写入失败", Level::Error},
      // Standard output stays at info whatever it says.
      {"[worker] 12:00:04 ERROR: on stdout", Level::Info},
  };
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

// A level is accepted when the line opens with a bracketed name, a time and an upper-case level
// directly followed by a colon. Anything else, the empty line included, falls back to Error, so
// that plain text such as a traceback is not played down.
TEST(WorkerLauncherInternalsTest, LevelNamedByAStandardErrorLine) {
  const std::vector<std::pair<std::string, Level>> cases = {
      {"[worker] 09:15:00 INFO: 拆分完成", Level::Info},
      {"[worker] 09:15:00 WARNING: x", Level::Warning},
      {"[worker] 09:15:00 ERROR: x", Level::Error},
      {"[worker] 09:15:00 DEBUG: x", Level::Debug},
      {"[worker] 09:15:00 CRITICAL: x", Level::Critical},
      {"[plugin-worker] 09:15:00 WARNING: x", Level::Warning},
      // Names that are not the line's own level.
      {"[worker] 09:15:00 info: x", Level::Error},
      {"[worker] 09:15:00 INFOS: x", Level::Error},
      {"[worker] Task 1234abcd failed: INFO: x", Level::Error},
      {"see [worker] 09:15:00 INFO: x", Level::Error},
      {"INFO: x", Level::Error},
      {"", Level::Error},
  };
  for (const auto& [line, level] : cases) EXPECT_EQ(detail::stderr_line_level(line), level) << line;
}

// The first flag with a value wins, and --plugin-task works like --task-id. A flag at the end
// gives no id, while an empty value is returned as an empty string, which is not the same as none.
TEST(WorkerLauncherInternalsTest, TaskIdFromArguments) {
  using V = std::vector<std::string>;
  const std::vector<std::pair<V, std::optional<std::string>>> cases = {
      {{"--task-id", "abc"}, "abc"},
      {{"--task-id", "first", "--task-id", "second"}, "first"},
      {{"--task-id"}, std::nullopt},
      {{"x", "--task-id"}, std::nullopt},
      {{}, std::nullopt},
      {{"--plugin-task", "a", "b"}, "a"},
      {{"--plugin-task"}, std::nullopt},
      {{"--task-id", ""}, ""},
  };
  for (const auto& [args, expected] : cases) EXPECT_EQ(detail::extract_task_id(args), expected);
}

// Whole seconds are shown without decimals, so 300.0 becomes "300" while 1.5 stays "1.5". An end
// by signal shows the negated number and the name: SIGKILL is 9 and gives "-9, signal SIGKILL".
TEST(WorkerLauncherInternalsTest, MessageTexts) {
  EXPECT_EQ(detail::timeout_message(120), "任务执行超时（120秒），已被系统中断");
  EXPECT_EQ(detail::timeout_message(300.0), "任务执行超时（300秒），已被系统中断");
  EXPECT_EQ(detail::timeout_message(1.5), "任务执行超时（1.5秒），已被系统中断");
  EXPECT_EQ(detail::abnormal_exit_message({3, 0}), "Worker 进程异常退出 (exit code=3)，任务未正常完成");
  EXPECT_EQ(detail::abnormal_exit_message({0, SIGKILL}), "Worker 进程异常退出 (exit code=-9, signal SIGKILL)，任务未正常完成");
  EXPECT_EQ(detail::startup_exit_message({1, 0}, ""), "Worker 进程启动后立即退出 (exit code=1): 无错误输出");
}

TEST(WorkerLauncherInternalsTest, CommandStartsWithTheWorker) {
  LauncherSettings s;
  s.worker_exe = "/opt/larkspan/larkspan-worker";
  // A configured program path is used as it stands, and the arguments follow in their given order.
  EXPECT_EQ(detail::build_cmd({"--task-id", "t1"}, s),
            (std::vector<std::string>{"/opt/larkspan/larkspan-worker", "--task-id", "t1"}));
  // Development build: the worker beside the running program.
  auto cmd = detail::build_cmd({"--task-id", "t1"});
  ASSERT_EQ(cmd.size(), 3u);
  EXPECT_EQ(fs::path(cmd[0]).filename(), "larkspan-worker");
  EXPECT_TRUE(fs::is_regular_file(cmd[0])) << cmd[0];
  // And it is the real worker program, started in the project root.
  auto run = run_worker({"--help"}, 60);
  EXPECT_TRUE(run.status.success()) << run.err;
  EXPECT_NE(run.out.find("--task-id"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace larkspan::launcher
