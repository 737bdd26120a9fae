// The whole road through the real server and the real worker: import a
// Word document, put its questions in the basket, compose the paper, follow
// the task, and read the paper back with LibreOffice.
#include <gtest/gtest.h>

#include <thread>

#include "larkspan/common/regex.h"
#include "larkspan/platform/process.h"
#include "server/server_harness.h"
#include "support/temp_dir.h"

namespace larkspan::test {
namespace {
namespace fs = std::filesystem;

Json call(int port, const std::string& method, const std::string& target, const Json& body = nullptr) {
  auto r = request(port, method, target, body.is_null() ? "" : dumps_utf8(body));
  EXPECT_FALSE(r.body.empty()) << method << " " << target;
  return r.body.empty() ? Json() : r.json();
}

// Polls the task-status route until the task has ended.
Json wait_task(int port, const std::string& id) {
  Json last;
  for (int i = 0; i < 600; ++i) {
    last = call(port, "GET", "/api/task/" + id + "/status");
    std::string status = last["data"].value("status", "");
    if (status == "done" || status == "error" || status == "failed") return last["data"];
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return last;
}

std::string pdf_text_of(const fs::path& docx, const fs::path& work) {
  platform::ProcessOptions conv;
  conv.argv = {"soffice", "-env:UserInstallation=file://" + (work / "profile").string(), "--headless", "--convert-to",
               "pdf", "--outdir", work.string(), docx.string()};
  auto out = platform::Process::spawn(conv)->communicate(180);
  if (!out || out->status.code != 0) return "";
  platform::ProcessOptions text;
  text.argv = {"pdftotext", (work / (docx.stem().string() + ".pdf")).string(), "-"};
  auto t = platform::Process::spawn(text)->communicate(60);
  return t ? Regex(R"(\s+)").sub("", t->out) : "";
}

TEST(WholeRoadLibreOffice, ImportBasketComposeAndReadThePaper) {
  if (!fs::exists("/usr/bin/soffice")) GTEST_SKIP() << "LibreOffice is not installed";
  TempDir tmp("lp_road_");
  ServerProcess server(tmp.path() / "data_root");
  ASSERT_NE(server.port(), 0);
  int port = server.port();

  // 1. Import the Flat OPC text of a pandoc-made question document.
  std::string flat = read_file(fs::path(LARKSPAN_TEST_FIXTURES) / "docx" / "pandoc_questions.flat.xml");
  Json queued = call(port, "POST", "/api/questions/import", Json{{"word_open_xml", flat}});
  ASSERT_TRUE(queued.value("success", false)) << queued.dump();
  Json imported = wait_task(port, queued["data"]["task_id"].get<std::string>());
  ASSERT_EQ(imported["status"], "done") << imported.dump();
  Json result = imported["result"];
  ASSERT_EQ(result["imported_count"], 3) << result.dump();

  // 2. The questions, listed from the active bank, go into the basket in list order.
  Json page = call(port, "GET", "/api/questions?page=1&page_size=20&sort_by=created_at&sort_order=ASC");
  ASSERT_TRUE(page.value("success", false)) << page.dump();
  Json settings = call(port, "GET", "/api/settings")["data"];
  std::string bank = settings.value("last_opened_db", "");
  ASSERT_FALSE(bank.empty()) << settings.dump();
  for (const auto& q : page["data"]["items"]) {
    Json added = call(port, "POST", "/api/basket/add",
                      Json{{"question_id", q["id"]}, {"source_db", bank}, {"question_type", q["question_type"]},
                           {"content_opc", q["content_opc"]}, {"answer_opc", q["answer_opc"]},
                           {"analysis_opc", q["analysis_opc"]}, {"score", 5}});
    ASSERT_TRUE(added.value("success", false)) << added.dump();
  }
  EXPECT_EQ(call(port, "GET", "/api/basket")["data"].size(), 3u);

  // 3. Compose and follow the task.
  Json compose = call(port, "POST", "/api/exam/compose",
                      Json{{"title", "期末考试"}, {"include_answer", true}, {"output_dir", tmp.path().string()}});
  ASSERT_TRUE(compose.value("success", false)) << compose.dump();
  Json done = wait_task(port, compose["data"]["task_id"].get<std::string>());
  ASSERT_EQ(done["status"], "done") << done.dump();
  fs::path paper = done["result"]["output_path"].get<std::string>();
  ASSERT_TRUE(fs::is_regular_file(paper));

  // 4. LibreOffice opens it and every question is there, in basket order.
  std::string text = pdf_text_of(paper, tmp.path());
  ASSERT_FALSE(text.empty());
  size_t a = text.find("期末考试");
  size_t q1 = text.find("下列各数中最大的是");
  size_t q2 = text.find("红色方块的边数是");
  size_t q3 = text.find("计算");  // its formula is drawn, not text, in the PDF
  EXPECT_NE(a, std::string::npos);
  ASSERT_NE(q1, std::string::npos) << text;
  ASSERT_NE(q2, std::string::npos) << text;
  ASSERT_NE(q3, std::string::npos) << text;
  EXPECT_LT(q1, q2);
  EXPECT_LT(q2, q3);
}

}  // namespace
}  // namespace larkspan::test
