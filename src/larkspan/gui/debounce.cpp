// One-shot timers and detached threads that never take the process down.
#include "larkspan/gui/debounce.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "larkspan/common/detached.h"

namespace larkspan::gui {

// Held jointly by the timer and its thread, so the thread can finish after the timer object is
// gone. The mutex guards the flags and the runner id; the action is set once, before any thread
// starts.
struct OneShotTimer::State {
  std::mutex m;
  std::condition_variable cv;
  bool cancelled = false;
  bool running = false;
  std::thread::id runner;
  std::function<void()> action;
};

void run_detached(const char* what, std::function<void()> fn) {
  larkspan::run_detached("larkspan.gui", what, std::move(fn));
}

struct BackgroundGroup::State {
  std::mutex m;
  std::condition_variable cv;
  int running = 0;
};

BackgroundGroup::BackgroundGroup() : state_(std::make_shared<State>()) {}

void BackgroundGroup::run(const char* what, std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> g(state_->m);
    // Counted before the thread starts, so a wait_all() right after run() already sees it.
    ++state_->running;
  }
  auto st = state_;
  run_detached(what, [st, fn = std::move(fn)] {
    struct Done {
      State& st;
      // A destructor does the counting down, so a task that throws is counted as finished too.
      ~Done() {
        std::lock_guard<std::mutex> g(st.m);
        --st.running;
        st.cv.notify_all();
      }
    } done{*st};
    fn();
  });
}

void BackgroundGroup::wait_all() {
  std::unique_lock<std::mutex> lk(state_->m);
  state_->cv.wait(lk, [&] { return state_->running == 0; });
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
    // True means cancelled, even if that happened before the thread got here. The lock is held
    // from this test until the state is marked as fired, so cancel() cannot slip in between.
    if (st->cv.wait_for(lk, delay, [&] { return st->cancelled; })) return;
    st->cancelled = true;  // fired: a later cancel does nothing
    st->running = true;
    st->runner = std::this_thread::get_id();
    // The action runs unlocked; otherwise calling cancel() or running() from inside it would
    // deadlock.
    lk.unlock();
    struct Done {
      State& st;
      ~Done() {
        std::lock_guard<std::mutex> g(st.m);
        st.running = false;
        st.cv.notify_all();
      }
    } done{*st};
    st->action();
  });
}

void OneShotTimer::cancel() {
  std::lock_guard<std::mutex> g(state_->m);
  state_->cancelled = true;
  state_->cv.notify_all();
}

bool OneShotTimer::running() const {
  std::lock_guard<std::mutex> g(state_->m);
  return state_->running;
}

void OneShotTimer::cancel_and_wait() {
  std::unique_lock<std::mutex> lk(state_->m);
  state_->cancelled = true;
  state_->cv.notify_all();
  // Called from within the action, waiting would mean waiting for itself, so it returns at once.
  if (state_->runner == std::this_thread::get_id()) return;
  state_->cv.wait(lk, [&] { return !state_->running; });
}

}  // namespace larkspan::gui
