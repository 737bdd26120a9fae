/*
 * Checks what opening a bank through detail::get_conn does to files in various states: new,
 * stamped by an older or newer program, lacking tables, holding markup in the display text, or
 * with a unique hash column. Most tests prepare the file through Connection::open_raw, which
 * leaves it as it is, then open it with get_conn and compare tables, stamps, rows and log lines.
 * Two marks are involved: bank_version in bank_meta for migrations, and user_version for the
 * display text cleanup. Failures while opening must leave the old state in place and still yield a
 * usable connection.
 */
#include "larkspan/db/bank_migrations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "larkspan/common/logging.h"
#include "larkspan/db/bank_schema.h"
#include "larkspan/db/questions.h"
#include "larkspan/db/store.h"
#include "larkspan/version.h"
#include "support/temp_dir.h"

namespace larkspan::db {
namespace {

namespace fs = std::filesystem;

// Collects "LEVEL logger: message" lines while alive.
class LogCapture {
 public:
  // The sink holds a pointer to this object, so the object must stay where it is while the sink is
  // installed. Resetting first removes the sinks set up before.
  LogCapture() {
    logging::reset();
    logging::add_callback_sink(
        [this](logging::Level, const std::string&, const std::string& line) {
          // Several threads may log at once, as in the concurrent open test, and all of them
          // append to the same vector.
          std::lock_guard<std::mutex> lock(mu_);
          lines_.push_back(line);
        },
        {"%(levelname)s %(name)s: %(message)s", "", logging::Level::Debug});
  }
  // Removes the sink before lines_ and mu_ are destroyed; a later log call would otherwise write
  // into a dead object.
  ~LogCapture() { logging::reset(); }
  // Finds lines by plain substring, in the order they arrived, and returns copies, so the result
  // stays valid while more lines come in.
  std::vector<std::string> matching(const std::string& needle) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A bank as an older program left it: every table of the current schema
// except those listed, stamped with `version` (no stamp when empty).
void make_old_bank(const fs::path& path, const std::string& version,
                   const std::vector<std::string>& drop_tables = {}) {
  // A raw connection runs no migration, which lets the file keep the old state built here. Tables
  // are dropped before the stamp is written, so a caller that drops bank_meta must pass an empty
  // version.
  Connection raw = Connection::open_raw(path);
  raw.executescript(kLqbxDdl);
  for (const auto& t : drop_tables) raw.executescript("DROP TABLE " + t);
  if (!version.empty()) {
    raw.execute("INSERT INTO bank_meta VALUES ('bank_version', ?)", {version});
    raw.commit();
  }
}

// Reads through a raw connection, since get_conn could migrate the bank and change the very stamp
// being asked for. No row gives nullopt, which differs from an empty stamp.
std::optional<std::string> stamp_of(const fs::path& path) {
  Connection raw = Connection::open_raw(path);
  auto v = raw.query_value("SELECT value FROM bank_meta WHERE key = 'bank_version'");
  if (!v) return std::nullopt;
  return v->as_text();
}

// The type filter is needed: one test puts an index named question_media in the bank, and that
// must not pass for the table.
bool has_table(const fs::path& path, const std::string& name) {
  Connection raw = Connection::open_raw(path);
  return raw.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {name}).has_value();
}

TEST(VersionTuple, Table) {
  struct Case {
    std::optional<std::string> in;
    std::vector<int64_t> out;
  };
  // Parts are trimmed and read as signed integers. A single bad part spoils the whole version:
  // "0.5.13-beta" gives {0}, not {0, 5}.
  const std::vector<Case> cases = {
      {"0.5.13", {0, 5, 13}}, {"1.0", {1, 0}},       {"1. 2", {1, 2}},   {" 1 . 2 ", {1, 2}},
      {"", {0}},              {std::nullopt, {0}},   {"1..2", {0}},      {"0.5.13-beta", {0}},
      {"abc", {0}},           {"+1.-2", {1, -2}},    {"0.2", {0, 2}},    {"10", {10}},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::version_tuple(c.in), c.out) << c.in.value_or("<none>");
  // Vectors compare element by element, and a prefix is less than the longer one, so 0.2 comes
  // before 0.2.0. Numbers also put 9 before 13, where a comparison of text would put "0.5.13"
  // first.
  EXPECT_LT(detail::version_tuple("0.2"), detail::version_tuple("0.2.0"));
  EXPECT_LT(detail::version_tuple("0.5.9"), detail::version_tuple("0.5.13"));
}

TEST(BankMigrate, NewFileIsBuiltStampedAndLoggedOnce) {
  test::TempDir dir;
  LogCapture log;
  const fs::path bank = dir.path() / "new.lqbx";
  { Connection c = detail::get_conn(bank); }
  EXPECT_TRUE(has_table(bank, "question_media"));
  EXPECT_EQ(stamp_of(bank), std::string(kVersion));
  auto lines = log.matching("bank migrated");
  ASSERT_EQ(lines.size(), 1u);
  // A file without a stamp counts as 0.0.0. The target version is written out here while the stamp
  // check uses kVersion, so this text needs attention when the version changes.
  EXPECT_EQ(lines[0], "INFO larkspan: bank migrated: 0.0.0 → 0.5.13 (1 migration(s) applied)");
  { Connection c = detail::get_conn(bank); }
  // The second open finds the current stamp and adds no line.
  EXPECT_EQ(log.matching("bank migrated").size(), 1u);
}

TEST(BankMigrate, StampsDecideWhatRuns) {
  struct Case {
    std::string stamp;
    bool migrates;
  };
  // The migration belongs to 0.2.0, so stamps below that run it: "0.2" does because {0, 2} is less
  // than {0, 2, 0}, and unreadable or empty stamps do because they count as {0}. 0.3.0 is past it.
  const Case cases[] = {
      {"0.1.0", true}, {"0.2", true},     {"0.5.13-beta", true}, {"abc", true}, {"", true},
      {"0.3.0", false}, {"0.5.13", false}, {"9.0.0", false},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const fs::path bank = dir.path() / "b.lqbx";
    // With the table dropped, its return shows whether the migration ran.
    make_old_bank(bank, c.stamp, {"question_media"});
    LogCapture log;
    { Connection conn = detail::get_conn(bank); }
    EXPECT_EQ(has_table(bank, "question_media"), c.migrates) << c.stamp;
    // When nothing runs, the stamp is left as found, so 0.3.0 is not raised to the current
    // version.
    const auto expected_stamp = c.migrates ? std::optional<std::string>(kVersion)
                                           : std::optional<std::string>(c.stamp);
    EXPECT_EQ(stamp_of(bank), expected_stamp) << c.stamp;
    EXPECT_EQ(log.matching("bank migrated").size(), c.migrates ? 1u : 0u) << c.stamp;
  }
}

TEST(BankMigrate, ConcurrentOpensOfAnOldBankMigrateItOnce) {
  test::TempDir dir;
  const fs::path old_bank = dir.path() / "shared.lqbx";
  make_old_bank(old_bank, "0.1.0", {"question_media"});
  // The race is run on an old bank and on a path whose folder does not exist yet, where the
  // threads also compete to create the file.
  for (const fs::path& bank : {old_bank, dir.path() / "new" / "fresh.lqbx"}) {
  // A new capture for each bank keeps the expected count of migration lines at 1 per pass.
  LogCapture log;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      // An exception that left the thread function would end the whole test program, so it is
      // caught and reported as a failure here.
      try {
        Connection c = detail::get_conn(bank);
        // No thread may get a connection that is still inside the migration's transaction.
        if (c.in_transaction()) ++failures;
      } catch (const std::exception& e) {
        ++failures;
        ADD_FAILURE() << e.what();
      }
    });
  }
  // All threads are joined before the counter, the stamp and the log are read, so the results are
  // final.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(stamp_of(bank), std::string(kVersion));
  EXPECT_TRUE(has_table(bank, "question_media"));
  EXPECT_EQ(log.matching("bank migrated").size(), 1u);
  }
}

