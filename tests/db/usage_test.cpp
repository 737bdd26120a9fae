/*
 * Checks the record of which exams used which questions: writing it in batches or singly, listing,
 * counting, cleaning up, statistics and CSV export. Tests on the fixture get a new bank, put
 * questions in with add(), then write usage rows either through the tested batch call or straight
 * into the table with use_at() when the time must be known. Results are read back through the
 * public functions, often as dumped JSON, so key order is checked as well as values. The date
 * normalizing test needs no bank.
 */
#include "larkspan/db/usage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "larkspan/common/errors.h"
#include "larkspan/db/bank_schema.h"
#include "larkspan/db/question_edit.h"
#include "larkspan/db/questions.h"
#include "larkspan/db/store.h"
#include "support/temp_dir.h"

namespace larkspan::db {
namespace {

// SetUp() runs before each test, so rows and counts start from an empty bank and no test depends
// on another.
class Usage : public ::testing::Test {
 protected:
  void SetUp() override {
    bank = dir.path() / "usage.lqbx";
    create_question_db(bank);
  }
  // Stores the same text as both OPC and HTML content and returns the new question's id, which
  // usage rows refer to.
  std::string add(const std::string& html, const std::string& type = "单选题") {
    NewQuestion q;
    q.content_opc = "<w:t>" + html + "</w:t>";
    q.content_html = html;
    q.question_type = type;
    return add_question(bank, q)["id"].get<std::string>();
  }
  // Writes a row by plain SQL, since the batch call takes no time argument. The commit matters:
  // the tested functions are given only the bank's path and must find the row there.
  void use_at(const std::string& qid, const std::string& at, const std::string& title = "卷") {
    auto c = detail::get_conn(bank);
    c.execute("INSERT INTO question_usage (id, question_id, exam_title, source_stl, used_at) VALUES (?, ?, ?, '', ?)",
              {generate_id(), qid, title, at});
    c.commit();
  }
  static Json recs(std::initializer_list<std::string> ids) {
    Json a = Json::array();
    for (const auto& id : ids) a.push_back(Json{{"question_id", id}});
    return a;
  }
  test::TempDir dir;
  std::filesystem::path bank;
};

TEST_F(Usage, BatchSkipsEntriesWithoutQuestion) {
  std::string a = add("一");
  // Only the first record names a question. The other three are skipped without failing the batch,
  // so the returned count is 1, not 4.
  Json records = Json::array({Json{{"question_id", a}, {"exam_history_id", "h1"}, {"other", 1}}, Json::object(),
                              Json{{"question_id", ""}}, Json{{"question_id", nullptr}}});
  EXPECT_EQ(add_question_usage_batch(bank, records, "期中", "/x/b.stl"), 1);
  auto list = list_question_usage(bank, a);
  ASSERT_EQ(list.size(), 1u);
  std::vector<std::string> keys;
  // Collects the keys in iteration order, so the comparison fixes the field order as well as the
  // set of fields; the extra "other" key of the input must not appear.
  for (auto it = list[0].begin(); it != list[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "question_id", "exam_history_id", "exam_title", "source_stl",
                                            "used_at"}));
  EXPECT_EQ(list[0]["exam_history_id"], "h1");
  EXPECT_EQ(list[0]["exam_title"], "期中");
  EXPECT_EQ(list[0]["source_stl"], "/x/b.stl");
}

TEST_F(Usage, DeletedQuestionIsSkippedAndTheOthersAreRecorded) {
  std::string a = add("一"), b = add("二"), c = add("三");
  ASSERT_TRUE(delete_question(bank, b));  // deleted after the exam was composed
  // Four records go in and two are written: b no longer exists and the last id never did. One bad
  // id must not cost the rest of the exam its history.
  EXPECT_EQ(add_question_usage_batch(bank, recs({a, b, c, "never-existed"}), "卷"), 2);
  auto counts = get_question_usage_counts(bank, {a, b, c});
  // A deleted question that was asked about is still reported, with 0, and the keys follow the
  // order of the request.
  EXPECT_EQ(counts.dump(), "{\"" + a + "\":1,\"" + b + "\":0,\"" + c + "\":1}");
}

TEST_F(Usage, OneBatchSharesItsTimeWithDistinctIds) {
  std::string a = add("一"), b = add("二");
  // The same question twice in one batch makes two rows, so three records give three ids but a
  // single time.
  EXPECT_EQ(add_question_usage_batch(bank, recs({a, b, a})), 3);
  auto list = list_question_usage(bank);
  ASSERT_EQ(list.size(), 3u);
  std::set<std::string> ids, times;
  for (const auto& r : list) {
    ids.insert(r["id"]);
    times.insert(r["used_at"]);
    EXPECT_EQ(r["exam_title"], "");
    EXPECT_TRUE(r["exam_history_id"].is_null());
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(times.size(), 1u);
}

TEST_F(Usage, EmptyBatchDoesNotCreateTheBank) {
  // The parent folder is missing too, so any of the three calls that created the bank would leave
  // a folder for the last check to find.
  auto missing = dir.path() / "nowhere" / "x.lqbx";
  EXPECT_EQ(add_question_usage_batch(missing, Json::array()), 0);
  EXPECT_EQ(get_question_usage_counts(missing, {}), Json::object());
  EXPECT_EQ(get_question_last_used_times(missing, {}), Json::object());
  EXPECT_FALSE(std::filesystem::exists(missing.parent_path()));
}

// Unlike the batch, which skips unknown ids, the single call throws, and it must leave no row
// behind.
TEST_F(Usage, SingleRecordOfUnknownQuestionIsRefused) {
  EXPECT_THROW(add_question_usage(bank, "ghost", "卷", ""), IntegrityError);
  EXPECT_EQ(list_question_usage(bank).size(), 0u);
}

TEST_F(Usage, ListingCountsAndLastUse) {
  std::string a = add("一"), b = add("二"), n = add("三");
  {
    auto c = detail::get_conn(bank);
    Transaction tx(c);
    // Odd seconds go to a and even ones to b: 30 rows each, the latest at :59 for a and :58 for b.
    // The padding zero keeps text order equal to time order; without it ":9" would sort after
    // ":59".
    for (int i = 0; i < 60; ++i) {
      c.execute("INSERT INTO question_usage (id, question_id, used_at) VALUES (?, ?, ?)",
                {generate_id(), i % 2 ? a : b,
                 "2026-01-01T00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "+00:00"});
    }
    tx.commit();
  }
  auto all = list_question_usage(bank, std::string(""));
  // With no limit given the listing stops at 50 of the 60 rows, newest first.
  ASSERT_EQ(all.size(), 50u);
  EXPECT_EQ(all[0]["used_at"], "2026-01-01T00:00:59+00:00");
  EXPECT_EQ(list_question_usage(bank, a, 5).size(), 5u);
  // Asking for a twice gives one key. The unused n gets a count of 0 here, but null as its last
  // time below.
  EXPECT_EQ(get_question_usage_counts(bank, {a, n, a}).dump(), "{\"" + a + "\":30,\"" + n + "\":0}");
  auto last = get_question_last_used_times(bank, {b, n});
  EXPECT_EQ(last[b], "2026-01-01T00:00:58+00:00");
  EXPECT_TRUE(last[n].is_null());
}

TEST(UsageDate, NormalizeBeforeDate) {
  struct Case {
    std::optional<std::string> in, out;
  };
  // A plain date becomes midnight at +00:00 and outer blanks are dropped, the full-width space
  // included. A fraction of all zeros is removed, while .000001 stays. Other forms, such as
  // 2026-4-13 or an offset of +08:00, pass through unchanged. Blank input means no bound.
  const std::vector<Case> cases = {
      {std::string("2026-04-13"), std::string("2026-04-13T00:00:00+00:00")},
      {std::string(" 2026-04-13 "), std::string("2026-04-13T00:00:00+00:00")},
      {std::string("2026-04-13T00:00:00.000000+00:00"), std::string("2026-04-13T00:00:00+00:00")},
      {std::string("2026-04-13T08:00:00.000000+00:00"), std::string("2026-04-13T08:00:00+00:00")},
      {std::string("2026-04-13T00:00:00.000001+00:00"), std::string("2026-04-13T00:00:00.000001+00:00")},
      {std::string("2026-4-13"), std::string("2026-4-13")},
      {std::string("2026/04/13"), std::string("2026/04/13")},
      {std::string("2026-04-13T08:00:00+08:00"), std::string("2026-04-13T08:00:00+08:00")},
      {std::string(""), std::nullopt},
      {std::string(" \t　"), std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.value_or("<none>"));
    EXPECT_EQ(detail::normalize_before_date(c.in), c.out);
  }
}

TEST_F(Usage, CleanupKeepsRecordsOfTheBoundDay) {
  std::string a = add("一");
  use_at(a, "2026-04-12T23:59:59.999999+00:00");
  use_at(a, "2026-04-13T00:00:00+00:00");  // exactly midnight, as the store writes it
  use_at(a, "2026-04-13T00:00:00.000001+00:00");
  // The bound is exclusive: only the row of April 12 goes. As text, the midnight row equals the
  // normalized bound, and the .000001 row sorts after it because '.' follows '+'. Without a date,
  // the next call deletes the two remaining rows.
  EXPECT_EQ(cleanup_usage_records(bank, std::string("2026-04-13")), 1);
  EXPECT_EQ(list_question_usage(bank).size(), 2u);
  EXPECT_EQ(cleanup_usage_records(bank), 2);
  EXPECT_EQ(cleanup_usage_records(bank), 0);
}

TEST_F(Usage, OverviewAndSections) {
  std::string a = add("甲题" + std::string(100, 'x')), b = add("乙题", "填空题");
  add("丙题");
  auto empty = get_usage_stats(bank);
  EXPECT_EQ(empty.dump(), R"({"total_usage":0,"never_used_count":3,"most_used_count":0,"least_used_count":0,)"
                          R"("recent_usage_count":0})");
  use_at(a, "2026-01-01T00:00:00+00:00");
  // b is used on January 2, 3 and 4 under titles numbered 1 to 3, after a's single use on January
  // 1; the third question stays unused.
  for (int i = 1; i <= 3; ++i) use_at(b, "2026-01-0" + std::to_string(i + 1) + "T00:00:00+00:00", "卷" + std::to_string(i));
  EXPECT_EQ(get_usage_stats(bank).dump(), R"({"total_usage":4,"never_used_count":1,"most_used_count":1,)"
                                          R"("least_used_count":1,"recent_usage_count":4})");
  auto most = get_usage_stats(bank, std::string("most_used"));
  // The total counts questions used at least once, here a and b, and not the never used one.
  EXPECT_EQ(most["total"], 2);
  ASSERT_EQ(most["items"].size(), 2u);
  EXPECT_EQ(most["items"][0].dump(), "{\"id\":\"" + b + "\",\"preview\":\"乙题\",\"question_type\":\"填空题\",\"usage_count\":3}");
  // The preview is cut at 60 characters, not bytes: 2 Chinese characters and 58 of the 100 x's.
  EXPECT_EQ(most["items"][1]["preview"], "甲题" + std::string(58, 'x'));
  // The last two arguments are limit and offset. The limit shortens the items but leaves the total
  // at 2.
  auto least = get_usage_stats(bank, std::string("least_used"), 1, 0);
  EXPECT_EQ(least["total"], 2);
  ASSERT_EQ(least["items"].size(), 1u);
  EXPECT_EQ(least["items"][0]["id"], a);

  // Offset 1 skips the newest use, number 3, so the page holds numbers 2 and 1.
  auto recent = get_usage_stats(bank, std::string("recent_usage"), 2, 1);
  EXPECT_EQ(recent["total"], 4);
  ASSERT_EQ(recent["items"].size(), 2u);
  // In this section "id" belongs to the usage row; the question is under "question_id".
  EXPECT_NE(recent["items"][0]["id"], b);
  EXPECT_EQ(recent["items"][0]["question_id"], b);
  EXPECT_EQ(recent["items"][0]["exam_title"], "卷2");
  EXPECT_EQ(recent["items"][1]["used_at"], "2026-01-02T00:00:00+00:00");
  auto oldest = get_usage_stats(bank, std::string("recent_usage"), 1, 3);
  EXPECT_EQ(oldest["items"][0]["content_html"], "甲题" + std::string(100, 'x'));  // whole text

  // Section names match exactly, case included. never_used has a count in the overview but no
  // listing, so it gives an empty result, not an error.
  for (const char* other : {"", "MOST_USED", "never_used"}) {
    EXPECT_EQ(get_usage_stats(bank, std::string(other)).dump(), R"({"items":[],"total":0})") << other;
  }
}

TEST_F(Usage, CsvOfEmptyBankIsTheHeader) {
  EXPECT_EQ(export_usage_csv(bank), "题目ID,题目预览,题型,试卷标题,来源试题篮,使用时间\r\n");
}

// The CSV read back by an independent reader gives the very cells written.
TEST_F(Usage, CsvReadsBackWithPythonCsv) {
  // Holds a comma, quotes, a CRLF and a lone LF, the characters that force a CSV cell to be
  // quoted.
  const std::string tricky = "含,逗号 \"引号\"\r\n换行\n与中文";
  std::string a = add(tricky, "多选,题");
  std::string b = add(std::string(120, 'y'), "");
  use_at(a, "2026-01-02T00:00:00+00:00", "期末, \"A\" 卷\n第二行");
  use_at(b, "2026-01-01T00:00:00+00:00", "plain");
  const std::string csv = export_usage_csv(bank);
  EXPECT_EQ(csv.substr(csv.size() - 2), "\r\n");
  auto file = dir.path() / "usage.csv";
  {
    // Binary mode writes the bytes as they are, so the line ends under test are not translated.
    FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(csv.data(), 1, csv.size(), f);
    std::fclose(f);
  }
  // newline='' stops Python from turning the CRLF inside a cell into LF. json.dumps escapes
  // non-ASCII text, so the output does not depend on the terminal's encoding.
  const std::string cmd = "python3 -c \"import csv, json, sys; "
                          "rows = list(csv.reader(open(sys.argv[1], newline='', encoding='utf-8'))); "
                          "print(json.dumps(rows))\" '" + file.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ASSERT_EQ(pclose(p), 0) << out;
  Json rows = Json::parse(out);
  Json want = Json::array();
  want.push_back({"题目ID", "题目预览", "题型", "试卷标题", "来源试题篮", "使用时间"});
  // The newer use comes first, so a precedes b.
  want.push_back({a, tricky, "多选,题", "期末, \"A\" 卷\n第二行", "", "2026-01-02T00:00:00+00:00"});
  // The CSV preview keeps 100 of the 120 characters, more than the 60 of the statistics.
  want.push_back({b, std::string(100, 'y'), "", "plain", "", "2026-01-01T00:00:00+00:00"});
  EXPECT_EQ(rows, want);
}

}  // namespace
}  // namespace larkspan::db
