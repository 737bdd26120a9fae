/*
 * Exercises batch edits and batch deletes of questions on a bank file that the fixture creates
 * anew in a temporary directory for each test. Helpers seed questions and knowledge points, the
 * batch calls get the bank by its path, and the checks read rows, links, cached counts and the
 * change log back through further connections. Ids are counted as given, repeats included. A batch
 * edit lands as a whole or, when a link is refused, leaves nothing behind.
 */
#include "larkspan/db/question_batch.h"

#include <gtest/gtest.h>

#include "larkspan/common/errors.h"
#include "larkspan/db/bank_schema.h"
#include "larkspan/db/change_log.h"
#include "larkspan/db/media.h"
#include "larkspan/db/questions.h"
#include "larkspan/db/store.h"
#include "larkspan/db/usage.h"
#include "support/temp_dir.h"

namespace larkspan::db {
namespace {

class QuestionBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    bank = dir.path() / "batch.lqbx";
    create_question_db(bank);
  }
  // Callers pass a different text for each question of a bank, because a stem that is already
  // stored would be refused as a duplicate.
  std::string add(const std::string& text, std::vector<std::string> kps = {}) {
    NewQuestion q;
    q.content_opc = "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>";
    q.difficulty = "简单";
    q.knowledge_point_ids = std::move(kps);
    return add_question(bank, q)["id"].get<std::string>();
  }
  std::string add_kp(const std::string& name) {
    auto c = detail::get_conn(bank);
    std::string id = generate_id();
    c.execute("INSERT INTO knowledge_points (id, name, created_at, updated_at) VALUES (?, ?, 'x', 'x')", {id, name});
    // Without the commit the row would be invisible to the connections that later link questions
    // to it.
    c.commit();
    return id;
  }
  int64_t count(const std::string& sql, const Params& p = {}) {
    auto c = detail::get_conn(bank);
    return c.query_value(sql, p)->as_int();
  }
  test::TempDir dir;
  std::filesystem::path bank;
};

TEST_F(QuestionBatch, NoEditableKeyReturnsZeroWithoutOpeningTheBank) {
  auto missing = dir.path() / "absent" / "none.lqbx";
  // Neither content_opc nor id can be set by a batch, so no work is left and the ids are not even
  // looked up: "a" and "b" are not reported as missing.
  auto r = batch_update_questions(missing, {"a", "b"}, Json{{"content_opc", "x"}, {"id", "y"}});
  EXPECT_EQ(r.dump(), R"({"updated_count":0,"not_found_count":0,"not_found_ids":null})");
  EXPECT_FALSE(std::filesystem::exists(missing.parent_path()));
}

TEST_F(QuestionBatch, UpdateCountsRepeatsAndReportsMissingInOrder) {
  std::string a = add("一"), b = add("二");
  // Of the five entries, a counts twice and b once, which gives 3 updated; x1 counts twice as
  // missing.
  auto r = batch_update_questions(bank, {a, "x1", a, b, "x1"}, Json{{"difficulty", "困难"}});
  EXPECT_EQ(r["updated_count"], 3);
  EXPECT_EQ(r["not_found_count"], 2);
  EXPECT_EQ(r["not_found_ids"], Json::array({"x1", "x1"}));
  EXPECT_EQ((*get_question(bank, b))["difficulty"], "困难");
  // The second pass over a writes the value it already has and is logged all the same.
  EXPECT_EQ(count("SELECT COUNT(*) FROM change_log WHERE record_id = ? AND action = 'UPDATE'", {a}), 2);

  auto all = batch_update_questions(bank, {a, b}, Json{{"question_type", "单选题"}});
  // With no id missing the list is null, not an empty array.
  EXPECT_TRUE(all["not_found_ids"].is_null());
}

TEST_F(QuestionBatch, FieldsAreWrittenAndLoggedInCallerOrder) {
  std::string a = add("一");
  Json updates = Json::object();
  updates["custom_tags"] = Json::array({"期中", "难题"});
  // A key that a batch cannot set is passed over without an error while its neighbours are still
  // written.
  updates["content_html"] = "ignored";
  updates["difficulty"] = nullptr;
  auto before = *get_question(bank, a);
  batch_update_questions(bank, {a}, updates, "batch-import");
  auto q = *get_question(bank, a);
  const std::string tags = "[\"\\u671f\\u4e2d\", \"\\u96be\\u9898\"]";
  EXPECT_EQ(q["custom_tags"], tags);
  EXPECT_TRUE(q["difficulty"].is_null());
  EXPECT_EQ(q["content_html"], before["content_html"]);
  // The hash stays because the stem is not touched.
  EXPECT_EQ(q["hash"], before["hash"]);
  auto c = detail::get_conn(bank);
  auto rows = c.query("SELECT field, old_value, new_value, changed_by FROM change_log WHERE record_id = ? AND "
                      "action = 'UPDATE' ORDER BY rowid", {a});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["field"].as_text(), "custom_tags");
  EXPECT_TRUE(rows[0]["old_value"].is_null());
  EXPECT_EQ(rows[0]["new_value"].as_text(), tags);
  EXPECT_EQ(rows[1]["field"].as_text(), "difficulty");
  EXPECT_EQ(rows[1]["old_value"].as_text(), "简单");
  EXPECT_TRUE(rows[1]["new_value"].is_null());
  EXPECT_EQ(rows[1]["changed_by"].as_text(), "batch-import");
}

