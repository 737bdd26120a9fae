/*
 * Exercises the store layer on real SQLite files: opening and upgrading connections, generated ids
 * and times, text taken out of markup, and backup with restore. Tests that touch the disk make
 * their own temporary folder, so they share no state and can run in any order. Where a test has to
 * see what a closed connection left behind, an inner block ends that connection's life before the
 * file is opened again. Raw connections serve to build old files or to look at a file without
 * starting another upgrade.
 */
#include "larkspan/db/store.h"

#include <gtest/gtest.h>

#include <set>

#include "larkspan/common/errors.h"
#include "larkspan/common/regex.h"
#include "support/temp_dir.h"

namespace larkspan::db {
namespace {

namespace fs = std::filesystem;

TEST(StoreOpen, CreatesFolderChainAndAppliesSettings) {
  test::TempDir dir;
  const fs::path path = dir.path() / "a" / "b" / "c" / "x.db";
  {
    Connection conn = detail::connect_wal(path);
    EXPECT_EQ(conn.query_value("PRAGMA journal_mode")->as_text(), "wal");
    EXPECT_EQ(conn.busy_wait(), std::chrono::milliseconds(5000));
    EXPECT_EQ(conn.query_value("PRAGMA foreign_keys")->as_int(), 1);
    // Applying the settings must leave no transaction open, or a caller's first commit or rollback
    // would cover more than its own work.
    EXPECT_FALSE(conn.in_transaction());
  }
  EXPECT_TRUE(fs::is_regular_file(path));
  // SQLite keeps foreign_keys per connection, not in the file, so the same file that reported 1
  // above can report 0 here.
  Connection off = detail::connect_wal(path, /*foreign_keys=*/false);
  EXPECT_EQ(off.query_value("PRAGMA foreign_keys")->as_int(), 0);
}

TEST(StoreOpen, UncommittedInsertIsRolledBackOnClose) {
  test::TempDir dir;
  const fs::path path = dir.path() / "t.db";
  {
    Connection c = detail::connect_wal(path);
    c.execute("CREATE TABLE t (v TEXT)");
    c.execute("INSERT INTO t VALUES ('kept')");
    c.commit();
    // The commit above ended the first transaction, so this insert starts a new one that is still
    // open when the block closes the connection.
    c.execute("INSERT INTO t VALUES ('lost')");
  }
  Connection c = detail::connect_wal(path);
  auto rows = c.query("SELECT v FROM t");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["v"].as_text(), "kept");
}

TEST(StoreOpen, FolderThatCannotBeCreatedIsAnOSError) {
  test::TempDir dir;
  test::write_file(dir.path() / "plain", "x");
  // A file stands where a folder would have to be made.
  EXPECT_THROW(detail::connect_wal(dir.path() / "plain" / "sub" / "x.db"), OSError);
}

TEST(StoreOpen, NotADatabaseIsADatabaseErrorAndTheFileIsUntouched) {
  test::TempDir dir;
  // An empty file would count as a new database to SQLite, so the junk has to be long enough to be
  // read as a bad header.
  const std::string junk(4096, 'Z');
  // The suffix decides which upgrade get_conn runs, so a bank name, a basket name and a plain one
  // must each end in the same error.
  for (const char* name : {"junk.lqbx", "junk.stl", "junk.db"}) {
    const fs::path path = dir.path() / name;
    test::write_file(path, junk);
    // Handlers are tried in order, so naming IntegrityError first tells it apart even where it
    // would also match DatabaseError.
    try {
      detail::get_conn(path);
      ADD_FAILURE() << name << " opened";
    } catch (const IntegrityError&) {
      ADD_FAILURE() << "wrong kind";
    } catch (const DatabaseError& e) {
      EXPECT_NE(std::string(e.what()).find("不是数据库"), std::string::npos) << e.what();
    }
    // Comparing all the bytes shows that the failed open wrote neither a header nor a table.
    EXPECT_EQ(test::read_file(path), junk) << name;
  }
}

TEST(StoreOpen, OpenExistingNeverCreatesAnything) {
  test::TempDir dir;
  const fs::path missing_dir = dir.path() / "nope";
  EXPECT_THROW(detail::open_existing(missing_dir / "b.lqbx"), FileNotFoundError);
  EXPECT_FALSE(fs::exists(missing_dir));
  EXPECT_THROW(detail::open_existing(dir.path() / "b.lqbx"), FileNotFoundError);
  EXPECT_FALSE(fs::exists(dir.path() / "b.lqbx"));
  // A folder with a bank's name is no file to open, so it has to be reported just like a missing
  // one.
  fs::create_directory(dir.path() / "d.lqbx");
  EXPECT_THROW(detail::open_existing(dir.path() / "d.lqbx"), FileNotFoundError);

  // An existing bank without a questions table is still upgraded.
  {
    Connection raw = Connection::open_raw(dir.path() / "old.lqbx");
    raw.execute("CREATE TABLE unrelated (x)");
  }
  Connection conn = detail::open_existing(dir.path() / "old.lqbx");
  EXPECT_TRUE(conn.query_one("SELECT name FROM sqlite_master WHERE name = 'questions'"));
  EXPECT_EQ(conn.query_value("PRAGMA foreign_keys")->as_int(), 1);
  // The upgrade has to finish its own transaction before the connection is handed over.
  EXPECT_FALSE(conn.in_transaction());
}

TEST(StoreMigrateConn, DispatchesByFinalSuffixIgnoringCase) {
  test::TempDir dir;
  struct Case {
    const char* name;
    bool upgraded_as_bank;
  };
  // The suffix follows std::filesystem rules: "d.lqbx.bak" ends in ".bak", "e.lqbx." ends in ".",
  // and ".lqbx" is a whole name with no extension, so none of them is upgraded as a bank.
  const Case cases[] = {
      {"a.lqbx", true},       {"B.LQBX", true},         {"c.LqBx", true},
      {"d.lqbx.bak", false},  {".lqbx", false},         {"user_config.db", false},
      {"e.lqbx.", false},     {"noext", false},
  };
  for (const Case& c : cases) {
    const fs::path path = dir.path() / c.name;
    { Connection conn = detail::get_conn(path); }
    // Reopened raw, so the table found here was made by the get_conn above and not by this look at
    // the file.
    Connection raw = Connection::open_raw(path);
    const bool has_questions =
        raw.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'questions'").has_value();
    EXPECT_EQ(has_questions, c.upgraded_as_bank) << c.name;
  }
}

TEST(StoreMigrateConn, BasketFilesGoThroughTheBasketUpgrade) {
  test::TempDir dir;
  // A basket file without its items table is left for the basket creation.
  const fs::path empty = dir.path() / "empty.stl";
  { Connection conn = detail::get_conn(empty); }
  {
    Connection raw = Connection::open_raw(empty);
    // A count of zero covers indexes and triggers as well as tables: the upgrade may not leave
    // half a basket behind.
    EXPECT_EQ(raw.query_value("SELECT COUNT(*) FROM sqlite_master")->as_int(), 0);
  }
  // An older basket gains the content hash column.
  const fs::path old = dir.path() / "old.STL";
  {
    Connection raw = Connection::open_raw(old);
    // The table has no content_hash column, and the upper-case suffix of the file shows that
    // baskets, too, are recognised in either case.
    raw.executescript(
        "CREATE TABLE basket_items (id TEXT PRIMARY KEY, question_id TEXT NOT NULL, "
        "source_db TEXT NOT NULL, question_type TEXT, sort_order INTEGER DEFAULT 0, added_at TEXT)");
  }
  Connection conn = detail::get_conn(old);
  EXPECT_FALSE(conn.in_transaction());
  bool has_hash = false;
  for (const Row& r : conn.query("PRAGMA table_info(basket_items)")) has_hash |= r["name"].as_text() == "content_hash";
  EXPECT_TRUE(has_hash);
}

TEST(StoreIds, GeneratedIdentifiersAreCanonicalV4) {
  std::set<std::string> seen;
  // Lower-case hex only; the third group starts with the version digit 4 and the fourth with the
  // variant digit 8, 9, a or b. 32 digits and 4 hyphens make the 36 characters.
  const Regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (int i = 0; i < 200; ++i) {
    std::string id = generate_id();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_TRUE(form.fullmatch(id)) << id;
    EXPECT_TRUE(seen.insert(id).second) << "repeated " << id;
  }
}

TEST(StoreTime, UtcTextForm) {
  const Regex form(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{6})?\+00:00)");
  const std::string t = now_iso();
  EXPECT_TRUE(form.fullmatch(t)) << t;
  // The whole-second form sorts before every fractional time of that second.
  EXPECT_LT(std::string("2026-04-13T10:30:00+00:00"), std::string("2026-04-13T10:30:00.000001+00:00"));
}

