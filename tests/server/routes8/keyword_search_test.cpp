// Keyword search over a bank made from a LibreOffice-made document by the
// real import (queued through the server's import route, run by the worker
// program): each keyword finds exactly the questions whose visible text holds
// it, through the store, the list and search routes and the list's total.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "larkspan/db/question_query.h"
#include "larkspan/server/routes/questions.h"
#include "../server_harness.h"
#include "opc/import_cases.h"
#include "support/temp_dir.h"

namespace larkspan::test {
namespace {

namespace fs = std::filesystem;
using Numbers = std::set<int>;

const fs::path kDocx = fs::path(LARKSPAN_TEST_FIXTURES) / "search" / "keywords_lo.docx";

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

class KeywordSearch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("larkspan_keyword_");
    server_ = new ServerProcess(dir_->path() / "home");
    ASSERT_NE(server_->port(), 0) << "server did not start";
    bank_ = dir_->path() / "banks" / "检索.lqbx";
    Json queued = post("/api/questions/import",
                       Json{{"db_path", bank_.string()}, {"word_open_xml", opc::importtest::flat_opc_of(kDocx)}});
    ASSERT_TRUE(queued["success"].get<bool>()) << queued.dump();
    Json task;
    for (int i = 0; i < 240; ++i) {
      task = get("/api/task/" + queued["data"]["task_id"].get<std::string>() + "/status")["data"];
      if (task.value("status", "") == "done" || task.value("status", "") == "error") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ASSERT_EQ(task.value("status", ""), "done") << task.dump();
    Json all = db::list_questions(bank_, {.page_size = -1});
    ASSERT_EQ(all["total"], 5) << all.dump();
    // The questions are told apart by their answers.
    const std::map<std::string, int> by_answer = {
        {"y = 40", 1}, {"原价为售价的两倍", 2}, {"全体实数", 3}, {"见图", 4}, {"a 较小", 5}};
    for (const auto& item : all["items"]) {
      auto it = by_answer.find(item["answer"].get<std::string>());
      ASSERT_NE(it, by_answer.end()) << item.dump();
      number_of_[item["id"].get<std::string>()] = it->second;
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  static Json get(const std::string& target) { return request(server_->port(), "GET", target).json(); }
  static Json post(const std::string& target, const Json& body) {
    return request(server_->port(), "POST", target, dumps_utf8(body)).json();
  }
  static Numbers numbers(const Json& items) {
    Numbers out;
    for (const auto& item : items) out.insert(number_of_.at(item["id"].get<std::string>()));
    return out;
  }
  static std::string q(const std::string& s) { return server::routes::quote_db_path(s); }

  static TempDir* dir_;
  static ServerProcess* server_;
  static fs::path bank_;
  static std::map<std::string, int> number_of_;
};
TempDir* KeywordSearch::dir_ = nullptr;
ServerProcess* KeywordSearch::server_ = nullptr;
fs::path KeywordSearch::bank_;
std::map<std::string, int> KeywordSearch::number_of_;

TEST_F(KeywordSearch, FindsExactlyTheQuestionsThatShowTheKeyword) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.keyword);
    Json store = db::list_questions(bank_, {.page_size = -1, .keyword = c.keyword});
    EXPECT_EQ(numbers(store["items"]), c.found) << "store";
    EXPECT_EQ(store["total"], c.found.size());

    const std::string query = "keyword=" + q(c.keyword) + "&page_size=100&db_path=" + q(bank_.string());
    Json list = get("/api/questions?" + query);
    ASSERT_TRUE(list["success"].get<bool>()) << list.dump();
    EXPECT_EQ(numbers(list["data"]["items"]), c.found) << "list route";
    EXPECT_EQ(list["data"]["total"], c.found.size()) << "list total";
    Json search = get("/api/questions/search?" + query);
    EXPECT_EQ(numbers(search["data"]["items"]), c.found) << "search route";
    EXPECT_EQ(search["data"]["total"], c.found.size()) << "search total";
  }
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