// The new value replaces the links as a set, while the column keeps the value as it was given. In
// the "list" case B is stored twice in the column but linked once; text that parses as a JSON
// array links like a list, and other text is stored without links.
TEST_F(QuestionBatch, KnowledgePointValuesReplaceLinks) {
  const std::string A = add_kp("甲"), B = add_kp("乙");
  struct Case {
    const char* name;
    Json value;
    Json stored;  // column value
    std::vector<std::string> links;
  };
  const std::vector<Case> cases = {
      {"empty list", Json::array(), "[]", {}},
      {"null", nullptr, nullptr, {}},
      {"list", Json::array({B, B}), "[\"" + B + "\", \"" + B + "\"]", {B}},
      {"array text", "[\"" + A + "\"]", "[\"" + A + "\"]", {A}},
      {"not json", "甲", "甲", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name keeps the stems distinct. Both questions start out linked, so an empty result
    // shows that old links were removed.
    std::string q1 = add(std::string("一") + c.name, {A, B});
    std::string q2 = add(std::string("二") + c.name, {A});
    batch_update_questions(bank, {q1, q2}, Json{{"knowledge_point_ids", c.value}});
    for (const auto& q : {q1, q2}) {
      EXPECT_EQ((*get_question(bank, q))["knowledge_point_ids"], c.stored);
      auto conn = detail::get_conn(bank);
      std::vector<std::string> got;
      for (auto& r : conn.query("SELECT kp_id FROM question_kp WHERE question_id = ?", {q})) got.push_back(r.at(0).as_text());
      EXPECT_EQ(got, c.links);
    }
  }
}

TEST_F(QuestionBatch, RefusedLinkFailsWholeBatch) {
  const std::string A = add_kp("甲");
  std::string a = add("一", {A}), b = add("二", {A});
  // Taken after the two questions are added, so the log rows of their creation do not disturb the
  // comparison at the end.
  const int64_t logs = count("SELECT COUNT(*) FROM change_log");
  // "ghost" is no knowledge point, so its link is refused; the difficulty given in the same call
  // must then be undone for both questions.
  EXPECT_THROW(batch_update_questions(bank, {a, b},
                                      Json{{"difficulty", "困难"}, {"knowledge_point_ids", Json::array({"ghost"})}}),
               IntegrityError);
  for (const auto& q : {a, b}) {
    EXPECT_EQ((*get_question(bank, q))["difficulty"], "简单");
    // The one remaining link is the original one to A, so the removal of old links is rolled back
    // too.
    EXPECT_EQ(count("SELECT COUNT(*) FROM question_kp WHERE question_id = ?", {q}), 1);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM change_log"), logs);
}

TEST_F(QuestionBatch, DeleteRemovesDependentsKeepsLogsAndRefreshesCounts) {
  const std::string A = add_kp("甲");
  std::string a = add("一", {A}), b = add("二"), c = add("三");
  add_question_media_batch(bank, a, {{"rId1", "x.png", "bytes"}});
  add_question_usage(bank, a, "卷", "b.stl");
  // The first a deletes the question and the second no longer finds it, so a is counted as deleted
  // and also listed as not found. An edit batch differs here: it counts a repeat as another
  // update.
  auto r = batch_delete_questions(bank, {a, "ghost", a, b});
  EXPECT_EQ(r.dump(), R"({"deleted_count":2,"not_found_count":2,"not_found_ids":["ghost",")" + a + R"("]})");
  EXPECT_FALSE(get_question(bank, a));
  EXPECT_TRUE(get_question(bank, c));
  // Only c is left, and the cached count is kept as text.
  EXPECT_EQ(get_bank_meta(bank)["question_count"], "1");
  // Whole tables can be checked for zero rows because a was the only question with a link, a
  // picture or a usage.
  for (const char* t : {"question_kp", "question_media", "question_usage"}) {
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + t), 0) << t;
  }
  // Earlier rows of the deleted question are still listed, with the deletion.
  auto logs = list_change_logs(bank, std::string("questions"), a);
  // The creation and the deletion, newest first. The preview is still available although the
  // question row is gone.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0]["action"], "DELETE");
  EXPECT_EQ(logs[0]["old_value"], "一");
  EXPECT_EQ(logs[0]["question_preview"], "一");
}

TEST_F(QuestionBatch, DeleteOfNothingStillRefreshesCounts) {
  auto r = batch_delete_questions(bank, {});
  EXPECT_EQ(r.dump(), R"({"deleted_count":0,"not_found_count":0,"not_found_ids":null})");
  auto meta = get_bank_meta(bank);
  EXPECT_EQ(meta["question_count"], "0");
  EXPECT_TRUE(meta.contains("last_modified_at"));
}

TEST_F(QuestionBatch, DeleteNullStemLogsEmptyText) {
  auto c = detail::get_conn(bank);
  c.execute("INSERT INTO questions (id, hash, created_at, updated_at) VALUES ('q', 'h', 't', 't')");
  // An open write transaction on c would hold the lock that the batch delete needs.
  c.commit();
  batch_delete_questions(bank, {"q"});
  // The argument stands in for a null column, so the empty result shows that an empty text was
  // stored and not a null.
  EXPECT_EQ(c.query_value("SELECT old_value FROM change_log WHERE record_id = 'q'")->as_text("NULL"), "");
}

}  // namespace
}  // namespace larkspan::db
