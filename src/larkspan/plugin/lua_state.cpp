#include "larkspan/plugin/lua_state.h"

#include <lua.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include "larkspan/common/errors.h"
#include "larkspan/common/logging.h"
#include "larkspan/platform/memory.h"

namespace larkspan::plugin {

namespace {

using Clock = std::chrono::steady_clock;
constexpr long long kNoDeadline = -1;
// Once a deadline has passed the hooks are set again this often until the
// call ends, for coroutines resumed in between.
constexpr long long kRefireNs = 50'000'000;

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The count hook, set by the watch once a deadline has passed: it raises at
// the next instruction, and again at every later one, so code that catches
// the error cannot go on. Set on a thread whose deadline is gone (a
// coroutine resumed later, a call that has ended), it removes itself.
void deadline_hook(lua_State* L, lua_Debug*) {
  PluginState& st = PluginState::of(L);
  if (st.deadline_passed()) {
    st.mark_expired();
    lua::raise_deadline(L);
  }
  lua_sethook(L, nullptr, 0, 0);
}

int panic(lua_State* L) {
  const char* msg = lua_tostring(L, -1);
  std::fprintf(stderr, "Lua 状态出现无法恢复的错误: %s\n", msg ? msg : "?");
  return 0;  // Lua aborts the program
}

}  // namespace

// The watch: one thread of its own that waits for the earliest deadline of
// all states and, once a state's has passed, sets the count hook on that
// state's running threads and raises its stop flag, again every 50 ms until
// the call ends. Setting a hook from another thread is what Lua's own
// interpreter does from its signal handler.
struct StateWatch {
  std::mutex mu;
  std::condition_variable cv;
  std::set<PluginState*> armed;  // states with a deadline in force

  static StateWatch& get() {
    static StateWatch* w = [] {
      auto* created = new StateWatch();  // never destroyed: its thread waits until the process ends
      std::thread([created] { created->loop(); }).detach();
      return created;
    }();
    return *w;
  }

  void fire(PluginState& st, long long now) {
    st.stop_.store(true, std::memory_order_relaxed);
    for (lua_State* t : st.running_) lua_sethook(t, deadline_hook, LUA_MASKCOUNT, 1);
    st.next_fire_ = now + kRefireNs;
  }

  void loop() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      long long now = now_ns();
      long long next = kNoDeadline;
      for (PluginState* st : armed) {
        long long due = st->next_fire_ != kNoDeadline ? st->next_fire_ : st->watched_deadline_;
        if (due <= now) {
          fire(*st, now);
          due = st->next_fire_;
        }
        if (next == kNoDeadline || due < next) next = due;
      }
      if (next == kNoDeadline) cv.wait(lock);
      else cv.wait_for(lock, std::chrono::nanoseconds(next - now));
    }
  }
};

// ---- the state ----

PluginState::PluginState(std::string name, PluginRights rights, size_t memory_limit)
    : name_(std::move(name)), rights_(std::move(rights)), limit_(memory_limit) {
  L_ = lua_newstate(&PluginState::allocate, this);
  if (!L_) throw Error("无法创建 Lua 运行环境（内存不足）");
  *static_cast<PluginState**>(lua_getextraspace(L_)) = this;  // copied into every thread it makes
  lua_atpanic(L_, panic);
  running_.push_back(L_);
  StateWatch::get();  // the watch runs before any deadline is set
}

PluginState::~PluginState() {
  {
    Lock lk(mu_);
    {
      std::lock_guard<std::mutex> w(StateWatch::get().mu);
      StateWatch::get().armed.erase(this);
    }
    closing_ = true;
    lua_close(L_);
    L_ = nullptr;
  }
  platform::release_free_memory();
}

PluginState& PluginState::of(lua_State* L) { return **static_cast<PluginState**>(lua_getextraspace(L)); }

void* PluginState::allocate(void* ud, void* ptr, size_t osize, size_t nsize) {
  auto* st = static_cast<PluginState*>(ud);
  const size_t old = ptr ? osize : 0;  // without a block, osize tells the kind of object
  // Only the thread holding the state's lock allocates: a plain load and
  // store, no read-modify-write, keeps this as cheap as Lua's own allocator.
  const size_t used = st->used_.load(std::memory_order_relaxed);
  if (nsize == 0) {
    if (ptr) {
      std::free(ptr);
      st->used_.store(used - old, std::memory_order_relaxed);
    }
    return nullptr;
  }
  if (nsize > old && used - old + nsize > st->limit_) return nullptr;  // Lua collects, then says "not enough memory"
  void* grown = std::realloc(ptr, nsize);
  if (!grown) return nsize <= old ? ptr : nullptr;  // a shrink never fails: the old block stays
  st->used_.store(used - old + nsize, std::memory_order_relaxed);
  return grown;
}

bool PluginState::reserve(size_t bytes) {
  const size_t used = used_.load(std::memory_order_relaxed);
  if (bytes > limit_ || used > limit_ - bytes) return false;
  used_.store(used + bytes, std::memory_order_relaxed);
  return true;
}

