#include "larkspan/db/store.h"

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "larkspan/common/crypto.h"
#include "larkspan/common/html.h"
#include "larkspan/common/regex.h"
#include "larkspan/common/strings.h"
#include "larkspan/common/time.h"
#include "larkspan/common/unicode.h"
#include "larkspan/db/bank_copy.h"
#include "larkspan/db/bank_migrations.h"
#include "larkspan/db/basket_migrate.h"
#include "larkspan/db/file_head.h"
#include "larkspan/db/hash_upgrade.h"
#include "larkspan/db/search_index.h"
#include "larkspan/opc/readable_markup.h"

namespace larkspan::db {

namespace fs = std::filesystem;

namespace {

// A file-system failure as the error kind callers catch.
[[noreturn]] void raise_fs(const fs::filesystem_error& e) {
  const auto code = e.code();
  if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted) {
    throw PermissionError(e.what());
  }
  if (code == std::errc::no_such_file_or_directory) throw FileNotFoundError(e.what());
  throw OSError(e.what());
}

// The shared connection settings on a freshly opened connection; `wal`
// false leaves the file's journal mode as it is (switching it is a write),
// and only reads the schema, so that a file that cannot be read fails here.
void configure(Connection& conn, bool foreign_keys, bool wal) {
  // The busy time-out goes first, so that switching a new file to WAL waits
  // for a lock held elsewhere instead of failing at once.
  conn.set_busy_wait(kDefaultBusyWait);
  if (!wal) {
    conn.query("SELECT 1 FROM sqlite_master LIMIT 1");
    if (foreign_keys) conn.execute("PRAGMA foreign_keys=ON");
    return;
  }
  // Switching a file to WAL needs a lock that SQLite does not wait for: when
  // two programs open a new file at the same moment, one of them meets a
  // busy lock here at once. It is retried within the busy time-out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(5000);
  while (true) {
    try {
      conn.query("PRAGMA journal_mode=WAL");
      break;
    } catch (const DatabaseError&) {
      const int code = sqlite3_errcode(conn.handle()) & 0xFF;
      if ((code != SQLITE_BUSY && code != SQLITE_LOCKED) || std::chrono::steady_clock::now() >= deadline) {
        throw;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (foreign_keys) conn.execute("PRAGMA foreign_keys=ON");
}

// A file opened by `open` with the shared settings. On a disk too full for
// the shared-memory index that the write-ahead log needs beside the file, it
// is opened again in exclusive locking mode, whose index lives in this
// process's memory: the file can still be read (a write fails for want of
// space). Such a connection holds the file's lock until it is closed, so
// conn_cache never keeps one.
template <class Open>
Connection configured(Open open, bool foreign_keys, bool wal = true) {
  Connection conn = open();
  try {
    configure(conn, foreign_keys, wal);
    return conn;
  } catch (const DatabaseError&) {
    const int err = conn.is_open() ? sqlite3_system_errno(conn.handle()) : 0;
    if (err != ENOSPC && err != EDQUOT) throw;
  }
  conn.close();
  Connection again = open();
  again.execute("PRAGMA locking_mode=EXCLUSIVE");
  configure(again, foreign_keys, wal);
  return again;
}

// SQLite's "file is not a database" as a message a user understands; the
// SQLite text stays in it.
[[noreturn]] void raise_open_failure(const DatabaseError& e, const fs::path& db_path) {
  std::string msg = e.what();
  if (str::contains(msg, "file is not a database")) {
    throw DatabaseError("无法打开数据库文件（文件已损坏或不是数据库）: " + db_path.string() + ": " + msg);
  }
  throw;
}

Connection migrated(Connection conn, const fs::path& db_path) {
  detail::migrate_conn(conn, db_path);
  // Callers rely on receiving a connection with no transaction open.
  if (conn.in_transaction()) conn.commit();
  return conn;
}

// The suffix of the final component: from the last dot, when that dot is
// neither the first nor the last character; lower-cased.
std::string file_kind(const fs::path& db_path) {
  std::string name = db_path.filename().string();
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  return str::to_lower_ascii(name.substr(dot));
}

// Times and permission bits, by path: neither file is opened.
void copy_metadata(const fs::path& from, const fs::path& to) {
  fs::last_write_time(to, fs::last_write_time(from));
  fs::permissions(to, fs::status(from).permissions(), fs::perm_options::replace);
}

// For files that are not databases only (a database is copied through
// SQLite, see backup_db).
void copy_with_metadata(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  copy_metadata(from, to);
}

// Every page of `source` written over the database at `target` with SQLite's
// backup API, then checkpointed into the file (best effort: a reader of
// another connection may keep the pages in the log a while longer).
void restore_through_sqlite(const fs::path& source, const fs::path& target) {
  Connection from = Connection::open_raw_existing(source);
  Connection to = Connection::open_raw_existing(target);
  sqlite3_backup* backup = sqlite3_backup_init(to.handle(), "main", from.handle(), "main");
  if (!backup) throw DatabaseError(sqlite3_errmsg(to.handle()));
  const int step = sqlite3_backup_step(backup, -1);
  sqlite3_backup_finish(backup);
  if (step != SQLITE_DONE) {
    const int code = sqlite3_errcode(to.handle()) != SQLITE_OK ? sqlite3_errcode(to.handle()) : step;
    throw DatabaseError(std::string("恢复备份失败: ") + sqlite3_errstr(code));
  }
  try {
    to.query("PRAGMA wal_checkpoint(TRUNCATE)");
  } catch (const DatabaseError&) {
  }
}

}  // namespace

Connection detail::connect_wal(const fs::path& db_path, bool foreign_keys) {
  fs::path parent = db_path.parent_path();
  if (!parent.empty()) {
    try {
      fs::create_directories(parent);
    } catch (const fs::filesystem_error& e) {
      raise_fs(e);
    }
  }
  try {
    return configured([&] { return Connection::open_raw(db_path); }, foreign_keys);
  } catch (const IntegrityError&) {
    throw;
  } catch (const DatabaseError& e) {
    raise_open_failure(e, db_path);
  }
}

Connection detail::get_conn(const fs::path& db_path) {
  Connection conn = detail::connect_wal(db_path);
  try {
    return migrated(std::move(conn), db_path);
  } catch (const IntegrityError&) {
    throw;
  } catch (const DatabaseError& e) {
    raise_open_failure(e, db_path);
  }
}

namespace {

// An existing regular file with the shared settings, nothing upgraded.
Connection open_existing_file(const fs::path& db_path, bool wal) {
  std::error_code ec;
  if (!fs::is_regular_file(db_path, ec)) {
    throw FileNotFoundError("数据库文件不存在: " + db_path.string());
  }
  try {
    return configured([&] { return Connection::open_raw_existing(db_path); }, true, wal);
  } catch (const IntegrityError&) {
    throw;
  } catch (const DatabaseError& e) {
    if (!fs::is_regular_file(db_path, ec)) {
      throw FileNotFoundError("数据库文件不存在: " + db_path.string());
    }
    raise_open_failure(e, db_path);
  }
}

}  // namespace

Connection detail::open_to_read(const fs::path& db_path) { return open_existing_file(db_path, false); }

Connection detail::open_existing(const fs::path& db_path) {
  Connection conn = open_existing_file(db_path, true);
  try {
    return migrated(std::move(conn), db_path);
  } catch (const IntegrityError&) {
    throw;
  } catch (const DatabaseError& e) {
    raise_open_failure(e, db_path);
  }
}

void detail::migrate_conn(Connection& conn, const fs::path& db_path) {
  const std::string kind = file_kind(db_path);
  if (kind == ".lqbx") {
    detail::migrate_bank(conn);
    detail::migrate_shared_hashes(conn);
    detail::migrate_clean_content_html(conn);
    detail::migrate_search_index(conn, db_path);
    // The hashes are brought up to date in the background, never here; it
    // is handed the bank last, so that its first step does not hold the
    // lock that the open's own short transactions above take without waiting.
    detail::schedule_hash_upgrade(conn, db_path);
  } else if (kind == ".stl") {
    detail::migrate_basket_db(conn);
  }
}

std::string now_iso() { return utc_now_iso(); }

std::string generate_id() { return uuid4(); }

std::string opc_strip_text(std::string_view opc_str, size_t max_len) {
  if (opc_str.empty()) return "";
  auto cut = [max_len](std::string s) {
    return max_len > 0 ? unicode::truncate(s, max_len) : s;
  };
  if (!str::contains(opc_str, "<w:t") && !str::contains(opc_str, "<m:t")) {
    return cut(std::string(opc_str));
  }
  static const Regex text_re(R"(<(?:w|m):t\b[^>]*>(.*?)</(?:w|m):t>)", Regex::DOTALL);
  static const Regex tag_re(R"(<[^>]+>)");
  static const Regex blanks_re(R"([ \t]+)");
  std::string subject = unicode::is_valid_utf8(opc_str) ? std::string(opc_str)
                                                        : unicode::sanitize_utf8(opc_str);
  std::string storage;
  if (std::string_view readable = opc::readable_markup(subject, storage); readable.data() != subject.data())
    subject = std::move(storage);
  std::string joined;
  for (const Match& m : text_re.find_all(subject)) joined.append(m.group(1));
  std::string text = tag_re.sub("", joined);
  text = html_unescape(text);
  text = unicode::strip(text);
  text = blanks_re.sub(" ", text);
  return cut(std::move(text));
}

fs::path backup_path(const fs::path& db_path) {
  fs::path p = db_path;
  p += ".bak";
  return p;
}

std::optional<fs::path> backup_db(const fs::path& db_path) {
  std::error_code ec;
  if (!fs::exists(db_path, ec)) return std::nullopt;
  fs::path target = backup_path(db_path);
  try {
    if (is_sqlite_file(db_path)) {
      // Read through SQLite, in one read transaction: the copy holds what
      // still sits in the write-ahead log, and no descriptor of the live
      // file is opened (or closed) outside SQLite.
      copy_database_consistent(db_path, target);
      copy_metadata(db_path, target);
    } else {
      copy_with_metadata(db_path, target);  // not a database: nothing holds locks on it
    }
  } catch (const OSError&) {
    return std::nullopt;
  } catch (const fs::filesystem_error&) {
    return std::nullopt;
  }
  return target;
}

bool restore_backup(const fs::path& db_path) {
  fs::path source = backup_path(db_path);
  std::error_code ec;
  if (!fs::exists(source, ec)) return false;
  try {
    if (is_sqlite_file(db_path)) {
      // Written through SQLite into the database itself, as one write
      // transaction: connections that hold it open (of this process or
      // another) keep their locks and see the restored content, and a log
      // left beside it is recovered first, never replayed over it later.
      restore_through_sqlite(source, db_path);
      copy_metadata(source, db_path);
    } else {
      // Not a database (missing, empty or of other content), so no
      // connection holds it: side files of an earlier database there would be
      // replayed over the restored file and corrupt it.
      for (const char* side : {"-wal", "-shm"}) {
        fs::path p = db_path;
        p += side;
        fs::remove(p);
      }
      copy_with_metadata(source, db_path);
    }
  } catch (const fs::filesystem_error&) {
    return false;
  }
  return true;
}

}  // namespace larkspan::db
