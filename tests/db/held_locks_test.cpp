// The store operations that look at a database as a whole file (its header,
// its kind, a copy, a backup and its restore), run while this process holds
// the file open as the server holds a bank: none may cost the process its
// locks, so another program's close leaves the write-ahead log in place.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "larkspan/common/errors.h"
#include "larkspan/db/bank_copy.h"
#include "larkspan/db/basket.h"
#include "larkspan/db/basket_exchange.h"
#include "larkspan/db/conn_cache.h"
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

// A copy or export never replaces a database that a connection holds open
// (here this process's own, as another thread of the server would): the
// holder keeps its file, its log and its locks. Once nobody holds it (an idle
// cached connection is no holder), it is replaced, and no log of the old file
// is left beside the new one.
TEST(HeldLocks, AReplaceLeavesADatabaseInUseAlone) {
  test::TempDir dir;
  const fs::path bank = dir.path() / "source.lqbx";
  {
    Connection c = detail::connect_wal(bank);
    c.executescript("CREATE TABLE copied (x TEXT); INSERT INTO copied VALUES ('新内容');");
  }
  const fs::path basket = dir.path() / "source.stl";
  create_basket_db(basket);
  struct Case {
    const char* what;
    const char* target;
    const char* new_table;  // a table the new file has
    std::function<void(const fs::path& target)> replace;
    bool earlier_basket = false;  // an export writes over an earlier basket file only
  };
  const Case cases[] = {
      {"consistent copy", "in_use.lqbx", "copied", [&](const fs::path& t) { copy_database_consistent(bank, t); }},
      {"basket export", "in_use.stl", "basket_items", [&](const fs::path& t) { export_basket_to_stl(basket, t); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path target = dir.path() / c.target;
    if (c.earlier_basket) {
      create_basket_db(target);
      detail::close_cached_conns(target);
    }
    {
      test::HeldDatabase held(target);
      ASSERT_EQ(held.other_program_round("before"), "");
      EXPECT_THROW(c.replace(target), ValueError);
      EXPECT_EQ(held.other_program_round("after"), "");
    }
    for (const auto& e : fs::directory_iterator(dir.path())) {
      EXPECT_FALSE(e.path().extension() == ".tmp") << "left behind: " << e.path();
    }
    // Still the holder's file, with both programs' marks.
    test::ShellRun marks = test::sqlite_shell(target, "SELECT count(*) FROM marks;");
    ASSERT_TRUE(marks.ok) << marks.err;
    EXPECT_EQ(marks.out, "4\n");

    { auto idle = detail::lease_conn(target); }  // left cached, idle
    c.replace(target);
    for (const char* side : {"-wal", "-shm", "-journal"}) EXPECT_FALSE(fs::exists(target.string() + side)) << side;
    test::ShellRun tables = test::sqlite_shell(target, "SELECT name FROM sqlite_master WHERE name IN ('marks', '" +
                                                           std::string(c.new_table) + "');");
    ASSERT_TRUE(tables.ok) << tables.err;
    EXPECT_EQ(tables.out, std::string(c.new_table) + "\n");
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