void PluginState::unreserve(size_t bytes) {
  used_.store(used_.load(std::memory_order_relaxed) - bytes, std::memory_order_relaxed);
}

PluginState::Lock PluginState::lock() {
  Lock lk(mu_);
  release_pending();
  return lk;
}

PluginState::Lock PluginState::try_lock_for(double seconds) {
  Lock lk(mu_, std::defer_lock);
  if (seconds > 0 ? lk.try_lock_for(std::chrono::duration<double>(seconds)) : lk.try_lock()) release_pending();
  return lk;
}

void PluginState::release_later(int ref) {
  std::lock_guard<std::mutex> lk(pending_mu_);
  pending_.push_back(ref);
}

void PluginState::release_pending() {
  std::vector<int> refs;
  {
    std::lock_guard<std::mutex> lk(pending_mu_);
    refs.swap(pending_);
  }
  for (int ref : refs) luaL_unref(L_, LUA_REGISTRYINDEX, ref);
}

bool PluginState::deadline_passed() const { return deadline_ != kNoDeadline && (expired_ || now_ns() >= deadline_); }

std::optional<double> PluginState::seconds_left() const {
  if (deadline_ == kNoDeadline) return std::nullopt;
  return std::max(0.0, static_cast<double>(deadline_ - now_ns()) / 1e9);
}

std::string PluginState::deadline_message() const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", seconds_);
  return std::string("插件代码运行超过时限（") + buf + " 秒），已被中止";
}

void PluginState::track_thread(lua_State* co) {
  StateWatch& w = StateWatch::get();
  std::lock_guard<std::mutex> lk(w.mu);
  running_.push_back(co);
  // A coroutine resumed once the deadline has passed stops at once.
  if (stop_.load(std::memory_order_relaxed)) lua_sethook(co, deadline_hook, LUA_MASKCOUNT, 1);
}

void PluginState::untrack_thread() {
  StateWatch& w = StateWatch::get();
  std::lock_guard<std::mutex> lk(w.mu);
  if (running_.size() > 1) running_.pop_back();
}

// Tells the watch the deadline now in force.
void PluginState::publish_deadline() {
  StateWatch& w = StateWatch::get();
  {
    std::lock_guard<std::mutex> lk(w.mu);
    watched_deadline_ = deadline_;
    next_fire_ = kNoDeadline;
    stop_.store(false, std::memory_order_relaxed);
    if (deadline_ == kNoDeadline) w.armed.erase(this);
    else w.armed.insert(this);
  }
  w.cv.notify_all();
}

// ---- deadlines ----

DeadlineScope::DeadlineScope(PluginState& state, double seconds)
    : state_(state), saved_deadline_(state.deadline_), saved_seconds_(state.seconds_), saved_expired_(state.expired_) {
  long long mine = now_ns() + static_cast<long long>(seconds * 1e9);
  if (state.deadline_ == kNoDeadline || mine < state.deadline_) {
    state.deadline_ = mine;
    state.seconds_ = seconds;
    state.expired_ = false;
    state.publish_deadline();
  }
}

DeadlineScope::~DeadlineScope() {
  PluginState& st = state_;
  // An enclosing call whose own deadline passed meanwhile is still stopped.
  bool outer_passed = saved_deadline_ != kNoDeadline && (saved_expired_ || now_ns() >= saved_deadline_);
  bool changed = st.deadline_ != saved_deadline_;
  st.deadline_ = saved_deadline_;
  st.seconds_ = saved_seconds_;
  st.expired_ = outer_passed;
  if (changed) st.publish_deadline();  // an outer deadline that passed fires at once
  StateWatch& w = StateWatch::get();
  std::lock_guard<std::mutex> lk(w.mu);
  // No Lua code runs on the main thread here: a hook the watch set for the
  // deadline that ended is taken off (the watch sets no more for it).
  if (!outer_passed && !st.running_.empty()) lua_sethook(st.running_.front(), nullptr, 0, 0);
  // Once the outermost call has ended no coroutine runs: none stays known
  // even when an error skipped its resume's bookkeeping.
  if (saved_deadline_ == kNoDeadline && st.running_.size() > 1) st.running_.resize(1);
}

namespace lua {

namespace {

void push_deadline_message(lua_State* L) {
  std::string msg = PluginState::of(L).deadline_message();
  lua_pushlstring(L, msg.data(), msg.size());
}

}  // namespace

void push_weak_table(lua_State* L, const char* mode) {
  lua_newtable(L);
  lua_newtable(L);
  lua_pushstring(L, mode);
  lua_setfield(L, -2, "__mode");
  lua_setmetatable(L, -2);
}

void raise_deadline(lua_State* L) {
  push_deadline_message(L);
  lua_error(L);
  std::abort();  // not reached
}

void StepBudget::look() {
  left = kStepsPerLook;
  PluginState& st = PluginState::of(L);
  if (st.stop_requested() || st.deadline_expired()) {
    st.mark_expired();
    raise_deadline(L);
  }
}

}  // namespace lua
}  // namespace larkspan::plugin
