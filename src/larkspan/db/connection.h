// The one thin wrapper over SQLite that every store uses.
//
// A Connection is opened by connect_wal (or the migrating open get_conn in
// store.h) and owned by whoever opened it; it is moved, never copied, and is
// used by one thread at a time (the cache of conn_cache.h hands an idle one
// from thread to thread, never two at once). The destructor closes it.
//
// Transaction rule (what callers rely on):
//  - a connection starts with no transaction open;
//  - a statement that inserts, updates, deletes or replaces rows, run while no
//    transaction is open, first opens a deferred transaction ("BEGIN");
//  - queries, schema statements and PRAGMAs run on their own outside a
//    transaction and inside it when one is open;
//  - begin()/begin_immediate() open one explicitly;
//  - only commit() or rollback() ends a transaction; close() (and the
//    destructor) roll an open transaction back;
//  - executescript() first commits an open transaction, then runs the script.
//
// Failures: SQLITE_CONSTRAINT becomes IntegrityError with SQLite's message
// ("UNIQUE constraint failed: questions.hash"); every other failure, a busy
// lock after the time-out included, becomes DatabaseError.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "larkspan/common/json.h"

struct sqlite3;
struct sqlite3_stmt;

namespace larkspan::db {

// Bytes stored as a BLOB.
struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};

// One value crossing the connection: NULL, integer, real, text or bytes.
class Value {
 public:
  using Storage = std::variant<std::nullptr_t, int64_t, double, std::string, Blob>;

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(static_cast<int64_t>(b ? 1 : 0)) {}
  Value(int i) : v_(static_cast<int64_t>(i)) {}
  Value(long i) : v_(static_cast<int64_t>(i)) {}
  Value(long long i) : v_(static_cast<int64_t>(i)) {}
  Value(unsigned i) : v_(static_cast<int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Blob b) : v_(std::move(b)) {}
  template <typename T>
  Value(const std::optional<T>& o) : v_(nullptr) {
    if (o) *this = Value(*o);
  }
  // Json scalars map onto their SQLite kind; arrays and objects are refused.
  static Value from_json(const Json& j);

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }
  bool is_integer() const { return std::holds_alternative<int64_t>(v_); }
  bool is_real() const { return std::holds_alternative<double>(v_); }
  bool is_text() const { return std::holds_alternative<std::string>(v_); }
  bool is_blob() const { return std::holds_alternative<Blob>(v_); }

  // Conversions used by the stores; a NULL gives the fallback.
  int64_t as_int(int64_t fallback = 0) const;
  double as_double(double fallback = 0.0) const;
  std::string as_text(std::string_view fallback = "") const;  // blob: its bytes
  std::optional<std::string> as_optional_text() const;
  const Blob* blob() const { return std::get_if<Blob>(&v_); }
  // The text, or a blob's bytes, in place; nullptr for NULL and numbers.
  const std::string* text_ptr() const;

  // NULL -> null, integer -> integer, real -> float, text -> string,
  // blob -> string of its bytes.
  Json to_json() const&;
  // The same, taking the text or bytes over (the value is left empty).
  Json to_json() &&;
  // Appends the JSON text of to_json() as dumps writes it, without building
  // the Json value.
  void append_json(std::string& out, bool ensure_ascii) const;

  const Storage& storage() const { return v_; }
  bool operator==(const Value&) const = default;

 private:
  Storage v_;
};

using Params = std::vector<Value>;

// The wait of every connection for a lock that another connection holds.
inline constexpr std::chrono::milliseconds kDefaultBusyWait{5000};

// How this process's connections wait for such a lock. Backoff (the
// default) tries again as SQLite's own wait does, at growing intervals of up
// to 100 ms: right for programs that write in the background. Eager tries
// every millisecond or two: a program that answers people (the server)
// takes the lock the moment a long writer lets go of it between two of its
// transactions, instead of waiting out the writers that back off.
enum class BusyPoll { Backoff, Eager };
void set_busy_poll(BusyPoll poll);

// A result row, readable by column name (as the query names it) and position.
class Row {
 public:
  Row() = default;
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  size_t size() const { return values_.size(); }
  const std::vector<std::string>& names() const { return *names_; }
  const Value& at(size_t i) const { return values_.at(i); }
  bool has(std::string_view name) const { return index_of(name) >= 0; }
  // Throws std::out_of_range when the row has no such column.
  const Value& operator[](std::string_view name) const;

  // The row as a map of column name to value (see Value::to_json).
  Json to_json() const&;
  // The same, taking the values over: a row holding megabytes of text is not
  // copied again.
  Json to_json() &&;

 private:
  int index_of(std::string_view name) const;
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Value> values_;
};

