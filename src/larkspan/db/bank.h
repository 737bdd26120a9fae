// The handle of one open bank or basket file, opened once for a request or a
// task and passed down to the store functions that work on that file.
//
// A handle opens its file at first use and then holds one connection, lent by
// the cache of conn_cache.h, for its whole life, so every store call made
// through it runs on the same connection and a handle never used opens
// nothing; the file's upgrade check ran when the connection was lent (and
// runs once per file state per process: a connection opened for a file whose
// identity, size, times and write-ahead log are those of an already checked
// state is not checked again).
//  - A handle belongs to the thread that opened it and must not be shared.
//  - Store functions given a handle keep their own transaction boundaries:
//    each commits what it wrote or rolls it back before returning, so a
//    handle holds no transaction between two calls. A transaction still open
//    when the handle goes is rolled back.
//  - A file replaced or deleted while a handle is held is noticed by the next
//    handle opened on that path, never by this one.
// The first use throws what the open of the file throws: FileNotFoundError for a
// missing file with Open::existing (message "数据库文件不存在: <path>"),
// DatabaseError and the OSError kinds otherwise.
#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <utility>

#include "larkspan/db/conn_cache.h"
#include "larkspan/db/connection.h"

namespace larkspan::db {

namespace detail {

// What a handle opens and how; the connection is opened at first use.
class StoreHandle {
 public:
  StoreHandle(StoreHandle&&) noexcept = default;
  StoreHandle(const StoreHandle&) = delete;
  StoreHandle& operator=(const StoreHandle&) = delete;
  StoreHandle& operator=(StoreHandle&&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // True for a handle opened to read the file as it is (Bank::Open::read):
  // store functions then leave out the bookkeeping they would write.
  bool for_reading() const { return !options_.create && !options_.migrate; }
  // Opens the file on the first call (errors of the open are thrown here),
  // then gives the same connection for the handle's life.
  Connection& conn();

 protected:
  enum class Kind { lent, own };
  StoreHandle(std::filesystem::path path, Kind kind, LeaseOptions options)
      : path_(std::move(path)), kind_(kind), options_(options) {}

 private:
  std::filesystem::path path_;
  Kind kind_;
  LeaseOptions options_;
  std::optional<ConnectionLease> lease_;
};

}  // namespace detail

class Bank : public detail::StoreHandle {
 public:
  // `create`: a missing file (and its folder chain) is created and given its
  // schema; `existing`: a missing file is an error and nothing is created;
  // `read`: as `existing`, and the file is read as it is (no upgrade, no
  // switch of its journal mode: see open_to_read), for read routes. Store
  // functions that write must not be given a handle opened for reading.
  enum class Open { create, existing, read };

  // Lent from the cache of conn_cache.h.
  explicit Bank(std::filesystem::path path, Open open = Open::create)
      : StoreHandle(std::move(path), Kind::lent, options_for(open)) {}

  // A connection of its own instead of a lent one, opened like get_conn (or,
  // with Open::existing, like open_existing; with Open::read, like
  // open_to_read) and closed with the handle, so the file holds no
  // write-ahead log afterwards. For one-shot callers that open a file once
  // and may copy or measure it after.
  static Bank uncached(std::filesystem::path path, Open open = Open::create) {
    return Bank(std::move(path), Kind::own, options_for(open));
  }

 private:
  static LeaseOptions options_for(Open open) {
    return {.create = open == Open::create, .migrate = open != Open::read};
  }
  Bank(std::filesystem::path path, Kind kind, LeaseOptions options) : StoreHandle(std::move(path), kind, options) {}
};

// The basket counterpart: a basket file (".stl"), created when missing, its
// lent connection set to "PRAGMA synchronous=NORMAL" (see conn_cache.h).
class Basket : public detail::StoreHandle {
 public:
  explicit Basket(std::filesystem::path path)
      : StoreHandle(std::move(path), Kind::lent, {.create = true, .synchronous_normal = true}) {}

  // A connection of its own, as Bank::uncached (full synchronous writes).
  static Basket uncached(std::filesystem::path path) { return Basket(std::move(path), Kind::own, {}); }

 private:
  Basket(std::filesystem::path path, Kind kind, LeaseOptions options) : StoreHandle(std::move(path), kind, options) {}
};

// For store functions given a handle: when the function leaves by an
// exception, a transaction it opened is rolled back (as closing its own
// connection would have done), so the next call through the handle starts
// clean. A transaction that was open before the function began is left alone.
class RollbackOnThrow {
 public:
  explicit RollbackOnThrow(Connection& conn)
      : conn_(conn), was_open_(conn.in_transaction()), exceptions_(std::uncaught_exceptions()) {}
  RollbackOnThrow(const RollbackOnThrow&) = delete;
  RollbackOnThrow& operator=(const RollbackOnThrow&) = delete;
  ~RollbackOnThrow() {
    if (std::uncaught_exceptions() <= exceptions_ || was_open_) return;
    try {
      if (conn_.is_open() && conn_.in_transaction()) conn_.rollback();
    } catch (...) {
    }
  }

 private:
  Connection& conn_;
  bool was_open_;
  int exceptions_;
};

}  // namespace larkspan::db
