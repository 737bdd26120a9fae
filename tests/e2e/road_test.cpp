// The whole road through the real server and the real worker: import a
// Word document, put its questions in the basket, compose the paper, follow
// the task, and read the paper back with LibreOffice (as PDF text, and as HTML
// for the paper's tables and formulas).
#include <gtest/gtest.h>

#include <thread>

#include "larkspan/common/regex.h"
#include "larkspan/common/strings.h"
#include "larkspan/db/connection.h"
#include "larkspan/platform/process.h"
#include "opc/import_cases.h"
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

// LibreOffice's HTML of a document (formulas become images named ObjectN).
std::string html_of(const fs::path& docx, const fs::path& work) {
  platform::ProcessOptions conv;
  conv.argv = {"soffice", "-env:UserInstallation=file://" + (work / "profile_html").string(), "--headless",
               "--convert-to", "html", "--outdir", (work / "html").string(), docx.string()};
  auto out = platform::Process::spawn(conv)->communicate(180);
  if (!out || out->status.code != 0) return "";
  fs::path html = work / "html" / (docx.stem().string() + ".html");
  return fs::exists(html) ? read_file(html) : "";
}

std::string plain(const std::string& html) {
  static const Regex tags("<[^>]*>"), space(R"(\s+)");
  return str::trim_ascii(space.sub(" ", tags.sub("", html)));
}

using Grid = std::vector<std::vector<std::string>>;

// Every table of an HTML page as the texts of its rows and cells.
std::vector<Grid> tables_of(const std::string& html) {
  static const Regex table(R"(<table\b.*?</table>)", Regex::DOTALL), row(R"(<tr\b.*?</tr>)", Regex::DOTALL),
      cell(R"(<t[dh]\b.*?</t[dh]>)", Regex::DOTALL);
  std::vector<Grid> out;
  for (const Match& t : table.find_all(html)) {
    Grid g;
    for (const Match& r : row.find_all(t.group(0))) {
      g.emplace_back();
      for (const Match& c : cell.find_all(r.group(0))) g.back().push_back(plain(c.str()));
    }
    out.push_back(std::move(g));
  }
  return out;
}

size_t count_of(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string_view::npos; p = text.find(what, p + what.size())) ++n;
  return n;
}

