// The basket tells questions apart as their bank does: x² typed as a
// character, as a raised run and as a formula, three questions of a bank,
// go into the basket as three and into the paper as three; the same question
// held by a second bank is the one already there. A real server, its worker
// tasks for the import and the paper, and a document made by pandoc
// (tests/fixtures/import/make_word_forms.sh).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "../../opc/import_cases.h"
#include "../server_harness.h"
#include "larkspan/common/json.h"
#include "larkspan/db/connection.h"
#include "support/temp_dir.h"
#include "word_gen/docx_util.h"

namespace larkspan::test {
namespace {

namespace fs = std::filesystem;

class BasketDuplicates : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<ServerProcess>(dir.path() / "home");
    ASSERT_NE(server->port(), 0) << "server did not start";
  }
  HttpReply call(const std::string& method, const std::string& target, const Json& body = nullptr) {
    return request(server->port(), method, target, body.is_null() ? "" : dumps_utf8(body));
  }
  Json ok(const std::string& method, const std::string& target, const Json& body = nullptr) {
    HttpReply r = call(method, target, body);
    EXPECT_EQ(r.status, 200) << method << " " << target << ": " << r.body;
    return r.json();
  }
  Json wait_task(const std::string& id) {
    Json st;
    for (int i = 0; i < 480; ++i) {
      st = ok("GET", "/api/task/" + id + "/status")["data"];
      const std::string s = st.value("status", "");
      if (s == "done" || s == "error") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return st;
  }
  // The bank's question ids, in the order they were stored.
  static std::vector<std::string> ids_of(const fs::path& bank) {
    db::Connection c = db::Connection::open_raw(bank);
    std::vector<std::string> out;
    for (const auto& r : c.query("SELECT id FROM questions ORDER BY rowid")) out.push_back(r.at(0).as_text());
    return out;
  }
  TempDir dir{"lp_basket_dups_"};
  std::unique_ptr<ServerProcess> server;
};

TEST_F(BasketDuplicates, ThreeFormsOfXSquaredAreThreeQuestionsFromImportToPaper) {
  const fs::path docx = fs::path(LARKSPAN_TEST_FIXTURES) / "import" / "x2_forms_pandoc.docx";
  auto import_flat = [&](const fs::path& bank) {
    Json queued = ok("POST", "/api/questions/import",
                     {{"db_path", bank.string()}, {"word_open_xml", opc::importtest::flat_opc_of(docx)}});
    Json imported = wait_task(queued["data"]["task_id"]);
    EXPECT_EQ(imported["status"], "done") << imported.dump();
    return ids_of(bank);
  };
  auto add = [&](const std::string& id, const fs::path& bank) {
    return ok("POST", "/api/basket/add", {{"question_id", id}, {"source_db", bank.string()}});
  };

  // The Word import task stores the three forms as three questions, and each
  // goes into the basket as its own question.
  const fs::path bank = dir.path() / "题库" / "平方.lqbx";
  const std::vector<std::string> ids = import_flat(bank);
  ASSERT_EQ(ids.size(), 3u);
  ok("DELETE", "/api/basket/clear");
  for (const auto& id : ids) {
    Json added = add(id, bank);
    EXPECT_EQ(added["message"], "已加入试题篮") << added.dump();
    EXPECT_FALSE(added["data"].contains("already_in_basket"));
  }
  // The same document in a second bank: each of its questions is one the
  // basket holds already.
  const fs::path copy = dir.path() / "题库" / "平方副本.lqbx";
  for (const auto& id : import_flat(copy)) {
    Json again = add(id, copy);
    EXPECT_EQ(again["message"], "该题已在试题篮中，无需重复添加") << again.dump();
    EXPECT_EQ(again["data"]["already_in_basket"], true);
  }
  ASSERT_EQ(ok("GET", "/api/basket")["data"].size(), 3u);

  // The paper (the worker's exam task) holds three questions, the formula as a formula.
  Json task = ok("POST", "/api/exam/compose",
                 {{"title", "平方"}, {"scores", {{"解答题", 5}}}, {"output_dir", (dir.path() / "试卷").string()}});
  Json done = wait_task(task["data"]["task_id"]);
  ASSERT_EQ(done["status"], "done") << done.dump();
  const std::string doc = word_gen::testing::entry(
      word_gen::testing::read_zip(done["result"]["output_path"].get<std::string>()), "word/document.xml");
  size_t stems = 0;
  for (size_t at = doc.find("化简"); at != std::string::npos; at = doc.find("化简", at + 1)) ++stems;
  EXPECT_EQ(stems, 3u);
  EXPECT_NE(doc.find("<m:sSup>"), std::string::npos);
  EXPECT_NE(doc.find("x²"), std::string::npos);
  EXPECT_NE(doc.find("superscript"), std::string::npos);

  // The page's import (preview and batch import) reads the character and the
  // raised run as one question and the formula as another: the basket holds
  // the two the bank holds, the formula not lost.
  const fs::path page = dir.path() / "题库" / "页面导入.lqbx";
  Json preview = ok("POST", "/api/questions/parse-docx", {{"path", docx.string()}})["data"];
  Json batch = ok("POST", "/api/questions/batch-import",
                  {{"db_path", page.string()}, {"questions", preview["questions"]}})["data"];
  EXPECT_EQ(batch["imported_count"], 2) << batch.dump();
  ok("DELETE", "/api/basket/clear");
  for (const auto& id : ids_of(page)) EXPECT_EQ(add(id, page)["message"], "已加入试题篮");
  Json listed = ok("GET", "/api/basket")["data"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_NE(listed[1]["content_opc"].get<std::string>().find("<m:oMath>"), std::string::npos);
}

}  // namespace
}  // namespace larkspan::test
