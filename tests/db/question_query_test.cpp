/*
 * Checks the read side of a question bank: filtered and paged lists, lists and counts by criteria,
 * and the distinct types and difficulties. Every test starts with an empty bank file of its own,
 * fills it with rows of chosen ids and times, and compares ids, order and totals with fixed
 * expectations or with a plain SQL statement. The helpers commit on connections of their own, so
 * the queries see the rows whether they open the path or go through a Bank kept across calls. Two
 * tests keep such a Bank and change the data between calls, so the order of their steps matters.
 */
#include "larkspan/db/question_query.h"

#include <gtest/gtest.h>

#include "larkspan/db/bank_schema.h"
#include "larkspan/db/questions.h"
#include "larkspan/db/store.h"
#include "support/temp_dir.h"

namespace larkspan::db {
namespace {

class QuestionQuery : public ::testing::Test {
 protected:
  // The path has to be set before the bank is created, and the tables have to exist before a
  // helper inserts into them.
  void SetUp() override {
    bank = dir.path() / "query.lqbx";
    create_question_db(bank);
  }
  // Rows with chosen times, types and links, written directly.
  void q(const std::string& id, const std::string& created, const Value& type, const Value& diff,
         const std::vector<std::string>& kps = {}, const std::string& answer = "") {
    auto c = detail::get_conn(bank);
    // The hash is "h" plus the id, so two questions collide only if their ids do. The fragment
    // wraps the visible text in w:t, which lets the keyword cases tell text from markup.
    c.execute("INSERT INTO questions (id, hash, content_html, content_opc, answer, question_type, difficulty, "
              "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
              {id, "h" + id, "题" + id, "<w:t>题" + id + "</w:t>", answer, type, diff, created, created});
    // The question row goes in before its links, since a link refers to both the question and the
    // point; the points must have been made by then.
    for (const auto& k : kps) c.execute("INSERT INTO question_kp (question_id, kp_id) VALUES (?, ?)", {id, k});
    c.commit();
  }
  // The id serves as the name too. A null parent makes a root, and the tests create a parent
  // before its children.
  void kp(const std::string& id, const Value& parent) {
    auto c = detail::get_conn(bank);
    c.execute("INSERT INTO knowledge_points (id, parent_id, name, created_at, updated_at) VALUES (?, ?, ?, 't', 't')",
              {id, parent, id});
    c.commit();
  }
  // Each use gets a generated id, so the same question can be used more than once.
  void use(const std::string& qid, const std::string& at) {
    auto c = detail::get_conn(bank);
    c.execute("INSERT INTO question_usage (id, question_id, used_at) VALUES (?, ?, ?)", {generate_id(), qid, at});
    c.commit();
  }
  // Keeps the order of the items, so a comparison checks the sorting as well as the selection.
  static std::vector<std::string> ids(const Json& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i["id"]);
    return out;
  }
  test::TempDir dir;
  std::filesystem::path bank;
};

TEST_F(QuestionQuery, EmptyBank) {
  // Comparing the dumped text also fixes the order of the keys and the default page size of 20.
  EXPECT_EQ(list_questions(bank).dump(), R"({"total":0,"page":1,"page_size":20,"items":[]})");
  EXPECT_TRUE(get_distinct_question_types(bank).empty());
  EXPECT_TRUE(get_distinct_difficulties(bank).empty());
  EXPECT_EQ(count_questions_by_criteria(bank), 0);
  EXPECT_EQ(list_questions_by_criteria(bank), Json::array());
}

TEST_F(QuestionQuery, ListFiltersSortAndPages) {
  kp("K", Value());
  kp("K1", "K");
  // Only "a" has an answer, so "ABC" can be found in no other row. "c" is linked to both the
  // parent K and its child K1.
  q("a", "2026-01-01", "单选题", "简单", {"K"}, "ABC");
  q("b", "2026-01-02", "单选题", "困难", {"K1"});
  q("c", "2026-01-03", "填空题", "简单", {"K", "K1"});
  q("d", "2026-01-04", Value(), Value());
  use("a", "2026-02-01T00:00:00+00:00");
  use("a", "2026-03-01T00:00:00+00:00");

  struct Case {
    const char* name;
    ListQuestionsArgs args;
    int64_t total;
    std::vector<std::string> items;
  };
  // Each case sets only what it tests. Sorting by difficulty expects b before a because 困 has a
  // lower code point than 简, the reverse of their creation order. As wildcards, "a_c" and "a%c"
  // would both match the answer "ABC". Filtering by K leaves out "b", which is linked only to the
  // child K1. A page past the matches is empty but still reports their total.
  const std::vector<Case> cases = {
      {"defaults newest first", {}, 4, {"d", "c", "b", "a"}},
      {"asc", {.sort_order = "asc"}, 4, {"a", "b", "c", "d"}},
      {"unknown direction", {.sort_order = "up"}, 4, {"d", "c", "b", "a"}},
      {"unsortable column", {.sort_by = "content_html", .sort_order = "ASC"}, 4, {"a", "b", "c", "d"}},
      {"sort by difficulty", {.question_type = "单选题", .sort_by = "difficulty", .sort_order = "ASC"}, 2, {"b", "a"}},
      {"type", {.question_type = "单选题"}, 2, {"b", "a"}},
      {"type case matters", {.question_type = "单选"}, 0, {}},
      {"difficulty", {.difficulty = "简单"}, 2, {"c", "a"}},
      {"knowledge point itself only", {.knowledge_point_id = "K"}, 2, {"c", "a"}},
      {"kp and type", {.question_type = "单选题", .knowledge_point_id = "K1"}, 1, {"b"}},
      {"keyword ascii case", {.keyword = "abc"}, 1, {"a"}},
      {"keyword underscore is no wildcard", {.keyword = "a_c"}, 0, {}},
      {"keyword percent is no wildcard", {.keyword = "a%c"}, 0, {}},
      {"keyword not found in markup", {.keyword = "w:t"}, 0, {}},
      {"keyword in visible fragment text", {.keyword = "题"}, 4, {"d", "c", "b", "a"}},
      {"keyword and page beyond the matches", {.page = 2, .page_size = 3, .keyword = "abc"}, 1, {}},
      {"keyword chinese", {.keyword = "题c"}, 1, {"c"}},
      {"page 2", {.page = 2, .page_size = 3}, 4, {"a"}},
      {"page 0 is the first", {.page = 0, .page_size = 3}, 4, {"d", "c", "b"}},
      {"negative size lists all", {.page_size = -1}, 4, {"d", "c", "b", "a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = list_questions(bank, c.args);
    EXPECT_EQ(page["total"], c.total);
    // The requested number comes back unchanged: page 0 lists the first page's rows but is
    // reported as 0.
    EXPECT_EQ(page["page"], c.args.page);
    EXPECT_EQ(ids(page["items"]), c.items);
  }
  // The oldest question is "a", used twice; the later of the two times is expected.
  auto first = list_questions(bank, {.sort_order = "ASC"})["items"][0];
  EXPECT_EQ(first["last_used"], "2026-03-01T00:00:00+00:00");
  // Fixes the number of fields in a list item, last_used included, so a field added or dropped
  // shows up here.
  EXPECT_EQ(first.size(), 17u);
  // The newest question, "d", was never used, so its last use is null rather than an empty text.
  EXPECT_TRUE(list_questions(bank)["items"][0]["last_used"].is_null());
}

// The total of a filter is counted once per state of the bank: pages asked
// for one after another share it, and any change, on this connection or by
// another program, gives the next page the new total.
TEST_F(QuestionQuery, TotalsFollowEveryChangeOfTheBank) {
  q("a", "2024-01-01", Value("单选题"), Value("易"));
  q("b", "2024-01-02", Value("单选题"), Value("难"));
  // Kept open for the whole test, so a total remembered from one call could be given again in a
  // later one.
  Bank handle(bank);
  auto total = [&](const std::string& type) {
    ListQuestionsArgs a;
    a.question_type = type;
    // One row a page shows that the total counts the matches and not the rows returned.
    a.page_size = 1;
    return list_questions_page(handle, a).total;
  };
  EXPECT_EQ(total("单选题"), 2);
  EXPECT_EQ(total("单选题"), 2);
  EXPECT_EQ(total("填空题"), 0) << "another filter, another total";
  q("c", "2024-01-03", Value("单选题"), Value("易"));  // another connection
  EXPECT_EQ(total("单选题"), 3);
  handle.conn().execute("DELETE FROM questions WHERE id = 'a'");  // this connection
  handle.conn().commit();
  EXPECT_EQ(total("单选题"), 2);
}

// Deep pages of the whole bank in creation order start from where an earlier
// page saw a run of one time begin. Whatever the order the pages are asked
// in, each must hold the rows the plain offset statement gives, ties of one
// time included, in both directions, after changes, and in a file whose
// creation-time index is gone.
TEST_F(QuestionQuery, DeepPagesInCreationOrderAreThoseOfThePlainOffset) {
  {
    // All rows go in under one transaction and are committed before the first page is read.
    auto c = detail::get_conn(bank);
    c.begin();
    // 260 questions; runs of 1 to 9 questions share a time, and the ids (so
    // the rowids) do not follow the times.
    int n = 0;
    // Run t holds (t * 7) % 9 + 1 questions: 1, then 8, then 6. The last run is cut off when 260
    // are reached.
    for (int t = 0; n < 260; ++t) {
      for (int k = 0; k <= (t * 7) % 9 && n < 260; ++k, ++n) {
        // 37 shares no factor with 1000, so the ids stay distinct: n = 0 gives q1000 and n = 1
        // gives q1037.
        const std::string id = "q" + std::to_string((n * 37) % 1000 + 1000);
        // The number after the last colon always has three digits, so times compare rightly as
        // text. Runs are not made in time order: t = 1 gives 153, while t = 8 gives 124.
        c.execute("INSERT INTO questions (id, hash, created_at, updated_at) VALUES (?, ?, ?, ?)",
                  {id, "h" + id, "2024-01-01T00:00:" + std::to_string(100 + (t * 53) % 400), "u"});
      }
    }
    c.commit();
  }
  // The reference answer: a fresh uncached Bank for each page, so nothing carries over from
  // earlier reads. Page 3 of size 7 skips 14 rows.
  auto plain = [&](const std::string& dir, int64_t size, int64_t page) {
    Bank other = Bank::uncached(bank);
    std::vector<std::string> out;
    for (const auto& r : other.conn().query("SELECT q.id FROM questions q ORDER BY q.created_at " + dir +
                                                " LIMIT ? OFFSET ?",
                                            {static_cast<long long>(size), static_cast<long long>((page - 1) * size)}))
      out.push_back(r.at(0).as_text());
    return out;
  };
  // One handle serves all the walks, so whatever it keeps from one page or state is still there
  // for the next.
  Bank handle(bank);
  auto check_walks = [&](const char* state) {
    for (const char* dir : {"DESC", "ASC"}) {
      for (int64_t size : {1, 7, 20}) {
        // For size 7, page 38 holds the one row left over and page 39 is empty. For size 20, pages
        // 14 and 15 are both empty until the changes below bring the bank to 261 questions.
        const int64_t pages = 260 / size + 2;  // one past the end
        std::vector<int64_t> order;
        for (int64_t p = 1; p <= pages; ++p) order.push_back(p);  // paging on
        for (int64_t p = pages; p >= 1; --p) order.push_back(p);  // then back, from the end
        // The remainder plus one stays within 1 to pages: with 15 pages the jumps go to 12, 7 and
        // 2.
        for (int64_t p = 1; p <= pages; p += 5) order.push_back((p * 11) % pages + 1);  // and jumps
        for (int64_t p : order) {
          SCOPED_TRACE(std::string(state) + " " + dir + " size " + std::to_string(size) + " page " + std::to_string(p));
          ListQuestionsArgs a;
          a.page = p;
          a.page_size = size;
          a.sort_order = dir;
          // A failed ASSERT returns from this lambda only, so the walks for the later states still
          // run.
          ASSERT_EQ(ids(list_questions(handle, a)["items"]), plain(dir, size, p));
        }
      }
    }
  };
  check_walks("as made");
  // A question inside a run, one at the newest time, one removed: every
  // position after them moves.
  handle.conn().execute("INSERT INTO questions (id, hash, created_at, updated_at) VALUES "
                        "('new1', 'hn1', '2024-01-01T00:00:300', 'u'), ('new2', 'hn2', '2024-12-31', 'u')");
  // q1037 is the first question of the second run, the one with time 153.
  handle.conn().execute("DELETE FROM questions WHERE id = 'q1037'");
  handle.conn().commit();
  check_walks("changed");
  handle.conn().execute("DROP INDEX idx_questions_created");
  check_walks("without the index");
}

TEST_F(QuestionQuery, KeywordCannotInjectSql) {
  q("a", "2026-01-01", "x", "y");
  // If the quote ended the literal, OR 1=1 would match the one question and the total would be 1.
  // The second list shows that the table is still there.
  auto page = list_questions(bank, {.keyword = "%' OR 1=1 --", .sort_by = "created_at; DROP TABLE questions"});
  EXPECT_EQ(page["total"], 0);
  EXPECT_EQ(list_questions(bank)["total"], 1);
}

TEST_F(QuestionQuery, ByCriteriaMatchesAnyListedPointOnce) {
  kp("P", Value());
  kp("Q", Value());
  kp("C", "P");
  q("a", "2026-01-01", "单选题", "简单", {"P", "Q"});
  q("b", "2026-01-02", "单选题", "困难", {"C"});
  q("c", "2026-01-03", "填空题", "简单", {"Q"});
  // "a" is linked to both points but appears once, and "c", being newer, comes first.
  EXPECT_EQ(ids(list_questions_by_criteria(bank, std::vector<std::string>{"P", "Q"})),
            (std::vector<std::string>{"c", "a"}));
  // The list does not widen to child points: "b", linked to P's child C, is left out. The count in
  // the next test does widen.
  EXPECT_EQ(ids(list_questions_by_criteria(bank, std::vector<std::string>{"P"})), std::vector<std::string>{"a"});
  EXPECT_EQ(ids(list_questions_by_criteria(bank, std::nullopt, "单选题")), (std::vector<std::string>{"b", "a"}));
  // An empty list of points and an empty type set no filter. Of the two easy questions, "a" and
  // "c", the limit of 1 keeps the newer.
  EXPECT_EQ(ids(list_questions_by_criteria(bank, std::vector<std::string>{}, "", "简单", 1)),
            std::vector<std::string>{"c"});
  // A limit of 0 gives no rows; it does not mean unlimited.
  EXPECT_EQ(list_questions_by_criteria(bank, std::vector<std::string>{"P", "Q"}, "", "", 0), Json::array());
}

TEST_F(QuestionQuery, CountWidensToSubtreesAndChapters) {
  kp("CH", Value());    // chapter with P below, P has child C
  kp("P", "CH");
  kp("C", "P");
  kp("LONE", Value());  // chapter without children
  kp("OUT", Value());
  q("a", "1", "单选题", "简单", {"P"});
  q("b", "2", "单选题", "困难", {"C"});
  q("c", "3", "填空题", "简单", {"P", "C"});
  q("d", "4", "填空题", "简单", {"CH"});
  q("e", "5", "单选题", "简单", {"LONE", "OUT"});
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::optional<V> kps;
    std::string chapter, type, diff;
    int64_t count;
  };
  // A point takes in its children: P finds a, b and c, with c counted once despite two links. A
  // chapter takes in only what is below it, so "d", linked to CH itself, is left out and LONE
  // gives 0. With both given, only points inside the chapter count: of OUT and C, C remains, and
  // of its questions b and c only c is easy.
  const std::vector<Case> cases = {
      {"no filter", std::nullopt, "", "", "", 5},
      {"point with child, each once", V{"P"}, "", "", "", 3},
      {"point and its child listed", V{"C", "P"}, "", "", "", 3},
      {"leaf", V{"C"}, "", "", "", 2},
      {"chapter counts what is below it", std::nullopt, "CH", "", "", 3},
      {"chapter and type", std::nullopt, "CH", "单选题", "", 2},
      {"chapter without children", std::nullopt, "LONE", "单选题", "简单", 0},
      {"point outside the chapter", V{"OUT"}, "CH", "", "", 0},
      {"point inside the chapter", V{"OUT", "C"}, "CH", "", "简单", 1},
      {"unknown point", V{"ghost"}, "", "", "", 0},
      {"type only", std::nullopt, "", "填空题", "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(count_questions_by_criteria(bank, c.kps, c.chapter, c.type, c.diff), c.count);
  }
  // A stored parent loop below the chapter does not make the count run forever.
  auto conn = detail::get_conn(bank);
  // P and C are now each other's parent, so a walk down from P comes back to P.
  conn.execute("UPDATE knowledge_points SET parent_id = 'C' WHERE id = 'P'");
  conn.commit();
  EXPECT_EQ(count_questions_by_criteria(bank, std::vector<std::string>{"P"}), 3);
}

TEST_F(QuestionQuery, DistinctTypesAndDifficulties) {
  q("a", "1", "填空题", "困难");
  q("b", "2", "单选题", "易");
  q("c", "3", "", "简单");
  q("d", "4", Value(), Value());
  q("e", "5", "单选题", "困难");
  q("f", "6", "Essay", "A");
  // Null and empty types are left out, and 单选题 is given once although two questions have it.
  EXPECT_EQ(get_distinct_question_types(bank), (std::vector<std::string>{"Essay", "单选题", "填空题"}));
  // Plain text order would put 困难 before 简单, so these two are ranked ahead of the other values,
  // which follow in text order.
  EXPECT_EQ(get_distinct_difficulties(bank), (std::vector<std::string>{"简单", "困难", "A", "易"}));
}

}  // namespace
}  // namespace larkspan::db