TEST(BankMigrate, NewerBankOpensUnchangedWithItsData) {
  test::TempDir dir;
  const fs::path bank = dir.path() / "future.lqbx";
  make_old_bank(bank, "9.0.0");
  {
    Connection raw = Connection::open_raw(bank);
    raw.execute(
        "INSERT INTO questions (id, hash, content_html, created_at, updated_at) VALUES "
        "('q', 'h', '未来', 't', 't')");
    raw.commit();
    // The extra column stands for a schema this program does not know; reading a question has to
    // cope with it.
    raw.executescript("ALTER TABLE questions ADD COLUMN future_col TEXT");
  }
  auto q = get_question(bank, "q");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ((*q)["content_html"], "未来");
  // The stamp is not lowered to the program's own version.
  EXPECT_EQ(stamp_of(bank), "9.0.0");
}

TEST(BankMigrate, RepairAddsQuestionsAndKeepsOtherRows) {
  test::TempDir dir;
  const fs::path bank = dir.path() / "noq.lqbx";
  // The stamp is current, so no versioned migration is due; the table has to come back through a
  // repair that looks at the schema itself.
  make_old_bank(bank, "0.5.13", {"questions"});
  {
    Connection raw = Connection::open_raw(bank);
    raw.execute("INSERT INTO knowledge_points (id, name, created_at, updated_at) VALUES ('k', '力学', 't', 't')");
    raw.commit();
  }
  Connection c = detail::get_conn(bank);
  // Dropping the table took its index along, so the repair must restore both.
  EXPECT_TRUE(c.query_one("SELECT 1 FROM sqlite_master WHERE name = 'idx_questions_hash'"));
  EXPECT_EQ(c.query_value("SELECT name FROM knowledge_points WHERE id = 'k'")->as_text(), "力学");
  EXPECT_EQ(c.query_value("SELECT value FROM bank_meta WHERE key = 'bank_version'")->as_text(), "0.5.13");
}

