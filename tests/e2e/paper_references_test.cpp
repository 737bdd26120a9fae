// Documents whose questions point at other parts of their document, through
// the real server and worker: each imported (as the office suite sends it),
// put in the basket and composed, and the paper opened by LibreOffice and
// read by pandoc, with every question's text there and the paper's warnings
// naming what it could not carry.
#include <gtest/gtest.h>

#include <thread>

#include "larkspan/common/regex.h"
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

Json wait_task(int port, const std::string& id) { return wait_task_status(port, id)["data"]; }

// The output of a program, or "" when it fails.
std::string output_of(std::vector<std::string> argv, int timeout = 180) {
  platform::ProcessOptions opt;
  opt.argv = std::move(argv);
  auto out = platform::Process::spawn(opt)->communicate(timeout);
  if (!out || out->status.code != 0) return "";
  return out->out;
}

std::string squeezed(const std::string& s) { return Regex(R"(\s+)").sub("", s); }

struct Document {
  const char* file;
  int questions;
  std::vector<std::string> texts;  // each question's own words, as the paper must show them
  std::string left_out;            // what its warnings name
};

TEST(PaperReferencesLibreOffice, PapersOfNotesCommentsLinksObjectsAndControlsOpenAndReadBack) {
  if (!fs::exists("/usr/bin/soffice")) GTEST_SKIP() << "LibreOffice is not installed";
  const std::vector<Document> docs = {
      {"notes_links_pandoc.docx", 2, {"阅读下面的材料", "水在标准大气压下的沸点", "国家计量标准", "写出长度的国际单位", "单位表"},
       "脚注、超链接"},
      {"notes_comments_lo.docx",
       4,
       {"光在真空中的传播速度约为", "多少？", "声音在空气中的传播速度约为多少", "地球绕太阳一周约需多少天", "水的化学式是什么"},
       "脚注、批注"},
      {"controls_own.docx",
       5,
       {"内容控件中的题干", "看链接的图片", "嵌入对象中的算式", "根据图表", "月球绕地球一周约需多少天", "第一节"},
       "嵌入对象、图表、尾注、批注、超链接"},
  };
  TempDir tmp("lp_paper_refs_");
  ServerProcess server(tmp.path() / "data_root");
  ASSERT_NE(server.port(), 0);
  const int port = server.port();
  std::set<std::string> seen;
  std::vector<fs::path> papers;
  for (const Document& d : docs) {
    SCOPED_TRACE(d.file);
    std::string flat = opc::importtest::flat_opc_of(fs::path(LARKSPAN_TEST_FIXTURES) / "paper_refs" / d.file);
    Json queued = call(port, "POST", "/api/questions/import", Json{{"word_open_xml", flat}});
    ASSERT_TRUE(queued.value("success", false)) << queued.dump();
    Json imported = wait_task(port, queued["data"]["task_id"].get<std::string>());
    ASSERT_EQ(imported["status"], "done") << imported.dump();
    ASSERT_EQ(imported["result"]["imported_count"], d.questions) << imported.dump();

    const std::string bank = call(port, "GET", "/api/settings")["data"].value("last_opened_db", "");
    Json page = call(port, "GET", "/api/questions?page=1&page_size=50&sort_by=created_at&sort_order=ASC");
    ASSERT_TRUE(page.value("success", false)) << page.dump();
    call(port, "DELETE", "/api/basket/clear");
    for (const auto& q : page["data"]["items"]) {
      if (!seen.insert(q["id"].get<std::string>()).second) continue;
      Json added = call(port, "POST", "/api/basket/add",
                        Json{{"question_id", q["id"]}, {"source_db", bank}, {"question_type", q["question_type"]},
                             {"content_opc", q["content_opc"]}, {"answer_opc", q["answer_opc"]},
                             {"analysis_opc", q["analysis_opc"]}, {"score", 5}});
      ASSERT_TRUE(added.value("success", false)) << added.dump();
    }
    ASSERT_EQ(call(port, "GET", "/api/basket")["data"].size(), static_cast<size_t>(d.questions));
    Json compose = call(port, "POST", "/api/exam/compose",
                        Json{{"title", "引用试卷"}, {"include_answer", true}, {"include_analysis", true},
                             {"output_dir", tmp.path().string()}});
    ASSERT_TRUE(compose.value("success", false)) << compose.dump();
    Json done = wait_task(port, compose["data"]["task_id"].get<std::string>());
    ASSERT_EQ(done["status"], "done") << done.dump();
    fs::path paper = done["result"]["output_path"].get<std::string>();
    ASSERT_TRUE(fs::is_regular_file(paper));
    fs::path named = tmp.path() / (fs::path(d.file).stem().string() + "_paper.docx");
    fs::rename(paper, named);
    papers.push_back(named);

    // The warnings say what was left out, each kind once over the paper's questions.
    std::string warnings = done["result"]["warnings"].is_array() ? done["result"]["warnings"].dump() : "";
    for (const auto& kind : Regex("、").split(d.left_out)) {
      EXPECT_NE(warnings.find(kind), std::string::npos) << kind << " in " << warnings;
    }

    // pandoc reads the paper, every question's words there.
    std::string text = squeezed(output_of({"pandoc", "-f", "docx", "-t", "plain", "--wrap=none", named.string()}, 60));
    ASSERT_FALSE(text.empty()) << "pandoc could not read " << named;
    for (const auto& t : d.texts) EXPECT_NE(text.find(squeezed(t)), std::string::npos) << t << "\n" << text;
  }

  // LibreOffice opens every paper (one run for all of them) and shows the same words.
  std::vector<std::string> argv = {"soffice", "-env:UserInstallation=file://" + (tmp.path() / "profile").string(),
                                   "--headless", "--convert-to", "txt:Text (encoded):UTF8", "--outdir",
                                   (tmp.path() / "txt").string()};
  for (const auto& p : papers) argv.push_back(p.string());
  output_of(argv, 300);
  for (size_t i = 0; i < docs.size(); ++i) {
    SCOPED_TRACE(docs[i].file);
    fs::path txt = tmp.path() / "txt" / (papers[i].stem().string() + ".txt");
    ASSERT_TRUE(fs::exists(txt)) << "LibreOffice could not load " << papers[i];
    std::string text = squeezed(read_file(txt));
    EXPECT_NE(text.find("引用试卷"), std::string::npos) << text;
    for (const auto& t : docs[i].texts) EXPECT_NE(text.find(squeezed(t)), std::string::npos) << t << "\n" << text;
  }
}

}  // namespace
}  // namespace larkspan::test
