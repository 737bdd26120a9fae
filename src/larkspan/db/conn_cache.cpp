#include "larkspan/db/conn_cache.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "larkspan/common/errors.h"
#include "larkspan/db/file_stamp.h"
#include "larkspan/db/store.h"

namespace fs = std::filesystem;

namespace larkspan::db {

namespace {

using detail::FileStamp;
using detail::stamp_of;
using detail::wal_stamp;

struct Entry {
  std::string path;
  Connection conn;
  FileStamp main;
  FileStamp wal;
  bool synchronous_normal = false;
  bool for_reading = false;  // opened as it is: never lent to a lease that writes
  bool lent = false;
  uint64_t last_used = 0;

  // A connection whose file changed behind it must not write its view back:
  // closing it would otherwise checkpoint its old log into the new file (a
  // restored backup, say). Without the checkpoint the close touches nothing;
  // committed pages still in the log stay there for the next open.
  ~Entry() {
    if (!conn.is_open()) return;
    const std::optional<FileStamp> now = stamp_of(path);
    if (!now || !(*now == main)) sqlite3_db_config(conn.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    conn.close();
  }
};

// SQLite's own automatic checkpoint (a log of 1000 pages), done here so that
// the entry knows its own checkpoint changed the file: the connection stays
// cached, while a change by anyone else still makes it open afresh.
thread_local bool t_defer_checkpoint = false;

int checkpoint_hook(void* arg, sqlite3* db, const char* name, int frames) {
  if (frames < 1000 || t_defer_checkpoint) return SQLITE_OK;
  sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  auto* e = static_cast<Entry*>(arg);
  if (auto now = stamp_of(e->path)) e->main = *now;
  return SQLITE_OK;
}

constexpr size_t kMaxEntries = 32;

// The cache is shared by the threads of the process; a connection is lent to
// one thread at a time and is idle in between.
struct Cache {
  std::mutex mu;
  std::vector<std::unique_ptr<Entry>> entries;
  uint64_t clock = 0;
};

void close_idle_at_exit();

// Never destroyed, so that a thread still busy while the process ends finds
// it intact; at exit the idle connections are closed (and checkpointed) like
// any other, while one still lent is left to its user.
Cache& cache() {
  static Cache* c = [] {
    auto* made = new Cache();
    std::atexit(close_idle_at_exit);
    return made;
  }();
  return *c;
}

void close_idle_at_exit() { detail::close_cached_conns(); }

// The file states (main file and write-ahead log) whose upgrade check has
// run in this process, one per path: a connection opened on a file still in
// that state needs no check, as a cached one would not.
struct CheckedState {
  FileStamp main;
  FileStamp wal;
};

struct CheckedFiles {
  std::mutex mu;
  std::map<std::string, CheckedState> by_path;
};

CheckedFiles& checked_files() {
  static auto* c = new CheckedFiles();  // never destroyed, like the cache
  return *c;
}

bool is_checked(const std::string& path) {
  const std::optional<FileStamp> main = stamp_of(path);
  if (!main) return false;
  const FileStamp wal = wal_stamp(path);
  CheckedFiles& c = checked_files();
  std::lock_guard<std::mutex> lock(c.mu);
  auto it = c.by_path.find(path);
  return it != c.by_path.end() && it->second.main == *main && it->second.wal == wal;
}

void note_checked(const std::string& path) {
  const std::optional<FileStamp> main = stamp_of(path);
  CheckedFiles& c = checked_files();
  std::lock_guard<std::mutex> lock(c.mu);
  if (main)
    c.by_path[path] = CheckedState{*main, wal_stamp(path)};
  else
    c.by_path.erase(path);
}

bool reads_only(const LeaseOptions& options) { return !options.migrate && !options.create; }

Connection open_fresh(const fs::path& db_path, const LeaseOptions& options) {
  const std::string path = db_path.string();
  Connection conn;
  if (reads_only(options)) {
    conn = detail::open_to_read(db_path);
  } else if (is_checked(path)) {
    if (!options.create && !stamp_of(path)) throw FileNotFoundError("数据库文件不存在: " + path);
    conn = detail::connect_wal(db_path);
  } else {
    conn = options.create ? detail::get_conn(db_path) : detail::open_existing(db_path);
    note_checked(path);
  }
  if (options.synchronous_normal) conn.execute("PRAGMA synchronous=NORMAL");
  return conn;
}

// Moves the entry out of the cache (the caller holds the lock); it is closed
// when the returned pointer goes, outside the lock.
std::unique_ptr<Entry> take(Cache& c, Entry* e) {
  std::unique_ptr<Entry> out;
  for (auto it = c.entries.begin(); it != c.entries.end(); ++it) {
    if (it->get() == e) {
      out = std::move(*it);
      c.entries.erase(it);
      break;
    }
  }
  return out;
}

}  // namespace

detail::DeferCheckpoint::DeferCheckpoint() : outer_(!t_defer_checkpoint) { t_defer_checkpoint = true; }

detail::DeferCheckpoint::~DeferCheckpoint() {
  if (outer_) t_defer_checkpoint = false;
}

void ConnectionLease::checkpoint_log() {
  if (!conn_ || !conn_->is_open()) return;
  int rc = sqlite3_wal_checkpoint_v2(conn_->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  if (rc != SQLITE_OK && (rc & 0xFF) != SQLITE_BUSY)
    throw DatabaseError(std::string("checkpoint failed: ") + sqlite3_errmsg(conn_->handle()));
  if (auto* e = static_cast<Entry*>(entry_))
    if (auto now = stamp_of(e->path)) e->main = *now;
}

ConnectionLease::ConnectionLease(Connection owned) : owned_(std::move(owned)) { conn_ = &*owned_; }

ConnectionLease::ConnectionLease(ConnectionLease&& other) noexcept
    : conn_(other.conn_), entry_(other.entry_), owned_(std::move(other.owned_)) {
  if (owned_) conn_ = &*owned_;
  other.conn_ = nullptr;
  other.entry_ = nullptr;
  other.owned_.reset();
}

ConnectionLease::~ConnectionLease() {
  if (owned_) {
    owned_->close();  // rolls back an open transaction
    return;
  }
  if (!entry_) return;
  auto* e = static_cast<Entry*>(entry_);
  bool keep = e->conn.is_open();
  if (keep && e->conn.in_transaction()) {
    try {
      e->conn.rollback();
    } catch (...) {
      keep = false;
    }
  }
  Cache& c = cache();
  std::unique_ptr<Entry> dropped;
  std::lock_guard<std::mutex> lock(c.mu);
  if (keep) {
    e->lent = false;
    e->last_used = ++c.clock;
  } else {
    dropped = take(c, e);
  }
}

ConnectionLease detail::lease_conn(const fs::path& db_path, LeaseOptions options) {
  Cache& c = cache();
  const std::string path = db_path.string();
  const std::optional<FileStamp> now = stamp_of(path);
  std::vector<std::unique_ptr<Entry>> stale;  // closed outside the lock
  Entry* found = nullptr;
  {
    std::lock_guard<std::mutex> lock(c.mu);
    for (size_t i = 0; i < c.entries.size();) {
      Entry* e = c.entries[i].get();
      if (e->path != path || e->lent) {
        ++i;
        continue;
      }
      if (!now || !e->conn.is_open() || !(e->main == *now)) {
        // Replaced, rewritten or gone: never served again.
        stale.push_back(std::move(c.entries[i]));
        c.entries.erase(c.entries.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      // A lease that may write takes only a connection opened the usual way.
      if (!found && e->synchronous_normal == options.synchronous_normal && (reads_only(options) || !e->for_reading))
        found = e;
      ++i;
    }
    if (found) {
      found->lent = true;
      found->last_used = ++c.clock;
    }
  }
  stale.clear();
  if (found) {
    ConnectionLease lease(&found->conn, found);
    // A lease for reading runs no upgrade check: the file is read as it is.
    if (reads_only(options)) return lease;
    const FileStamp wal = wal_stamp(path);
    if (!(wal == found->wal)) {
      // Another writer (or an earlier borrower) changed the file: run the
      // upgrade check as an open would. A failure drops the connection.
      if (!is_checked(path)) {
        try {
          detail::migrate_conn(found->conn, db_path);
          if (found->conn.in_transaction()) found->conn.commit();
        } catch (...) {
          found->conn.close();
          throw;
        }
        note_checked(path);
      }
      found->wal = wal_stamp(path);
    }
    return lease;
  }
  if (!now && !options.create) throw FileNotFoundError("数据库文件不存在: " + path);

  Connection conn = open_fresh(db_path, options);
  const std::optional<FileStamp> opened = stamp_of(path);
  if (!opened) return ConnectionLease(std::move(conn));  // not a plain file: not cached
  // Opened in exclusive locking mode (a full disk, see store.h): it would
  // keep every other connection out while it waited in the cache.
  if (auto mode = conn.query_value("PRAGMA locking_mode"); mode && mode->as_text() == "exclusive")
    return ConnectionLease(std::move(conn));
  auto entry = std::make_unique<Entry>();
  entry->path = path;
  entry->conn = std::move(conn);
  entry->main = *opened;
  entry->wal = wal_stamp(path);
  entry->synchronous_normal = options.synchronous_normal;
  entry->for_reading = reads_only(options);
  entry->lent = true;
  Entry* raw = entry.get();
  sqlite3_wal_hook(raw->conn.handle(), checkpoint_hook, raw);
  std::unique_ptr<Entry> evicted;
  {
    std::lock_guard<std::mutex> lock(c.mu);
    raw->last_used = ++c.clock;
    if (c.entries.size() >= kMaxEntries) {
      Entry* oldest = nullptr;
      for (auto& e : c.entries) {
        if (!e->lent && (!oldest || e->last_used < oldest->last_used)) oldest = e.get();
      }
      if (oldest) evicted = take(c, oldest);
    }
    c.entries.push_back(std::move(entry));
  }
  return ConnectionLease(&raw->conn, raw);
}

ConnectionLease detail::own_conn(Connection conn) { return ConnectionLease(std::move(conn)); }

void detail::close_cached_conns() {
  Cache& c = cache();
  std::vector<std::unique_ptr<Entry>> idle;
  {
    std::lock_guard<std::mutex> lock(c.mu);
    for (size_t i = 0; i < c.entries.size();) {
      if (c.entries[i]->lent) {
        ++i;
        continue;
      }
      idle.push_back(std::move(c.entries[i]));
      c.entries.erase(c.entries.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

void detail::close_cached_conns(const fs::path& db_path) {
  const std::optional<FileStamp> file = stamp_of(db_path.string());
  Cache& c = cache();
  std::vector<std::unique_ptr<Entry>> idle;
  {
    std::lock_guard<std::mutex> lock(c.mu);
    for (size_t i = 0; i < c.entries.size();) {
      const Entry& e = *c.entries[i];
      const bool same = e.path == db_path.string() || (file && e.main.dev == file->dev && e.main.ino == file->ino);
      if (e.lent || !same) {
        ++i;
        continue;
      }
      idle.push_back(std::move(c.entries[i]));
      c.entries.erase(c.entries.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

}  // namespace larkspan::db
