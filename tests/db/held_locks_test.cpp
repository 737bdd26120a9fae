// The store operations that look at a database as a whole file (its header,
// its kind, a copy, a backup and its restore), run while this process holds
// the file open as the server holds a bank: none may cost the process its
// locks, so another program's close leaves the write-ahead log in place.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "larkspan/db/bank_copy.h"
#include "larkspan/db/file_head.h"
#include "larkspan/db/store.h"
#include "larkspan/db/store_file_check.h"
#include "support/held_database.h"
#include "support/temp_dir.h"

namespace larkspan::db {
namespace {

namespace fs = std::filesystem;

TEST(HeldLocks, WholeFileOperationsKeepTheLocksOfAHeldDatabase) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& held, const fs::path& dir)> run;
  };
  const Case cases[] = {
      {"header", [](const fs::path& held, const fs::path&) { EXPECT_TRUE(is_sqlite_file(held)); }},
      {"kind check", [](const fs::path& held, const fs::path&) { check_store_file(held, StoreKind::bank); }},
      {"bank test", [](const fs::path& held, const fs::path&) { EXPECT_TRUE(is_bank_file(held)); }},
      {"consistent copy",
       [](const fs::path& held, const fs::path& dir) { copy_database_consistent(held, dir / "copy.lqbx"); }},
      {"backup", [](const fs::path& held, const fs::path&) { EXPECT_TRUE(backup_db(held)); }},
      {"restore",
       [](const fs::path& held, const fs::path&) {
         ASSERT_TRUE(backup_db(held));
         EXPECT_TRUE(restore_backup(held));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    test::HeldDatabase held(dir.path() / "held.lqbx");
    ASSERT_EQ(held.other_program_round("before"), "");
    c.run(held.path(), dir.path());
    EXPECT_EQ(held.other_program_round("after"), "");
  }
}

// The header read through SQLite tells databases from every other file, by
// content alone.
TEST(FileHead, HeaderThroughSqlite) {
  test::TempDir dir;
  const fs::path db = dir.path() / "notes.txt";
  { Connection c = detail::connect_wal(db); }
  const fs::path text = dir.path() / "a.lqbx", tiny = dir.path() / "tiny", empty = dir.path() / "empty";
  test::write_file(text, "SQLite format 2 and then some words");
  test::write_file(tiny, "SQL");
  test::write_file(empty, "");
  EXPECT_TRUE(is_sqlite_file(db));
  EXPECT_FALSE(is_sqlite_file(text));
  EXPECT_FALSE(is_sqlite_file(tiny));
  EXPECT_FALSE(is_sqlite_file(empty));
  EXPECT_FALSE(is_sqlite_file(dir.path() / "missing"));
  EXPECT_FALSE(is_sqlite_file(dir.path()));
  EXPECT_EQ(read_file_head(tiny, 16), "SQL");
  EXPECT_EQ(read_file_head(text, 6), "SQLite");
  EXPECT_EQ(read_file_head(empty, 16), "");
  EXPECT_FALSE(read_file_head(dir.path() / "missing", 16));
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
  EXPECT_FALSE(fs::exists(dir.path() / "tiny-shm"));
}

}  // namespace
}  // namespace larkspan::db
