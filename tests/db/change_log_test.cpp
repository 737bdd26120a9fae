/*
 * Checks how a question bank's change log is listed, counted and cleaned up. The tests put rows
 * with chosen times into the change_log table by direct SQL, or let add_question log one, then
 * read them back through the functions that take the bank's path. Since the listing runs newest
 * first, the times of the rows decide which index each expectation looks at.
 */
#include "larkspan/db/change_log.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "larkspan/db/bank_schema.h"
#include "larkspan/db/questions.h"
#include "larkspan/db/store.h"
#include "support/temp_dir.h"

namespace larkspan::db {
namespace {

// Gives each test its own new bank in a temporary directory. The helpers open their own connection
// and commit before returning, so rows are visible to the functions under test, which are given
// only the path.
class ChangeLog : public ::testing::Test {
 protected:
  void SetUp() override {
    bank = dir.path() / "log.lqbx";
    create_question_db(bank);
  }
  // Writes one row with a chosen time, as the writer would.
  void row(const std::string& id, const std::string& table, const std::string& record, const std::string& action,
           const Value& field, const Value& old_v, const Value& new_v, const std::string& at) {
    auto c = detail::get_conn(bank);
    c.execute("INSERT INTO change_log (id, table_name, record_id, action, field, old_value, new_value, changed_at, "
              "changed_by) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'user')",
              {id, table, record, action, field, old_v, new_v, at});
    // Without this the insert would stay in the implicit transaction, which is rolled back when
    // the connection closes.
    c.commit();
  }
  void kp(const std::string& id, const std::string& name) {
    auto c = detail::get_conn(bank);
    c.execute("INSERT INTO knowledge_points (id, name, created_at, updated_at) VALUES (?, ?, 't', 't')", {id, name});
    c.commit();
  }
  test::TempDir dir;
  std::filesystem::path bank;
};

TEST_F(ChangeLog, EntriesHaveTheirKeysInOrderNewestFirst) {
  row("r1", "questions", "q", "CREATE", "*", Value(), "旧", "2026-01-01T00:00:00+00:00");
  row("r2", "questions", "q", "UPDATE", "difficulty", "易", "难", "2026-01-02T00:00:00+00:00");
  auto list = list_change_logs(bank);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "r2");
  std::vector<std::string> keys;
  // Walking the object gives its keys in output order, so the comparison pins the order as well as
  // the set of keys.
  for (auto it = list[0].begin(); it != list[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "table_name", "record_id", "action", "field", "old_value",
                                            "new_value", "changed_at", "changed_by", "question_preview"}));
  // The question is gone: the preview falls back to the row's own values.
  EXPECT_EQ(list[0]["question_preview"], "易");
  // r1 has a null old value, so its preview comes from the new one; r2 above has both, and the old
  // one wins.
  EXPECT_EQ(list[1]["question_preview"], "旧");
}

TEST_F(ChangeLog, FiltersPagingAndCount) {
  // Odd i goes to record "a" (q1, q3) and even i to "b" (q0, q2, q4).
  for (int i = 0; i < 5; ++i) {
    row("q" + std::to_string(i), "questions", i % 2 ? "a" : "b", "UPDATE", "x", Value(), Value(),
        "2026-01-0" + std::to_string(i + 1) + "T00:00:00+00:00");
  }
  // Shares record id "a" with two question rows, so filtering by record alone finds 3 while adding
  // the table narrows it to 2.
  row("k", "knowledge_points", "a", "CREATE", "*", Value(), "名", "2026-02-01T00:00:00+00:00");
  struct Case {
    std::optional<std::string> table, record;
    int64_t limit, offset;
    size_t listed;
    int64_t counted;
  };
  // An empty filter string acts like an absent one. With 6 rows, limit 2 at offset 5 leaves 1,
  // offset 6 leaves none, and limit -1 means no limit, so offset 1 lists 5. The count ignores
  // paging and stays 6.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 100, 0, 6, 6},
      {std::string(""), std::string(""), 100, 0, 6, 6},
      {std::string("questions"), std::nullopt, 100, 0, 5, 5},
      {std::string("questions"), std::string("a"), 100, 0, 2, 2},
      {std::nullopt, std::string("a"), 100, 0, 3, 3},
      {std::nullopt, std::nullopt, 2, 5, 1, 6},
      {std::nullopt, std::nullopt, 10, 6, 0, 6},
      {std::nullopt, std::nullopt, -1, 1, 5, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table.value_or("-") + "/" + c.record.value_or("-") + " " + std::to_string(c.limit) + "," +
                 std::to_string(c.offset));
    EXPECT_EQ(list_change_logs(bank, c.table, c.record, c.limit, c.offset).size(), c.listed);
    EXPECT_EQ(count_change_logs(bank, c.table, c.record), c.counted);
  }
}

