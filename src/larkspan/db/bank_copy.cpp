#include "larkspan/db/bank_copy.h"

#include <sqlite3.h>

#include "larkspan/common/errors.h"
#include "larkspan/common/strings.h"
#include "larkspan/db/conn_cache.h"
#include "larkspan/db/connection.h"
#include "larkspan/db/store.h"
#include "larkspan/platform/replace_file.h"
#include "larkspan/platform/write_target.h"

namespace larkspan::db {
namespace fs = std::filesystem;

namespace {

void remove_side_files(const fs::path& p) {
  std::error_code ec;
  for (const char* suffix : {"-wal", "-shm", "-journal"}) fs::remove(fs::path(p.string() + suffix), ec);
}

// The database at a path, when one is there, locked against every other
// connection by a connection of its own. In exclusive locking mode SQLite
// keeps the lock on the file itself from the first transaction until the
// connection closes, and keeps the index of the log in its own memory (the
// -shm file is never touched); every other connection, idle ones included,
// holds a shared lock on the file while it has it open, so the lock is not
// granted while any is there.
class ExclusiveHold {
 public:
  explicit ExclusiveHold(const fs::path& target) : target_(target) {
    std::error_code ec;
    if (!fs::exists(target, ec)) return;
    detail::close_cached_conns(target);  // our own idle connections are no users
    Connection conn = Connection::open_raw_existing(target);
    conn.set_busy_wait(std::chrono::milliseconds(1000));
    int rc = SQLITE_OK;
    for (const char* sql : {"PRAGMA locking_mode=EXCLUSIVE", "BEGIN EXCLUSIVE", "COMMIT"}) {
      rc = sqlite3_exec(conn.handle(), sql, nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK) break;
    }
    const int primary = rc & 0xff;
    if (primary == SQLITE_NOTADB) return;  // no database: nobody's connection is on it
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
      throw ValueError("目标文件正在被使用，未覆盖: " + target.string());
    }
    if (rc != SQLITE_OK) throw DatabaseError(sqlite3_errmsg(conn.handle()) + std::string(": ") + target.string());
    conn_ = std::move(conn);
  }

  // Right before the rename: what the log of the held database holds goes
  // into it and SQLite removes the log; side files nobody can be using go.
  void settle() {
    if (conn_.is_open()) {
      auto mode = conn_.query_value("PRAGMA journal_mode=DELETE");
      if (!mode || str::to_lower_ascii(mode->as_text()) != "delete") {
        throw DatabaseError("无法写回目标文件的日志: " + target_.string());
      }
    }
    remove_side_files(target_);
  }

 private:
  fs::path target_;
  Connection conn_;
};

}  // namespace

bool is_bank_file(const fs::path& path) {
  std::error_code ec;
  if (!str::ends_with(str::to_lower_ascii(path.filename().string()), ".lqbx") || !fs::is_regular_file(path, ec)) {
    return false;
  }
  try {
    Connection conn = Connection::open_raw(path, /*read_only=*/true);
    return conn.query_value("SELECT 1 FROM sqlite_master WHERE type='table' AND name='bank_meta'").has_value();
  } catch (const DatabaseError&) {
    return false;
  }
}

void replace_database_file(const fs::path& target, const std::function<void(const fs::path& temp)>& fill,
                           WrittenFor written_for) {
  if (written_for == WrittenFor::user) platform::check_write_target(target);
  ExclusiveHold hold(target);
  auto write = [&](const fs::path& tmp) {
    fill(tmp);
    hold.settle();
  };
  if (written_for == WrittenFor::user) {
    platform::replace_chosen_file(target, write);
  } else {
    platform::replace_file(target, write);
  }
}

void copy_database_consistent(const fs::path& source, const fs::path& target, WrittenFor written_for) {
  try {
    replace_database_file(
        target,
        [&](const fs::path& tmp) {
          Connection conn = Connection::open_raw_existing(source);
          conn.execute("VACUUM INTO ?", {tmp.string()});
          conn.close();
        },
        written_for);
  } catch (const fs::filesystem_error& e) {
    throw OSError(e.code().message());
  }
}

}  // namespace larkspan::db
