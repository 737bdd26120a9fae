/*
 * Records basket snapshots, either at once or after a run of changes has settled.
 * schedule_auto_snapshot puts the path into a process-wide PendingSnapshots, whose single thread
 * waits until an entry is due and then opens the basket and records it. auto_snapshot_if_needed
 * first cancels the entry for its path and then records on the calling thread. Both ways end in
 * take_snapshot, which turns failures into an empty result. The mutex guards the queue but is
 * released while a snapshot is written, so a slow write does not hold up callers that only
 * schedule.
 */
#include "larkspan/server/routes/auto_snapshot.h"

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "larkspan/common/logging.h"
#include "larkspan/db/bank.h"
#include "larkspan/db/basket.h"
#include "larkspan/db/connection.h"
#include "larkspan/db/snapshots.h"

namespace larkspan::server::routes {

namespace {

// Whether the basket holds any item: one indexed probe instead of reading
// every item; a file the probe cannot read is asked through the store.
bool basket_has_items(db::Basket& basket) {
  // EXISTS stops at the first row. If the query throws, the slower listing decides, and an
  // exception from that one goes on to take_snapshot, which logs it.
  try {
    auto v = basket.conn().query_value("SELECT EXISTS (SELECT 1 FROM basket_items)");
    return v && v->as_int() != 0;
  } catch (const std::exception&) {
    return !db::list_basket_items(basket).empty();
  }
}

// Called from catch handlers, so it must not throw itself: an exception leaving the background
// thread would end the process.
void log_failure(const char* what) {
  try {
    logging::get_logger("larkspan.server")->debug("[AutoSnapshot] 自动快照创建失败，静默忽略: {}", what);
  } catch (...) {
  }
}

std::optional<Json> take_snapshot(db::Basket& basket, const std::string& prefix) {
  try {
    const std::filesystem::path& stl_path = basket.path();
    if (stl_path.empty()) return std::nullopt;
    std::error_code ec;
    // Checked before any query, so a basket whose file is gone is left alone. A failed check
    // counts as missing.
    if (!std::filesystem::exists(stl_path, ec)) return std::nullopt;
    if (!basket_has_items(basket)) return std::nullopt;
    std::string name = auto_snapshot_name(prefix, std::time(nullptr));
    return db::create_basket_snapshot(basket, name, "auto");
  } catch (const std::exception& e) {
    log_failure(e.what());
  } catch (...) {
  }
  return std::nullopt;
}

void take_snapshot_of(const std::string& stl_path) {
  try {
    db::Basket basket(stl_path);
    take_snapshot(basket, kAutoSnapshotPrefix);
  } catch (const std::exception& e) {
    log_failure(e.what());
  } catch (...) {
  }
}

// The baskets changed since their last snapshot, and the one thread that
// records them when they have settled. Lives for the whole process (never
// destroyed, so no exit path waits on it).
class PendingSnapshots {
 public:
  using Clock = std::chrono::steady_clock;

  // Allocated and never deleted: destroying the object at exit would destroy a joinable
  // std::thread, which calls std::terminate.
  static PendingSnapshots& instance() {
    static PendingSnapshots* p = new PendingSnapshots();
    return *p;
  }

  void schedule(const std::string& path) {
    std::unique_lock<std::mutex> lock(mu_);
    if (settle_.count() == 0 || closed_) {
      // The snapshot taken here covers any earlier pending change of this path, so its entry is
      // dropped. The lock is released first because the write may take long.
      pending_.erase(path);
      lock.unlock();
      take_snapshot_of(path);
      return;
    }
    const Clock::time_point now = Clock::now();
    // An existing entry keeps its first time and only last moves on, which is what lets max_wait_
    // bound a steady stream of changes.
    auto [it, fresh] = pending_.try_emplace(path, Entry{now, now});
    if (!fresh) it->second.last = now;
    // The thread starts with the first queued change. Testing this under the lock keeps it to one
    // thread, which cannot touch the queue until the lock is released.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    cv_.notify_all();
  }

