// Word documents in the forms their producers really write, through the real
// preview route (parse-docx, worker task parse_docx_preview), the add-in's
// batch import and the Flat OPC import route (worker task parse_questions):
// what the teacher wrote is what the bank stores, in the stored fragments
// (content_opc, answer_opc, analysis_opc) and not only in the text caches.
// The documents are made by tests/fixtures/import/make_word_forms.sh.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "../../opc/import_cases.h"
#include "../server_harness.h"
#include "larkspan/common/regex.h"
#include "larkspan/db/connection.h"
#include "larkspan/opc/namespaces.h"
#include "larkspan/server/routes/questions.h"
#include "support/temp_dir.h"

namespace larkspan::test {
namespace {

namespace fs = std::filesystem;

fs::path doc(const std::string& name) { return fs::path(LARKSPAN_TEST_FIXTURES) / "import" / (name + ".docx"); }

// The w:t text of a fragment, joined, the formulas marked [math].
std::string markup_text(const std::string& opc) {
  static const Regex token(R"re(<w:t(?:\s[^>]*[^/])?>([^<]*)</w:t>|<m:oMath\b)re");
  std::string out;
  for (const auto& m : token.find_all(opc)) out += m.matched(1) ? m.str(1) : "[math]";
  return out;
}

struct Stored {
  std::string content_opc, answer_opc, analysis_opc, content_html, answer, analysis;
};

class WordForms : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("larkspan_wordforms_");
    server_ = new ServerProcess(dir_->path() / "home");
    ASSERT_NE(server_->port(), 0) << "server did not start";
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  static fs::path tmp() { return dir_->path(); }
  static HttpReply post(const std::string& target, const Json& body) {
    return request(server_->port(), "POST", target, dumps_utf8(body));
  }
  static HttpReply get(const std::string& target) { return request(server_->port(), "GET", target); }
  // The preview's data; the bank to compare with only when given.
  static Json preview(const fs::path& docx, const std::optional<fs::path>& bank = std::nullopt) {
    Json body{{"path", docx.string()}};
    if (bank) body["db_path"] = bank->string();
    HttpReply r = post("/api/questions/parse-docx", body);
    EXPECT_EQ(r.status, 200) << r.body;
    Json j = r.json();
    EXPECT_TRUE(j["success"].get<bool>()) << r.body;
    return j["data"];
  }
  // The preview's questions stored the way the page stores them.
  static Json import_preview(const Json& data, const fs::path& bank) {
    HttpReply r = post("/api/questions/batch-import", Json{{"db_path", bank.string()},
                                                           {"questions", data["questions"]},
                                                           {"media_map", data["media_map"]},
                                                           {"rels_map", data["rels_map"]}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["data"];
  }
  static std::vector<Stored> stored(const fs::path& bank) {
    db::Connection c = db::Connection::open_raw(bank);
    std::vector<Stored> out;
    auto text = [](const db::Row& r, size_t i) { return r.at(i).is_null() ? std::string() : r.at(i).as_text(); };
    for (const auto& r : c.query("SELECT content_opc, answer_opc, analysis_opc, content_html, answer, analysis "
                                 "FROM questions ORDER BY rowid"))
      out.push_back({text(r, 0), text(r, 1), text(r, 2), text(r, 3), text(r, 4), text(r, 5)});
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
TempDir* WordForms::dir_ = nullptr;
ServerProcess* WordForms::server_ = nullptr;

// Formulas right after 【答案】 and 【解析】 stay in the stored answer and
// analysis, whatever the runs around them; x² and x₂ are two questions; the
// preview says beforehand what the import will skip.
TEST_F(WordForms, FormulasAfterTagsAndDuplicatesByFormula) {
  const fs::path bank = tmp() / "formulas" / "bank.lqbx";
  Json data = preview(doc("formula_tags_pandoc"), bank);
  const Json& qs = data["questions"];
  ASSERT_EQ(qs.size(), 6u) << data.dump();
  struct Want {
    const char* answer;
    const char* analysis;
  };
  const Want want[] = {
      {"[math]", "[math] 是无理数。"}, {"[math]", "[math] 是无理数。"}, {"[math]", "[math] 是无理数。"},
      {"否，[math]", "[math] 是无理数。"}, {"[math]", "由图可知面积为一半。"}, {"[math]", "由图可知面积为一半。"},
  };
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(markup_text(qs[i]["answer_opc"]), want[i].answer);
    EXPECT_EQ(markup_text(qs[i]["analysis_opc"]), want[i].analysis);
  }
  EXPECT_NE(qs[4]["analysis_opc"].get<std::string>().find("<w:drawing"), std::string::npos);
  EXPECT_NE(qs[1]["stem_opc"].get<std::string>().find("<m:sSub>"), std::string::npos);

  // Item 3 repeats item 1; item 2 differs from it only in its formula.
  EXPECT_EQ(data["duplicates"], (Json{{"in_document", 1}, {"in_bank", 0}}));
  std::vector<std::string> marks;
  for (const auto& q : qs) marks.push_back(q["duplicate"]);
  EXPECT_EQ(marks, (std::vector<std::string>{"", "", "document", "", "", ""}));
  // The keys of the answer, in their order.
  std::vector<std::string> keys;
  for (auto it = data.begin(); it != data.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"questions", "media_map", "rels_map", "total_paragraphs", "warnings",
                                            "errors", "file_path", "duplicates", "preview_id"}));
  EXPECT_EQ(std::prev(qs[0].end()).key(), "duplicate");

  Json result = import_preview(data, bank);
  EXPECT_EQ(result["imported_count"], 5) << result.dump();
  EXPECT_EQ(result["duplicate_numbers"], Json::array({"3"}));
  auto rows = stored(bank);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_NE(rows[1].content_opc.find("<m:sSub>"), std::string::npos);
  EXPECT_EQ(markup_text(rows[0].analysis_opc), "[math] 是无理数。");
  EXPECT_EQ(markup_text(rows[2].analysis_opc), "[math] 是无理数。");  // item 4 (item 3 was skipped)

  // Against the bank now holding them, every question of the document is
  // already there, the repeated one included; the active bank serves when
  // the body names none.
  Json again = preview(doc("formula_tags_pandoc"), bank);
  EXPECT_EQ(again["duplicates"], (Json{{"in_document", 0}, {"in_bank", 6}}));
  ASSERT_EQ(request(server_->port(), "PUT", "/api/settings", dumps_utf8(Json{{"last_opened_db", bank.string()}})).status,
            200);
  EXPECT_EQ(preview(doc("formula_tags_pandoc"))["duplicates"], (Json{{"in_document", 0}, {"in_bank", 6}}));
  // A bank that does not exist compares as none and is not created.
  const fs::path ghost = tmp() / "formulas" / "ghost.lqbx";
  EXPECT_EQ(preview(doc("formula_tags_pandoc"), ghost)["duplicates"], (Json{{"in_document", 1}, {"in_bank", 0}}));
  EXPECT_FALSE(fs::exists(ghost));
  ASSERT_EQ(request(server_->port(), "PUT", "/api/settings", dumps_utf8(Json{{"last_opened_db", ""}})).status, 200);

  // The Flat OPC import keeps the formulas after the tags as well.
  const fs::path flat = tmp() / "formulas" / "flat.lqbx";
  import_flat(doc("formula_tags_pandoc"), flat);
  auto flat_rows = stored(flat);
  ASSERT_EQ(flat_rows.size(), 6u);
  EXPECT_EQ(markup_text(flat_rows[0].analysis_opc), "[math] 是无理数。");
  EXPECT_EQ(markup_text(flat_rows[3].answer_opc), "否，[math]");
}

// A number typed over several runs leaves the stored stem, not only its text.
TEST_F(WordForms, TypedNumbersLeaveTheStemMarkup) {
  const fs::path bank = tmp() / "numbers" / "bank.lqbx";
  Json data = preview(doc("typed_numbers_pandoc"));
  ASSERT_EQ(data["questions"].size(), 3u) << data.dump();
  const char* stems[] = {"下列说法正确的是（　　）", "计算 [math] 的值。", "求 [math] 的值。"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(markup_text(data["questions"][i]["stem_opc"]), stems[i]) << i;
  }
  EXPECT_EQ(import_preview(data, bank)["imported_count"], 3);
  auto rows = stored(bank);
  ASSERT_EQ(rows.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(markup_text(rows[i].content_opc), stems[i]) << i;
  EXPECT_EQ(rows[0].content_html, "下列说法正确的是（　　）");
}

// The document as Word shows it with every change accepted: nothing deleted
// or moved away is stored, what was inserted or moved there is.
TEST_F(WordForms, TrackedChangesAccepted) {
  Json data = preview(doc("tracked_changes_pandoc"));
  const Json& qs = data["questions"];
  ASSERT_EQ(qs.size(), 2u) << data.dump();
  auto check = [](const std::string& stem1, const std::string& answer1, const std::string& analysis1,
                  const std::string& stem2) {
    EXPECT_EQ(markup_text(stem1), "计算 [math] 的值，第一题新加的文字。");
    EXPECT_EQ(stem1.find(">b</m:t>"), std::string::npos);  // the deleted math run
    EXPECT_NE(stem1.find(">a</m:t>"), std::string::npos);
    EXPECT_EQ(markup_text(answer1), "A");
    EXPECT_EQ(answer1.find("<w:drawing"), std::string::npos);
    EXPECT_EQ(markup_text(analysis1), "因为 A 正确。");
    EXPECT_EQ(markup_text(stem2), "第二题");
    for (const std::string* f : {&stem1, &answer1, &analysis1, &stem2}) {
      EXPECT_EQ(f->find("w:del"), std::string::npos);
      EXPECT_EQ(f->find("w:moveFrom"), std::string::npos);
    }
  };
  check(qs[0]["stem_opc"], qs[0]["answer_opc"], qs[0]["analysis_opc"], qs[1]["stem_opc"]);
  const std::string stem_text = qs[0]["stem_text"];
  EXPECT_NE(stem_text.find("第一题新加的文字。"), std::string::npos) << stem_text;
  EXPECT_EQ(stem_text.find("删掉"), std::string::npos) << stem_text;
  EXPECT_EQ(qs[0]["answer_text"], "A");
  const fs::path bank = tmp() / "tracked" / "bank.lqbx";
  EXPECT_EQ(import_preview(data, bank)["imported_count"], 2);
  auto rows = stored(bank);
  ASSERT_EQ(rows.size(), 2u);
  check(rows[0].content_opc, rows[0].answer_opc, rows[0].analysis_opc, rows[1].content_opc);
  // The Flat OPC import stores each question whole (its number and tag lines
  // in content_opc): as accepted too.
  const fs::path flat = tmp() / "tracked" / "flat.lqbx";
  import_flat(doc("tracked_changes_pandoc"), flat);
  auto flat_rows = stored(flat);
  ASSERT_EQ(flat_rows.size(), 2u);
  EXPECT_EQ(markup_text(flat_rows[0].content_opc), "1. 计算 [math] 的值，第一题新加的文字。【答案】A【解析】因为 A 正确。");
  EXPECT_EQ(markup_text(flat_rows[1].content_opc), "2. 第二题【答案】C");
  for (const auto& row : flat_rows) {
    EXPECT_EQ(row.content_opc.find("w:del"), std::string::npos);
    EXPECT_EQ(row.content_opc.find("w:moveFrom"), std::string::npos);
    EXPECT_EQ(row.content_opc.find("<w:drawing"), std::string::npos);
    EXPECT_EQ(row.content_opc.find(">b</m:t>"), std::string::npos);
  }
}

// A main part of another name (found through the package relationship) and
// a Strict package read like the ordinary document they were made from.
TEST_F(WordForms, MainPartOfAnotherNameAndStrictPackage) {
  for (const char* name : {"renamed_main_pandoc", "strict_pandoc"}) {
    SCOPED_TRACE(name);
    Json data = preview(doc(name));
    EXPECT_EQ(data["errors"], Json::array());
    ASSERT_EQ(data["questions"].size(), 1u) << data.dump();
    const Json& q = data["questions"][0];
    EXPECT_EQ(markup_text(q["stem_opc"]), "如图，计算 [math]。");
    EXPECT_EQ(markup_text(q["answer_opc"]), "[math]");
    EXPECT_TRUE(q["has_image"].get<bool>());
    ASSERT_EQ(data["media_map"].size(), 1u);
    const fs::path bank = tmp() / name / "bank.lqbx";
    Json result = import_preview(data, bank);
    EXPECT_EQ(result["imported_count"], 1);
    db::Connection c = db::Connection::open_raw(bank);
    EXPECT_EQ(c.query_value("SELECT count(*) FROM question_media")->as_int(), 1);
    EXPECT_NE(stored(bank)[0].content_opc.find(std::string("xmlns:m=\"") + std::string(opc::M_URI) + "\""),
              std::string::npos);
  }
}

// Tabs, breaks and the paragraphs of a table cell keep words apart in the
// stored texts, so that keyword search finds them.
TEST_F(WordForms, TabsBreaksAndCellsKeepWordsApart) {
  Json data = preview(doc("tabs_breaks_lo"));
  ASSERT_EQ(data["questions"].size(), 1u) << data.dump();
  const Json& q = data["questions"][0];
  EXPECT_EQ(q["stem_text"], "Words separated by a tab and\na break.\n[TABLE:1x2]");
  EXPECT_EQ(q["answer_text"], "first second");
  const fs::path bank = tmp() / "tabs" / "bank.lqbx";
  EXPECT_EQ(import_preview(data, bank)["imported_count"], 1);
  auto rows = stored(bank);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].content_html, "Words separated by a tab and\na break.\nIn each Cell x");
  EXPECT_EQ(rows[0].answer, "first second");
  for (const char* keyword : {"separated by", "In each Cell", "first second"}) {
    Json found = get("/api/questions?db_path=" + server::routes::quote_db_path(bank.string()) + "&keyword=" +
                     server::routes::quote_db_path(keyword))
                     .json();
    EXPECT_EQ(found["data"]["total"], 1) << keyword << found.dump();
  }
}

}  // namespace
}  // namespace larkspan::test
