/*
 * Wraps SQLite handles, statements and values so that writes open transactions by themselves and
 * failures surface as exceptions. A call to execute, query or executemany first opens a
 * transaction if the statement writes, then takes a prepared statement from the connection's small
 * store or compiles one, binds, steps, and hands the statement back for reuse. Results are copied
 * into rows of Value, which convert to C++ types or JSON. Handles are opened without SQLite's own
 * mutex, so one connection must not be used by two threads at once. Transaction and WriteScope sit
 * on top and undo whatever was not committed when they go out of scope.
 */
#include "larkspan/db/connection.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <thread>
#include <cctype>
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "larkspan/common/errors.h"
#include "larkspan/db/keyword_match.h"

namespace larkspan::db {

// ---- Value ---------------------------------------------------------------

Value Value::from_json(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return Value(nullptr);
    case Json::value_t::boolean: return Value(j.get<bool>());
    case Json::value_t::number_integer: return Value(static_cast<long long>(j.get<int64_t>()));
    case Json::value_t::number_unsigned: return Value(static_cast<long long>(j.get<uint64_t>()));
    case Json::value_t::number_float: return Value(j.get<double>());
    case Json::value_t::string: return Value(j.get<std::string>());
    // Arrays and objects end here, since one SQL parameter holds a single scalar; callers must
    // serialise them to text first.
    default: throw ValueError("不支持的参数类型");
  }
}

// A float is cut towards zero, so 2.9 gives 2. Text is read by its leading number, so "12abc"
// gives 12, while "abc" or a number out of range throws inside stoll and yields the fallback. NULL
// and blobs yield the fallback too.
int64_t Value::as_int(int64_t fallback) const {
  if (auto p = std::get_if<int64_t>(&v_)) return *p;
  if (auto p = std::get_if<double>(&v_)) return static_cast<int64_t>(*p);
  if (auto p = std::get_if<std::string>(&v_)) {
    try {
      return std::stoll(*p);
    } catch (const std::exception&) {
      return fallback;
    }
  }
  return fallback;
}

double Value::as_double(double fallback) const {
  if (auto p = std::get_if<double>(&v_)) return *p;
  if (auto p = std::get_if<int64_t>(&v_)) return static_cast<double>(*p);
  if (auto p = std::get_if<std::string>(&v_)) {
    try {
      return std::stod(*p);
    } catch (const std::exception&) {
      return fallback;
    }
  }
  return fallback;
}

std::string Value::as_text(std::string_view fallback) const {
  if (auto p = std::get_if<std::string>(&v_)) return *p;
  if (auto p = std::get_if<int64_t>(&v_)) return std::to_string(*p);
  // Goes through the JSON writer so that a float's text has the same form here as in JSON output.
  if (auto p = std::get_if<double>(&v_)) return Json(*p).dump();
  if (auto p = std::get_if<Blob>(&v_)) return p->bytes;
  return std::string(fallback);
}

// as_text turns NULL into its fallback text; this variant keeps NULL apart from an empty string.
std::optional<std::string> Value::as_optional_text() const {
  if (is_null()) return std::nullopt;
  return as_text();
}

// Blob bytes go into a JSON string as they are, without any encoding step, so a reader of the JSON
// cannot tell a blob from a text.
Json Value::to_json() const& {
  if (auto p = std::get_if<int64_t>(&v_)) return *p;
  if (auto p = std::get_if<double>(&v_)) return *p;
  if (auto p = std::get_if<std::string>(&v_)) return *p;
  if (auto p = std::get_if<Blob>(&v_)) return p->bytes;
  return nullptr;
}

// The pointer reaches into this Value, so it holds only until the Value changes or goes away. A
// null result means "not text or blob", which covers numbers as well as SQL NULL.
const std::string* Value::text_ptr() const {
  if (auto p = std::get_if<std::string>(&v_)) return p;
  if (auto p = std::get_if<Blob>(&v_)) return &p->bytes;
  return nullptr;
}

