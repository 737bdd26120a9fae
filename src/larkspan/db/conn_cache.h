// A small process-wide cache of open store connections, so that paths called
// many times a second (task progress, basket adds, list pages) do not pay for
// opening, configuring and upgrading a file on every call.
//
// lease_conn lends an idle cached connection for the file to the calling
// thread, or opens one (several threads reading one file each get their own);
// a connection is used by one thread at a time. It is opened
// like get_conn (or, with `create` false, like open_existing; with `migrate`
// false too, like open_to_read: a lease for reading, which upgrades nothing
// and is never handed to a lease that writes). The lease is
// used like an owned connection and ends when it goes out of scope:
//  - a transaction still open when the lease ends is rolled back, as closing
//    a connection would have done, so no transaction outlives its borrower;
//  - the borrower must not keep the Connection& beyond the lease; closing it
//    is allowed (the cache then opens a new one next time);
//  - a lent connection is never lent twice: a second lease of the same file
//    while the first is held (on the same thread too) gets another
//    connection, so nested callers never share a transaction.
// Before a cached connection is lent, the file at the path is compared with
// the one the connection opened (device, inode, size, modification and change
// times). When the file was replaced, rewritten outside SQLite or deleted, the
// old connection is closed and a new one opened (or, with `create` false,
// FileNotFoundError is raised for a missing file). When only the write-ahead
// log changed, the upgrade check of the file kind runs again on the cached
// connection, as a fresh open would have run it.
// The upgrade check runs once per file state per process: after a check the
// file's stamp and its log's stamp are kept for the path, and a connection
// (cached or newly opened) finding the file still in that state skips it.
//
// `synchronous_normal` sets "PRAGMA synchronous=NORMAL" on the connection: in
// WAL mode a crash of the process loses nothing committed; only a power loss
// may roll back the last transactions. Used for the task queue and baskets.
#pragma once

#include <filesystem>
#include <optional>

#include "larkspan/db/connection.h"

namespace larkspan::db {

struct LeaseOptions {
  bool create = true;
  bool synchronous_normal = false;
  // False (with `create` false) for reading: the file is opened as it is,
  // without the upgrade check or the switch to write-ahead logging.
  bool migrate = true;
};

class ConnectionLease;

namespace detail {

ConnectionLease lease_conn(const std::filesystem::path& db_path, LeaseOptions options = {});

// A lease of a connection that belongs to it alone (not cached): closed,
// rolling back an open transaction, when the lease ends.
ConnectionLease own_conn(Connection conn);

// Closes every idle cached connection.
void close_cached_conns();
// Closes the idle cached connections of the file at `db_path` (by whatever
// path they opened it).
void close_cached_conns(const std::filesystem::path& db_path);

// While one lives on a thread, commits made on that thread skip the automatic
// checkpoint that follows a commit once the write-ahead log holds 1000 pages:
// what they committed stays in the log (durable as any commit) until a later
// checkpoint, by the next commit past that size, checkpoint_log or the close
// of the file's last connection. For the last commit of a process whose
// parent checkpoints the file when the process has ended.
class DeferCheckpoint {
 public:
  DeferCheckpoint();
  ~DeferCheckpoint();
  DeferCheckpoint(const DeferCheckpoint&) = delete;
  DeferCheckpoint& operator=(const DeferCheckpoint&) = delete;

 private:
  bool outer_;
};

}  // namespace detail

class ConnectionLease {
 public:
  ConnectionLease(ConnectionLease&& other) noexcept;
  ConnectionLease& operator=(ConnectionLease&&) = delete;
  ConnectionLease(const ConnectionLease&) = delete;
  ConnectionLease& operator=(const ConnectionLease&) = delete;
  ~ConnectionLease();

  Connection& operator*() { return *conn_; }
  Connection* operator->() { return conn_; }
  // A passive checkpoint of the file's write-ahead log (pages that readers
  // still need stay in the log; nothing waits for a lock). The connection
  // stays cached: its own checkpoint does not count as a change by another.
  void checkpoint_log();

 private:
  friend ConnectionLease detail::lease_conn(const std::filesystem::path&, LeaseOptions);
  friend ConnectionLease detail::own_conn(Connection conn);
  ConnectionLease(Connection* cached, void* entry) : conn_(cached), entry_(entry) {}
  explicit ConnectionLease(Connection owned);

  Connection* conn_ = nullptr;
  void* entry_ = nullptr;             // the cache entry lent out, if any
  std::optional<Connection> owned_;   // a connection of this lease alone
};

}  // namespace larkspan::db