TEST(BankMigrate, MissingBankMetaCountsAsVersionZero) {
  test::TempDir dir;
  const fs::path bank = dir.path() / "nometa.lqbx";
  // The version has to be empty here: with bank_meta dropped there is no table to hold a stamp.
  make_old_bank(bank, "", {"bank_meta", "question_media"});
  {
    Connection raw = Connection::open_raw(bank);
    raw.execute("INSERT INTO questions (id, hash, created_at, updated_at) VALUES ('q', 'h', 't', 't')");
    raw.commit();
  }
  LogCapture log;
  { Connection c = detail::get_conn(bank); }
  EXPECT_TRUE(has_table(bank, "question_media"));
  EXPECT_EQ(stamp_of(bank), std::string(kVersion));
  // The bank is treated like a new file, with the same message, but the question already in it
  // stays.
  EXPECT_EQ(log.matching("bank migrated: 0.0.0 → 0.5.13 (1 migration(s) applied)").size(), 1u);
  EXPECT_TRUE(get_question(bank, "q").has_value());
}

TEST(BankMigrate, FailedScriptLeavesVersionForTheNextOpen) {
  test::TempDir dir;
  const fs::path bank = dir.path() / "blocked.lqbx";
  make_old_bank(bank, "0.1.0", {"question_media"});
  {
    // An index of that name makes the migration's CREATE TABLE fail.
    Connection raw = Connection::open_raw(bank);
    raw.executescript("CREATE INDEX question_media ON knowledge_points(name)");
  }
  {
    LogCapture log;
    Connection c = detail::get_conn(bank);
    // The script's failure is not passed on to the caller: the open succeeds, and the half-done
    // transaction is closed.
    EXPECT_FALSE(c.in_transaction());
    auto warn = log.matching("bank migrate 0.2.0: SQL error (non-fatal)");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].rfind("WARNING larkspan: ", 0), 0u) << warn[0];
    EXPECT_TRUE(log.matching("bank migrated").empty());
  }
  // The old stamp is what makes the next open try again. Had it been raised, the missing table
  // would be taken for migrated.
  EXPECT_EQ(stamp_of(bank), "0.1.0");
  {
    Connection raw = Connection::open_raw(bank);
    // With the name free again, the next open runs the same migration and stamps the bank.
    raw.executescript("DROP INDEX question_media");
  }
  { Connection c = detail::get_conn(bank); }
  EXPECT_TRUE(has_table(bank, "question_media"));
  EXPECT_EQ(stamp_of(bank), std::string(kVersion));
}

// Stores the display text as given, past the store's own functions. The hash is built from the id,
// so rows do not clash, and the 'old' times reveal whether a row was rewritten. The caller
// commits.
void insert_raw(Connection& raw, const std::string& id, const std::string& html, const std::string& opc) {
  raw.execute(
      "INSERT INTO questions (id, hash, content_html, content_opc, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, 'old', 'old')",
      {id, "hash-" + id, html, opc});
}

