// One-shot timers and detached threads that never take the process down.
#include "larkspan/gui/debounce.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "larkspan/common/logging.h"

namespace larkspan::gui {

struct OneShotTimer::State {
  std::mutex m;
  std::condition_variable cv;
  bool cancelled = false;
  std::function<void()> action;
};

void run_detached(const char* what, std::function<void()> fn) {
  std::thread([what, fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      logging::get_logger("larkspan.gui")->error("{} 异常: {}", what, e.what());
    } catch (...) {
      logging::get_logger("larkspan.gui")->error("{} 异常", what);
    }
  }).detach();
}

OneShotTimer::OneShotTimer(std::chrono::milliseconds delay, std::function<void()> action)
    : delay_(delay), state_(std::make_shared<State>()) {
  state_->action = std::move(action);
}

OneShotTimer::~OneShotTimer() { cancel(); }

void OneShotTimer::start() {
  auto st = state_;
  auto delay = delay_;
  run_detached("定时任务", [st, delay] {
    std::unique_lock<std::mutex> lk(st->m);
    if (st->cv.wait_for(lk, delay, [&] { return st->cancelled; })) return;
    st->cancelled = true;  // fired: a later cancel does nothing
    lk.unlock();
    st->action();
  });
}

void OneShotTimer::cancel() {
  std::lock_guard<std::mutex> g(state_->m);
  state_->cancelled = true;
  state_->cv.notify_all();
}

}  // namespace larkspan::gui
