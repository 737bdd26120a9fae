/*
 * Checks how the user's configuration database is set up: what a first run creates, what an
 * existing file gains, and when a repeated call does nothing. Each set-up test calls
 * ensure_user_config_db() on a path in its own temporary folder, then inspects the file through
 * raw connections and looks for the default bank and basket beside it. The last two tests cover
 * the path checks that recognize a doubled data folder, and use no files.
 */
#include "larkspan/db/user_config.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "larkspan/common/errors.h"
#include "larkspan/common/logging.h"
#include "larkspan/db/bank_schema.h"
#include "larkspan/db/connection.h"
#include "larkspan/db/settings.h"
#include "support/temp_dir.h"

namespace larkspan::db {
namespace {

namespace fs = std::filesystem;

// Reads the table directly instead of through get_setting(), so a test sees exactly the rows in
// the file. The map makes row order irrelevant.
std::map<std::string, std::string> settings_rows(const fs::path& p) {
  auto c = Connection::open_raw(p, true);
  std::map<std::string, std::string> out;
  for (auto& r : c.query("SELECT key, value FROM settings")) out[r.at(0).as_text()] = r.at(1).as_text();
  return out;
}

TEST(UserConfig, FirstRunCreatesFileDefaultsBankAndBasket) {
  test::TempDir dir;
  auto cfg = dir.path() / "data" / "user_config.db";
  ensure_user_config_db(cfg);
  auto bank = dir.path() / "data" / "banks" / "default.lqbx";
  // The whole map is compared, so an additional or missing default fails too. last_opened_db holds
  // the full path of the new bank, which lies in banks/ next to the configuration file.
  EXPECT_EQ(settings_rows(cfg), (std::map<std::string, std::string>{{"sidebar_width", "320"},
                                                                     {"remember_settings", "1"},
                                                                     {"theme", "light"},
                                                                     {"font_size", "normal"},
                                                                     {"last_opened_db", bank.string()}}));
  {
    auto c = Connection::open_raw(cfg, true);
    // sqlite_master lists indexes as well as tables, so one query form covers the three tables and
    // the index on tasks.
    for (const char* name : {"settings", "tasks", "plugin_settings", "idx_tasks_status"}) {
      EXPECT_TRUE(c.query_value("SELECT 1 FROM sqlite_master WHERE name = ?", {name})) << name;
    }
  }
  ASSERT_TRUE(fs::exists(bank));
  EXPECT_EQ(get_bank_meta(bank)["name"], "默认题库");
  EXPECT_TRUE(fs::exists(dir.path() / "data" / "default.stl"));
}

// What matters is whether the file existed before the call. If so, missing tables are added but no
// default rows, so a setting the user lacks is not filled in and no default bank is made. The
// basket file is still created.
TEST(UserConfig, ExistingFileGainsTablesButNoDefaults) {
  test::TempDir dir;
  auto cfg = dir.path() / "cfg" / "user_config.db";
  {
    fs::create_directories(cfg.parent_path());
    auto c = Connection::open_raw(cfg);
    c.executescript("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                    "INSERT INTO settings VALUES ('theme', 'dark');");
  }
  ensure_user_config_db(cfg);
  EXPECT_EQ(settings_rows(cfg), (std::map<std::string, std::string>{{"theme", "dark"}}));
  EXPECT_FALSE(fs::exists(cfg.parent_path() / "banks" / "default.lqbx"));
  EXPECT_TRUE(fs::exists(cfg.parent_path() / "default.stl"));
  auto c = Connection::open_raw(cfg, true);
  EXPECT_TRUE(c.query_value("SELECT 1 FROM sqlite_master WHERE name = 'plugin_settings'"));
}

TEST(UserConfig, ExistingDefaultBankIsKeptAndPointedTo) {
  test::TempDir dir;
  auto bank = dir.path() / "banks" / "default.lqbx";
  // The bank is there before the configuration file, so the set-up counts as a first run yet must
  // not overwrite the bank; its own name proves that it was kept.
  create_question_db(bank, std::string("我的题库"));
  auto cfg = dir.path() / "user_config.db";
  ensure_user_config_db(cfg);
  EXPECT_EQ(get_bank_meta(bank)["name"], "我的题库");
  EXPECT_EQ(settings_rows(cfg)["last_opened_db"], bank.string());
}

// A dropped table serves as the probe: had either later call done the set-up again,
// plugin_settings would be back.
TEST(UserConfig, SecondCallIsCachedUntilTheFileIsDeleted) {
  test::TempDir dir;
  auto cfg = dir.path() / "user_config.db";
  ensure_user_config_db(cfg);
  // Cached: a table dropped behind our back is not recreated by the next call.
  {
    auto c = Connection::open_raw(cfg);
    c.execute("DROP TABLE plugin_settings");
  }
  ensure_user_config_db(cfg);
  // The same file named by another text of its path is the same entry.
  ensure_user_config_db(dir.path() / "." / "user_config.db");
  {
    auto c = Connection::open_raw(cfg, true);
    EXPECT_FALSE(c.query_value("SELECT 1 FROM sqlite_master WHERE name = 'plugin_settings'"));
  }
  // The SQLite side files go too, so that nothing of the old database is left beside the new one.
  // fs::remove only returns false for a file that is absent, so it does not matter whether they
  // exist.
  fs::remove(cfg);
  fs::remove(fs::path(cfg.string() + "-wal"));
  fs::remove(fs::path(cfg.string() + "-shm"));
  ensure_user_config_db(cfg);
  // The defaults are back, so the cached entry did not hide that the file was gone.
  EXPECT_EQ(settings_rows(cfg).at("theme"), "light");
}

TEST(UserConfig, DataDirectoryNamedDataIsUsedAsGiven) {
  // <root>/data is the data directory; its configuration file lies in
  // <root>/data/data. Everything stays under that one data directory.
  test::TempDir dir;
  auto cfg = dir.path() / "data" / "data" / "user_config.db";
  EXPECT_TRUE(detail::is_double_data_dir(cfg));
  std::vector<std::string> lines;
  // Keeps only warnings. The callback refers to the local vector, which is why reset() comes
  // before the first ASSERT, a point where the test can end early.
  logging::add_callback_sink(
      [&](logging::Level level, const std::string&, const std::string& line) {
        if (level == logging::Level::Warning) lines.push_back(line);
      },
      logging::SinkSpec{"%(levelname)s %(message)s", "", logging::Level::Debug});
  ensure_user_config_db(cfg);
  ensure_user_config_db(cfg);
  logging::reset();
  // Two calls give one warning, since the second finds the path already set up.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("双层 data"), std::string::npos) << lines[0];
  // The message must not claim a correction, because the path is used unchanged; the checks below
  // find the files in the inner folder and none in the outer one.
  EXPECT_EQ(lines[0].find("纠正"), std::string::npos) << lines[0];
  EXPECT_TRUE(fs::exists(cfg));
  EXPECT_TRUE(fs::exists(dir.path() / "data" / "data" / "banks" / "default.lqbx"));
  EXPECT_TRUE(fs::exists(dir.path() / "data" / "data" / "default.stl"));
  EXPECT_FALSE(fs::exists(dir.path() / "data" / "user_config.db"));
  EXPECT_EQ(get_setting("theme", cfg), "light");
}

TEST(UserConfig, UncreatableFolderIsAnOSErrorAndIsRetried) {
  test::TempDir dir;
  // A regular file stands where the parent folder should be, so creating the folder must fail.
  test::write_file(dir.path() / "blocker", "a file where a folder should be");
  auto cfg = dir.path() / "blocker" / "user_config.db";
  EXPECT_THROW(ensure_user_config_db(cfg), OSError);
  fs::remove(dir.path() / "blocker");
  // The same path succeeds once the obstacle is gone, so a failed attempt must not be remembered
  // as done.
  ensure_user_config_db(cfg);
  EXPECT_TRUE(fs::exists(cfg));
}

TEST(UserConfig, DoubleDataDirDetection) {
  // Two neighbouring path parts must both be "data", in any letter case. /data/x/data fails
  // because they are apart, and mydata/data because the whole name must match.
  const std::pair<const char*, bool> cases[] = {
      {"/x/data/data/user_config.db", true}, {"/x/Data/DATA/user_config.db", true},
      {"data/data", true},                   {"/x/data/user_config.db", false},
      {"/data/x/data/a.db", false},          {"data", false},
      {"", false},                           {"/x/mydata/data/a.db", false},
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(detail::is_double_data_dir(p), want) << p;
}

// The path alone cannot tell a mistake from a data directory that is itself called data, so the
// answer also depends on data_dir.
TEST(UserConfig, DoubledLayoutIsJudgedAgainstTheDataDirectory) {
  struct Case {
    const char* path;
    const char* data_dir;
    bool doubled;
  };
  // A file directly in <data_dir>/data is the normal layout, however many data folders precede it,
  // and a trailing slash changes nothing. One level deeper is doubled: /x/data/data/user_config.db
  // is normal for /x/data but doubled for /x.
  const Case cases[] = {
      {"/x/data/data/user_config.db", "/x/data", false},     // --data-dir /x/data: the normal layout
      {"/x/data/data/user_config.db", "/x/data/", false},
      {"/x/Data/data/user_config.db", "/x/Data", false},
      {"/x/data/data/user_config.db", "/x", true},           // --data-dir /x, file one level too deep
      {"/x/data/data/data/user_config.db", "/x/data", true},
      {"/x/data/data/sub/user_config.db", "/x/data", true},
      {"/x/data/user_config.db", "/x", false},
      {"/x/data/data/user_config.db", "", true},
      {"/data/data/data/user_config.db", "/data/data", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::is_doubled_layout(c.path, c.data_dir), c.doubled) << c.path << " in " << c.data_dir;
}

}  // namespace
}  // namespace larkspan::db