TEST(StoreStripText, Table) {
  struct Case {
    const char* input;
    size_t max_len;
    const char* expected;
  };
  // A max_len of 0 means no limit. Input without text or table tags comes back undecoded: "  &amp;
  // raw  " cut at 4 is "  &a", in the middle of the entity. With such tags, only text elements
  // count, entities are decoded, blanks are collapsed and the ends trimmed, while a newline stays.
  // A longer name such as w:tab is not taken for w:t.
  const Case cases[] = {
      {"", 0, ""},
      {"plain  text <b>kept</b>", 0, "plain  text <b>kept</b>"},
      {"<w:p></w:p>", 0, "<w:p></w:p>"},
      {"  &amp; raw  ", 4, "  &a"},
      {"<w:tbl><w:tc><w:t>", 0, ""},
      {"<w:tbl><w:tc></w:tc></w:tbl>", 0, ""},
      {"<w:t></w:t>", 0, ""},
      {"<w:r><w:t xml:space=\"preserve\"> a&lt;b </w:t></w:r><m:r><m:t>x</m:t></m:r>", 0, "a<b x"},
      {"<w:t>\xC2\xA0\xE3\x80\x80 a \t\t b\xE3\x80\x80</w:t>", 0, "a b"},
      {"<w:t>line1\nline2</w:t>", 0, "line1\nline2"},
      {"<w:t/>x<w:t>y</w:t>", 0, "xy"},
      {"<w:tab/><w:t>a</w:t><w:tbl>b</w:tbl><a:t>c</a:t>", 0, "a"},
      {"<w:t>&#x4E2D;&#25991;&nbsp;</w:t>", 0, "中文"},
      {"<w:t>四个汉字</w:t>", 3, "四个汉"},
      {"<w:t>abc</m:t>", 0, "abc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(opc_strip_text(c.input, c.max_len), c.expected) << c.input;
  }
  // The limit counts characters, not bytes: three characters of three UTF-8 bytes each give nine,
  // and none is split.
  EXPECT_EQ(opc_strip_text("<w:t>四个汉字</w:t>", 3).size(), 9u);
}

TEST(StoreBackup, BackupRestoreRoundTripIncludesWalContent) {
  test::TempDir dir;
  const fs::path db = dir.path() / "physics.lqbx";
  // With no database there is nothing to back up, and with no backup nothing to restore; both are
  // told by the return value, not by an exception.
  EXPECT_FALSE(backup_db(db).has_value());
  EXPECT_FALSE(restore_backup(db));

  Connection writer = detail::connect_wal(db);
  writer.execute("CREATE TABLE t (v TEXT)");
  writer.execute("INSERT INTO t VALUES ('one')");
  writer.commit();  // still only in the -wal side file while `writer` is open
  auto bak = backup_db(db);
  ASSERT_TRUE(bak.has_value());
  EXPECT_EQ(*bak, dir.path() / "physics.lqbx.bak");

  writer.execute("INSERT INTO t VALUES ('two')");
  writer.commit();
  auto again = backup_db(db);  // replaces the first backup
  ASSERT_TRUE(again.has_value());
  // Written after the second backup, so the restore has to lose it: "one" and "two" remain, which
  // makes the two rows expected below.
  writer.execute("INSERT INTO t VALUES ('three')");
  writer.commit();
  writer.close();

  ASSERT_TRUE(restore_backup(db));
  Connection c = detail::connect_wal(db);
  auto rows = c.query("SELECT v FROM t ORDER BY rowid");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["v"].as_text(), "two");
}

