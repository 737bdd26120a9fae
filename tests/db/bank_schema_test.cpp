/*
 * Checks what a bank's SQLite file holds after creation, after an upgrade from an older layout and
 * after deletions. Tests change a file through the library, then look at it either through the
 * library again, which creates or upgrades what it opens, or through the stock sqlite3 shell,
 * which shows the stored state as it is. Several tests hold a connection in an inner block so that
 * it is closed before the next call opens the same file.
 */
#include "larkspan/db/bank_schema.h"
#include "larkspan/db/search_fill.h"

#include <gtest/gtest.h>

#include <chrono>

#include <array>
#include <cstdio>
#include <memory>

#include "larkspan/db/questions.h"
#include "larkspan/db/store.h"
#include "larkspan/version.h"
#include "support/temp_dir.h"

namespace larkspan::db {
namespace {

namespace fs = std::filesystem;

// Lists the schema objects of one type in name order, so the expected lists must be sorted too.
// Names compare by bytes: "question_usage" comes before "questions" because '_' is lower than 's'.
// The filter leaves out objects SQLite names itself, such as the automatic index behind a text
// primary key.
std::vector<std::string> names_of(Connection& c, const char* type) {
  std::vector<std::string> out;
  for (const Row& r : c.query("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%' "
                              "ORDER BY name",
                              {type})) {
    out.push_back(r.at(0).as_text());
  }
  return out;
}

// The tables of a bank: the eight of the store, then the search table and
// the tables it is kept in (four of them made by FTS5 itself).
const std::vector<std::string> kBankTables = {
    "bank_meta",           "bank_upgrades",       "change_log",          "knowledge_points",       "question_kp",
    "question_media",      "question_metadata",   "question_search",        "question_search_config",
    "question_search_data", "question_search_dirty", "question_search_docsize", "question_search_idx",
    "question_search_keys", "question_search_state", "question_usage", "questions"};

// Returns the keys in the order the object yields them. The tests compare this with the order of
// writing, which works because Json here keeps insertion order: "name" comes before "description",
// which sorting would reverse.
std::vector<std::string> keys_of(const Json& meta) {
  std::vector<std::string> keys;
  for (auto it = meta.begin(); it != meta.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Runs the stock sqlite3 shell on `db` and returns its standard output.
std::string sqlite3_shell(const fs::path& db, const std::string& sql) {
  // The path stands in single quotes and the SQL in double quotes, so SQL text may hold single
  // quotes freely but a double quote must reach the shell escaped, and a dollar sign or backtick
  // would be expanded. Error output is merged in, so a failing statement shows up as unexpected
  // text in the comparison.
  const std::string cmd = "sqlite3 '" + db.string() + "' \"" + sql + "\" 2>&1";
  // The deleter closes the pipe on each way out and is not called for a null pointer. The exit
  // status of the shell is dropped, so callers judge by the text alone.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  if (!pipe) return "<popen failed>";
  std::string out;
  std::array<char, 512> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe.get())) > 0) out.append(buf.data(), n);
  return out;
}

TEST(BankSchema, NewBankHasItsTablesIndexesTriggersAndElevenDefaultKeys) {
  test::TempDir dir;
  const fs::path bank = dir.path() / "banks" / "physics.lqbx";
  create_question_db(bank, std::string("物理"), std::string("高一"));
  {
    Connection c = detail::get_conn(bank);
    EXPECT_EQ(names_of(c, "table"), kBankTables);
    EXPECT_EQ(names_of(c, "index"),
              (std::vector<std::string>{"idx_change_log_table", "idx_change_log_time", "idx_kp_parent",
                                        "idx_question_search_untrusted", "idx_questions_created",
                                        "idx_questions_difficulty", "idx_questions_hash", "idx_questions_type",
                                        "idx_usage_question", "idx_usage_time"}));
    EXPECT_EQ(names_of(c, "trigger"), (std::vector<std::string>{"question_search_on_delete",
                                                                "question_search_on_insert",
                                                                "question_search_on_update"}));
  }
  Json meta = get_bank_meta(bank);
  // The migrating open of the new file writes bank_version first; the other
  // ten defaults follow in their order.
  EXPECT_EQ(keys_of(meta), (std::vector<std::string>{"bank_version", "created_at", "name", "description",
                                                     "author", "user", "shared", "copy_info", "hint",
                                                     "is_pinned", "last_opened_at"}));
  // The version is checked both as a literal and against the constant, so raising kVersion fails
  // here until the literal is changed as well.
  EXPECT_EQ(meta["bank_version"], "0.5.13");
  EXPECT_EQ(meta["bank_version"], std::string(kVersion));
  EXPECT_EQ(meta["name"], "物理");
  EXPECT_EQ(meta["description"], "高一");
  EXPECT_EQ(meta["is_pinned"], "0");
  EXPECT_EQ(meta["last_opened_at"], "");
  EXPECT_EQ(meta["author"], "");

  // A second creation changes nothing.
  create_question_db(bank, std::string("另一个"), std::string("别的"));
  Json again = get_bank_meta(bank);
  EXPECT_EQ(again, meta);
}

TEST(BankSchema, CreationCompletesAnOlderBankWithoutTouchingItsKeys) {
  test::TempDir dir;
  const fs::path bank = dir.path() / "old.lqbx";
  {
    // open_raw adds no tables of its own, or the CREATE TABLE below would fail. The file therefore
    // starts with bank_meta alone, and the other tables must come from create_question_db.
    Connection raw = Connection::open_raw(bank);
    raw.executescript(
        "CREATE TABLE bank_meta (key TEXT PRIMARY KEY, value TEXT);"
        "INSERT INTO bank_meta VALUES ('bank_version', '0.5.13');"
        "INSERT INTO bank_meta VALUES ('name', '旧题库');"
        "INSERT INTO bank_meta VALUES ('created_at', '2020-01-01T00:00:00+00:00');");
  }
  create_question_db(bank, std::string("新名字"));
  Json meta = get_bank_meta(bank);
  EXPECT_EQ(meta["name"], "旧题库");
  EXPECT_EQ(meta["created_at"], "2020-01-01T00:00:00+00:00");
  EXPECT_EQ(meta["is_pinned"], "0");
  EXPECT_EQ(meta["last_opened_at"], "");
  // Three keys were there already, and creation adds the eight missing ones.
  EXPECT_EQ(meta.size(), 11u);
  Connection c = detail::get_conn(bank);
  EXPECT_EQ(names_of(c, "table"), kBankTables);
}

TEST(BankSchema, SetBankMetaReplacesOrAddsWithoutChangeLog) {
  test::TempDir dir;
  const fs::path bank = dir.path() / "b.lqbx";
  create_question_db(bank);
  set_bank_meta(bank, "name", "改名");
  set_bank_meta(bank, "export_note", "备注");
  Json meta = get_bank_meta(bank);
  EXPECT_EQ(meta["name"], "改名");
  EXPECT_EQ(meta["export_note"], "备注");
  // Eleven defaults plus export_note; name was replaced in place and adds nothing to the count.
  EXPECT_EQ(meta.size(), 12u);
  Connection c = detail::get_conn(bank);
  EXPECT_EQ(c.query_value("SELECT COUNT(*) FROM change_log")->as_int(), 0);
}

TEST(BankSchema, OperationsOnMissingFileCreateABankWithVersionAlone) {
  test::TempDir dir;
  const fs::path a = dir.path() / "a.lqbx";
  // Even a read creates the missing file. The name, the creation time and the other defaults are
  // written by create_question_db alone, so only the version is there.
  EXPECT_EQ(keys_of(get_bank_meta(a)), (std::vector<std::string>{"bank_version"}));
  // The folder "sub" does not exist either and is made along with the file.
  const fs::path b = dir.path() / "sub" / "b.lqbx";
  ensure_bank_migrated(b);
  EXPECT_EQ(keys_of(get_bank_meta(b)), (std::vector<std::string>{"bank_version"}));
  const fs::path c = dir.path() / "c.lqbx";
  set_bank_meta(c, "name", "x");
  EXPECT_EQ(keys_of(get_bank_meta(c)), (std::vector<std::string>{"bank_version", "name"}));
  Connection conn = detail::get_conn(c);
  // The short meta list does not mean a partial schema: the bank has its full set of tables.
  EXPECT_EQ(names_of(conn, "table"), kBankTables);
}

// A bank file as a program of version 0.1.0 left it (tests/fixtures/bank):
// ensure_bank_migrated upgrades it, by path and through a handle not yet
// used, and keeps its questions, links and log.
TEST(BankSchema, EnsureBankMigratedUpgradesARealOlderBank) {
  test::TempDir dir;
  const fs::path fixture = fs::path(LARKSPAN_TEST_FIXTURES) / "bank" / "old_bank.lqbx";
  const fs::path by_path = dir.path() / "by_path.lqbx";
  const fs::path by_handle = dir.path() / "by_handle.lqbx";
  // Work on copies, since the upgrade rewrites the file and the fixture must stay old for the next
  // run.
  fs::copy_file(fixture, by_path);
  fs::copy_file(fixture, by_handle);
  ensure_bank_migrated(by_path);
  {
    Bank bank(by_handle, Bank::Open::existing);
    ensure_bank_migrated(bank);
  }
  // Its content hashes are brought up to date in the background.
  ASSERT_TRUE(detail::wait_search_fill_idle(std::chrono::seconds(120)));
  for (const fs::path& bank : {by_path, by_handle}) {
    SCOPED_TRACE(bank.filename().string());
    // Read with the shell, which upgrades nothing itself.
    EXPECT_EQ(sqlite3_shell(bank, "SELECT value FROM bank_meta WHERE key = 'bank_version'"), std::string(kVersion) + "\n");
    EXPECT_EQ(sqlite3_shell(bank, "SELECT count(*) FROM sqlite_master WHERE name IN "
                                  "('question_media', 'question_search', 'question_search_on_update')"),
              "3\n");
    EXPECT_EQ(sqlite3_shell(bank, "SELECT content_html FROM questions WHERE id = 'q-1'"), "抛物线 y=x² 的顶点\n");
    // The backslashes pass through two layers: C++ turns them into an escaped quote, and the shell
    // turns that into a plain one. SQLite then sees "unique" as a column name and not as the
    // keyword.
    EXPECT_EQ(sqlite3_shell(bank, "SELECT count(*) FROM pragma_index_list('questions') WHERE \\\"unique\\\" = 1"),
              "1\n");  // the id alone: the hash no longer unique
    // Four counts are joined into one line: two questions, one knowledge link, one log entry and
    // two search keys, one for each question.
    EXPECT_EQ(sqlite3_shell(bank, "SELECT (SELECT count(*) FROM questions) || ' ' || (SELECT count(*) FROM "
                                  "question_kp) || ' ' || (SELECT count(*) FROM change_log) || ' ' || "
                                  "(SELECT count(*) FROM question_search_keys)"),
              "2 1 1 2\n");
    EXPECT_EQ(sqlite3_shell(bank, "PRAGMA journal_mode"), "wal\n");
    EXPECT_EQ(sqlite3_shell(bank, "SELECT count(*) FROM bank_upgrades WHERE name IN ('content_hash_positions', "
                                  "'content_hash_readable_text')"),
              "2\n");
  }
}

TEST(BankSchema, CachedStatsCountInsideTheTransactionAndRollBackWithIt) {
  test::TempDir dir;
  const fs::path bank = dir.path() / "s.lqbx";
  create_question_db(bank);
  Connection c = detail::get_conn(bank);
  c.begin();
  c.execute("INSERT INTO knowledge_points (id, name, created_at, updated_at) VALUES ('k', 'n', 't', 't')");
  // Counting runs on the caller's connection, so it sees the knowledge point inserted above
  // although nothing is committed yet.
  detail::update_cached_stats(bank, c);
  EXPECT_EQ(c.query_value("SELECT value FROM bank_meta WHERE key = 'knowledge_count'")->as_text(), "1");
  EXPECT_EQ(c.query_value("SELECT value FROM bank_meta WHERE key = 'question_count'")->as_text(), "0");
  EXPECT_TRUE(c.query_value("SELECT value FROM bank_meta WHERE key = 'last_modified_at'"));
  // The counts were written in the same transaction and must vanish with it; otherwise the cache
  // would go on claiming a knowledge point that was never stored.
  c.rollback();
  Json meta = get_bank_meta(bank);
  EXPECT_FALSE(meta.contains("knowledge_count"));
  EXPECT_FALSE(meta.contains("last_modified_at"));
}

TEST(BankSchema, CascadesRemoveDependentsButKeepChangeLogAndChildren) {
  test::TempDir dir;
  const fs::path bank = dir.path() / "c.lqbx";
  create_question_db(bank);
  {
    Connection c = detail::get_conn(bank);
    c.executescript(
        "INSERT INTO knowledge_points (id, parent_id, name, created_at, updated_at) VALUES "
        "('root', NULL, 'r', 't', 't'), ('child', 'root', 'c', 't', 't');");
  }
  NewQuestion q;
  q.content_opc = "<w:p><w:r><w:t>级联</w:t></w:r></w:p>";
  q.knowledge_point_ids = {"root"};
  Json rec = add_question(bank, q);
  const std::string id = rec["id"];
  Connection c = detail::get_conn(bank);
  // One row goes into each dependent table, so that deleting the question has something to remove
  // in all three.
  c.execute("INSERT INTO question_metadata VALUES (?, 'k', 'v')", {id});
  c.execute("INSERT INTO question_media VALUES (?, 'rId4', 'a.png', x'00')", {id});
  c.execute("INSERT INTO question_usage (id, question_id, used_at) VALUES ('u', ?, 't')", {id});
  c.commit();

  c.execute("DELETE FROM knowledge_points WHERE id = 'root'");
  c.commit();
  EXPECT_EQ(c.query_value("SELECT COUNT(*) FROM question_kp")->as_int(), 0);
  // Deleting the parent removes the links to it but leaves its child point in place.
  EXPECT_EQ(c.query_value("SELECT COUNT(*) FROM knowledge_points WHERE id = 'child'")->as_int(), 1);

  c.execute("DELETE FROM questions WHERE id = ?", {id});
  c.commit();
  for (const char* table : {"question_metadata", "question_media", "question_usage"}) {
    EXPECT_EQ(c.query_value(std::string("SELECT COUNT(*) FROM ") + table)->as_int(), 0) << table;
  }
  // The entry left is the one add_question wrote. It outlives its question, and the direct DELETE
  // statements add none of their own.
  EXPECT_EQ(c.query_value("SELECT COUNT(*) FROM change_log")->as_int(), 1);
}

TEST(BankSchema, StockSqliteShellAcceptsWrittenBanks) {
  test::TempDir dir;
  const fs::path bank = dir.path() / "shell.lqbx";
  create_question_db(bank, std::string("壳"));
  {
    Connection c = detail::get_conn(bank);
    c.executescript("INSERT INTO knowledge_points (id, name, created_at, updated_at) VALUES ('k1', 'n', 't', 't');");
  }
  for (int i = 0; i < 5; ++i) {
    NewQuestion q;
    q.content_opc = "<w:p><w:r><w:t>题目 " + std::to_string(i) + "</w:t></w:r></w:p>";
    // The same point is given twice on purpose: add_question must accept the repeat without an
    // error.
    q.knowledge_point_ids = {"k1", "k1"};
    q.custom_tags = Json{{"来源", "期中"}};
    add_question(bank, q);
  }
  EXPECT_EQ(sqlite3_shell(bank, "PRAGMA integrity_check;"), "ok\n");
  EXPECT_EQ(sqlite3_shell(bank, "PRAGMA foreign_key_check;"), "");
  EXPECT_EQ(sqlite3_shell(bank, "SELECT COUNT(*) FROM questions;"), "5\n");
  // The cached count must agree with the counted rows above, which shows that add_question keeps
  // it current after each insert.
  EXPECT_EQ(sqlite3_shell(bank, "SELECT value FROM bank_meta WHERE key='question_count';"), "5\n");
}

}  // namespace
}  // namespace larkspan::db