class Connection {
 public:
  Connection() = default;
  // Opens the file (SQLite creates it) without any pragma or folder creation;
  // connect_wal in store.h is the open that stores use. Like every open here,
  // a statement that meets another connection's lock waits up to 5 s (a
  // read of a file whose log another program is just checkpointing or
  // removing would otherwise fail at once with "database is locked").
  static Connection open_raw(const std::filesystem::path& path, bool read_only = false);
  // Opens an existing file read-write; SQLite creates nothing (a missing file
  // fails with DatabaseError).
  static Connection open_raw_existing(const std::filesystem::path& path);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  bool is_open() const { return db_ != nullptr; }
  const std::filesystem::path& path() const { return path_; }

  // Runs one statement; returns the number of rows it changed.
  int64_t execute(std::string_view sql, const Params& params = {});
  // Runs one statement for each parameter set (one prepared statement).
  int64_t executemany(std::string_view sql, const std::vector<Params>& param_sets);
  // Runs every statement of a script; commits an open transaction first.
  void executescript(std::string_view sql);
  // Runs every statement of a script as it stands: an open transaction stays
  // open and the statements run inside it (used where a script must commit or
  // roll back together with other writes).
  void run_script(std::string_view sql);

  std::vector<Row> query(std::string_view sql, const Params& params = {});
  std::optional<Row> query_one(std::string_view sql, const Params& params = {});
  // First column of the first row, or no value.
  std::optional<Value> query_value(std::string_view sql, const Params& params = {});

  void begin();            // BEGIN (deferred)
  void begin_immediate();  // BEGIN IMMEDIATE: for writers that read, then write
  void commit();           // no-op when no transaction is open
  void rollback();         // no-op when no transaction is open
  bool in_transaction() const;

  int64_t last_insert_rowid() const;
  // Closes the connection, rolling back an open transaction. Idempotent.
  void close();

  sqlite3* handle() const { return db_; }

  // How long a statement waits for a lock that another connection holds
  // (kDefaultBusyWait from the open on); 0 does not wait. How it waits is
  // the process's (set_busy_poll).
  void set_busy_wait(std::chrono::milliseconds wait);
  std::chrono::milliseconds busy_wait() const { return busy_wait_; }

  // What tells a reader whether the file may have changed since it last
  // looked through this connection: two equal stamps of one connection mean
  // no commit of any connection and no schema change came in between.
  struct ContentStamp {
    uint64_t connection = 0;  // unique per connection opened in this process
    int64_t data_version = 0;  // PRAGMA data_version: other connections' commits
    int64_t own_changes = 0;   // rows this connection changed
    int64_t schema_version = 0;
    bool operator==(const ContentStamp&) const = default;
  };
  ContentStamp content_stamp();

 private:
  Connection(sqlite3* db, std::filesystem::path path);
  // A statement for `sql`: a finished one of the same text kept by recycle(),
  // or a newly prepared one.
  sqlite3_stmt* prepare(std::string_view sql, size_t* tail_offset = nullptr);
  // Keeps a statement that ran to its end for the next use of its text (reset,
  // bindings cleared; the oldest kept one is finalized past a few dozen);
  // statements that failed are finalized instead.
  void recycle(sqlite3_stmt* stmt);
  void finalize_kept();
  void bind_all(sqlite3_stmt* stmt, const Params& params);
  [[noreturn]] void raise(int rc, std::string_view context = {}) const;
  void implicit_begin_if_needed(std::string_view sql);

  sqlite3* db_ = nullptr;
  uint64_t serial_ = 0;
  std::chrono::milliseconds busy_wait_ = kDefaultBusyWait;
  std::filesystem::path path_;
  std::vector<std::pair<std::string, sqlite3_stmt*>> kept_;  // oldest first
};

// RAII guard for an explicit transaction: rolls back unless commit() was called.
// Use it for every write of several statements.
class Transaction {
 public:
  enum class Mode { Deferred, Immediate };
  explicit Transaction(Connection& conn, Mode mode = Mode::Immediate);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  void commit();

 private:
  Connection& conn_;
  bool done_ = false;
};

// RAII guard for a write of several statements that may run inside a
// caller's transaction: when one is open, the write is a savepoint of it (kept
// or dropped with it; commit() releases the savepoint); otherwise it is a
// transaction of its own, as Transaction but without committing anything
// first. Unless commit() was called, the write is undone: rolled back to the
// savepoint (the caller's earlier writes stay), or rolled back. When SQLite
// itself ended the caller's transaction on a failure, nothing is left to undo.
class WriteScope {
 public:
  explicit WriteScope(Connection& conn, Transaction::Mode mode = Transaction::Mode::Immediate);
  WriteScope(const WriteScope&) = delete;
  WriteScope& operator=(const WriteScope&) = delete;
  ~WriteScope();
  void commit();

 private:
  Connection& conn_;
  bool nested_;
  bool done_ = false;
};

}  // namespace larkspan::db