  // The pending snapshot of `path` is not needed any more: the caller records
  // the basket's current state itself. Waits while it is being written, so
  // that the caller's snapshot comes after it.
  void cancel(const std::string& path) {
    std::unique_lock<std::mutex> lock(mu_);
    pending_.erase(path);
    // The entry is already erased, so the thread cannot begin this path from it; only a write
    // under way remains to wait for. Writes of other paths do not block the caller.
    done_cv_.wait(lock, [&] { return writing_.empty() || writing_ != path; });
  }

  void flush() {
    std::vector<std::string> paths;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // From here schedule records at once instead of queueing, so no later change is left for a
      // thread that may not run again before exit. The paths are copied out so that the writing
      // below happens without the lock.
      closed_ = true;
      for (const auto& [path, entry] : pending_) paths.push_back(path);
      pending_.clear();
      done_cv_.wait(lock, [&] { return writing_.empty(); });
    }
    for (const auto& path : paths) take_snapshot_of(path);
  }

  void set_timing(std::chrono::milliseconds settle, std::chrono::milliseconds max_wait) {
    std::lock_guard<std::mutex> lock(mu_);
    settle_ = settle;
    max_wait_ = max_wait;
    // Also reopens the queue after a flush. The wake-up makes the thread work out its due times
    // with the new values.
    closed_ = false;
    cv_.notify_all();
  }

 private:
  struct Entry {
    Clock::time_point first, last;
  };

  // With 2 s and 10 s, changes at 0 s and 1.5 s are due at 3.5 s. Changes going on until 9.5 s are
  // due at 10 s, not 11.5 s.
  Clock::time_point due(const Entry& e) const { return std::min(e.last + settle_, e.first + max_wait_); }

  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (pending_.empty()) {
        // Each wait is followed by a fresh look at the queue, so spurious wake-ups and entries
        // changed or cancelled meanwhile do no harm.
        cv_.wait(lock);
        continue;
      }
      auto next = pending_.begin();
      for (auto it = pending_.begin(); it != pending_.end(); ++it)
        if (due(it->second) < due(next->second)) next = it;
      if (Clock::now() < due(next->second)) {
        cv_.wait_until(lock, due(next->second));
        continue;
      }
      // Set in the same locked step that erases the entry, so cancel and flush see the path either
      // as pending or as being written, never as neither. A change arriving during the write makes
      // a new entry and thus a later snapshot.
      writing_ = next->first;
      pending_.erase(next);
      lock.unlock();
      take_snapshot_of(writing_);
      lock.lock();
      writing_.clear();
      done_cv_.notify_all();
    }
  }

  std::mutex mu_;
  // cv_ wakes the thread when the queue or timing changes; done_cv_ wakes cancel and flush when a
  // write ends.
  std::condition_variable cv_, done_cv_;
  std::map<std::string, Entry> pending_;
  std::string writing_;  // the path being recorded by the thread, or ""
  std::chrono::milliseconds settle_{2000}, max_wait_{10000};
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace

std::string auto_snapshot_name(const std::string& prefix, std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  // The text has minute resolution, so two snapshots within one minute get the same name. A
  // four-digit year takes 16 characters plus the terminator, well within buf.
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return prefix + "_" + buf;
}

std::optional<Json> auto_snapshot_if_needed(db::Basket& basket, const std::string& prefix) {
  try {
    // Entries are matched as plain text, so one is dropped only if it was scheduled under exactly
    // this string. A failure here does not keep the snapshot below from being taken.
    PendingSnapshots::instance().cancel(basket.path().string());
  } catch (...) {
  }
  return take_snapshot(basket, prefix);
}

std::optional<Json> auto_snapshot_if_needed(const std::string& stl_path, const std::string& prefix) {
  db::Basket basket(stl_path);
  return auto_snapshot_if_needed(basket, prefix);
}

void schedule_auto_snapshot(const std::string& stl_path) {
  if (stl_path.empty()) return;
  try {
    PendingSnapshots::instance().schedule(stl_path);
  } catch (const std::exception& e) {
    log_failure(e.what());
  } catch (...) {
  }
}

void flush_auto_snapshots() {
  try {
    PendingSnapshots::instance().flush();
  } catch (...) {
  }
}

void set_auto_snapshot_timing(std::chrono::milliseconds settle, std::chrono::milliseconds max_wait) {
  PendingSnapshots::instance().set_timing(settle, max_wait);
}

}  // namespace larkspan::server::routes