// Writes the same mapping as to_json straight into the output text, without building a Json value
// for each cell.
void Value::append_json(std::string& out, bool ensure_ascii) const {
  if (auto p = std::get_if<int64_t>(&v_)) {
    out += std::to_string(*p);
  } else if (auto p = std::get_if<double>(&v_)) {
    append_json_float(out, *p);
  } else if (const std::string* t = text_ptr()) {
    append_json_string(out, *t, ensure_ascii);
  } else {
    out += "null";
  }
}

// Moves texts and blobs out instead of copying them, which leaves this Value's content
// unspecified. Numbers and NULL have nothing to move and go through the const overload.
Json Value::to_json() && {
  if (auto p = std::get_if<std::string>(&v_)) return std::move(*p);
  if (auto p = std::get_if<Blob>(&v_)) return std::move(p->bytes);
  return static_cast<const Value&>(*this).to_json();
}

// ---- Row -----------------------------------------------------------------

int Row::index_of(std::string_view name) const {
  // A Row without a name list answers -1 for every name instead of dereferencing null.
  if (!names_) return -1;
  // Exact, case-sensitive comparison, and the first match wins: if two result columns are both
  // named "id", lookup by name returns the left one.
  for (size_t i = 0; i < names_->size(); ++i) {
    if ((*names_)[i] == name) return static_cast<int>(i);
  }
  return -1;
}

const Value& Row::operator[](std::string_view name) const {
  int i = index_of(name);
  // A misspelt or unselected column throws instead of reading as NULL, so the two cases stay
  // distinct for the caller.
  if (i < 0) throw std::out_of_range("no column " + std::string(name));
  return values_[static_cast<size_t>(i)];
}

Json Row::to_json() const& {
  Json j = Json::object();
  // Keys are assigned in column order, so with duplicate names the last column's value stays in
  // the object, whereas index_of finds the first. Alias such columns in the SQL when both matter.
  for (size_t i = 0; i < values_.size(); ++i) j[(*names_)[i]] = values_[i].to_json();
  return j;
}

Json Row::to_json() && {
  Json j = Json::object();
  for (size_t i = 0; i < values_.size(); ++i) j[(*names_)[i]] = std::move(values_[i]).to_json();
  return j;
}

// ---- Connection ------------------------------------------------------------

namespace {

// SQLite's allocation statistics take one global mutex on every allocation;
// with many request threads reading banks at once that mutex serialises them.
// Nothing reads the statistics, so they are switched off once, before SQLite
// starts (the first open).
void configure_sqlite_once() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

// One setting for the whole process. wait_for_lock loads it at every try, so a change also affects
// waits already under way.
std::atomic<BusyPoll> g_busy_poll{BusyPoll::Backoff};

// Waits a little and asks to be tried again, until the connection's wait
// (its milliseconds are the handler's argument) has passed since the first
// try of this lock.
int wait_for_lock(void* arg, int count) {
  using Clock = std::chrono::steady_clock;
  // The argument is not an address: install_busy_wait stores the number of milliseconds in the
  // pointer itself, so there is nothing to allocate or free.
  const auto limit = std::chrono::milliseconds(reinterpret_cast<std::intptr_t>(arg));
  // One lock is waited for at a time on a thread: its first try starts it.
  thread_local Clock::time_point started;
  const auto now = Clock::now();
  // SQLite passes 0 on the first try of a lock, which restarts the clock; without this a later
  // wait would count from an earlier one and give up too soon.
  if (count == 0) started = now;
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - started);
  // Returning 0 ends the retries, and the blocked SQLite call then fails with SQLITE_BUSY.
  if (waited >= limit) return 0;
  std::chrono::milliseconds step{1};
  if (g_busy_poll.load(std::memory_order_relaxed) == BusyPoll::Eager) {
    step = std::chrono::milliseconds(count < 20 ? 1 : 2);
  } else {
    // SQLite's own schedule.
    static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    // Counts past the table stay at its last entry, so from the twelfth try on each sleep is 100
    // ms.
    step = std::chrono::milliseconds(kDelays[std::min(count, static_cast<int>(std::size(kDelays)) - 1)]);
  }
  // The last sleep is cut to the time left. With a limit of 50 ms and exact sleeps, the tries wait
  // 1, 2, 5, 10 and 15 ms (33 in all), then 17 instead of 20, and the next try gives up.
  std::this_thread::sleep_for(std::min(step, limit - waited));
  return 1;
}

