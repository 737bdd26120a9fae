/*
 * Tests the exam settings, configurations and history kept in a basket database. The settings are
 * one JSON text in a single basket_settings row, which the fixture also reads and writes with
 * plain SQL, so a test can plant text of its own and see exactly what a save stored. Each test
 * gets a new database in its own temporary folder.
 */
#include "larkspan/db/exam_settings.h"

#include <gtest/gtest.h>

#include "larkspan/common/errors.h"
#include "larkspan/db/basket.h"
#include "larkspan/db/connection.h"
#include "larkspan/db/store.h"
#include "support/temp_dir.h"

namespace larkspan::db {
namespace {

namespace fs = std::filesystem;

class ExamSettings : public ::testing::Test {
 protected:
  void SetUp() override { create_basket_db(stl); }
  // Takes any text, valid JSON or not. The commit makes it visible to the connection that the
  // tested call uses.
  void store_raw(const std::string& value) {
    auto c = detail::get_conn(stl);
    c.execute("INSERT OR REPLACE INTO basket_settings (key, value, updated_at) VALUES ('exam_settings', ?, 'x')",
              {value});
    c.commit();
  }
  // Needs the row to exist, so call it after a save.
  std::string stored() {
    auto c = detail::get_conn(stl);
    return c.query_value("SELECT value FROM basket_settings WHERE key = 'exam_settings'")->as_text();
  }
  // dir must stay declared before stl, whose initializer uses it; members are built in declaration
  // order.
  test::TempDir dir;
  fs::path stl = dir.path() / "default.stl";
};

TEST_F(ExamSettings, DefaultsWhenNothingIsStored) {
  Json s = get_basket_settings(stl);
  EXPECT_EQ(s.size(), 11u);
  EXPECT_EQ(s["title"], "澜岫题库_试卷");
  EXPECT_EQ(s["include_answer"], true);
  EXPECT_EQ(s["include_analysis"], false);
  EXPECT_EQ(s["answer_position"], "after");
  EXPECT_EQ(s["analysis_position"], "end");
  EXPECT_EQ(s["numbering_mode"], "by_type");
  EXPECT_EQ(s["score_mode"], "per_question");
  EXPECT_EQ(s["type_scores"], Json::object());
  // The result is a copy: changing it does not change the next read.
  s["type_scores"]["单选题"] = 5;
  EXPECT_EQ(get_basket_settings(stl)["type_scores"], Json::object());
}

// Defaults are filled in on reading, not on saving. The second save leaves out include_answer, so
// the earlier false is gone and true is read. With no known key the row holds "{}".
TEST_F(ExamSettings, SaveKeepsKnownKeysAndReplacesAsAWhole) {
  save_basket_settings(stl, Json{{"include_answer", false}, {"title", "期中"}});
  EXPECT_EQ(get_basket_settings(stl)["include_answer"], false);
  save_basket_settings(stl, Json{{"title", "期末考试"}, {"extra", 1}});
  EXPECT_EQ(stored(), "{\"title\": \"期末考试\"}");
  Json s = get_basket_settings(stl);
  EXPECT_EQ(s["title"], "期末考试");
  EXPECT_EQ(s["include_answer"], true);
  EXPECT_FALSE(s.contains("extra"));
  save_basket_settings(stl, Json{{"unknown", 1}});
  EXPECT_EQ(stored(), "{}");
  EXPECT_EQ(get_basket_settings(stl)["title"], "澜岫题库_试卷");
}

// Valid JSON that is not an object is as unusable as broken text. An unknown key already in the
// row is still returned, though a save would have dropped it. Clearing twice is no error.
TEST_F(ExamSettings, UnusableStoredValuesReadAsDefaults) {
  for (const char* bad : {"not json", "[1, 2]", "3", "\"text\"", "null"}) {
    store_raw(bad);
    EXPECT_EQ(get_basket_settings(stl), default_exam_settings()) << bad;
  }
  store_raw("{\"title\": \"导入\", \"from_restore\": true}");
  Json s = get_basket_settings(stl);
  EXPECT_EQ(s["title"], "导入");
  EXPECT_EQ(s["from_restore"], true);
  clear_basket_settings(stl);
  clear_basket_settings(stl);
  EXPECT_EQ(get_basket_settings(stl), default_exam_settings());
}

TEST_F(ExamSettings, ConfigsAndHistory) {
  Json cfg = create_exam_config(stl, "期中", true, false);
  EXPECT_EQ(cfg["include_answer"], 1);
  EXPECT_EQ(cfg["include_analysis"], 0);
  EXPECT_EQ(cfg["answer_position"], "after");
  EXPECT_TRUE(cfg["analysis_position"].is_null());
  EXPECT_TRUE(list_exam_history(stl).empty());
  Json h = add_exam_history(stl, cfg["id"].get<std::string>(), "期中试卷", {"q1", "题2"}, std::string("/o/a.docx"));
  EXPECT_EQ(h["question_ids"], "[\"q1\", \"\\u98982\"]");
  EXPECT_EQ(add_exam_history(stl, std::nullopt, "无配置", {})["config_id"], nullptr);
  // A history row may have no configuration, but may not name one that does not exist.
  EXPECT_THROW(add_exam_history(stl, std::string("no-such-config"), "x", {}), IntegrityError);
  // With the two rows above this makes 57. The default list stops at 50, newest first, so it
  // starts at 卷54; the oldest row needs the limit of 100 used below.
  for (int i = 0; i < 55; ++i) add_exam_history(stl, std::nullopt, "卷" + std::to_string(i), {});
  auto hist = list_exam_history(stl);
  ASSERT_EQ(hist.size(), 50u);
  EXPECT_EQ(hist[0]["exam_title"], "卷54");
  EXPECT_EQ(list_exam_history(stl, 3).size(), 3u);
  // Deleting the configuration keeps its history with no config_id.
  {
    auto c = detail::get_conn(stl);
    c.execute("DELETE FROM exam_configs");
    c.commit();
  }
  auto all = list_exam_history(stl, 100);
  EXPECT_EQ(all.back()["exam_title"], "期中试卷");
  EXPECT_TRUE(all.back()["config_id"].is_null());
}

}  // namespace
}  // namespace larkspan::db