TEST(StoreBackup, RestoreIsNotUndoneByAStaleWriteAheadLog) {
  test::TempDir dir;
  const fs::path db = dir.path() / "b.lqbx";
  {
    Connection c = detail::connect_wal(db);
    c.execute("CREATE TABLE t (v TEXT)");
    c.execute("INSERT INTO t VALUES ('backed up')");
    c.commit();
  }
  ASSERT_TRUE(backup_db(db).has_value());
  const fs::path wal = dir.path() / "b.lqbx-wal";
  const fs::path saved_wal = dir.path() / "saved-wal";
  {
    Connection c = detail::connect_wal(db);
    // Without automatic checkpoints the new row stays in the log, so the copy taken below really
    // holds it.
    c.execute("PRAGMA wal_autocheckpoint=0");
    c.execute("INSERT INTO t VALUES ('later')");
    c.commit();
    fs::copy_file(wal, saved_wal);  // what a crashed writer leaves behind
  }
  // Closing the last connection normally removes the log, so the saved one is put back by hand.
  // SQLite finds a log by its file name and would replay it over the restored file, bringing back
  // 'later'.
  fs::copy_file(saved_wal, wal, fs::copy_options::overwrite_existing);
  ASSERT_TRUE(restore_backup(db));
  Connection c = detail::connect_wal(db);
  auto rows = c.query("SELECT v FROM t");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["v"].as_text(), "backed up");
}

TEST(StoreBackup, NameWithoutExtensionGetsBak) {
  // The ending is added to the whole name and does not replace an extension, so "a.lqbx" keeps its
  // own.
  EXPECT_EQ(backup_path("/x/bank").filename().string(), "bank.bak");
  EXPECT_EQ(backup_path("/x/a.lqbx").filename().string(), "a.lqbx.bak");
}

}  // namespace
}  // namespace larkspan::db