void install_busy_wait(sqlite3* db, std::chrono::milliseconds wait) {
  if (wait.count() <= 0) {
    // Without a handler a lock held elsewhere makes the call fail at once instead of waiting.
    sqlite3_busy_handler(db, nullptr, nullptr);
  } else {
    sqlite3_busy_handler(db, wait_for_lock, reinterpret_cast<void*>(static_cast<std::intptr_t>(wait.count())));
  }
}

// What every fresh handle gets: extended result codes, the wait for a lock
// another connection holds, and the keyword function of the bank store
// (keyword_match.h). A failure closes the handle.
void finish_open(sqlite3* db) {
  sqlite3_extended_result_codes(db, 1);
  install_busy_wait(db, kDefaultBusyWait);
  try {
    register_keyword_function(db);
  } catch (...) {
    // No Connection owns the handle yet at this point, so nobody else would close it.
    sqlite3_close_v2(db);
    throw;
  }
}

// SQLite's text of a failure; for a failure of the file system beneath it
// (an I/O error, a file that cannot be opened or written, a full disk) with
// the system's reason appended, such as "disk I/O error (No space left on
// device)", so that callers can tell a full disk or a read-only folder.
std::string failure_text(sqlite3* db, int rc, std::string msg) {
  // Extended result codes keep the primary code in the low byte: 778, a failed write, is 3 * 256 +
  // 10, and the mask leaves 10, SQLITE_IOERR.
  const int kind = rc & 0xFF;
  if (!db || (kind != SQLITE_IOERR && kind != SQLITE_CANTOPEN && kind != SQLITE_FULL && kind != SQLITE_READONLY))
    return msg;
  const int err = sqlite3_system_errno(db);
  if (err != 0) msg += std::string(" (") + std::strerror(err) + ")";
  return msg;
}

}  // namespace

Connection Connection::open_raw(const std::filesystem::path& path, bool read_only) {
  configure_sqlite_once();
  sqlite3* db = nullptr;
  int flags = read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // Turns off the mutex of the handle, so the caller has to keep a connection to one thread at a
  // time.
  flags |= SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.string().c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still returns a handle, which carries the message and must be closed.
    // The text is therefore copied before the close; the handle is null only when SQLite could not
    // allocate it, and closing null does nothing.
    std::string msg = failure_text(db, rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    throw DatabaseError(msg);
  }
  finish_open(db);
  return Connection(db, path);
}

