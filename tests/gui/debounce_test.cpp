// One-shot timers and detached threads: a failure inside them is logged and
// the process goes on.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "larkspan/gui/debounce.h"
#include "support/log_capture.h"

using namespace larkspan::gui;

TEST(BackgroundWork, FailuresAreLoggedNotFatal) {
  larkspan::test::LogCapture logs;
  run_detached("页面构建", [] { throw std::runtime_error("disk gone"); });
  std::atomic<int> fired{0};
  OneShotTimer failing(std::chrono::milliseconds(10), [&] {
    ++fired;
    throw std::runtime_error("db locked");
  });
  failing.start();
  for (int i = 0; i < 300 && (logs.count("异常") < 2); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(logs.contains("ERROR 页面构建 异常: disk gone"));
  EXPECT_TRUE(logs.contains("异常: db locked"));
  EXPECT_EQ(fired, 1);
}

TEST(BackgroundWork, CancelledTimerNeverFires) {
  std::atomic<int> fired{0};
  {
    OneShotTimer t(std::chrono::milliseconds(50), [&] { ++fired; });
    t.start();
    t.cancel();
    OneShotTimer dropped(std::chrono::milliseconds(50), [&] { ++fired; });
    dropped.start();
  }  // the destructor cancels a pending timer
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(fired, 0);
}

// An owner going away while the action runs must wait for it: the action
// uses the owner's members.
TEST(BackgroundWork, CancelAndWaitOutlastsARunningAction) {
  std::atomic<bool> started{false}, finished{false};
  auto t = std::make_shared<OneShotTimer>(std::chrono::milliseconds(1), [&] {
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    finished = true;
  });
  t->start();
  for (int i = 0; i < 500 && !started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(started);
  EXPECT_TRUE(t->running());
  t->cancel_and_wait();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(t->running());
  // Waiting on a timer that never started returns at once.
  OneShotTimer idle(std::chrono::milliseconds(50), [] {});
  idle.cancel_and_wait();
}
