// The task queue through a real server and real workers stays small: a Word
// import's document never enters the queue (it goes through a temporary file
// the worker removes), a preview's data never enters it either (the worker
// writes it to a result file the route answers from and keeps, renamed, for
// the page's import), and user_config.db stays small after many imports.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "flat_doc.h"
#include "larkspan/db/question_query.h"
#include "larkspan/db/store.h"
#include "larkspan/db/tasks.h"
#include "larkspan/platform/paths.h"
#include "larkspan/platform/process.h"
#include "server_harness.h"
#include "support/polling.h"
#include "support/temp_dir.h"

namespace larkspan::test {
namespace {

namespace fs = std::filesystem;

class TaskRows : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<ServerProcess>(home());
    ASSERT_NE(server->port(), 0);
  }
  fs::path home() const { return dir.path() / "home"; }
  fs::path config_db() const { return home() / "data" / "user_config.db"; }

  Json wait_end(const std::string& id) {
    Json row;
    EXPECT_TRUE(eventually([&] {
      auto t = db::get_task(id, config_db());
      if (!t || ((*t)["status"] != "done" && (*t)["status"] != "error")) return false;
      row = *t;
      return true;
    }, std::chrono::seconds(240))) << "task " << id << " never ended";
    return row;
  }

  TempDir dir{"larkspan_task_rows_"};
  std::unique_ptr<ServerProcess> server;
};

