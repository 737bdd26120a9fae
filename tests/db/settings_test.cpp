/*
 * Checks stored settings through free functions that each take the database path, so the state
 * shared between calls lives in the file at cfg and not in an object. Each test builds that path
 * in its own temporary directory and reads back what its earlier calls wrote, so the order of the
 * lines matters.
 */
#include "larkspan/db/settings.h"

#include <gtest/gtest.h>

#include "larkspan/common/errors.h"
#include "support/temp_dir.h"

namespace larkspan::db {
namespace {

TEST(Settings, ReadWriteReplaceAndEmptyText) {
  test::TempDir dir;
  auto cfg = dir.path() / "user_config.db";
  EXPECT_EQ(get_setting("theme", cfg), "light");
  EXPECT_EQ(get_setting("never_written", cfg), std::nullopt);
  set_setting("exam_output_dir", std::string("/a"), cfg);
  set_setting("exam_output_dir", std::string("/b/试卷"), cfg);
  EXPECT_EQ(get_setting("exam_output_dir", cfg), "/b/试卷");
  set_setting("empty", std::string(""), cfg);
  EXPECT_EQ(get_setting("empty", cfg), "");
  auto all = get_all_settings(cfg);
  // Only two keys were written above, exam_output_dir and empty; the rest of the seven are
  // defaults such as theme, so adding a default changes this number.
  EXPECT_EQ(all.size(), 7u);
  EXPECT_EQ(all.at("exam_output_dir"), "/b/试卷");
  // An absent value is refused and the previous value stays.
  EXPECT_THROW(set_setting("theme", std::nullopt, cfg), IntegrityError);
  EXPECT_EQ(get_setting("theme", cfg), "light");
}

TEST(Settings, PluginSettingsAreKeptPerPlugin) {
  test::TempDir dir;
  auto cfg = dir.path() / "user_config.db";
  EXPECT_TRUE(get_all_plugin_settings("a", cfg).empty());
  set_plugin_setting("a", "k", std::string("1"), cfg);
  set_plugin_setting("b", "k", std::string("2"), cfg);
  set_plugin_setting("a", "other", std::string("x"), cfg);
  EXPECT_EQ(get_plugin_setting("a", "k", cfg), "1");
  EXPECT_EQ(get_plugin_setting("b", "k", cfg), "2");
  EXPECT_EQ(get_plugin_setting("A", "k", cfg), std::nullopt);  // names compare exactly
  delete_plugin_setting("a", "other", cfg);
  // Deleting a key that was never set must pass quietly, as must clearing a plugin without
  // settings below.
  delete_plugin_setting("a", "missing", cfg);
  EXPECT_EQ(get_all_plugin_settings("a", cfg), (std::map<std::string, std::string>{{"k", "1"}}));
  clear_plugin_settings("a", cfg);
  clear_plugin_settings("nobody", cfg);
  EXPECT_TRUE(get_all_plugin_settings("a", cfg).empty());
  EXPECT_EQ(get_plugin_setting("b", "k", cfg), "2");
}

}  // namespace
}  // namespace larkspan::db
