#include "larkspan/db/conn_cache.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "larkspan/common/errors.h"
#include "larkspan/db/store.h"

namespace fs = std::filesystem;

namespace larkspan::db {

namespace {

// What identifies the bytes of a file closely enough to notice that it was
// replaced or rewritten behind an open connection. The change time cannot be
// set back by copying times, so a restored copy never looks unchanged.
struct FileStamp {
  uint64_t dev = 0, ino = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stamp_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileStamp s;
  s.dev = static_cast<uint64_t>(st.st_dev);
  s.ino = static_cast<uint64_t>(st.st_ino);
  s.size = static_cast<int64_t>(st.st_size);
  s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return s;
}

FileStamp wal_stamp(const std::string& path) { return stamp_of(path + "-wal").value_or(FileStamp{}); }

struct Entry {
  std::string path;
  Connection conn;
  FileStamp main;
  FileStamp wal;
  bool synchronous_normal = false;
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

constexpr size_t kMaxEntries = 8;

struct Cache {
  std::vector<std::unique_ptr<Entry>> entries;
  uint64_t clock = 0;
};

Cache& cache() {
  thread_local Cache c;
  return c;
}

Connection open_fresh(const fs::path& db_path, const LeaseOptions& options) {
  Connection conn = options.create ? _get_conn(db_path) : _open_existing(db_path);
  if (options.synchronous_normal) conn.execute("PRAGMA synchronous=NORMAL");
  return conn;
}

void erase(Cache& c, Entry* e) {
  c.entries.erase(std::remove_if(c.entries.begin(), c.entries.end(),
                                 [e](const std::unique_ptr<Entry>& p) { return p.get() == e; }),
                  c.entries.end());
}

void evict_if_full(Cache& c) {
  while (c.entries.size() >= kMaxEntries) {
    Entry* oldest = nullptr;
    for (auto& e : c.entries) {
      if (!e->lent && (!oldest || e->last_used < oldest->last_used)) oldest = e.get();
    }
    if (!oldest) return;
    erase(c, oldest);
  }
}

}  // namespace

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
  e->lent = false;
  bool keep = e->conn.is_open();
  if (keep && e->conn.in_transaction()) {
    try {
      e->conn.rollback();
    } catch (...) {
      keep = false;
    }
  }
  if (!keep) erase(cache(), e);
}

ConnectionLease _lease_conn(const fs::path& db_path, LeaseOptions options) {
  Cache& c = cache();
  const std::string path = db_path.string();
  Entry* found = nullptr;
  for (auto& e : c.entries) {
    if (e->path == path) found = e.get();
  }
  if (found && found->lent) return ConnectionLease(open_fresh(db_path, options));

  const std::optional<FileStamp> now = stamp_of(path);
  if (found) {
    if (now && found->conn.is_open() && found->main == *now && found->synchronous_normal == options.synchronous_normal) {
      const FileStamp wal = wal_stamp(path);
      if (!(wal == found->wal)) {
        // Another writer (or an earlier borrower) changed the file: run the
        // upgrade check as an open would. A failure drops the connection.
        try {
          _migrate_conn(found->conn, db_path);
          if (found->conn.in_transaction()) found->conn.commit();
        } catch (...) {
          erase(c, found);
          throw;
        }
        found->wal = wal_stamp(path);
      }
      found->lent = true;
      found->last_used = ++c.clock;
      return ConnectionLease(&found->conn, found);
    }
    erase(c, found);  // replaced, rewritten or gone: never served again
  }
  if (!now && !options.create) throw FileNotFoundError("数据库文件不存在: " + path);

  Connection conn = open_fresh(db_path, options);
  const std::optional<FileStamp> opened = stamp_of(path);
  if (!opened) return ConnectionLease(std::move(conn));  // not a plain file: do not cache
  evict_if_full(c);
  auto entry = std::make_unique<Entry>();
  entry->path = path;
  entry->conn = std::move(conn);
  entry->main = *opened;
  entry->wal = wal_stamp(path);
  entry->synchronous_normal = options.synchronous_normal;
  entry->lent = true;
  entry->last_used = ++c.clock;
  Entry* raw = entry.get();
  c.entries.push_back(std::move(entry));
  return ConnectionLease(&raw->conn, raw);
}

void _close_cached_conns() {
  Cache& c = cache();
  c.entries.erase(std::remove_if(c.entries.begin(), c.entries.end(),
                                 [](const std::unique_ptr<Entry>& e) { return !e->lent; }),
                  c.entries.end());
}

}  // namespace larkspan::db