Connection Connection::open_raw_existing(const std::filesystem::path& path) {
  configure_sqlite_once();
  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_CREATE a missing file is an error here, where open_raw in its writing mode
  // would create an empty database.
  int rc = sqlite3_open_v2(path.string().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = failure_text(db, rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    throw DatabaseError(msg);
  }
  finish_open(db);
  return Connection(db, path);
}

void set_busy_poll(BusyPoll poll) { g_busy_poll.store(poll, std::memory_order_relaxed); }

void Connection::set_busy_wait(std::chrono::milliseconds wait) {
  if (!db_) return;
  // Negative waits are stored as 0, which install_busy_wait treats as "do not wait".
  busy_wait_ = std::max(wait, std::chrono::milliseconds(0));
  install_busy_wait(db_, busy_wait_);
}

Connection::Connection(sqlite3* db, std::filesystem::path path) : db_(db), path_(std::move(path)) {
  static std::atomic<uint64_t> opened{0};
  // Serials start at 1 and are not reused within the process. A move carries the serial along, so
  // it identifies the SQLite handle and not the C++ object.
  serial_ = ++opened;
}

// Two equal stamps mean that nothing was seen to change in between, and each part covers what the
// others miss. data_version moves when another connection commits but not for this one's own
// writes, which own_changes counts; schema_version catches schema changes, which the row count
// leaves out. data_version values compare only within one connection, hence the serial.
Connection::ContentStamp Connection::content_stamp() {
  ContentStamp stamp;
  stamp.connection = serial_;
  stamp.data_version = query_value("PRAGMA data_version").value_or(Value()).as_int();
  stamp.schema_version = query_value("PRAGMA schema_version").value_or(Value()).as_int();
  stamp.own_changes = sqlite3_total_changes64(db_);
  return stamp;
}

Connection::Connection(Connection&& other) noexcept
    : db_(other.db_),
      serial_(other.serial_),
      busy_wait_(other.busy_wait_),
      path_(std::move(other.path_)),
      kept_(std::move(other.kept_)) {
  // Clearing the source's handle and statements leaves its destructor nothing to do; otherwise
  // both objects would finalize the same statements and close the same handle.
  other.db_ = nullptr;
  other.kept_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The handle held so far is closed first, and a transaction still open on it is rolled back.
    close();
    db_ = other.db_;
    serial_ = other.serial_;
    busy_wait_ = other.busy_wait_;
    path_ = std::move(other.path_);
    kept_ = std::move(other.kept_);
    other.db_ = nullptr;
    other.kept_.clear();
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::finalize_kept() {
  for (auto& [sql, stmt] : kept_) sqlite3_finalize(stmt);
  kept_.clear();
}

void Connection::recycle(sqlite3_stmt* stmt) {
  constexpr size_t kKept = 32;
  sqlite3_reset(stmt);
  // A kept statement must not hold pointers into parameters that are gone by its next use.
  sqlite3_clear_bindings(stmt);  // bound texts are the caller's (SQLITE_STATIC)
  const char* text = sqlite3_sql(stmt);
  if (!text) {
    sqlite3_finalize(stmt);
    return;
  }
  // Statements are added at the back and taken out while in use, so the front one has gone unused
  // the longest and makes room when 32 are kept.
  if (kept_.size() >= kKept) {
    sqlite3_finalize(kept_.front().second);
    kept_.erase(kept_.begin());
  }
  kept_.emplace_back(text, stmt);
}

void Connection::close() {
  if (!db_) return;
  // Statements go before the handle: sqlite3_close_v2 keeps a handle with unfinalized statements
  // alive in the background, and the file would stay open.
  finalize_kept();
  if (!sqlite3_get_autocommit(db_)) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

void Connection::raise(int rc, std::string_view context) const {
  std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  if (!context.empty() && msg.empty()) msg = std::string(context);
  // The mask also covers the extended forms: 2067, a broken UNIQUE constraint, is 8 * 256 + 19,
  // and 19 is SQLITE_CONSTRAINT. Callers can thus catch IntegrityError for every kind of
  // constraint.
  if ((rc & 0xFF) == SQLITE_CONSTRAINT) throw IntegrityError(msg);
  throw DatabaseError(failure_text(db_, rc, std::move(msg)));
}

// Returns a statement the caller now owns and must finalize or give to recycle. The result is null
// for text holding only blanks or comments. Only the first statement of the text is compiled;
// tail_offset tells where the rest begins.
sqlite3_stmt* Connection::prepare(std::string_view sql, size_t* tail_offset) {
  if (!db_) throw DatabaseError("Cannot operate on a closed database.");
  // The text SQLite kept is the whole statement as given, so a kept statement
  // matches only a text that is exactly one statement.
  for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
    if (it->first == sql) {
      sqlite3_stmt* stmt = it->second;
      // base() of a reverse iterator points one element further on, so the next iterator's base is
      // the match itself. Taking it out of the store means that a nested call with the same SQL
      // compiles its own statement and does not disturb this one.
      kept_.erase(std::next(it).base());
      if (tail_offset) *tail_offset = sql.size();
      return stmt;
    }
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) raise(rc);
  if (tail_offset) *tail_offset = static_cast<size_t>(tail - sql.data());
  return stmt;
}

// Texts and bytes are bound without a copy (SQLITE_STATIC): every statement
// is finalized, or bound afresh, before the parameters it was given go away.
void Connection::bind_all(sqlite3_stmt* stmt, const Params& params) {
  int expected = sqlite3_bind_parameter_count(stmt);
  if (expected != static_cast<int>(params.size())) {
    // Finalizes the statement itself on each failure, so callers set up their StmtGuard only after
    // this method has returned; a guard made earlier would finalize twice.
    sqlite3_finalize(stmt);
    throw DatabaseError("Incorrect number of bindings supplied. The current statement uses " +
                        std::to_string(expected) + ", and there are " + std::to_string(params.size()) +
                        " supplied.");
  }
  for (size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers parameters from 1.
    int idx = static_cast<int>(i + 1);
    const auto& st = params[i].storage();
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::nullptr_t>(st)) {
      rc = sqlite3_bind_null(stmt, idx);
    } else if (auto p = std::get_if<int64_t>(&st)) {
      rc = sqlite3_bind_int64(stmt, idx, *p);
    } else if (auto p = std::get_if<double>(&st)) {
      rc = sqlite3_bind_double(stmt, idx, *p);
    } else if (auto p = std::get_if<std::string>(&st)) {
      rc = sqlite3_bind_text64(stmt, idx, p->data(), p->size(), SQLITE_STATIC, SQLITE_UTF8);
    } else if (auto p = std::get_if<Blob>(&st)) {
      rc = sqlite3_bind_blob64(stmt, idx, p->bytes.data(), p->bytes.size(), SQLITE_STATIC);
    }
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      raise(rc);
    }
  }
}

