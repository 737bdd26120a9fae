// Keyword search over banks made from a LibreOffice-made and a pandoc-made
// document by the real import (queued through the server's import route, run
// by the worker program): each keyword finds exactly the questions whose
// visible text holds it, formulas read as they show, through the store, the
// list and search routes and the list's total, and the scan of every
// question gives the same answer as the search table.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "larkspan/db/keyword_match.h"
#include "larkspan/db/question_query.h"
#include "larkspan/db/store.h"
#include "larkspan/server/routes/questions.h"
#include "../server_harness.h"
#include "opc/import_cases.h"
#include "support/temp_dir.h"

namespace larkspan::test {
namespace {

namespace fs = std::filesystem;
using Numbers = std::set<int>;

const fs::path kDocx = fs::path(LARKSPAN_TEST_FIXTURES) / "search" / "keywords_lo.docx";
const fs::path kFormulaDocx = fs::path(LARKSPAN_TEST_FIXTURES) / "search" / "formulas_pandoc.docx";

// What a reader sees of each question of the document (its stored markup
// also holds w:t, w:val="0", w:after="283", xml:space, …):
//  1 "1．已知 x = 20，求 y 的值。" answer "y = 40"
//  2 "2．某商品打折后按 50% 的价格出售，求原价。" answer "原价为售价的两倍", tag 来源: 期中考试
//  3 "3．变量 a_b 的取值范围是什么？" answer "全体实数"
//  4 "4．化简 axb 并说明它与抛物线的关系" (抛物 in bold: a run of its own) / "甲乙两图相同。" answer "见图"
//  5 "5．若 a<b，比较两数的大小。" ("<" stored as &lt;) answer "a 较小", analysis "由 a<b 可知。"
const struct Case {
  const char* keyword;
  Numbers found;
} kCases[] = {
    {"20", {1}},          {"0", {1, 2}},         {"28", {}},       {"x", {1, 4}},       {"Y", {1}},
    {"val", {}},          {"w:t", {}},           {"w", {}},        {"space", {}},       {"50%", {2}},
    {"%", {2}},           {"5_%", {}},           {"a_b", {3}},     {"_", {3}},          {"a%b", {}},
    {"抛物线", {4}},      {"与抛物线的", {4}},   {"关系甲", {}},   {"比较", {5}},       {"<", {5}},
    {"a<b", {5}},         {"lt", {}},            {"&lt;", {}},     {"期中", {2}},       {"来源", {2}},
    {"6", {}},            {"e", {}},             {"u671f", {}},    {"A", {3, 4, 5}},    {"．", {1, 2, 3, 4, 5}},
};

// What a reader sees of the formula document's questions (pandoc writes
// every token of a formula in a math run of its own):
//  1 "1．解方程 2x+1=5，求 x 的值。" answer "x=2"
//  2 "2．化简 √2⋅√8。" (roots) answer "4"
//  3 "3．已知 f(x)=x²，求 f(3)。" (delimiters, a superscript) answer "9"
//  4 "4．计算 2x+1 在 x=3 时的值。" (typed with spacing commands: math runs
//    holding a blank between its parts, which the formula does not show)
//    answer "7"
//  5 "5．比较 5/6 与 |−1| 的大小。" (a fraction, bars, the minus sign U+2212)
//    answer "|−1| 较大" (its plain text "较大")
const Case kFormulaCases[] = {
    {"2x+1", {1, 4}},     {"2x+1=5", {1}},  {"2x + 1", {}},   {"x=2", {1}},   {"\u221A2", {2}},
    {"\u221A2\u22C5\u221A8", {2}},       {"\u221A", {2}}, {"f(x)", {3}},  {"f(x)=x2", {3}},
    {"f(3)", {3}},        {"(x)", {3}},     {"fx", {}},       {"x=3", {4}},   {"5/6", {5}},
    {"56", {}},           {"|\u22121|", {5}}, {"求 x 的值", {1}}, {"化简 \u221A2", {2}}, {"(", {3}},
};

// A bank imported from `docx` by the worker's import task; its questions are
// told apart by their answers.
std::map<std::string, int> import_bank(int port, const fs::path& bank, const fs::path& docx,
                                       const std::map<std::string, int>& by_answer) {
  std::map<std::string, int> number_of;
  Json queued = request(port, "POST", "/api/questions/import",
                        dumps_utf8(Json{{"db_path", bank.string()}, {"word_open_xml", opc::importtest::flat_opc_of(docx)}}))
                    .json();
  EXPECT_TRUE(queued["success"].get<bool>()) << queued.dump();
  Json task;
  for (int i = 0; i < 240; ++i) {
    task = request(port, "GET", "/api/task/" + queued["data"]["task_id"].get<std::string>() + "/status").json()["data"];
    if (task.value("status", "") == "done" || task.value("status", "") == "error") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_EQ(task.value("status", ""), "done") << task.dump();
  Json all = db::list_questions(bank, {.page_size = -1});
  EXPECT_EQ(all["total"], by_answer.size()) << all.dump();
  for (const auto& item : all["items"]) {
    auto it = by_answer.find(item["answer"].get<std::string>());
    EXPECT_NE(it, by_answer.end()) << item.dump();
    if (it != by_answer.end()) number_of[item["id"].get<std::string>()] = it->second;
  }
  return number_of;
}

class KeywordSearch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("larkspan_keyword_");
    server_ = new ServerProcess(dir_->path() / "home");
    ASSERT_NE(server_->port(), 0) << "server did not start";
    bank_ = dir_->path() / "banks" / "检索.lqbx";
    formula_bank_ = dir_->path() / "banks" / "公式.lqbx";
    number_of_ = import_bank(server_->port(), bank_, kDocx,
                             {{"y = 40", 1}, {"原价为售价的两倍", 2}, {"全体实数", 3}, {"见图", 4}, {"a 较小", 5}});
    for (auto [id, n] : import_bank(server_->port(), formula_bank_, kFormulaDocx,
                                    {{"x=2", 1}, {"4", 2}, {"9", 3}, {"7", 4}, {"较大", 5}}))
      number_of_[id] = n;
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  static Json get(const std::string& target) { return request(server_->port(), "GET", target).json(); }
  static Numbers numbers(const Json& items) {
    Numbers out;
    for (const auto& item : items) out.insert(number_of_.at(item["id"].get<std::string>()));
    return out;
  }
  static std::string q(const std::string& s) { return server::routes::quote_db_path(s); }

  // The keyword through the store, the list and search routes (the search
  // table), and the scan of every question's visible text.
  static void expect_found(const fs::path& bank, const Case& c) {
    SCOPED_TRACE(c.keyword);
    Json store = db::list_questions(bank, {.page_size = -1, .keyword = c.keyword});
    EXPECT_EQ(numbers(store["items"]), c.found) << "store";
    EXPECT_EQ(store["total"], c.found.size());

    const std::string query = "keyword=" + q(c.keyword) + "&page_size=100&db_path=" + q(bank.string());
    Json list = get("/api/questions?" + query);
    ASSERT_TRUE(list["success"].get<bool>()) << list.dump();
    EXPECT_EQ(numbers(list["data"]["items"]), c.found) << "list route";
    EXPECT_EQ(list["data"]["total"], c.found.size()) << "list total";
    Json search = get("/api/questions/search?" + query);
    EXPECT_EQ(numbers(search["data"]["items"]), c.found) << "search route";
    EXPECT_EQ(search["data"]["total"], c.found.size()) << "search total";

    db::Connection raw = db::Connection::open_raw(bank, /*read_only=*/true);
    const db::KeywordCondition scan = db::keyword_condition(c.keyword);
    Json scanned = Json::array();
    for (const db::Row& r : raw.query("SELECT q.id FROM questions q WHERE " + scan.sql, scan.params))
      scanned.push_back(Json{{"id", r.at(0).as_text()}});
    EXPECT_EQ(numbers(scanned), c.found) << "scan";
  }

  static TempDir* dir_;
  static ServerProcess* server_;
  static fs::path bank_, formula_bank_;
  static std::map<std::string, int> number_of_;
};
TempDir* KeywordSearch::dir_ = nullptr;
ServerProcess* KeywordSearch::server_ = nullptr;
fs::path KeywordSearch::bank_;
fs::path KeywordSearch::formula_bank_;
std::map<std::string, int> KeywordSearch::number_of_;

TEST_F(KeywordSearch, FindsExactlyTheQuestionsThatShowTheKeyword) {
  for (const Case& c : kCases) expect_found(bank_, c);
}

TEST_F(KeywordSearch, FindsFormulasAsTheyShow) {
  for (const Case& c : kFormulaCases) expect_found(formula_bank_, c);
}

TEST_F(KeywordSearch, PagesOfAKeywordShareOneTotal) {
  // "．" is shown by all five; two pages of two and a last page of one.
  std::set<int> seen;
  for (int page = 1; page <= 3; ++page) {
    Json r = get("/api/questions?keyword=" + q("．") + "&page=" + std::to_string(page) + "&page_size=2&db_path=" +
                 q(bank_.string()));
    EXPECT_EQ(r["data"]["total"], 5);
    EXPECT_EQ(r["data"]["items"].size(), page < 3 ? 2u : 1u);
    for (int n : numbers(r["data"]["items"])) EXPECT_TRUE(seen.insert(n).second) << n;
  }
  EXPECT_EQ(seen.size(), 5u);
  // Past the last match: the total stays, the page is empty.
  Json past = get("/api/questions?keyword=" + q("．") + "&page=4&page_size=2&db_path=" + q(bank_.string()));
  EXPECT_EQ(past["data"]["total"], 5);
  EXPECT_EQ(past["data"]["items"], Json::array());
}

}  // namespace
}  // namespace larkspan::test
