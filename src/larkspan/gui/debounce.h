// A one-shot timer that can be cancelled before it fires.
//
// The action runs on a thread of its own after the delay unless cancel()
// came first; a failure inside it is logged and never ends the process. A
// timer that has fired cannot be cancelled any more (cancel then does
// nothing). The destructor cancels a pending timer and does not wait for one
// that is running; an owner whose object the action uses calls
// cancel_and_wait() before it goes away.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace larkspan::gui {

class OneShotTimer {
 public:
  OneShotTimer(std::chrono::milliseconds delay, std::function<void()> action);
  ~OneShotTimer();
  OneShotTimer(const OneShotTimer&) = delete;
  OneShotTimer& operator=(const OneShotTimer&) = delete;

  void start();
  void cancel();
  // Cancels and, when the action is running on another thread, waits until
  // it has returned.
  void cancel_and_wait();
  // True while the action is running.
  bool running() const;

 private:
  struct State;
  std::chrono::milliseconds delay_;
  std::shared_ptr<State> state_;
};

// Runs fn on a detached thread; an exception is logged to larkspan.gui as
// "<what> 异常: <text>" and goes no further.
void run_detached(const char* what, std::function<void()> fn);

// Detached threads an owner has to outlive: run() starts one as
// run_detached does, wait_all() returns once every one has returned.
class BackgroundGroup {
 public:
  BackgroundGroup();
  BackgroundGroup(const BackgroundGroup&) = delete;
  BackgroundGroup& operator=(const BackgroundGroup&) = delete;

  void run(const char* what, std::function<void()> fn);
  void wait_all();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace larkspan::gui