TEST_F(ChangeLog, KnowledgePointIdsBecomeNames) {
  kp("k1", "函数");
  kp("k2", "集合");
  // Rows a to e have falling times, so they land at list[0] to list[4]. Here the known id becomes
  // its name, the unknown one stays as it is, and an empty array gets its own text.
  row("a", "questions", "q", "UPDATE", "knowledge_point_ids", "[\"k1\", \"gone\"]", "[]", "2026-01-05T00:00:00+00:00");
  // Neither value is a JSON array, so both must come back unchanged.
  row("b", "questions", "q", "UPDATE", "knowledge_point_ids", "not json", "{\"k\": 1}", "2026-01-04T00:00:00+00:00");
  row("c", "knowledge_points", "k2", "UPDATE", "parent_id", "gone", "k1", "2026-01-03T00:00:00+00:00");
  // k9 and k8 have no knowledge_points row. The name then comes from the old value, and where that
  // is empty, as for k8, from the record id.
  row("d", "knowledge_points", "k9", "DELETE", "*", "旧名", Value(), "2026-01-02T00:00:00+00:00");
  row("e", "knowledge_points", "k8", "DELETE", "*", "", Value(), "2026-01-01T00:00:00+00:00");
  auto list = list_change_logs(bank);
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0]["old_value"], "函数、gone");
  EXPECT_EQ(list[0]["new_value"], "（无）");
  EXPECT_FALSE(list[0].contains("record_name"));
  EXPECT_EQ(list[1]["old_value"], "not json");
  EXPECT_EQ(list[1]["new_value"], "{\"k\": 1}");
  EXPECT_EQ(list[2]["old_value"], "gone");
  EXPECT_EQ(list[2]["new_value"], "函数");
  EXPECT_EQ(list[2]["record_name"], "集合");
  EXPECT_EQ(list[2]["question_preview"], "集合");
  EXPECT_EQ(list[3]["record_name"], "旧名");
  EXPECT_EQ(list[4]["record_name"], "k8");
}

TEST_F(ChangeLog, PreviewOfAnExistingQuestion) {
  NewQuestion q;
  q.content_opc = "<w:p><w:r><w:t>题干</w:t></w:r></w:p>";
  q.content_html = std::string(300, 'x');
  std::string id = add_question(bank, q)["id"];
  auto c = detail::get_conn(bank);
  c.execute("UPDATE questions SET content_html = ? WHERE id = ?", {std::string(300, 'y'), id});
  c.commit();
  auto list = list_change_logs(bank, std::string("questions"), id);
  // The one entry comes from add_question; the direct UPDATE above logs nothing.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["question_preview"], std::string(300, 'y'));  // no "<w:t": whole
  c.execute("UPDATE questions SET content_html = ? WHERE id = ?",
            {"<w:p><w:r><w:t>" + std::string(250, 'z') + "</w:t></w:r></w:p>", id});
  c.commit();
  list = list_change_logs(bank, std::string("questions"), id);
  // The preview follows the question's current content, not a copy kept in the log. Text taken out
  // of markup is cut, here from 250 characters to 200.
  EXPECT_EQ(list[0]["question_preview"], std::string(200, 'z'));
}

TEST_F(ChangeLog, CleanupByDate) {
  struct Case {
    const char* name;
    std::optional<std::string> bound;
    std::vector<std::string> kept;
  };
  // Listed in ascending text order too, because '+' sorts before '.', so the sorted result below
  // can be compared directly.
  const std::vector<std::string> times = {"2026-04-12T23:59:59.999999+00:00", "2026-04-13T00:00:00+00:00",
                                          "2026-04-13T00:00:00.000001+00:00", "2026-04-14T08:00:00+00:00"};
  // Rows strictly before the bound go, and one equal to it stays: the full time removes times[0]
  // and times[1] but keeps times[2]. The zero-fraction case must keep times[1], the same instant,
  // though plain text comparison would put it before the bound. A missing or blank bound clears
  // the log.
  const std::vector<Case> cases = {
      {"date keeps its own midnight", std::string("2026-04-13"), {times[1], times[2], times[3]}},
      {"date with blanks", std::string(" 2026-04-13 "), {times[1], times[2], times[3]}},
      {"midnight written with zero fraction", std::string("2026-04-13T00:00:00.000000+00:00"),
       {times[1], times[2], times[3]}},
      {"full time", std::string("2026-04-13T00:00:00.000001+00:00"), {times[2], times[3]}},
      {"no date", std::nullopt, {}},
      {"empty", std::string(""), {}},
      {"blanks", std::string("  "), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto conn = detail::get_conn(bank);
      Transaction tx(conn);
      // Clears what the previous case kept, so the ids r0 to r3 can be used again.
      conn.execute("DELETE FROM change_log");
      for (size_t i = 0; i < times.size(); ++i) {
        conn.execute("INSERT INTO change_log (id, table_name, record_id, action, changed_at, changed_by) "
                     "VALUES (?, 'questions', 'q', 'UPDATE', ?, 'user')",
                     {"r" + std::to_string(i), times[i]});
      }
      tx.commit();
    }
    EXPECT_EQ(cleanup_change_logs(bank, c.bound), static_cast<int64_t>(times.size() - c.kept.size()));
    std::vector<std::string> kept;
    for (auto& e : list_change_logs(bank)) kept.push_back(e["changed_at"]);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, c.kept);
  }
  // The last case emptied the log, so nothing is left to delete.
  EXPECT_EQ(cleanup_change_logs(bank), 0);
}

}  // namespace
}  // namespace larkspan::db
