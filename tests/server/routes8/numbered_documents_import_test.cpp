// Documents whose question numbers and section headings Word's automatic
// numbering draws, whose questions are numbered (1) or 1) under their
// headings, whose headings stand in one-cell tables or name no type and
// whose options stand in a table, through the real routes: the page's
// preview (parse-docx) and import of the kept preview, the add-in's batch
// import of the questions, and the Flat OPC import task. Every question
// reaches the bank with its number, type and text as the document shows
// them. The documents are made by tests/fixtures/import/make_list_fixtures.sh
// (and auto_numbered.docx by make_fixtures.sh); the expected questions are
// their case files in tests/cases/import/.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "../../opc/import_cases.h"
#include "../server_harness.h"
#include "larkspan/db/connection.h"
#include "support/temp_dir.h"

namespace larkspan::test {
namespace {

namespace fs = std::filesystem;

struct Stored {
  std::string content_html, answer, question_type;
};

class NumberedDocuments : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("larkspan_numbered_docs_");
    server_ = new ServerProcess(dir_->path() / "home");
    ASSERT_NE(server_->port(), 0) << "server did not start";
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  static HttpReply post(const std::string& target, const Json& body) {
    return request(server_->port(), "POST", target, dumps_utf8(body));
  }
  static std::vector<Stored> stored(const fs::path& bank) {
    db::Connection c = db::Connection::open_raw(bank);
    std::vector<Stored> out;
    auto text = [](const db::Row& r, size_t i) { return r.at(i).is_null() ? std::string() : r.at(i).as_text(); };
    for (const auto& r : c.query("SELECT content_html, answer, question_type FROM questions ORDER BY rowid"))
      out.push_back({text(r, 0), text(r, 1), text(r, 2)});
    return out;
  }
  // The Flat OPC text of the document through the import route's worker task.
  static void import_flat(const fs::path& docx, const fs::path& bank) {
    HttpReply r = post("/api/questions/import",
                       Json{{"db_path", bank.string()}, {"word_open_xml", opc::importtest::flat_opc_of(docx)}});
    ASSERT_EQ(r.status, 200) << r.body;
    std::string id = r.json()["data"]["task_id"];
    Json st = wait_task_status(server_->port(), id);
    ASSERT_EQ(st["data"]["status"], "done") << st.dump();
  }
  static TempDir* dir_;
  static ServerProcess* server_;
};
TempDir* NumberedDocuments::dir_ = nullptr;
ServerProcess* NumberedDocuments::server_ = nullptr;

// What a bank row holds of an expected question: its type and answer, and
// as its text the stem (the batch import stores a table's cells where the
// preview shows [TABLE:RxC], so there only the stem's first line is
// compared).
void expect_stored(const std::vector<Stored>& rows, const Json& expected, bool table_cells_as_text,
                   const std::string& route) {
  SCOPED_TRACE(route);
  ASSERT_EQ(rows.size(), expected.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("question " + std::to_string(i + 1));
    const Json& want = expected[i];
    EXPECT_EQ(rows[i].question_type, want.value("type", ""));
    if (want.contains("answer")) {
      EXPECT_EQ(rows[i].answer, want["answer"].get<std::string>());
    }
    if (!want.contains("stem")) continue;
    const std::string stem = want["stem"];
    if (table_cells_as_text && stem.find("[TABLE:") != std::string::npos)
      EXPECT_EQ(rows[i].content_html.rfind(stem.substr(0, stem.find('\n')) + "\n", 0), 0u) << rows[i].content_html;
    else
      EXPECT_EQ(rows[i].content_html, stem);
  }
}

TEST_F(NumberedDocuments, EveryQuestionReachesTheBankThroughEveryRoute) {
  for (const char* name : {"lists_pandoc", "lists_lo", "lists_rtf_lo", "lists_own", "auto_numbered"}) {
    SCOPED_TRACE(name);
    const Json c = loads(read_file(fs::path(LARKSPAN_TEST_CASES) / "import" / (std::string(name) + ".json")));
    const fs::path docx = opc::importtest::import_fixture(c["fixture"].get<std::string>());
    const Json& expected = c["questions"];
    const fs::path banks = dir_->path() / name;

    // The preview shows the questions as the document numbers and types them.
    HttpReply r = post("/api/questions/parse-docx", Json{{"path", docx.string()}});
    ASSERT_EQ(r.status, 200) << r.body;
    const Json data = r.json()["data"];
    const Json& qs = data["questions"];
    ASSERT_EQ(qs.size(), expected.size()) << data.dump();
    Json numbers = Json::array();
    for (size_t i = 0; i < qs.size(); ++i) {
      SCOPED_TRACE("question " + std::to_string(i + 1));
      EXPECT_EQ(qs[i]["number"], expected[i]["number"]);
      EXPECT_EQ(qs[i]["question_type"], expected[i].value("type", ""));
      if (expected[i].contains("stem")) {
        EXPECT_EQ(qs[i]["stem_text"], expected[i]["stem"]);
      }
      if (expected[i].contains("answer")) {
        EXPECT_EQ(qs[i]["answer_text"], expected[i]["answer"]);
      }
      numbers.push_back(qs[i]["number"]);
    }

    // The page imports the preview the server kept.
    ASSERT_TRUE(data.contains("preview_id")) << data.dump();
    const fs::path page_bank = banks / "page.lqbx";
    HttpReply page = post("/api/questions/batch-import",
                          Json{{"db_path", page_bank.string()}, {"preview_id", data["preview_id"]}});
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(page.json()["data"]["imported_count"], expected.size()) << page.body;
    EXPECT_EQ(page.json()["data"]["imported_ids"], numbers) << page.body;
    expect_stored(stored(page_bank), expected, true, "page");

    // The add-in posts the questions themselves.
    const fs::path batch_bank = banks / "batch.lqbx";
    HttpReply batch = post("/api/questions/batch-import", Json{{"db_path", batch_bank.string()},
                                                              {"questions", qs},
                                                              {"media_map", data["media_map"]},
                                                              {"rels_map", data["rels_map"]}});
    ASSERT_EQ(batch.status, 200) << batch.body;
    EXPECT_EQ(batch.json()["data"]["imported_ids"], numbers) << batch.body;
    expect_stored(stored(batch_bank), expected, true, "batch");

    // The document's Flat OPC text imported by the worker task.
    const fs::path flat_bank = banks / "flat.lqbx";
    import_flat(docx, flat_bank);
    expect_stored(stored(flat_bank), expected, false, "flat");
  }
}

}  // namespace
}  // namespace larkspan::test