namespace {

// First keyword of a statement, upper-cased, skipping blanks and comments.
std::string first_keyword(std::string_view sql) {
  // For "  -- note\n insert into t" the blanks and the comment are skipped and the result is
  // "INSERT". Text with no leading word gives an empty string.
  size_t i = 0;
  while (i < sql.size()) {
    if (std::isspace(static_cast<unsigned char>(sql[i]))) {
      ++i;
    } else if (sql.substr(i, 2) == "--") {
      while (i < sql.size() && sql[i] != '\n') ++i;
    } else if (sql.substr(i, 2) == "/*") {
      size_t e = sql.find("*/", i + 2);
      i = e == std::string_view::npos ? sql.size() : e + 2;
    } else {
      break;
    }
  }
  std::string kw;
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i]))) {
    kw += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i])));
    ++i;
  }
  return kw;
}

Value column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: return Value(static_cast<long long>(sqlite3_column_int64(stmt, i)));
    case SQLITE_FLOAT: return Value(sqlite3_column_double(stmt, i));
    case SQLITE_TEXT: {
      const char* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      // The length comes from SQLite and not from a terminator, so texts with embedded zero bytes
      // arrive whole.
      return Value(std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt, i))));
    }
    case SQLITE_BLOB: {
      const char* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      // SQLite returns a null pointer for a blob of length zero; it becomes an empty Blob and
      // stays distinct from NULL.
      return Value(Blob{std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt, i)))});
    }
    default: return Value(nullptr);
  }
}

// Finalizes the statement when a step throws. On success the caller sets s to null, since
// finalizing null does nothing, and passes the statement to recycle.
struct StmtGuard {
  sqlite3_stmt* s;
  ~StmtGuard() { sqlite3_finalize(s); }
};

}  // namespace

// The transaction opened here stays open after the statement, even a failed one, until someone
// calls commit or rollback. Only the first keyword counts: a statement starting with WITH, or one
// that changes the schema, opens none.
void Connection::implicit_begin_if_needed(std::string_view sql) {
  std::string kw = first_keyword(sql);
  if ((kw == "INSERT" || kw == "UPDATE" || kw == "DELETE" || kw == "REPLACE") && !in_transaction()) {
    int rc = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) raise(rc);
  }
}

int64_t Connection::execute(std::string_view sql, const Params& params) {
  implicit_begin_if_needed(sql);
  sqlite3_stmt* stmt = prepare(sql);
  if (!stmt) return 0;  // blank statement
  bind_all(stmt, params);
  StmtGuard g{stmt};
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) raise(rc);
  // SQLite keeps this count from the last INSERT, UPDATE or DELETE, so the return value says
  // something only after such a statement; after a SELECT it is a leftover.
  const int64_t changed = sqlite3_changes64(db_);
  g.s = nullptr;
  recycle(stmt);
  return changed;
}

