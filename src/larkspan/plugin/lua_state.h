// One plug-in's own Lua interpreter, its memory limit and its deadlines.
//
// Every plug-in's code runs in a lua_State of its own: its own globals,
// metatables (strings, files, arrays), garbage collector and memory, so no
// plug-in can reach another's values and one plug-in's work never waits for
// another's. A state is used by one thread at a time, under its lock; a call
// from another thread waits for the lock at most as long as its own deadline
// allows.
//
// Memory: the state's allocator keeps what the state holds under its limit;
// past it an allocation fails, Lua collects what it can and then raises its
// "not enough memory" error inside the plug-in's code.
//
// Deadlines: every call into a state runs inside a DeadlineScope. One watch
// thread for the whole process waits for the earliest deadline of all
// states. Once a state's deadline has passed it sets an instruction-count
// hook on the threads the state is running (none before, so code runs at
// full speed) and raises the state's stop flag, which the host's own long
// C loops (pattern matching, table moves) look at. The hook stops the code
// with an error that the plug-in cannot swallow (see lua_confinement.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "larkspan/plugin/lua_confinement.h"

struct lua_State;

namespace larkspan::plugin {

class PluginState {
 public:
  using Lock = std::unique_lock<std::recursive_timed_mutex>;

  // A fresh state with the standard libraries opened, for plug-in `name`
  // with the given rights (kept for the state's life), holding at most
  // `memory_limit` bytes. Throws Error when even that fails.
  PluginState(std::string name, PluginRights rights, size_t memory_limit);
  // Closes the state (under its lock). Finalizers of plug-in objects are not
  // run then: nothing of the plug-in runs once its state goes.
  ~PluginState();
  PluginState(const PluginState&) = delete;
  PluginState& operator=(const PluginState&) = delete;

  // The state that owns `L` (any of its threads).
  static PluginState& of(lua_State* L);

  lua_State* L() const { return L_; }
  const std::string& name() const { return name_; }
  const PluginRights& rights() const { return rights_; }
  // The plug-ins whose modules this one may require (its declared dependencies).
  const std::vector<std::string>& dependencies() const { return dependencies_; }
  void set_dependencies(std::vector<std::string> names) { dependencies_ = std::move(names); }

  // Waits for the lock, then releases the references queued by release_later.
  Lock lock();
  // The same within `seconds`; the lock returned owns nothing when the time passed.
  Lock try_lock_for(double seconds);

  size_t memory_used() const { return used_.load(std::memory_order_relaxed); }
  size_t memory_limit() const { return limit_; }
  // Counts `bytes` that the host holds for the state's code outside Lua (a
  // conversion's JSON value or text) as the state's own while they live, so
  // that Lua has that much less room meanwhile; false, counting nothing,
  // when that would pass the limit. Only the thread holding the lock.
  bool reserve(size_t bytes);
  void unreserve(size_t bytes);
  bool closing() const { return closing_; }

  // Queues a reference of the state's registry for release; any thread may
  // call it without the lock (a value held from another state or from C++
  // lets go of it this way).
  void release_later(int ref);

  // ---- the deadline now in force (only the thread holding the lock) ----
  // True once the innermost deadline has passed and stopped the code.
  bool deadline_expired() const { return expired_; }
  // Marks the deadline as passed (the hook and the host's loops do).
  void mark_expired() { expired_ = true; }
  // Whether the deadline in force has passed by now.
  bool deadline_passed() const;
  // Seconds left of the deadline in force; none without one.
  std::optional<double> seconds_left() const;
  // "插件代码运行超过时限（N 秒），已被中止" for the deadline in force.
  std::string deadline_message() const;
  // Set by the watch once the deadline passed; cheap to read in a loop.
  bool stop_requested() const { return stop_.load(std::memory_order_relaxed); }

  // Coroutines being resumed are watched too while they run.
  void track_thread(lua_State* co);
  void untrack_thread();

 private:
  friend class DeadlineScope;
  friend struct StateWatch;
  static void* allocate(void* ud, void* ptr, size_t osize, size_t nsize);
  void release_pending();
  void publish_deadline();

  std::string name_;
  PluginRights rights_;
  std::vector<std::string> dependencies_;
  lua_State* L_ = nullptr;
  std::recursive_timed_mutex mu_;
  std::atomic<size_t> used_{0};
  size_t limit_;
  bool closing_ = false;
  std::mutex pending_mu_;
  std::vector<int> pending_;

  // Deadline in force (steady clock, nanoseconds; -1 for none), read and
  // written by the thread that holds the lock.
  long long deadline_ = -1;
  double seconds_ = 0;
  bool expired_ = false;
  // What the watch thread reads, under its own mutex.
  long long watched_deadline_ = -1;
  long long next_fire_ = -1;
  std::vector<lua_State*> running_;  // the main thread first, then resumed coroutines
  std::atomic<bool> stop_{false};
};

// While alive, code on `state` stops once `seconds` have passed (an
// enclosing, earlier deadline stays in force). Used under the state's lock.
class DeadlineScope {
 public:
  DeadlineScope(PluginState& state, double seconds);
  ~DeadlineScope();
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;

 private:
  PluginState& state_;
  long long saved_deadline_;
  double saved_seconds_;
  bool saved_expired_;
};

namespace lua {

// Pushes a new table with weak keys ("k") or values ("v").
void push_weak_table(lua_State* L, const char* mode);

// Raises the deadline's error in the running code (pushes the message
// first, in a call of its own, so no C++ value is alive when it unwinds).
[[noreturn]] void raise_deadline(lua_State* L);

// A countdown for the host's own C loops: every `kStepsPerLook` steps it
// looks at the state's stop flag and raises the deadline's error once set.
struct StepBudget {
  static constexpr unsigned kStepsPerLook = 1024;
  lua_State* L;
  unsigned left = kStepsPerLook;
  void step() {
    if (--left == 0) look();
  }
  void look();
};

}  // namespace lua
}  // namespace larkspan::plugin