TEST_F(TaskRows, FiveThousandQuestionImportsLeaveTheQueueSmall) {
  const fs::path bank = dir.path() / "banks" / "大量.lqbx";
  // The input files of these imports (other tests may make their own in the
  // same temporary folder meanwhile).
  std::vector<fs::path> inputs;
  for (int round = 0; round < 5; ++round) {
    // Each round a different document of 1,000 questions (so none is a duplicate).
    const std::string doc = numbered_flat_opc(1000, 200 + static_cast<size_t>(round));
    auto r = request(server->port(), "POST", "/api/questions/import",
                     Json{{"db_path", bank.string()}, {"word_open_xml", doc}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string id = r.json()["data"]["task_id"];
    Json row = wait_end(id);
    ASSERT_EQ(row["status"], "done") << row.dump().substr(0, 500);
    EXPECT_EQ(loads(row["result"].get<std::string>())["imported_count"], 1000);
    // The row names the document's file; the text itself is not in it.
    const std::string params = row["params"];
    EXPECT_LT(params.size(), 1000u) << params.substr(0, 300);
    EXPECT_NE(params.find("word_open_xml_file"), std::string::npos);
    inputs.push_back(loads(params)["word_open_xml_file"].get<std::string>());
  }
  for (const auto& input : inputs) EXPECT_FALSE(fs::exists(input)) << input << ": not removed by its worker";
  EXPECT_EQ(db::list_questions(bank, {.page_size = 1})["total"], 5000);
  server->stop();  // its connections closed, the log folded into the file
  const auto size = fs::file_size(config_db());
  RecordProperty("user_config_db_bytes_after_five_imports", std::to_string(size));
  EXPECT_LT(size, 512u * 1024u) << "user_config.db grew to " << size << " bytes";
}

TEST_F(TaskRows, APreviewResultIsCutDownOnceAnswered) {
  const fs::path docx = fs::path(LARKSPAN_TEST_FIXTURES) / "docx" / "pandoc_questions.docx";
  auto r = request(server->port(), "POST", "/api/questions/parse-docx", Json{{"path", docx.string()}}.dump(), {}, true,
                   120000);
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  const Json data = r.json()["data"];
  ASSERT_FALSE(data["questions"].empty()) << "the answer has the whole preview";
  // The result file the route answered from is now the preview kept for the
  // import (renamed, so no result file of this task is left).
  const fs::path kept_file =
      platform::temp_dir() / ("lp_preview_" + data["preview_id"].get<std::string>() + ".json");
  ASSERT_TRUE(fs::is_regular_file(kept_file));
  EXPECT_EQ(loads(test::read_file(kept_file))["questions"], data["questions"]);
  auto rows = db::list_tasks(std::string("done"), config_db());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["task_type"], "parse_docx_preview");
  Json kept = loads(rows[0]["result"].get<std::string>());
  EXPECT_EQ(kept.size(), 2u) << kept.dump().substr(0, 300);
  EXPECT_EQ(kept["status"], "done");
  EXPECT_FALSE(kept.contains("data"));
  // The task's status still reads as it did.
  auto st = request(server->port(), "GET", "/api/task/" + rows[0]["id"].get<std::string>() + "/status");
  EXPECT_EQ(st.json()["data"]["status"], "done");
}

// The page imports the preview it was shown by its id, without sending it
// back: the bank gets what an import of the sent questions gives, field for
// field; an id the server no longer holds is told apart, so that the page
// sends the questions instead.
TEST_F(TaskRows, AKeptPreviewImportsAsItsQuestionsWould) {
  const fs::path docx = fs::path(LARKSPAN_TEST_FIXTURES) / "docx" / "pandoc_questions.docx";
  auto r = request(server->port(), "POST", "/api/questions/parse-docx", Json{{"path", docx.string()}}.dump(), {}, true,
                   120000);
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  Json preview = r.json()["data"];
  ASSERT_TRUE(preview["preview_id"].is_string()) << r.body.substr(0, 300);
  ASSERT_FALSE(preview["questions"].empty());
  EXPECT_TRUE(fs::is_regular_file(platform::temp_dir() /
                                  ("lp_preview_" + preview["preview_id"].get<std::string>() + ".json")));

  const fs::path by_id = dir.path() / "banks" / "按编号.lqbx";
  const fs::path sent = dir.path() / "banks" / "按内容.lqbx";
  auto a = request(server->port(), "POST", "/api/questions/batch-import",
                   Json{{"db_path", by_id.string()}, {"preview_id", preview["preview_id"]}}.dump());
  ASSERT_EQ(a.status, 200) << a.body;
  // As the page sends them: the members the import reads, empty text left out.
  Json lean = Json::array();
  for (const auto& q : preview["questions"]) {
    Json l = Json::object();
    for (const char* k : {"number", "stem_opc", "answer_opc", "analysis_opc", "full_opc", "knowledge_text", "answer_text",
                          "analysis_text", "question_type", "difficulty", "tags"})
      if (q.contains(k) && !(q[k].is_string() && q[k].get<std::string>().empty())) l[k] = q[k];
    lean.push_back(l);
  }
  auto b = request(server->port(), "POST", "/api/questions/batch-import",
                   Json{{"db_path", sent.string()}, {"questions", lean}, {"media_map", preview["media_map"]},
                        {"rels_map", preview["rels_map"]}}
                       .dump());
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_EQ(a.json()["data"]["imported_count"], b.json()["data"]["imported_count"]);
  EXPECT_EQ(a.json()["data"]["imported_count"], preview["questions"].size());
  // The stored rows, the ids and times aside, and the pictures.
  auto rows_of = [](const fs::path& bank) {
    auto c = db::detail::open_to_read(bank);
    std::vector<std::string> out;
    for (const auto& q : c.query("SELECT hash, content_html, content_opc, answer, answer_opc, analysis, analysis_opc, "
                                 "question_type, difficulty, knowledge_point_ids, custom_tags FROM questions"))
      out.push_back(q.to_json().dump());
    for (const auto& m : c.query("SELECT q.hash, m.rid, m.filename, length(m.data) FROM question_media m "
                                 "JOIN questions q ON q.id = m.question_id"))
      out.push_back(m.to_json().dump());
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(rows_of(by_id), rows_of(sent));

  for (const std::string& id : {std::string(24, '0'), std::string("../../etc/passwd"), std::string()}) {
    auto gone = request(server->port(), "POST", "/api/questions/batch-import",
                        Json{{"db_path", by_id.string()}, {"preview_id", id}}.dump());
    EXPECT_EQ(gone.status, 410) << id;
    EXPECT_EQ(gone.json()["error"], "PREVIEW_EXPIRED") << id;
  }
}

// A preview that no route waited for (one that gave up, say) keeps its data
// in its result file, and the task's status shows that data as a result
// stored whole in the row would.
TEST_F(TaskRows, APreviewNoRouteTookShowsItsDataInTheStatus) {
  const fs::path docx = fs::path(LARKSPAN_TEST_FIXTURES) / "docx" / "pandoc_questions.docx";
  const std::string id = db::add_task("parse_docx_preview", Json{{"docx_path", docx.string()}}, config_db())["id"];
  platform::ProcessOptions o;
  o.argv = {std::string(LARKSPAN_BIN_DIR) + "/larkspan-worker", "--data-dir", home().string(), "--task-id", id};
  auto out = platform::Process::spawn(o)->communicate(120.0);
  ASSERT_TRUE(out && out->status.success()) << (out ? out->err : std::string("no exit"));
  Json row = wait_end(id);
  const std::string stored = row["result"];
  EXPECT_LT(stored.size(), 1000u) << "the data is not in the row";
  const fs::path file = loads(stored)["data_file"].get<std::string>();
  ASSERT_TRUE(fs::is_regular_file(file));
  Json status = request(server->port(), "GET", "/api/task/" + id + "/status").json()["data"];
  const Json& result = status["result"];
  EXPECT_EQ(result["status"], "done");
  EXPECT_FALSE(result.contains("data_file"));
  EXPECT_EQ(result["data"]["questions"].size(), 3u) << result.dump().substr(0, 300);
  EXPECT_EQ(std::vector<std::string>({result.begin().key(), std::next(result.begin()).key()}),
            std::vector<std::string>({"status", "data"}));
  fs::remove(file);
}

}  // namespace
}  // namespace larkspan::test