TEST(BankCleanup, DirtyDisplayTextsAreRewrittenOnce) {
  test::TempDir dir;
  const fs::path bank = dir.path() / "dirty.lqbx";
  make_old_bank(bank, "0.5.13");
  {
    Connection raw = Connection::open_raw(bank);
    // The text comes from the two runs in content_opc, joined and trimmed: "2+3=" and "? " give
    // "2+3=?".
    insert_raw(raw, "from_opc", "<w:r><w:t>2+3=?</w:t></w:r>",
               "<w:p><w:r><w:t>2+3=</w:t></w:r><w:r><w:t>? </w:t></w:r></w:p>");
    // With content_opc empty, the display text itself is stripped. Tags match in either case, and
    // the line break and tab between them vanish.
    insert_raw(raw, "from_html", "<W:r><w:t>2+3=?</w:t>\n\t</W:r>", "");
    // Stripping leaves no text here, so the row keeps its markup and its time rather than ending
    // up blank.
    insert_raw(raw, "empty_after", "<w:p></w:p>", "");
    // A display text without markup is not touched, even though content_opc would give a different
    // text, "x".
    insert_raw(raw, "clean", "已经干净", "<w:t>x</w:t>");
    raw.commit();
  }
  LogCapture log;
  Connection c = detail::get_conn(bank);
  EXPECT_FALSE(c.in_transaction());
  auto html = [&c](const char* id) { return c.query_value("SELECT content_html FROM questions WHERE id = ?", {id})->as_text(); };
  auto updated = [&c](const char* id) { return c.query_value("SELECT updated_at FROM questions WHERE id = ?", {id})->as_text(); };
  EXPECT_EQ(html("from_opc"), "2+3=?");
  EXPECT_EQ(html("from_html"), "2+3=?");
  EXPECT_EQ(html("empty_after"), "<w:p></w:p>");
  EXPECT_EQ(html("clean"), "已经干净");
  EXPECT_NE(updated("from_opc"), "old");
  EXPECT_EQ(updated("empty_after"), "old");
  EXPECT_EQ(updated("clean"), "old");
  // The cleanup changes how a question is shown, not what it is: the hash stays and no change_log
  // row is written.
  EXPECT_EQ(c.query_value("SELECT hash FROM questions WHERE id = 'from_opc'")->as_text(), "hash-from_opc");
  EXPECT_EQ(c.query_value("SELECT COUNT(*) FROM change_log")->as_int(), 0);
  auto lines = log.matching("dirty content_html");
  ASSERT_EQ(lines.size(), 1u);
  // The count of 2 covers from_opc and from_html; the row that could not be cleaned is not
  // included.
  EXPECT_EQ(lines[0], "INFO larkspan: migrate: cleaned 2 questions with dirty content_html");
  // The row that cleans to nothing keeps the bank unstamped: it is looked at
  // again at the next open.
  EXPECT_NE(c.query_value("PRAGMA user_version")->as_int(), kContentCleanStamp);
}

TEST(BankCleanup, CleanBankIsStampedAndNotScannedAgain) {
  test::TempDir dir;
  const fs::path bank = dir.path() / "stamp.lqbx";
  make_old_bank(bank, "0.5.13");
  {
    Connection raw = Connection::open_raw(bank);
    // The two texts differ, so the result 甲 shows that content_opc is preferred over the stored
    // display text.
    insert_raw(raw, "a", "<w:t>a</w:t>", "<w:t>甲</w:t>");
    raw.commit();
  }
  { Connection c = detail::get_conn(bank); }
  {
    Connection raw = Connection::open_raw(bank);
    EXPECT_EQ(raw.query_value("SELECT content_html FROM questions")->as_text(), "甲");
    EXPECT_EQ(raw.query_value("PRAGMA user_version")->as_int(), kContentCleanStamp);
    // Written behind the store's back, below the stamp: the fast path does
    // not look at it, which shows that an up-to-date open does not scan.
    insert_raw(raw, "b", "<w:t>b</w:t>", "<w:t>乙</w:t>");
    raw.commit();
  }
  { Connection c = detail::get_conn(bank); }
  {
    Connection raw = Connection::open_raw(bank);
    EXPECT_EQ(raw.query_value("SELECT content_html FROM questions WHERE id = 'b'")->as_text(), "<w:t>b</w:t>");
  }
  // A store writer that stores markup clears the stamp, so the next open cleans.
  NewQuestion q;
  q.content_opc = "<w:t>丙</w:t>";
  // The display text is set explicitly, so the writer stores markup instead of a text of its own
  // making.
  q.content_html = "<w:r><w:t>丙</w:t></w:r>";
  add_question(bank, q);
  { Connection c = detail::get_conn(bank); }
  Connection raw = Connection::open_raw(bank);
  // Row b, which the stamped open passed over, is cleaned now too: once the stamp is gone, the
  // scan covers the whole table. The bank is then stamped again.
  EXPECT_EQ(raw.query_value("SELECT COUNT(*) FROM questions WHERE content_html LIKE '%<w:%'")->as_int(), 0);
  EXPECT_EQ(raw.query_value("PRAGMA user_version")->as_int(), kContentCleanStamp);
}