// Runs one statement per parameter set and returns the sum of the changed rows, so three
// single-row inserts give 3. If a set fails, the rows of the earlier ones remain in the open
// transaction, and the caller decides whether to commit them or roll back.
int64_t Connection::executemany(std::string_view sql, const std::vector<Params>& param_sets) {
  implicit_begin_if_needed(sql);
  sqlite3_stmt* stmt = prepare(sql);
  if (!stmt) return 0;
  StmtGuard g{stmt};
  int64_t total = 0;
  for (const auto& params : param_sets) {
    // A statement must be reset before it takes new bindings; SQLite refuses to bind one that is
    // still mid-run.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    int expected = sqlite3_bind_parameter_count(stmt);
    if (expected != static_cast<int>(params.size())) {
      throw DatabaseError("Incorrect number of bindings supplied.");
    }
    // bind_all finalizes on error; bind here directly through a temporary copy path.
    for (size_t i = 0; i < params.size(); ++i) {
      int idx = static_cast<int>(i + 1);
      const auto& st = params[i].storage();
      int rc = SQLITE_OK;
      if (std::holds_alternative<std::nullptr_t>(st)) rc = sqlite3_bind_null(stmt, idx);
      else if (auto p = std::get_if<int64_t>(&st)) rc = sqlite3_bind_int64(stmt, idx, *p);
      else if (auto p = std::get_if<double>(&st)) rc = sqlite3_bind_double(stmt, idx, *p);
      else if (auto p = std::get_if<std::string>(&st))
        rc = sqlite3_bind_text64(stmt, idx, p->data(), p->size(), SQLITE_STATIC, SQLITE_UTF8);
      else if (auto p = std::get_if<Blob>(&st))
        rc = sqlite3_bind_blob64(stmt, idx, p->bytes.data(), p->bytes.size(), SQLITE_STATIC);
      if (rc != SQLITE_OK) raise(rc);
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) raise(rc);
    total += sqlite3_changes64(db_);
  }
  g.s = nullptr;
  recycle(stmt);
  return total;
}

void Connection::executescript(std::string_view sql) {
  if (!db_) throw DatabaseError("Cannot operate on a closed database.");
  // Commits pending writes before the script starts, so they can no longer be undone if the script
  // fails. run_script leaves the transaction as it is and suits callers that need the script
  // inside it.
  if (in_transaction()) commit();
  // sqlite3_exec needs zero-terminated text, which a string_view does not promise.
  std::string s(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    if ((rc & 0xFF) == SQLITE_CONSTRAINT) throw IntegrityError(msg);
    throw DatabaseError(failure_text(db_, rc, std::move(msg)));
  }
}

void Connection::run_script(std::string_view sql) {
  if (!db_) throw DatabaseError("Cannot operate on a closed database.");
  std::string s(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    if ((rc & 0xFF) == SQLITE_CONSTRAINT) throw IntegrityError(msg);
    throw DatabaseError(failure_text(db_, rc, std::move(msg)));
  }
}

std::vector<Row> Connection::query(std::string_view sql, const Params& params) {
  // Needed for reads through this method too, because a write with a RETURNING clause also yields
  // rows.
  implicit_begin_if_needed(sql);
  sqlite3_stmt* stmt = prepare(sql);
  std::vector<Row> rows;
  if (!stmt) return rows;
  bind_all(stmt, params);
  StmtGuard g{stmt};
  // The columns are read after the first step: a statement kept from an
  // earlier use is prepared again by that step when the schema has changed.
  int rc = sqlite3_step(stmt);
  int n = sqlite3_column_count(stmt);
  // All rows of the result share this one name list, which lives as long as the last of them.
  auto names = std::make_shared<std::vector<std::string>>();
  for (int i = 0; i < n; ++i) {
    const char* nm = sqlite3_column_name(stmt, i);
    names->emplace_back(nm ? nm : "");
  }
  for (; rc == SQLITE_ROW; rc = sqlite3_step(stmt)) {
    std::vector<Value> values;
    values.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) values.push_back(column_value(stmt, i));
    rows.emplace_back(names, std::move(values));
  }
  if (rc != SQLITE_DONE) raise(rc);
  g.s = nullptr;
  recycle(stmt);
  return rows;
}

