#include "larkspan/db/search_fill.h"

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "larkspan/common/crypto.h"
#include "larkspan/common/logging.h"
#include "larkspan/db/connection.h"
#include "larkspan/db/hash_upgrade.h"
#include "larkspan/db/search_index.h"

namespace fs = std::filesystem;

namespace larkspan::db::detail {

namespace {

using Clock = std::chrono::steady_clock;

// A bank whose step failed is not taken up again by this process for so long.
constexpr auto kAfterFailure = std::chrono::minutes(1);

std::shared_ptr<spdlog::logger> pkg_log() { return logging::get_logger("larkspan"); }

struct Filler {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;  // banks waiting, each once
  std::set<std::string> waiting;  // the same, for look-up
  std::string current;            // the bank being worked on
  bool again = false;             // `current` was handed over again meanwhile
  std::map<std::string, Clock::time_point> failed;
  SearchFillTiming timing;
  uint64_t timing_changes = 0;
  std::atomic<bool> stopping{false};
  bool started = false;
  std::thread thread;
};

// Never destroyed, so that a hand-over during exit finds it intact.
Filler& filler() {
  static auto* f = new Filler();
  return *f;
}

void stop_at_exit() { stop_search_fill(); }

// Sleeps `d`, or less when the process stops or the timing changed since
// it was read (`changes`).
void pause_for(Filler& f, std::chrono::milliseconds d, uint64_t changes) {
  std::unique_lock<std::mutex> lock(f.mu);
  f.cv.wait_for(lock, d, [&] { return f.stopping.load() || f.timing_changes != changes; });
}

// Works on one bank until nothing is left of its work, the file is gone or
// the process stops.
void work_on(Filler& f, const std::string& path) {
  const auto started = Clock::now();
  int64_t indexed = 0;
  // The open that handed the bank over goes on to its own write: the first
  // step of the hash upgrade waits a pause, as every later one does, so that
  // the write finds the lock free.
  bool upgrade_waited = false;
  while (!f.stopping) {
    SearchFillTiming timing;
    uint64_t changes = 0;
    {
      std::lock_guard<std::mutex> lock(f.mu);
      timing = f.timing;
      changes = f.timing_changes;
    }
    SearchStep step;
    try {
      std::error_code ec;
      if (!fs::is_regular_file(path, ec)) return;
      Connection conn = Connection::open_raw_existing(path);
      step = search_index_step(conn, timing, f.stopping);
      // When the search table has nothing left to do, the bank's hashes are
      // brought up to date (hash_upgrade.h), a step at a time like the fill.
      if (step.state == SearchStep::State::idle && !step.filled && !upgrade_waited && hash_upgrade_pending(conn)) {
        upgrade_waited = true;
        step.state = SearchStep::State::later;
        step.wait = timing.pause;
      } else if (step.state == SearchStep::State::idle && !step.filled) {
        const HashUpgradeStep upgrade = hash_upgrade_step(conn, timing, f.stopping);
        if (upgrade.state == HashUpgradeStep::State::more) step.state = SearchStep::State::more;
        if (upgrade.state == HashUpgradeStep::State::later) {
          step.state = SearchStep::State::later;
          step.wait = timing.pause;
        }
      }
      // What the step wrote is copied into the file here, so that the next
      // commit of a foreground writer does not find it to copy (a passive
      // checkpoint: it waits for nobody and blocks no writer).
      if (step.state != SearchStep::State::later && !f.stopping)
        sqlite3_wal_checkpoint_v2(conn.handle(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    } catch (const std::exception& e) {
      pkg_log()->warn("search table: 后台建立索引失败 (non-fatal): {}: {}", path, e.what());
      std::lock_guard<std::mutex> lock(f.mu);
      f.failed[path] = Clock::now();
      return;
    }
    indexed += step.indexed;
    if (step.filled) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
      pkg_log()->info("search table filled: {} questions indexed in the background in {} ms", indexed, ms);
    }
    // A step that finished the fill is followed by the hash upgrade's steps.
    if (step.state == SearchStep::State::idle && !step.filled) return;
    pause_for(f, step.state == SearchStep::State::later ? step.wait : timing.pause, changes);
  }
}

void run(Filler& f) {
  std::unique_lock<std::mutex> lock(f.mu);
  while (true) {
    f.cv.wait(lock, [&] { return f.stopping.load() || !f.queue.empty(); });
    if (f.stopping) break;
    const std::string path = f.queue.front();
    f.queue.pop_front();
    f.waiting.erase(path);
    f.current = path;
    f.again = false;
    lock.unlock();
    work_on(f, path);
    lock.lock();
    if (f.again && !f.stopping) {
      f.queue.push_back(path);
      f.waiting.insert(path);
    }
    f.current.clear();
    f.cv.notify_all();  // for wait_search_fill_idle
  }
  f.current.clear();
  f.cv.notify_all();
}

}  // namespace

void schedule_search_fill(const fs::path& db_path) {
  Filler& f = filler();
  const std::string path = db_path.string();
  std::lock_guard<std::mutex> lock(f.mu);
  if (f.stopping) return;
  if (path == f.current) {
    f.again = true;
    return;
  }
  if (f.waiting.count(path)) return;
  if (auto it = f.failed.find(path); it != f.failed.end()) {
    if (Clock::now() - it->second < kAfterFailure) return;
    f.failed.erase(it);
  }
  f.queue.push_back(path);
  f.waiting.insert(path);
  if (!f.started) {
    f.started = true;
    pkg_log();  // the logger outlives the thread's last line
    // The hash upgrade hashes on the thread: OpenSSL is set up here, so that
    // its tear-down at exit follows the thread's stop registered below.
    prepare_crypto();
    f.thread = std::thread([&f] { run(f); });
    std::atexit(stop_at_exit);
  }
  f.cv.notify_all();
}

SearchFillTiming search_fill_timing() {
  Filler& f = filler();
  std::lock_guard<std::mutex> lock(f.mu);
  return f.timing;
}

void set_search_fill_timing(const SearchFillTiming& timing) {
  Filler& f = filler();
  std::lock_guard<std::mutex> lock(f.mu);
  f.timing = timing;
  ++f.timing_changes;
  f.cv.notify_all();
}

bool wait_search_fill_idle(std::chrono::milliseconds limit) {
  Filler& f = filler();
  std::unique_lock<std::mutex> lock(f.mu);
  return f.cv.wait_for(lock, limit, [&] { return f.queue.empty() && f.current.empty(); });
}

void stop_search_fill() {
  Filler& f = filler();
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(f.mu);
    f.stopping = true;
    f.queue.clear();
    f.waiting.clear();
    f.cv.notify_all();
    if (f.thread.joinable() && f.thread.get_id() != std::this_thread::get_id()) thread = std::move(f.thread);
  }
  if (thread.joinable()) thread.join();
}

}  // namespace larkspan::db::detail