// A pandoc-made document whose stems hold tables and whose analysis lines
// hold formulas and a picture, copied under other marks into one Flat OPC
// request of more than 10 MB: every question is stored with its formulas, and
// the paper that LibreOffice reads has the source's tables and each analysis
// formula.
TEST(WholeRoadLibreOffice, LargeFlatOpcWithTablesAndFormulasOnAnalysisLines) {
  if (!fs::exists("/usr/bin/soffice")) GTEST_SKIP() << "LibreOffice is not installed";
  TempDir tmp("lp_road_big_");
  ServerProcess server(tmp.path() / "data_root");
  ASSERT_NE(server.port(), 0);
  int port = server.port();

  // 1. The small committed document, its three questions copied as groups
  //    2, 3, … (numbered on), until the request passes 10 MB.
  std::string flat =
      opc::importtest::flat_opc_of(fs::path(LARKSPAN_TEST_FIXTURES) / "e2e" / "tables_formulas.docx");
  size_t body_start = flat.find("<w:body>") + 8, body_end = flat.find("<w:sectPr", body_start);
  ASSERT_NE(body_end, std::string::npos);
  const std::string block = flat.substr(body_start, body_end - body_start);
  ASSERT_EQ(count_of(block, "（第1组）"), 3u);
  const size_t groups = 10'500'000 / block.size() + 1;
  std::string body;
  body.reserve(block.size() * groups + 1024);
  for (size_t g = 1; g <= groups; ++g) {
    std::string copy = block;
    for (int q = 1; q <= 3; ++q)
      copy = str::replace_all(copy, std::to_string(q) + ". （第1组）",
                              std::to_string(3 * (g - 1) + q) + ". （第" + std::to_string(g) + "组）");
    body += copy;
  }
  std::string big = flat.substr(0, body_start) + body + flat.substr(body_end);
  std::string request_body = dumps_utf8(Json{{"word_open_xml", std::move(big)}});
  ASSERT_GT(request_body.size(), 10u * 1000 * 1000);

  auto reply = request(port, "POST", "/api/questions/import", request_body);
  ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 300);
  Json imported = wait_task(port, reply.json()["data"]["task_id"].get<std::string>());
  ASSERT_EQ(imported["status"], "done") << imported.dump().substr(0, 500);
  ASSERT_EQ(imported["result"]["imported_count"], 3 * groups) << imported["result"].dump().substr(0, 500);
  EXPECT_EQ(imported["result"]["warnings"], Json::array());

  // 2. Every stored analysis holds its formulas, without its tag; the
  //    picture on the second question's analysis line is kept too.
  std::string bank = call(port, "GET", "/api/settings")["data"].value("last_opened_db", "");
  ASSERT_FALSE(bank.empty());
  const std::vector<size_t> analysis_formulas = {2, 1, 3};
  {
    db::Connection c = db::Connection::open_raw(bank);
    auto rows = c.query("SELECT content_opc, analysis_opc FROM questions ORDER BY rowid");
    ASSERT_EQ(rows.size(), 3 * groups);
    for (size_t i = 0; i < rows.size(); ++i) {
      std::string analysis = rows[i]["analysis_opc"].as_text();
      SCOPED_TRACE("question " + std::to_string(i + 1));
      ASSERT_EQ(count_of(analysis, "<m:oMath>"), analysis_formulas[i % 3]) << analysis.substr(0, 300);
      EXPECT_EQ(analysis.find("【解析】"), std::string::npos);
      EXPECT_EQ(analysis.find("<a:blip ") != std::string::npos, i % 3 == 1);
    }
    c.close();
  }

  // 3. Two groups go into the basket, in import order, and become a paper
  //    with the analyses at the end.
  Json page = call(port, "GET", "/api/questions?page=1&page_size=6&sort_by=created_at&sort_order=ASC");
  ASSERT_EQ(page["data"]["items"].size(), 6u) << page.dump().substr(0, 300);
  for (const auto& q : page["data"]["items"]) {
    Json added = call(port, "POST", "/api/basket/add",
                      Json{{"question_id", q["id"]}, {"source_db", bank}, {"question_type", q["question_type"]},
                           {"content_opc", q["content_opc"]}, {"answer_opc", q["answer_opc"]},
                           {"analysis_opc", q["analysis_opc"]}, {"score", 5}});
    ASSERT_TRUE(added.value("success", false)) << added.dump();
  }
  Json compose = call(port, "POST", "/api/exam/compose",
                      Json{{"title", "表格与公式"}, {"include_answer", true}, {"include_analysis", true},
                           {"output_dir", tmp.path().string()}});
  ASSERT_TRUE(compose.value("success", false)) << compose.dump();
  Json done = wait_task(port, compose["data"]["task_id"].get<std::string>());
  ASSERT_EQ(done["status"], "done") << done.dump();
  std::string html = html_of(done["result"]["output_path"].get<std::string>(), tmp.path());
  ASSERT_FALSE(html.empty());

  // 4. Each source table is a table with the source's rows and cells.
  const Grid scores = {{"姓名", "数学", "语文"}, {"甲", "90", "85"}, {"乙", "80", "95"}};
  const Grid steps = {{"步骤", "结果"}, {"因式分解", "两个因式"}, {"求根", "两个根"}, {"检验", "成立"}};
  EXPECT_EQ(tables_of(html), (std::vector<Grid>{scores, steps, scores, steps}));

  // 5. Each analysis, numbered in the paper's analysis part, shows its formulas.
  size_t part = html.find("详细解析");
  ASSERT_NE(part, std::string::npos) << plain(html);
  static const Regex para(R"(<p\b[^>]*>(.*?)</p>)", Regex::DOTALL);
  std::vector<size_t> shown;
  for (const Match& p : para.find_all(std::string_view(html).substr(part))) {
    std::string text = plain(p.str(1));
    if (text.empty() || text.find("．") == std::string::npos || !std::isdigit(static_cast<unsigned char>(text[0])))
      continue;
    shown.push_back(count_of(p.group(1), "name=\"Object"));
  }
  EXPECT_EQ(shown, (std::vector<size_t>{2, 1, 3, 2, 1, 3})) << plain(html.substr(part));

  // The worker's own INFO and WARNING lines are not logged as errors.
  std::string log = read_file(tmp.path() / "data_root" / "logs" / "server.log");
  for (const auto& line : str_lines(log))
    EXPECT_FALSE(line.find("[ERROR]") != std::string::npos && line.find("[worker ") != std::string::npos) << line;
}

}  // namespace
}  // namespace larkspan::test
