/*
 * Checks a lock that excludes other processes by having a separate holder program take the lock
 * file while the test process contends for it. The guard's constructor waits up to its timeout and
 * then throws TimeoutError, but a lock file that cannot be opened leaves it constructed and
 * unlocked.
 */
#include "larkspan/worker/exam_lock.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "larkspan/common/errors.h"
#include "larkspan/platform/process.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace larkspan::worker {
namespace {

// Starts a holder process and returns once it holds the lock.
std::shared_ptr<platform::Process> start_holder(const std::filesystem::path& lock, double seconds) {
  platform::ProcessOptions opt;
  opt.argv = {std::string(LARKSPAN_BIN_DIR) + "/lock_holder", lock.string(), std::to_string(seconds)};
  auto p = platform::Process::spawn(opt);
  auto first = std::make_shared<std::promise<std::string>>();
  // Setting a promise twice throws, so only the first line counts. The detached reader can outlive
  // this function, hence the shared ownership.
  auto set = std::make_shared<std::once_flag>();
  p->forward_lines(platform::Stream::Stdout, [first, set](std::string_view line) {
     std::call_once(*set, [&] { first->set_value(std::string(line)); });
   }).detach();
  auto f = first->get_future();
  EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(f.get(), "locked");
  return p;
}

TEST(ExamGenerationLock, HeldElsewhereTimesOutThenFreesWhenTheHolderIsKilled) {
  test::TempDir dir;
  auto lock = dir.path() / "larkspan_exam_gen.lock";
  auto holder = start_holder(lock, 30);
  try {
    ExamGenerationLock waiting(0.0, {}, lock);
    FAIL() << "the lock was held by another process";
  } catch (const TimeoutError& e) {
    EXPECT_STREQ(e.what(), "exam generation lock acquire timeout");
  }
  holder->kill();
  // Reap the holder first, so that its lock has gone with it before the next attempt.
  holder->wait();
  ExamGenerationLock after(2.0, {}, lock);
  EXPECT_TRUE(after.locked());
}

TEST(ExamGenerationLock, WaiterGetsTheLockWhenTheHolderLeavesAndReportsWhileWaiting) {
  test::TempDir dir;
  auto lock = dir.path() / "larkspan_exam_gen.lock";
  auto holder = start_holder(lock, 1.2);
  int reports = 0;
  // Reports 0.5 s apart fit about twice into a 1.2 s hold, but part of it may pass before waiting
  // starts, so one is enough.
  ExamGenerationLock waiting(10.0, [&] { ++reports; }, lock, /*wait_report_seconds=*/0.5);
  EXPECT_TRUE(waiting.locked());
  EXPECT_GE(reports, 1);
  holder->wait();
}

TEST(ExamGenerationLock, NotReentrantAndUnusableFileLetsWorkRun) {
  test::TempDir dir;
  auto lock = dir.path() / "l.lock";
  {
    ExamGenerationLock first(1.0, {}, lock);
    EXPECT_THROW(ExamGenerationLock second(0.0, {}, lock), TimeoutError);
  }
  ExamGenerationLock again(0.0, {}, lock);  // released when the first guard left
  EXPECT_TRUE(again.locked());

  test::LogCapture logs;
  // The parent folder does not exist, so the open fails.
  ExamGenerationLock unlocked(1.0, {}, dir.path() / "missing" / "l.lock");
  EXPECT_FALSE(unlocked.locked());
  EXPECT_TRUE(logs.contains("WARNING [exam-lock] 无法打开锁文件"));
}

}  // namespace
}  // namespace larkspan::worker