std::optional<Row> Connection::query_one(std::string_view sql, const Params& params) {
  // The whole result is fetched before the first row is picked, so add LIMIT 1 to statements that
  // could match many rows.
  auto rows = query(sql, params);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::optional<Value> Connection::query_value(std::string_view sql, const Params& params) {
  auto row = query_one(sql, params);
  // No row gives nullopt, while a row whose first column is NULL gives a Value that is null.
  if (!row || row->size() == 0) return std::nullopt;
  return row->at(0);
}

bool Connection::in_transaction() const { return db_ && !sqlite3_get_autocommit(db_); }

void Connection::begin() {
  if (!db_) throw DatabaseError("Cannot operate on a closed database.");
  int rc = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) raise(rc);
}

void Connection::begin_immediate() {
  if (!db_) throw DatabaseError("Cannot operate on a closed database.");
  // Takes the write lock now, so waiting for another writer happens here. After a plain BEGIN the
  // lock is requested only at the first write, which can fail with SQLITE_BUSY when the
  // transaction has already read.
  int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) raise(rc);
}

void Connection::commit() {
  // Does nothing outside a transaction, so callers may commit without knowing whether their
  // statements opened one.
  if (!in_transaction()) return;
  int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) raise(rc);
}

void Connection::rollback() {
  if (!in_transaction()) return;
  int rc = sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) raise(rc);
}

int64_t Connection::last_insert_rowid() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }

// ---- Transaction -------------------------------------------------------------

Transaction::Transaction(Connection& conn, Mode mode) : conn_(conn) {
  // SQLite does not nest BEGIN, so writes still pending on the connection are committed first and
  // survive a rollback of this object. WriteScope joins the open transaction instead.
  if (conn_.in_transaction()) conn_.commit();
  if (mode == Mode::Immediate) conn_.begin_immediate();
  else conn_.begin();
}

Transaction::~Transaction() {
  if (!done_) {
    try {
      conn_.rollback();
    } catch (...) {
    }
  }
}

void Transaction::commit() {
  conn_.commit();
  // Set only after the commit succeeded; when it throws, the destructor still rolls back.
  done_ = true;
}

// ---- WriteScope --------------------------------------------------------------

WriteScope::WriteScope(Connection& conn, Transaction::Mode mode) : conn_(conn), nested_(conn.in_transaction()) {
  // Inside an open transaction the scope becomes a savepoint. Nested scopes may share the name,
  // because SQLite matches it to the most recent savepoint.
  if (nested_) conn_.execute("SAVEPOINT larkspan_write");
  else if (mode == Transaction::Mode::Immediate) conn_.begin_immediate();
  else conn_.begin();
}

WriteScope::~WriteScope() {
  if (done_) return;
  try {
    // Some errors, a full disk for one, make SQLite roll back the whole transaction itself; the
    // savepoint is then gone as well and there is nothing to undo.
    if (!conn_.in_transaction()) return;
    if (nested_) {
      // ROLLBACK TO undoes the changes but leaves the savepoint in place, so RELEASE has to follow
      // to remove it. The outer transaction stays open with its earlier writes.
      conn_.execute("ROLLBACK TO larkspan_write");
      conn_.execute("RELEASE larkspan_write");
    } else {
      conn_.rollback();
    }
  } catch (...) {
  }
}

void WriteScope::commit() {
  // For a nested scope this only merges the changes into the outer transaction: they reach the
  // file when that one commits and vanish if it rolls back.
  if (nested_) conn_.execute("RELEASE larkspan_write");
  else conn_.commit();
  done_ = true;
}

}  // namespace larkspan::db
