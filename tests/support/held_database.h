// A database that this process holds open the way the server holds a bank,
// and another program (the sqlite3 shell, a real child process) opening,
// writing and closing the same file.
//
// POSIX record locks belong to the process: when code of this process opens
// and closes the file outside SQLite, the locks of its connection are gone,
// the other program's close takes itself for the last one and deletes the
// write-ahead log this connection still uses. A round of the other program
// after the code under test shows whether that happened.
#pragma once

#include <filesystem>
#include <string>

#include "larkspan/db/connection.h"
#include "larkspan/db/store.h"
#include "larkspan/platform/process.h"

namespace larkspan::test {

// The sqlite3 shell on `file` with `sql` (a busy time-out of 5 s): exit
// status 0 and its standard output, one value a line, or what went wrong.
struct ShellRun {
  bool ok = false;
  std::string out;
  std::string err;
};
inline ShellRun sqlite_shell(const std::filesystem::path& file, const std::string& sql) {
  platform::ProcessOptions o;
  o.argv = {"sqlite3", "-batch", "-bail", "-cmd", ".timeout 5000", file.string(), sql};
  auto out = platform::Process::spawn(o)->communicate(60.0);
  if (!out) return {false, "", "the sqlite3 shell did not end"};
  return {out->status.success(), out->out, out->err};
}

class HeldDatabase {
 public:
  // Opens `path` as the programs do (a .lqbx path becomes a bank, a .stl
  // path a basket) and keeps the connection, with a table of marks.
  explicit HeldDatabase(std::filesystem::path path) : path_(std::move(path)), conn_(db::detail::get_conn(path_)) {
    conn_.execute("CREATE TABLE IF NOT EXISTS marks (who TEXT)");
    conn_.commit();
  }
  const std::filesystem::path& path() const { return path_; }

  // This connection writes a mark, the other program reads it, writes its
  // own and closes the file; then the log must still be there and this
  // connection must read the other's mark. Empty when all of that held,
  // else what did not.
  std::string other_program_round(const std::string& tag) {
    conn_.execute("INSERT INTO marks VALUES (?)", {"held " + tag});
    conn_.commit();
    ShellRun run = sqlite_shell(path_, "SELECT count(*) FROM marks WHERE who = 'held " + tag +
                                           "'; INSERT INTO marks VALUES ('other " + tag + "');");
    if (!run.ok) return "the other program failed: " + run.err;
    if (run.out != "1\n") return "the other program does not see this connection's write: " + run.out;
    if (!std::filesystem::exists(path_.string() + "-wal")) return "the write-ahead log in use was deleted";
    if (!conn_.query_value("SELECT 1 FROM marks WHERE who = ?", {"other " + tag}))
      return "this connection does not see the other program's write";
    return "";
  }

 private:
  std::filesystem::path path_;
  db::Connection conn_;
};

}  // namespace larkspan::test