TEST(BankCleanup, FailureRollsBackAndTheOpenGoesOn) {
  test::TempDir dir;
  const fs::path bank = dir.path() / "fail.lqbx";
  make_old_bank(bank, "0.5.13");
  {
    Connection raw = Connection::open_raw(bank);
    insert_raw(raw, "q1", "<w:t>1</w:t>", "<w:t>一</w:t>");
    insert_raw(raw, "q2", "<w:t>2</w:t>", "<w:t>二</w:t>");
    raw.commit();
    // The trigger refuses the second of two rewrites, so the bank can stay consistent only if the
    // first is undone with it.
    raw.executescript(
        "CREATE TRIGGER refuse BEFORE UPDATE ON questions WHEN NEW.id = 'q2' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  }
  LogCapture log;
  Connection c = detail::get_conn(bank);
  EXPECT_FALSE(c.in_transaction());
  // q1 could have been cleaned by itself but still has its markup, because the rewrites form one
  // transaction.
  EXPECT_EQ(c.query_value("SELECT content_html FROM questions WHERE id = 'q1'")->as_text(), "<w:t>1</w:t>");
  EXPECT_TRUE(log.matching("dirty content_html").empty());
  // The caller's own transaction starts clean and commits only its own write.
  c.execute("INSERT INTO bank_meta VALUES ('k', 'v')");
  c.commit();
  // A second connection sees only what was committed: the caller's row is there, and no part of
  // the failed cleanup came along with it.
  Connection other = Connection::open_raw(bank);
  EXPECT_EQ(other.query_value("SELECT content_html FROM questions WHERE id = 'q1'")->as_text(), "<w:t>1</w:t>");
  EXPECT_EQ(other.query_value("SELECT value FROM bank_meta WHERE key = 'k'")->as_text(), "v");
}

// The bank schema as programs before shared hashes wrote it: a unique
// hash column.
std::string unique_hash_ddl() {
  // The column text must match kLqbxDdl to the last space. If it is not found, replace throws
  // std::out_of_range, so the tests stop instead of running on a bank without the unique column.
  std::string ddl(kLqbxDdl);
  const std::string column = "hash                TEXT NOT NULL";
  ddl.replace(ddl.find(column), column.size(), "hash                TEXT UNIQUE NOT NULL");
  return ddl;
}

// A bank written before two questions could share a text hash: its hash
// column is unique. The first open rebuilds the table without that
// constraint and keeps every row (with its rowid), every link to it, its
// indexes and its triggers; a failing rebuild leaves the bank as it was.
TEST(BankMigrate, UniqueHashColumnGivesWayAndEverythingStays) {
  test::TempDir dir;
  const fs::path bank = dir.path() / "unique.lqbx";
  {
    Connection raw = Connection::open_raw(bank);
    raw.executescript(unique_hash_ddl());
    // The stamp is current, so the rebuild must be triggered by the column itself and not by the
    // version.
    raw.execute("INSERT INTO bank_meta VALUES ('bank_version', '0.5.13')");
    raw.execute("INSERT INTO knowledge_points (id, name, created_at, updated_at) VALUES ('k', '力学', 't', 't')");
    insert_raw(raw, "q1", "一", "<w:t>1</w:t>");
    insert_raw(raw, "q2", "二", "<w:t>2</w:t>");
    // q1 had rowid 1 and q2 has 2. Inserted again, q1 gets the highest rowid plus one, 3, which
    // leaves a gap that a renumbering copy would close.
    raw.execute("DELETE FROM questions WHERE id = 'q1'");
    insert_raw(raw, "q1", "一", "<w:t>1</w:t>");  // rowid 3: rowids are kept, not renumbered
    raw.execute("INSERT INTO question_kp VALUES ('q1', 'k')");
    raw.execute("INSERT INTO question_media VALUES ('q2', 'rId5', 'image1.png', x'89504e47')");
    raw.commit();
    raw.executescript("CREATE TRIGGER touch AFTER UPDATE ON questions BEGIN "
                      "INSERT OR REPLACE INTO bank_meta VALUES ('touched', NEW.id); END;");
    // Makes sure the starting state is the intended one; otherwise the checks below would pass
    // without any rebuild.
    ASSERT_TRUE(detail::hash_column_is_unique(raw));
  }
  {
    Connection c = detail::get_conn(bank);
    EXPECT_FALSE(detail::hash_column_is_unique(c));
    EXPECT_EQ(c.query_value("SELECT count(*) FROM questions")->as_int(), 2);
    EXPECT_EQ(c.query_value("SELECT rowid FROM questions WHERE id = 'q1'")->as_int(), 3);
    // These links refer to questions by foreign key. Dropping the old table with foreign keys on
    // would delete its rows first and take the links with them.
    EXPECT_EQ(c.query_value("SELECT kp_id FROM question_kp WHERE question_id = 'q1'")->as_text(), "k");
    EXPECT_EQ(c.query_value("SELECT filename FROM question_media WHERE question_id = 'q2'")->as_text(), "image1.png");
    EXPECT_TRUE(c.query_one("SELECT 1 FROM sqlite_master WHERE name = 'idx_questions_hash'"));
    EXPECT_FALSE(c.query_one("SELECT 1 FROM sqlite_master WHERE name = 'questions_rebuilt'"));
    EXPECT_FALSE(c.query_one("PRAGMA foreign_key_check"));
    // Foreign key enforcement is a setting of the connection, so it must be on again when the
    // caller gets it.
    EXPECT_EQ(c.query_value("PRAGMA foreign_keys")->as_int(), 1);
    // The update fires the trigger, which writes the id into bank_meta; this proves that it works
    // on the rebuilt table and does not merely exist.
    c.execute("UPDATE questions SET answer = 'a' WHERE id = 'q2'");
    c.commit();
    EXPECT_EQ(c.query_value("SELECT value FROM bank_meta WHERE key = 'touched'")->as_text(), "q2");
    // Deleting a question still takes its links with it.
    c.execute("DELETE FROM questions WHERE id = 'q1'");
    c.commit();
    EXPECT_FALSE(c.query_one("SELECT 1 FROM question_kp WHERE question_id = 'q1'"));
  }
  // A second question of the same hash can now be stored when it differs.
  NewQuestion same_hash;
  same_hash.content_opc = "<w:t>2b</w:t>";
  // This is the hash insert_raw gave to q2, which is still in the bank.
  same_hash.hash_value = "hash-q2";
  // With the constraint gone, a repeated hash is still refused by default; the caller has to
  // declare the sharing through shares_hash.
  EXPECT_THROW(add_question(bank, same_hash), IntegrityError);
  same_hash.shares_hash = true;
  EXPECT_FALSE(add_question(bank, same_hash).empty());
}

TEST(BankMigrate, UniqueHashRebuildThatFailsLeavesTheBankAsItWas) {
  test::TempDir dir;
  const fs::path bank = dir.path() / "held.lqbx";
  {
    Connection raw = Connection::open_raw(bank);
    raw.executescript(unique_hash_ddl());
    raw.execute("INSERT INTO bank_meta VALUES ('bank_version', '0.5.13')");
    insert_raw(raw, "q1", "一", "<w:t>1</w:t>");
    raw.commit();
    // A name the rebuild needs is taken: its CREATE fails.
    raw.executescript("CREATE TABLE questions_rebuilt (x)");
  }
  LogCapture log;
  {
    Connection c = detail::get_conn(bank);
    // The old table is still in use with its row, and the connection is handed out all the same.
    EXPECT_TRUE(detail::hash_column_is_unique(c));
    EXPECT_EQ(c.query_value("SELECT count(*) FROM questions")->as_int(), 1);
    EXPECT_FALSE(c.in_transaction());
    // Enforcement must be on after a failed rebuild as well as after a successful one.
    EXPECT_EQ(c.query_value("PRAGMA foreign_keys")->as_int(), 1);
  }
  // The caller gets no exception, so the log is where the failure shows.
  EXPECT_FALSE(log.matching("questions.hash").empty());
}

}  // namespace
}  // namespace larkspan::db
