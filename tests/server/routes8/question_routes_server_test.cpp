// The question routes through the real server process: a bank made from a
// pandoc-made Word document (images extracted by the real worker program),
// listed, searched, opened, edited, batch-edited, deleted, with usage records
// read and exported; and the refusals of bad input.
#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <filesystem>
#include <thread>

#include "larkspan/common/crypto.h"
#include "larkspan/common/regex.h"
#include "larkspan/db/bank_schema.h"
#include "larkspan/db/connection.h"
#include "larkspan/db/media.h"
#include "larkspan/db/questions.h"
#include "larkspan/db/store.h"
#include "larkspan/db/usage.h"
#include "larkspan/server/routes/questions.h"
#include "larkspan/worker/tasks/parse_docx_preview.h"
#include "../server_harness.h"
#include "support/temp_dir.h"

namespace larkspan::test {
namespace {

namespace fs = std::filesystem;

// Two forms of a three-question document: the zipped package, and the single XML text that the
// import route takes as word_open_xml.
const fs::path kDocx = fs::path(LARKSPAN_TEST_FIXTURES) / "docx" / "pandoc_questions.docx";
const fs::path kFlat = fs::path(LARKSPAN_TEST_FIXTURES) / "docx" / "pandoc_questions.flat.xml";

// Returns an entry's unpacked bytes, in a buffer sized from the archive's own record. It throws
// when the archive or the entry is missing, so using it on a template made by the server also
// checks that the file is a zip package with that part in it.
std::string zip_entry(const fs::path& file, const std::string& name) {
  int err = 0;
  zip_t* z = zip_open(file.string().c_str(), ZIP_RDONLY, &err);
  if (!z) throw std::runtime_error("cannot open " + file.string());
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(z, name.c_str(), 0, &st) != 0) {
    zip_close(z);
    throw std::runtime_error("no entry " + name);
  }
  std::string out(st.size, '\0');
  zip_file_t* f = zip_fopen(z, name.c_str(), 0);
  zip_fread(f, out.data(), st.size);
  zip_fclose(f);
  zip_close(z);
  return out;
}

// Joins the text of the runs with nothing between them, since Word may split a sentence over
// several runs. Entities stay as they are stored: &lt; is not turned into "<".
std::string para_text(const std::string& p) {
  static const Regex t(R"(<w:t[^>]*>(.*?)</w:t>)", Regex::DOTALL);
  std::string out;
  for (const auto& m : t.find_all(p)) out += m.str(1);
  return out;
}

// The number is bare digits, but the other members hold the raw markup of whole paragraphs. full
// has all the paragraphs of the question in document order, whichever part each went to.
struct DocQuestion {
  std::string number, stem, answer, analysis, full;
};

// The document's questions cut the way the add-in does: a numbered paragraph
// starts a question, 【答案】 and 【解析】 paragraphs end its stem.
std::vector<DocQuestion> questions_of(const std::string& document_xml) {
  // The blank or ">" after w:p keeps the pattern from starting at elements such as w:pPr, whose
  // names begin the same way.
  static const Regex para(R"(<w:p[ >].*?</w:p>)", Regex::DOTALL);
  static const Regex numbered(R"(^(\d+)\.)");
  std::vector<DocQuestion> out;
  // A fourth value, 3, is set at a 二、 heading and means that no question is open: paragraphs are
  // skipped until the next numbered one sets it back to 0.
  int part = 0;  // 0 stem, 1 answer, 2 analysis
  for (const auto& m : para.find_all(document_xml)) {
    std::string p = m.str();
    std::string text = para_text(p);
    // The numbered paragraph opens the question and then runs on to the end of the loop, so it
    // also becomes the first paragraph of the stem.
    if (auto n = numbered.search(text)) {
      out.push_back({n->str(1), "", "", "", ""});
      part = 0;
    } else if (out.empty() || text.find("、") == 3 || text.rfind("二、", 0) == 0) {
      // The branch takes section headings and whatever stands before the first question. Position
      // 3 is a byte offset: a Chinese numeral takes three bytes in UTF-8, so a 、 found there is
      // the second character, as in 一、.
      if (!out.empty() && text.rfind("二、", 0) == 0) part = 3;
      continue;
    }
    if (part == 3 && !numbered.search(text)) continue;
    // The part changes before the paragraph is added, so the paragraph with the mark belongs to
    // the new part. That is why the stored answer later reads 【答案】B, mark included.
    if (text.rfind("【答案】", 0) == 0) part = 1;
    if (text.rfind("【解析】", 0) == 0) part = 2;
    DocQuestion& q = out.back();
    (part == 0 ? q.stem : part == 1 ? q.answer : q.analysis) += p;
    q.full += p;
  }
  return out;
}

// One server process and one temporary folder serve all tests of the suite. Each test keeps its
// banks in a folder or file of its own, but the server's settings are shared, so a test that
// depends on the active bank has to set or clear it first.
class QuestionServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("larkspan_routes8_");
    server_ = new ServerProcess(dir_->path() / "home");
    ASSERT_NE(server_->port(), 0) << "server did not start";
  }
  static void TearDownTestSuite() {
    // The server goes first because its home lies inside the folder that the second line removes.
    delete server_;
    delete dir_;
  }
  static int port() { return server_->port(); }
  static fs::path tmp() { return dir_->path(); }
  static HttpReply get(const std::string& target) { return request(port(), "GET", target); }
  // The method can be changed because the edit and settings routes take a PUT with the same kind
  // of JSON body.
  static HttpReply post(const std::string& target, const Json& body, const std::string& method = "POST") {
    return request(port(), method, target, dumps_utf8(body));
  }
  static std::string q(const fs::path& p) { return server::routes::quote_db_path(p.string()); }
  // Makes this the bank that requests without a db_path work on. The setting stays in force for
  // the tests that run later in the same process.
  static void set_active(const fs::path& bank) {
    auto r = post("/api/settings", Json{{"last_opened_db", bank.string()}}, "PUT");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Asks up to 240 times with a quarter of a second between, about a minute in all. It returns the
  // last answer even when the task never finished, so callers must check the status themselves.
  static Json wait_task(const std::string& id) {
    Json last;
    for (int i = 0; i < 240; ++i) {
      last = get("/api/task/" + id + "/status").json();
      std::string st = last["data"].value("status", "");
      if (st == "done" || st == "error") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return last;
  }
  // A bank holding the three questions of the pandoc document, imported
  // through the batch import with images extracted from the .docx by the worker.
  static Json import_document(const fs::path& bank) {
    // The type is set here from the number, fill for question 3 and choice for the others, so that
    // the filters have two types to tell apart. The images are not sent: source_docx_path tells
    // the server where to get them.
    Json qs = Json::array();
    for (const auto& d : questions_of(zip_entry(kDocx, "word/document.xml")))
      qs.push_back(Json{{"number", d.number}, {"stem_opc", d.stem}, {"answer_opc", d.answer},
                        {"analysis_opc", d.analysis}, {"full_opc", d.full}, {"answer_text", para_text(d.answer)},
                        {"question_type", d.number == "3" ? "fill" : "choice"}, {"difficulty", "中等"}});
    return post("/api/questions/batch-import",
                Json{{"db_path", bank.string()}, {"questions", qs}, {"source_docx_path", kDocx.string()}})
        .json();
  }
  static TempDir* dir_;
  static ServerProcess* server_;
};
TempDir* QuestionServer::dir_ = nullptr;
ServerProcess* QuestionServer::server_ = nullptr;

// The steps build on one another: the ids come from the list, the usage records need those ids,
// and the counts at the end depend on every deletion before them. A step put in between changes
// the numbers after it.
TEST_F(QuestionServer, DocumentBankFromImportToDelete) {
  const fs::path bank = tmp() / "flow" / "数学.lqbx";
  // Import: the bank is made, the images come from the .docx through the worker.
  Json imp = import_document(bank);
  ASSERT_TRUE(imp["success"].get<bool>()) << imp.dump();
  EXPECT_EQ(imp["message"], "成功导入 3 题；媒体存储 3 题");
  const Json& d = imp["data"];
  EXPECT_EQ(d["imported_count"], 3);
  EXPECT_EQ(d["duplicate_count"], 0);
  EXPECT_EQ(d["error_count"], 0);
  EXPECT_EQ(d["media_updated"], 0);
  // These are the numbers the client sent with the questions, not the ids the bank gave them,
  // which is why the test reads the real ids from the list.
  EXPECT_EQ(d["imported_ids"], Json::array({"1", "2", "3"}));
  EXPECT_EQ(d["duplicate_numbers"], Json::array());
  // With no failures the member is null, not an empty array, unlike duplicate_numbers just above.
  // The summary of bindings is null too, as no question named a knowledge point.
  EXPECT_TRUE(d["errors"].is_null());
  EXPECT_TRUE(d["binding_summary"].is_null());
  ASSERT_TRUE(fs::is_regular_file(bank));

  // The same document again: every question is a duplicate.
  Json again = import_document(bank);
  EXPECT_EQ(again["data"]["duplicate_numbers"], Json::array({"1", "2", "3"}));
  EXPECT_EQ(again["message"], "成功导入 0 题；跳过重复 3 题");

  // List.
  Json list = get("/api/questions?db_path=" + q(bank) + "&sort_by=created_at&sort_order=asc").json();
  ASSERT_TRUE(list["success"].get<bool>()) << list.dump();
  EXPECT_EQ(list["message"], "操作成功");
  const Json& page = list["data"];
  EXPECT_EQ(page["total"], 3);
  EXPECT_EQ(page["page"], 1);
  EXPECT_EQ(page["page_size"], 20);
  ASSERT_EQ(page["items"].size(), 3u);
  std::map<std::string, Json> by_text;
  // Keyed by the first character of the preview, which is the question's number, so the checks
  // below do not rest on the order of rows imported in one batch.
  for (const auto& it : page["items"]) {
    for (const char* key : {"id", "hash", "content_html", "content_opc", "answer", "answer_opc", "analysis",
                            "analysis_opc", "question_type", "difficulty", "knowledge_point_ids", "custom_tags",
                            "created_at", "updated_at", "last_used", "question_type_display", "preview_text",
                            "content_mathml"})
      EXPECT_TRUE(it.contains(key)) << key;
    EXPECT_TRUE(it["last_used"].is_null());
    by_text[it["preview_text"].get<std::string>().substr(0, 1)] = it;
  }
  // The lookups below would quietly create an empty entry for a missing key, so the count is
  // asserted before them.
  ASSERT_EQ(by_text.size(), 3u);
  const Json q1 = by_text["1"], q2 = by_text["2"], q3 = by_text["3"];
  EXPECT_EQ(q1["question_type_display"], "选择题");
  EXPECT_EQ(q3["question_type_display"], "填空题");
  EXPECT_EQ(q1["preview_text"], "1. 下列各数中最大的是（　　）\nA. 1　B. 2　C. 3　D. 4");
  EXPECT_NE(q1["content_mathml"].get<std::string>().find("<math"), std::string::npos);
  // A question without pictures has no images member at all, where one with pictures has an array.
  EXPECT_FALSE(q1.contains("images"));
  ASSERT_TRUE(q2.contains("images")) << q2.dump();
  const std::string id2 = q2["id"];
  // Each link carries the bank's path, because a rid and a question id mean something only within
  // one bank.
  EXPECT_EQ(q2["images"], Json::array({Json{{"rid", "rId20"}, {"filename", "rId20.png"},
                                            {"url", "/api/questions/" + id2 + "/media/rId20?db_path=" + q(bank)}}}));
  EXPECT_NE(q2["content_mathml"].get<std::string>().find("src=\"/api/questions/" + id2 + "/media/rId20?db_path="),
            std::string::npos);
  // Q3's image is in its analysis only, so the stem list item has none... but
  // the question stores it.
  ASSERT_TRUE(q3.contains("images"));
  // The list's images cover the whole question and not only its stem, so this picture shows
  // although it is used in the analysis.
  EXPECT_EQ(q3["images"][0]["rid"], "rId23");

  // Search is the list under a second name; the keyword reaches the analysis.
  Json found = get("/api/questions/search?keyword=" + q("正方形") + "&db_path=" + q(bank)).json();
  EXPECT_EQ(found["data"]["total"], 1);
  EXPECT_EQ(found["data"]["items"][0]["id"], id2);
  EXPECT_EQ(found["data"], get("/api/questions?keyword=" + q("正方形") + "&db_path=" + q(bank)).json()["data"]);
  // The list takes the filter as type, while the count request below takes it as question_type.
  EXPECT_EQ(get("/api/questions?type=fill&db_path=" + q(bank)).json()["data"]["total"], 1);
  // Three questions in pages of two leave one for the second page.
  EXPECT_EQ(get("/api/questions?page=2&page_size=2&db_path=" + q(bank)).json()["data"]["items"].size(), 1u);

  // Types and difficulties.
  EXPECT_EQ(get("/api/questions/types?db_path=" + q(bank)).json()["data"],
            Json::parse(R"([{"value": "choice", "display": "选择题"}, {"value": "fill", "display": "填空题"}])"));
  EXPECT_EQ(get("/api/questions/difficulties?db_path=" + q(bank)).json()["data"], Json::array({"中等"}));
  EXPECT_EQ(get("/api/questions/count?question_type=choice&db_path=" + q(bank)).json()["data"], (Json{{"count", 2}}));

  // Detail and image bytes, compared with the image inside the document.
  Json det = get("/api/questions/" + id2 + "?db_path=" + q(bank)).json();
  ASSERT_TRUE(det["success"].get<bool>()) << det.dump();
  const Json& dq = det["data"];
  EXPECT_EQ(dq["answer"], "【答案】B");
  EXPECT_EQ(dq["knowledge_point_ids"], Json::array());
  EXPECT_EQ(dq["custom_tags"], Json::object());
  EXPECT_EQ(dq["knowledge_points"], Json::array());
  EXPECT_EQ(dq["bank_name"], "");
  EXPECT_EQ(dq["bank_description"], "");
  EXPECT_EQ(dq["question_type_display"], "选择题");
  EXPECT_TRUE(dq.contains("content_mathml") && dq.contains("answer_mathml") && dq.contains("analysis_mathml"));
  // last_used is a member of the list's items only; the detail leaves it out.
  EXPECT_FALSE(dq.contains("last_used"));
  EXPECT_EQ(dq["images"], q2["images"]);
  HttpReply img = get("/api/questions/" + id2 + "/media/rId20?db_path=" + q(bank));
  EXPECT_EQ(img.status, 200);
  // Byte equality with the entry in the .docx shows that the picture came through the worker, the
  // bank and the route unchanged.
  EXPECT_EQ(img.body, zip_entry(kDocx, "word/media/rId20.png"));
  EXPECT_EQ(img.header("Content-Type"), "image/png");
  EXPECT_EQ(img.header("Content-Length"), std::to_string(img.body.size()));
  EXPECT_EQ(img.header("Cache-Control"), "max-age=3600");
  EXPECT_EQ(img.header("X-Content-Type-Options"), "nosniff");
  // A PNG is sent without this header; the SVG test below covers the case where it is sent.
  EXPECT_FALSE(img.header("Content-Security-Policy").has_value());
  HttpReply missing = get("/api/questions/" + id2 + "/media/rId5?db_path=" + q(bank));
  // Three refusals are told apart: an unknown rid on a question with pictures is NOT_FOUND and
  // lists the rids there are, a question with no pictures gives MEDIA_NOT_FOUND, and an unknown
  // question, checked after the deletion, gives QUESTION_NOT_FOUND.
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["error"], "NOT_FOUND");
  EXPECT_EQ(missing.json()["message"], "图片不存在: rId5 (可用: rId20)");
  HttpReply noimg = get("/api/questions/" + q1["id"].get<std::string>() + "/media/rId1?db_path=" + q(bank));
  EXPECT_EQ(noimg.status, 404);
  EXPECT_EQ(noimg.json()["error"], "MEDIA_NOT_FOUND");
  HttpReply nodet = get("/api/questions/nope?db_path=" + q(bank));
  EXPECT_EQ(nodet.status, 404);
  EXPECT_EQ(nodet.json()["message"], "题目不存在: nope");

  // Edit; re-sending the question's own content is no conflict.
  const std::string id1 = q1["id"], id3 = q3["id"];
  Json ed = post("/api/questions/" + id1 + "/edit",
                 Json{{"db_path", bank.string()}, {"answer", "D（最大）"}, {"custom_tags", {{"来源", "高考"}}}}, "PUT")
                .json();
  ASSERT_TRUE(ed["success"].get<bool>()) << ed.dump();
  EXPECT_EQ(ed["message"], "题目已更新");
  EXPECT_EQ(ed["data"]["answer"], "D（最大）");
  EXPECT_EQ(ed["data"]["custom_tags"], "{\"\\u6765\\u6e90\": \"\\u9ad8\\u8003\"}");
  // Fields that the request does not name keep their values.
  EXPECT_EQ(ed["data"]["content_opc"], q1["content_opc"]);

  // Batch edit, with one unknown id.
  Json be = post("/api/questions/batch-edit", Json{{"db_path", bank.string()},
                                                  {"question_ids", {id1, id2, "ghost"}},
                                                  {"updates", {{"difficulty", "困难"}, {"content_opc", "x"}}}})
                .json();
  // An unknown id does not stop the batch: the two known questions are changed and the third is
  // reported.
  EXPECT_EQ(be["message"], "成功更新 2 道题目");
  EXPECT_EQ(be["data"], Json::parse(R"({"updated_count": 2, "not_found_count": 1, "not_found_ids": ["ghost"]})"));
  // Both values are listed because the third question was not in the batch and still has 中等.
  EXPECT_EQ(get("/api/questions/difficulties?db_path=" + q(bank)).json()["data"], Json::array({"中等", "困难"}));

  // Usage: records are written by exam tasks; the routes read and export them.
  db::add_question_usage(bank, id1, "期中考试", "/tmp/a.stl");
  db::add_question_usage(bank, id1, "期末, \"终\"", "/tmp/b.stl");
  db::add_question_usage(bank, id2, "期末", "/tmp/b.stl");
  Json ov = get("/api/questions/usage?db_path=" + q(bank)).json();
  EXPECT_EQ(ov["data"], Json::parse(R"({"total_usage": 3, "never_used_count": 1, "most_used_count": 1,
                                        "least_used_count": 1, "recent_usage_count": 3})"));
  EXPECT_EQ(ov, get("/api/questions/usage/stats?db_path=" + q(bank)).json());
  Json mu = get("/api/questions/usage/stats?section=most_used&limit=1&db_path=" + q(bank)).json()["data"];
  // The total counts the questions that have been used, two here, and is not cut by limit, which
  // shortens only the items.
  EXPECT_EQ(mu["total"], 2);
  ASSERT_EQ(mu["items"].size(), 1u);
  EXPECT_EQ(mu["items"][0]["id"], id1);
  EXPECT_EQ(mu["items"][0]["usage_count"], 2);
  EXPECT_EQ(mu["items"][0]["question_type_display"], "选择题");
  // An unknown section is answered with an empty result, not with an error.
  EXPECT_EQ(get("/api/questions/usage/stats?section=zzz&db_path=" + q(bank)).json()["data"],
            Json::parse(R"({"items": [], "total": 0})"));
  // Needed by the requests that follow: the export and the deletions send no db_path. The usage of
  // one question is answered from the active bank as well, even though its query names another
  // path.
  set_active(bank);
  Json pu = get("/api/questions/" + id1 + "/usage?db_path=/elsewhere.lqbx").json();
  ASSERT_EQ(pu["data"].size(), 2u);
  EXPECT_EQ(pu["data"][0]["question_id"], id1);
  const fs::path csv = tmp() / "exports" / "deep" / "usage.csv";
  // The path is trimmed before use, and the folders exports/deep do not exist yet, so the export
  // has to make them.
  Json ex = post("/api/questions/usage/export", Json{{"target_path", "  " + csv.string() + " "}}).json();
  ASSERT_TRUE(ex["success"].get<bool>()) << ex.dump();
  EXPECT_EQ(ex["data"]["path"], csv.string());
  EXPECT_EQ(ex["message"], "使用记录已导出");
  std::string bytes = read_file(csv);
  // The file is the CSV text of the store behind a UTF-8 byte order mark, which spreadsheet
  // programs use to recognise the encoding.
  EXPECT_EQ(bytes, "\xEF\xBB\xBF" + db::export_usage_csv(bank));
  EXPECT_EQ(bytes.rfind("\xEF\xBB\xBF题目ID,题目预览,题型,试卷标题,来源试题篮,使用时间\r\n", 0), 0u);
  // A field holding a comma or a quote is put in quotes, with each quote inside it doubled.
  EXPECT_NE(bytes.find("\"期末, \"\"终\"\"\""), std::string::npos);

  // Delete through the active bank; the question, its images and usage go.
  Json del = request(port(), "DELETE", "/api/questions/" + id2).json();
  EXPECT_EQ(del, Json::parse(R"({"success": true, "data": null, "message": "题目已删除"})"));
  EXPECT_EQ(get("/api/questions/" + id2 + "?db_path=" + q(bank)).status, 404);
  EXPECT_EQ(get("/api/questions/" + id2 + "/media/rId20?db_path=" + q(bank)).json()["error"], "QUESTION_NOT_FOUND");
  HttpReply del2 = request(port(), "DELETE", "/api/questions/" + id2);
  EXPECT_EQ(del2.json()["message"], "题目不存在或已删除: " + id2);
  // The same id twice in one request: the first deletes the question, the second finds it gone, so
  // the answer is one deleted and one not found.
  Json bd = post("/api/questions/batch-delete", Json{{"question_ids", {id3, id3}}}).json();
  EXPECT_EQ(bd["data"], (Json{{"deleted_count", 1}, {"not_found_count", 1}, {"not_found_ids", Json::array({id3})}}));
  EXPECT_EQ(get("/api/questions?db_path=" + q(bank)).json()["data"]["total"], 1);
  // Three records less the one of id2, which went with its question, leave the two of id1.
  EXPECT_EQ(get("/api/questions/usage?db_path=" + q(bank)).json()["data"]["total_usage"], 2);
}

TEST_F(QuestionServer, CreateEditTemplatesAndKnowledgeText) {
  // Neither the file nor its folder exists yet; creating the first question has to make both.
  const fs::path bank = tmp() / "create" / "new.lqbx";
  const std::string stem = "<w:p><w:r><w:t>求 x 的值</w:t></w:r></w:p>";
  Json c = post("/api/questions", Json{{"db_path", bank.string()}, {"content_opc", stem}, {"answer", "1"},
                                      {"question_type", "calculate"}})
               .json();
  ASSERT_TRUE(c["success"].get<bool>()) << c.dump();
  EXPECT_EQ(c["message"], "题目已创建");
  // The request gave no content_html, so it is filled with the plain text of the Word markup.
  EXPECT_EQ(c["data"]["content_html"], "求 x 的值");
  EXPECT_TRUE(c["data"]["knowledge_point_ids"].is_null());
  HttpReply again = request(port(), "POST", "/api/questions",
                            dumps_utf8(Json{{"db_path", bank.string()},
                                            {"content_opc", "<w:p><w:r><w:t>求 x 的</w:t></w:r><w:r><w:t>值</w:t></w:r></w:p>"},
                                            {"answer", "2"}}));
  // Duplicates are judged by the text of the stem: splitting it over two runs changes the markup
  // but not the text, and the different answer does not make it another question.
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.json()["error"], "DUPLICATE_QUESTION");
  // An edit onto another question's stem is refused the same way, and changes nothing.
  Json other = post("/api/questions", Json{{"db_path", bank.string()}, {"content_opc", "<w:t>另一题</w:t>"}}).json();
  ASSERT_TRUE(other["success"].get<bool>()) << other.dump();
  const std::string other_id = other["data"]["id"];
  // The request sends a new answer along with the stem that clashes, so a null answer afterwards
  // shows that the edit was refused as a whole and not half applied.
  HttpReply dup = request(port(), "PUT", "/api/questions/" + other_id + "/edit",
                          dumps_utf8(Json{{"db_path", bank.string()}, {"content_opc", stem}, {"answer", "改"}}));
  EXPECT_EQ(dup.status, 400);
  EXPECT_EQ(dup.json()["error"], "DUPLICATE_QUESTION");
  EXPECT_EQ(dup.json()["message"], "题目已存在（内容重复）");
  Json kept = get("/api/questions/" + other_id + "?db_path=" + q(bank)).json()["data"];
  EXPECT_EQ(kept["content_opc"], "<w:t>另一题</w:t>");
  EXPECT_TRUE(kept["answer"].is_null());

  // Edit template and blank template are real Word packages.
  const std::string id = c["data"]["id"];
  // The document is written to a file and only its path is returned. The file stays there after
  // the answer, so the test removes it once it has been read.
  Json et = post("/api/questions/" + id + "/edit-template", Json{{"db_path", bank.string()}}).json();
  ASSERT_TRUE(et["success"].get<bool>()) << et.dump();
  EXPECT_EQ(et["data"]["question_id"], id);
  std::string path = et["data"]["docx_path"];
  EXPECT_NE(fs::path(path).filename().string().find("lp_q_edit_"), std::string::npos);
  std::string doc = zip_entry(path, "word/document.xml");
  EXPECT_NE(doc.find("求 x 的值"), std::string::npos);
  EXPECT_NE(doc.find("【题型】"), std::string::npos);
  fs::remove(path);
  Json ts = post("/api/questions/template-sync", Json{{"db_path", bank.string()}}).json();
  ASSERT_TRUE(ts["success"].get<bool>()) << ts.dump();
  std::string tpath = ts["data"]["docx_path"];
  EXPECT_NE(zip_entry(tpath, "word/document.xml").find("【答案】"), std::string::npos);
  fs::remove(tpath);
  Json te = post("/api/questions/nope/edit-template", Json{{"db_path", bank.string()}}).json();
  EXPECT_EQ(te["error"], "QUESTION_NOT_FOUND");
}

// The template task: a ticket at once, then the worker's result names the
// blank template document.
TEST_F(QuestionServer, TemplateTaskBuildsTheBlankTemplate) {
  // Nothing makes this bank before the request; the check at the end of the test depends on that.
  const fs::path bank = tmp() / "tpl" / "t.lqbx";
  Json tt = post("/api/questions/template", Json{{"db_path", bank.string()}, {"question_type", "choice"}}).json();
  ASSERT_TRUE(tt["success"].get<bool>()) << tt.dump();
  EXPECT_EQ(tt["message"], "模板生成任务已创建");
  EXPECT_EQ(tt["data"]["status"], "pending");
  Json st = wait_task(tt["data"]["task_id"]);
  ASSERT_EQ(st["data"]["status"], "done") << st.dump();
  std::string path = st["data"]["result"].value("docx_path", "");
  ASSERT_FALSE(path.empty()) << st.dump();
  EXPECT_NE(zip_entry(path, "word/document.xml").find("【答案】"), std::string::npos);
  fs::remove(path);
  // The db_path is only named in the request: building a blank template must not bring a bank into
  // being.
  EXPECT_FALSE(fs::exists(bank));
}

// The import paths that run the worker's Word tasks (parse_questions,
// parse_docx_preview): preview a .docx, store its questions with their images
// through the batch import, and import a flat document through the task path.
TEST_F(QuestionServer, WordImportThroughWorkerTasks) {
  const fs::path bank = tmp() / "word" / "word.lqbx";
  const HttpReply reply = post("/api/questions/parse-docx", Json{{"path", kDocx.string()}});
  Json pv = reply.json();
  ASSERT_TRUE(pv["success"].get<bool>()) << pv.dump();
  const Json& data = pv["data"];
  ASSERT_EQ(data["questions"].size(), 3u);
  // The answer is the worker's own preview, every member of it, written in
  // the answers' UTF-8 form (exactly as the value written out afresh).
  // and the id of the preview the server keeps for its import, last.
  const Json own = worker::tasks::parse_docx_preview::handle(
      Json{{"id", "t"}, {"params", dumps_utf8(Json{{"docx_path", kDocx.string()}})}});
  ASSERT_TRUE(data.contains("preview_id"));
  // The members keep the order in which they were added, so the last one can be checked by
  // position. The server adds the id after the worker's own members.
  EXPECT_EQ(std::prev(data.end()).key(), "preview_id");
  Json without_id = data;
  without_id.erase("preview_id");
  // With the id taken out, the rest must equal what the worker's handler returns when the test
  // calls it directly on the same document.
  EXPECT_EQ(without_id, own["data"]);
  // Compares bytes where the checks above compare values: the server may pass the worker's text
  // through without writing it afresh, and the result must look the same either way.
  EXPECT_EQ(reply.body, dumps_utf8(pv));
  EXPECT_NE(reply.body.find("题"), std::string::npos);
  EXPECT_TRUE(data["media_map"].contains("rId20.png"));
  // Pictures are keyed by file name and held as base64. A text that does not decode becomes empty
  // and fails the comparison instead of throwing.
  EXPECT_EQ(base64_decode(data["media_map"]["rId20.png"].get<std::string>()).value_or(""),
            zip_entry(kDocx, "word/media/rId20.png"));
  // Everything comes back from the client here, questions, pictures and relationships alike;
  // neither the preview's id nor the document's path is sent.
  Json bi = post("/api/questions/batch-import", Json{{"db_path", bank.string()}, {"questions", data["questions"]},
                                                     {"media_map", data["media_map"]}, {"rels_map", data["rels_map"]}})
                .json();
  EXPECT_EQ(bi["data"]["imported_count"], 3) << bi.dump();

  const fs::path bank2 = tmp() / "word" / "flat.lqbx";
  // The second route gets the flat form of the document and returns only a ticket, so the bank can
  // be checked only after the task has ended.
  Json ticket = post("/api/questions/import", Json{{"db_path", bank2.string()}, {"word_open_xml", read_file(kFlat)}}).json();
  ASSERT_TRUE(ticket["success"].get<bool>()) << ticket.dump();
  EXPECT_EQ(ticket["message"], "题目解析任务已创建（OPC XML Package 模式）");
  Json st = wait_task(ticket["data"]["task_id"]);
  EXPECT_EQ(st["data"]["status"], "done") << st.dump();
  EXPECT_EQ(get("/api/questions?db_path=" + q(bank2)).json()["data"]["total"], 3);
}

// The add-in's flat document read with a blank first line is imported; one
// that cannot be read ends as a failed task that says why, in Chinese.
TEST_F(QuestionServer, FlatDocumentAfterBlanksAndOneThatCannotBeRead) {
  const fs::path bank = tmp() / "flat" / "blank_line.lqbx";
  // An XML declaration is allowed only at the very start of a text, so the blanks must be dealt
  // with before the document is parsed.
  Json ticket =
      post("/api/questions/import", Json{{"db_path", bank.string()}, {"word_open_xml", "\r\n  \n\t" + read_file(kFlat)}})
          .json();
  ASSERT_TRUE(ticket["success"].get<bool>()) << ticket.dump();
  Json st = wait_task(ticket["data"]["task_id"]);
  EXPECT_EQ(st["data"]["status"], "done") << st.dump();
  EXPECT_EQ(st["data"]["result"]["imported_count"], 3) << st.dump();
  EXPECT_EQ(st["data"]["result"]["errors"], Json::array());
  EXPECT_EQ(get("/api/questions?db_path=" + q(bank)).json()["data"]["total"], 3);

  const std::string cut = read_file(kFlat).substr(0, 4000);  // cut off in the middle of the document
  // Two ways to be unreadable: XML that breaks off before its end, and a bare document element
  // where a whole package is expected, again after a blank line.
  for (const std::string& unreadable : {cut, std::string("\n<w:document><w:body/></w:document>")}) {
    SCOPED_TRACE(unreadable.substr(0, 40));
    Json failed = post("/api/questions/import", Json{{"db_path", bank.string()}, {"word_open_xml", unreadable}}).json();
    std::string message;
    // Which branch runs depends on how quickly the worker fails, so the test accepts both and then
    // demands the same start of the message from either.
    if (failed["success"].get<bool>()) {
      Json fst = wait_task(failed["data"]["task_id"]);
      EXPECT_EQ(fst["data"]["status"], "error") << fst.dump();
      EXPECT_EQ(fst["data"]["result"]["status"], "error");
      EXPECT_EQ(fst["data"]["result"]["imported_count"], 0);
      message = fst["data"]["message"];
    } else {
      // A worker that fails its task within the start check: the route
      // answers with the task's reason at once.
      EXPECT_EQ(failed["error"], "INVALID_PARAMETER") << failed.dump();
      message = failed["message"];
    }
    EXPECT_EQ(message.rfind("无法读取文档：WordOpenXML ", 0), 0u) << message;
  }
  // The failed imports were aimed at the bank that already held three questions, and these must
  // still be the only ones.
  EXPECT_EQ(get("/api/questions?db_path=" + q(bank)).json()["data"]["total"], 3);
}

TEST_F(QuestionServer, ReadRoutesNeverCreateABank) {
  // The folder is missing as well as the file, so a route that made a bank would leave a trace
  // that the check on the folder finds.
  const fs::path ghost = tmp() / "ghost" / "none.lqbx";
  for (const std::string& target :
       {"/api/questions?db_path=" + q(ghost), "/api/questions/types?db_path=" + q(ghost),
        "/api/questions/difficulties?db_path=" + q(ghost), "/api/questions/count?db_path=" + q(ghost),
        "/api/questions/x?db_path=" + q(ghost), "/api/questions/x/media/rId1?db_path=" + q(ghost),
        "/api/questions/usage/stats?db_path=" + q(ghost)}) {
    HttpReply r = get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.json()["error"], "BANK_NOT_FOUND") << target;
    EXPECT_EQ(r.json()["message"], "题库文件不存在: " + ghost.string()) << target;
  }
  for (const auto& [target, body] : std::vector<std::pair<std::string, Json>>{
           {"/api/questions/x/edit", Json{{"db_path", ghost.string()}, {"answer", "a"}}},
           {"/api/questions/batch-delete", Json{{"db_path", ghost.string()}, {"question_ids", {"a"}}}},
           {"/api/questions/batch-edit",
            Json{{"db_path", ghost.string()}, {"question_ids", {"a"}}, {"updates", {{"difficulty", "难"}}}}},
           {"/api/questions/usage/cleanup", Json{{"db_path", ghost.string()}}}}) {
    // Only the edit of a single question is a PUT; the two batch requests and the cleanup are
    // POSTs.
    HttpReply r = request(port(), target.find("/edit") != std::string::npos && target.find("batch") == std::string::npos
                                      ? "PUT" : "POST",
                          target, dumps_utf8(body));
    EXPECT_EQ(r.status, 404) << target << r.body;
  }
  // Checked once after all eleven requests, reads and writes together: not even the folder may
  // have been made.
  EXPECT_FALSE(fs::exists(ghost.parent_path()));

  // Paths that are not banks are refused before anything is opened.
  const fs::path other = tmp() / "notes.txt";
  // An existing file of another kind, with known content, so the end of the test can show that it
  // was neither opened as a bank nor changed.
  write_file(other, "plain text");
  for (const std::string& target : {"/api/questions?db_path=" + q(other), "/api/questions/types?db_path=" + q(other)}) {
    HttpReply r = get(target);
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(r.json()["error"], "INVALID_PARAMETER");
  }
  const fs::path made = tmp() / "made.db";
  // Creating a question may make a new bank, but only under a bank's extension, so made.db is
  // refused and no file appears.
  HttpReply cr = request(port(), "POST", "/api/questions",
                         dumps_utf8(Json{{"db_path", made.string()}, {"content_opc", "<w:t>a</w:t>"}}));
  EXPECT_EQ(cr.status, 400);
  EXPECT_FALSE(fs::exists(made));
  EXPECT_EQ(read_file(other), "plain text");
}

TEST_F(QuestionServer, BadInputIsRefusedClearly) {
  const fs::path bank = tmp() / "bad" / "bad.lqbx";
  // The bank has to exist, or the requests that name it could be answered with BANK_NOT_FOUND
  // before their bad value is looked at.
  db::create_question_db(bank);
  // Clears the active bank that an earlier test may have set. Otherwise the case without a db_path
  // would fall back on that bank instead of being refused.
  ASSERT_EQ(post("/api/settings", Json{{"last_opened_db", nullptr}}, "PUT").status, 200);
  const std::string b = q(bank);
  // The body is raw text and not a JSON value because some cases send text that cannot be parsed.
  struct Case {
    std::string method, target, body;
    int status;
    std::string error, message;  // message "" : not checked
  };
  // Some refusals have less obvious reasons. The largest 64-bit page number would overflow once
  // multiplied by the page size. An edit with only a knowledge_text that matches nothing has no
  // field left to update. An export whose target is the bank itself would write the CSV over it.
  const std::vector<Case> cases = {
      {"POST", "/api/questions", "{not json", 400, "INVALID_PARAMETER", "请求体必须是有效的 JSON"},
      {"POST", "/api/questions/batch-import", "[1, 2", 400, "INVALID_PARAMETER", "请求体必须是有效的 JSON"},
      {"POST", "/api/questions", "[1]", 400, "INVALID_PARAMETER", "请求体必须是 JSON 对象"},
      {"POST", "/api/questions", R"({"content_opc": "<w:t>a</w:t>"})", 400, "INVALID_PARAMETER", "缺少 db_path 参数"},
      {"POST", "/api/questions", R"({"db_path": ")" + bank.string() + R"(", "content_opc": 5})", 400,
       "INVALID_PARAMETER", "content_opc 必须是文本"},
      {"POST", "/api/questions",
       R"({"db_path": ")" + bank.string() + R"(", "content_opc": "<w:t>a</w:t>", "knowledge_point_ids": "k1"})", 400,
       "INVALID_PARAMETER", "knowledge_point_ids 必须是数组"},
      {"POST", "/api/questions/batch-delete", R"({"db_path": ")" + bank.string() + R"(", "question_ids": "a"})", 400,
       "INVALID_PARAMETER", "question_ids 必须是非空数组"},
      {"POST", "/api/questions/batch-edit",
       R"({"db_path": ")" + bank.string() + R"(", "question_ids": ["a"], "updates": []})", 400, "INVALID_PARAMETER",
       "updates 必须是非空对象，至少包含一个要更新的字段"},
      {"POST", "/api/questions/batch-import", R"({"db_path": ")" + bank.string() + R"(", "questions": {}})", 400,
       "INVALID_PARAMETER", "questions 必须是非空数组"},
      {"POST", "/api/questions/batch-import",
       R"({"db_path": ")" + bank.string() + R"(", "questions": [{"stem_opc": "<w:t>q</w:t>"}], "media_map": [1]})",
       400, "INVALID_PARAMETER", "media_map 必须是对象"},
      {"PUT", "/api/questions/x/edit", R"({"db_path": ")" + bank.string() + R"(", "answer": ["a"]})", 400,
       "INVALID_PARAMETER", "answer 必须是文本"},
      {"PUT", "/api/questions/x/edit", R"({"db_path": ")" + bank.string() + R"(", "knowledge_text": "无"})", 400,
       "INVALID_PARAMETER", "没有需要更新的字段"},
      {"GET", "/api/questions?page_size=-1&db_path=" + b, "", 400, "INVALID_PARAMETER", "page_size 不能为负数"},
      {"GET", "/api/questions?page=abc&db_path=" + b, "", 400, "INVALID_PARAMETER", ""},
      {"GET", "/api/questions?page_size=99999999999999999999999&db_path=" + b, "", 400, "INVALID_PARAMETER", ""},
      {"GET", "/api/questions?page=9223372036854775807&db_path=" + b, "", 400, "INVALID_PARAMETER", "page 超出范围"},
      {"GET", "/api/questions/usage/stats?limit=abc&db_path=" + b, "", 400, "INVALID_PARAMETER", ""},
      {"POST", "/api/questions/usage/export", R"({"target_path": "   "})", 400, "INVALID_PARAMETER",
       "缺少 target_path 参数"},
      {"POST", "/api/questions/usage/export",
       R"({"db_path": ")" + bank.string() + R"(", "target_path": ")" + bank.string() + R"("})", 400,
       "INVALID_PARAMETER", ""},
      {"POST", "/api/questions/parse-docx", R"({"path": "/no/such.docx"})", 404, "NOT_FOUND", "文件不存在: /no/such.docx"},
      {"POST", "/api/questions/parse-docx", R"({"path": ")" + bank.string() + R"("})", 400, "INVALID_PARAMETER",
       "仅支持 .docx 文件"},
      {"POST", "/api/questions/import", R"({"db_path": ")" + bank.string() + R"(", "word_open_xml": "  "})", 400,
       "INVALID_PARAMETER", "请提供 questions 数组或 word_open_xml（OPC XML Package 格式）"},
      {"POST", "/api/questions/import", R"({"db_path": ")" + bank.string() + R"(", "word_open_xml": "PK.."})", 400,
       "INVALID_FORMAT", "word_open_xml 格式无效：内容不是 XML 格式，请确认从 WPS 正确读取了 WordOpenXML"},
  };
  for (const auto& c : cases) {
    HttpReply r = request(port(), c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body << "\n" << r.body;
    // Parsing without exceptions turns a body that is not JSON into a discarded value, so the
    // assertion can show the text received.
    Json j = Json::parse(r.body, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.body;
    EXPECT_EQ(j["success"], false) << c.target;
    EXPECT_EQ(j["error"], c.error) << c.method << " " << c.target << " " << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(j["message"], c.message) << c.method << " " << c.target << " " << c.body;
    }
  }
  // A page below 1 answers the first page and repeats the number asked for.
  Json low = get("/api/questions?page=-9223372036854775807&db_path=" + b).json();
  // The value sent is one above the smallest 64-bit number, which is the negative of the largest,
  // so it can be written without overflow. It comes back unchanged.
  EXPECT_EQ(low["data"]["page"], -std::numeric_limits<int64_t>::max()) << low.dump();
  // A huge page size is capped, a zero one gives the total only.
  Json capped = get("/api/questions?page_size=100000&db_path=" + b).json();
  // Too large a page size is lowered to 100, not refused, unlike the negative and unreadable ones
  // above.
  EXPECT_EQ(capped["data"]["page_size"], 100);
  EXPECT_EQ(get("/api/questions?page_size=0&db_path=" + b).json()["data"]["items"], Json::array());
  // Nothing of the refused requests was stored.
  EXPECT_EQ(get("/api/questions?db_path=" + b).json()["data"]["total"], 0);
}

TEST_F(QuestionServer, BatchImportReportsEveryQuestion) {
  const fs::path bank = tmp() / "batch" / "b.lqbx";
  db::create_question_db(bank);
  {
    // The two points are written straight into the bank, and the block ends the connection's life
    // before the server starts writing to the same file.
    db::Connection conn = db::detail::get_conn(bank);
    conn.execute("INSERT INTO knowledge_points (id, parent_id, name, sort_order, created_at, updated_at) "
                 "VALUES ('k1', NULL, '函数', 0, 'now', 'now'), ('k2', NULL, '导数', 1, 'now', 'now')");
    conn.commit();
  }
  const std::string img = "<w:drawing><a:blip r:embed=\"rId7\"/></w:drawing>";
  auto stem = [](const std::string& t) { return "<w:p><w:r><w:t>" + t + "</w:t></w:r></w:p>"; };
  // Each entry meets a different outcome, and all are sent in one request, so the test also shows
  // that a refused question does not stop those after it.
  Json qs = Json::array({
      Json{{"number", "1"}, {"stem_opc", stem("一") + img}, {"knowledge_text", "函数；导数"}},
      Json{{"number", "2"}, {"stem_opc", stem("一") + img}},                              // duplicate of 1
      Json{{"number", "3"}, {"stem_opc", stem("三")}, {"knowledge_point_ids", {"no-such-kp"}}},  // refused FK
      Json{{"number", "4"}, {"stem_opc", ""}, {"full_opc", stem("x")}},                   // no content
      Json{{"stem_opc", stem("五")}, {"knowledge_text", "无此知识点"}},
      Json{{"number", 6}, {"stem_opc", stem("六")}, {"chapter_id", "k2"}, {"knowledge_point_ids", {"k1"}}},
  });
  // The text of bad.png is not base64. No question refers to that picture, and it must not make
  // the import fail.
  Json r = post("/api/questions/batch-import",
                Json{{"db_path", bank.string()}, {"questions", qs},
                     {"media_map", {{"image1.png", base64_encode("PNGDATA")}, {"bad.png", "@@not base64@@"}}},
                     {"rels_map", {{"rId7", "media/image1.png"}}}})
               .json();
  ASSERT_TRUE(r["success"].get<bool>()) << r.dump();
  const Json& d = r["data"];
  // The fifth question has no number and is reported by its place in the request as "5", while the
  // sixth keeps its number in the form it was sent, a JSON number and not a text.
  EXPECT_EQ(d["imported_ids"], Json::parse(R"(["1", "5", 6])"));
  EXPECT_EQ(d["duplicate_numbers"], Json::array({"2"}));
  ASSERT_EQ(d["errors"].size(), 2u) << d.dump();
  EXPECT_EQ(d["errors"][0].get<std::string>().rfind("题目 #3: ", 0), 0u);
  // The bank's own foreign key rule refuses the unknown point, and its message is passed on behind
  // the number of the question.
  EXPECT_NE(d["errors"][0].get<std::string>().find("FOREIGN KEY"), std::string::npos);
  EXPECT_EQ(d["errors"][1], "题目 #4: 缺少内容 (stem_opc/full_opc)");
  // Of the three imported, the first is bound through its two names and the sixth through its ids.
  // The fifth names a point that the bank lacks, so its text is listed as unmatched.
  EXPECT_EQ(d["binding_summary"], Json::parse(R"({"bound_count": 2, "total_imported": 3, "unmatched_texts": ["无此知识点"]})"));
  EXPECT_EQ(r["message"], "成功导入 3 题；跳过重复 1 题；媒体存储 3 题；2 题失败；知识点绑定 3 题");
  Json list = get("/api/questions?sort_order=ASC&db_path=" + q(bank)).json()["data"];
  EXPECT_EQ(list["total"], 3);
  std::string id1;
  for (const auto& it : list["items"])
    if (it["preview_text"] == "一") id1 = it["id"];
  ASSERT_FALSE(id1.empty());
  Json det = get("/api/questions/" + id1 + "?db_path=" + q(bank)).json()["data"];
  EXPECT_EQ(det["knowledge_point_ids"], Json::array({"k1", "k2"}));
  // The picture arrives as base64 and is stored decoded, so the route returns the original bytes.
  EXPECT_EQ(get("/api/questions/" + id1 + "/media/rId7?db_path=" + q(bank)).body, "PNGDATA");
}

// The page's import asks for the knowledge points its questions name that the
// bank lacks: each such name becomes one top-level point, made by the import
// (its actor in the change log) and bound to every question naming it; a
// name the bank matches (the same, or held in a point's name) is bound as
// before, a repeated question makes nothing, and without the key nothing is
// made and the name is reported unmatched.
TEST_F(QuestionServer, BatchImportMakesTheMissingKnowledgePointsItIsAskedFor) {
  const fs::path bank = tmp() / "kp_create" / "b.lqbx";
  db::create_question_db(bank);
  {
    db::Connection conn = db::detail::get_conn(bank);
    conn.execute("INSERT INTO knowledge_points (id, parent_id, name, sort_order, created_at, updated_at) "
                 "VALUES ('k1', NULL, '二次函数', 0, 'now', 'now')");
    conn.commit();
  }
  auto stem = [](const std::string& t) { return "<w:p><w:r><w:t>" + t + "</w:t></w:r></w:p>"; };
  // Sorted, so that the comparisons below do not depend on the order in which a question's points
  // are returned.
  auto names_of = [&](const Json& det) {
    std::vector<std::string> out;
    for (const auto& k : det["knowledge_points"]) out.push_back(k["name"]);
    std::sort(out.begin(), out.end());
    return out;
  };
  // Looks the question up in the list by its preview and then opens its detail. When none fits, it
  // records a failure and returns an empty list of points, so that the caller's next step still
  // has something to read.
  auto detail_of = [&](const std::string& text) {
    Json items = get("/api/questions?page_size=100&db_path=" + q(bank)).json()["data"]["items"];
    for (const auto& it : items)
      if (it["preview_text"] == text) return get("/api/questions/" + it["id"].get<std::string>() + "?db_path=" + q(bank)).json()["data"];
    ADD_FAILURE() << "no question " << text << " in " << items.dump();
    return Json::object({{"knowledge_points", Json::array()}});
  };
  // 函数 is held in the name 二次函数 and is bound to that point, so it is not made. 因式分解 and 统计 are
  // each named by two questions or by one and made once. The fourth question repeats the stem of
  // the first, so its name must not turn up.
  Json qs = Json::array({
      Json{{"number", "1"}, {"stem_opc", stem("甲")}, {"knowledge_text", "函数；因式分解"}},
      Json{{"number", "2"}, {"stem_opc", stem("乙")}, {"knowledge_text", "因式分解，统计"}},
      Json{{"number", "3"}, {"stem_opc", stem("丙")}, {"knowledge_text", "统计表"}},
      Json{{"number", "4"}, {"stem_opc", stem("甲")}, {"knowledge_text", "重复题的知识点"}},
  });
  Json r = post("/api/questions/batch-import",
                Json{{"db_path", bank.string()}, {"questions", qs}, {"create_missing_knowledge_points", true}})
               .json();
  ASSERT_TRUE(r["success"].get<bool>()) << r.dump();
  const Json& d = r["data"];
  EXPECT_EQ(d["imported_ids"], Json::array({"1", "2", "3"}));
  EXPECT_EQ(d["duplicate_numbers"], Json::array({"4"}));
  // 统计 and 统计表 both matched nothing in the bank: both are made.
  std::vector<std::string> made;
  for (const auto& k : d["created_knowledge_points"]) made.push_back(k["name"]);
  // The points appear in the order in which they are first named. 统计表 holds 统计, which this same
  // import makes; it still gets a point of its own, because names are matched against what the
  // bank held before.
  EXPECT_EQ(made, (std::vector<std::string>{"因式分解", "统计", "统计表"}));
  EXPECT_EQ(d["binding_summary"]["bound_count"], 3);
  // Names that got a new point no longer count as unmatched, and with none left the member is
  // null.
  EXPECT_TRUE(d["binding_summary"]["unmatched_texts"].is_null());
  EXPECT_EQ(r["message"], "成功导入 3 题；跳过重复 1 题；知识点绑定 3 题；新建知识点 3 个");
  EXPECT_EQ(names_of(detail_of("甲")), (std::vector<std::string>{"二次函数", "因式分解"}));
  EXPECT_EQ(names_of(detail_of("乙")), (std::vector<std::string>{"因式分解", "统计"}));
  EXPECT_EQ(names_of(detail_of("丙")), (std::vector<std::string>{"统计表"}));
  Json tree = get("/api/metadata/knowledge-points?db_path=" + q(bank)).json()["data"];
  // The one point from the start and the three new ones. That each has a null parent shows that
  // the new ones are at the top level.
  EXPECT_EQ(tree.size(), 4u) << tree.dump();
  for (const auto& k : tree) EXPECT_TRUE(k["parent_id"].is_null()) << k.dump();
  Json log = get("/api/metadata/change-log?table_name=knowledge_points&db_path=" + q(bank)).json()["data"]["logs"];
  // Only entries with this actor and action are kept, so other records in the log of the table do
  // not matter.
  std::vector<std::string> by_import;
  for (const auto& l : log)
    if (l["changed_by"] == "batch-import" && l["action"] == "CREATE") by_import.push_back(l["new_value"]);
  std::sort(by_import.begin(), by_import.end());
  EXPECT_EQ(by_import, (std::vector<std::string>{"因式分解", "统计", "统计表"}));

  // Without the key: the same names are matched, nothing is made.
  Json plain = post("/api/questions/batch-import",
                    Json{{"db_path", bank.string()},
                         {"questions", Json::array({Json{{"stem_opc", stem("丁")}, {"knowledge_text", "统计；方程组"}}})}})
                   .json();
  ASSERT_TRUE(plain["success"].get<bool>()) << plain.dump();
  // The member is absent when the request does not ask for points to be made, not merely empty.
  EXPECT_FALSE(plain["data"].contains("created_knowledge_points"));
  EXPECT_EQ(get("/api/metadata/knowledge-points?db_path=" + q(bank)).json()["data"].size(), 4u);
  // 统计 now equals a point's name and is bound to that one alone, although 统计表 holds it too. 方程组 is
  // neither bound nor made.
  EXPECT_EQ(names_of(detail_of("丁")), (std::vector<std::string>{"统计"}));
}

// A re-import with force_rescan of a question whose picture was corrected
// stores the new picture for the question the bank holds; a question that
// differs in a formula is still a question of its own.
TEST_F(QuestionServer, ForceRescanStoresACorrectedPicture) {
  const fs::path bank = tmp() / "rescan" / "r.lqbx";
  const std::string m = "xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\"";
  // Builds the same stem with the 2 raised or lowered. The runs hold the same characters either
  // way, so the two differ only in the structure of the formula and not in their plain text.
  auto stem = [&](const char* script) {
    return "<w:p " + m + "><w:r><w:t>如图，化简 </w:t></w:r><m:oMath><m:" + std::string(script) + "><m:e><m:r><m:t>x</m:t>"
           "</m:r></m:e><m:" + (script == std::string("sSup") ? "sup" : "sub") + "><m:r><m:t>2</m:t></m:r></m:" +
           (script == std::string("sSup") ? "sup" : "sub") + "></m:" + script + "></m:oMath><w:r><w:drawing>"
           "<a:blip r:embed=\"rId7\"/></w:drawing></w:r></w:p>";
  };
  // The key is added only when asked for, so the first import is sent without it, as an ordinary
  // one.
  auto import = [&](const std::string& stem_opc, const std::string& picture, bool force_rescan) {
    Json body{{"db_path", bank.string()},
              {"questions", Json::array({Json{{"number", "1"}, {"stem_opc", stem_opc}, {"answer_text", "x"}}})},
              {"media_map", {{"image1.png", base64_encode(picture)}}},
              {"rels_map", {{"rId7", "media/image1.png"}}}};
    if (force_rescan) body["force_rescan"] = true;
    return post("/api/questions/batch-import", body).json();
  };
  auto questions = [&] { return get("/api/questions?page_size=100&db_path=" + q(bank)).json()["data"]; };
  Json first = import(stem("sSup"), "PNG-WRONG", false);
  ASSERT_EQ(first["data"]["imported_count"], 1) << first.dump();
  // Kept so that the later checks can show that this same question, and not a new one, received
  // the picture.
  const std::string id = questions()["items"][0]["id"];

  // The corrected picture, under force_rescan: the same question, its picture replaced.
  Json again = import(stem("sSup"), "PNG-RIGHT", true);
  ASSERT_TRUE(again["success"].get<bool>()) << again.dump();
  EXPECT_EQ(again["data"]["imported_count"], 0) << again.dump();
  // Under force_rescan a question that is already there is counted as updated, and not as a
  // duplicate as it is in an ordinary import.
  EXPECT_EQ(again["data"]["duplicate_count"], 0);
  EXPECT_EQ(again["data"]["media_updated"], 1);
  EXPECT_EQ(again["message"], "成功导入 0 题；媒体更新 1 题");
  EXPECT_EQ(questions()["total"], 1);
  EXPECT_EQ(get("/api/questions/" + id + "/media/rId7?db_path=" + q(bank)).body, "PNG-RIGHT");

  // The same again: nothing new, the picture stored once more.
  Json same = import(stem("sSup"), "PNG-RIGHT", true);
  // The count is of questions whose pictures were stored, not of pictures that changed, so
  // identical bytes still give 1.
  EXPECT_EQ(same["data"]["media_updated"], 1) << same.dump();
  EXPECT_EQ(questions()["total"], 1);

  // x₂ instead of x²: another question, not an update.
  Json other = import(stem("sSub"), "PNG-RIGHT", true);
  EXPECT_EQ(other["data"]["imported_count"], 1) << other.dump();
  EXPECT_EQ(other["data"]["media_updated"], 0);
  EXPECT_EQ(questions()["total"], 2);
  // The import of the other question must leave the picture of the first one alone.
  EXPECT_EQ(get("/api/questions/" + id + "/media/rId7?db_path=" + q(bank)).body, "PNG-RIGHT");
}

TEST_F(QuestionServer, TenThousandQuestionBatch) {
  const fs::path bank = tmp() / "big" / "big.lqbx";
  Json qs = Json::array();
  for (int i = 0; i < 10000; ++i)
    qs.push_back(Json{{"stem_opc", "<w:p><w:r><w:t>第 " + std::to_string(i) + " 题</w:t></w:r></w:p>"}});
  // The last question repeats the first, so finding the duplicate needs all of the batch to be
  // checked and not just neighbours. Without numbers it is reported by its place, 10000.
  qs[9999]["stem_opc"] = qs[0]["stem_opc"];
  // Ten thousand writes take a while on a busy machine: wait for the answer
  // longer than for other requests.
  Json r = request(port(), "POST", "/api/questions/batch-import",
                   dumps_utf8(Json{{"db_path", bank.string()}, {"questions", qs}}), {}, true, 180000)
               .json();
  ASSERT_TRUE(r["success"].get<bool>()) << r.dump().substr(0, 500);
  EXPECT_EQ(r["data"]["imported_count"], 9999);
  EXPECT_EQ(r["data"]["duplicate_numbers"], Json::array({"10000"}));
  // A page of one keeps the answer small, while the total still counts all the rows.
  EXPECT_EQ(get("/api/questions?page_size=1&db_path=" + q(bank)).json()["data"]["total"], 9999);
}

// The list answer byte for byte against the one committed beside the
// fixtures (written by the server as it was when the fixture was made): texts
// with quotes, control characters, Chinese and a broken UTF-8 byte, a
// formula, images, NULLs, a usage date, and columns a later version might
// add (a real number, a blob, a second "last_used"). The bank's path, which
// differs run by run, is replaced by a mark. Setting LARKSPAN_WRITE_LIST_FIXTURE
// to a path writes the answer there.
TEST_F(QuestionServer, ListAnswerBytesAsCommitted) {
  const fs::path bank = tmp() / "bytes" / "b.lqbx";
  db::create_question_db(bank);
  {
    db::Connection c = db::detail::get_conn(bank);
    c.execute("ALTER TABLE questions ADD COLUMN score REAL");
    c.execute("ALTER TABLE questions ADD COLUMN thumb BLOB");
    // This name is also that of a member which the list works out from the usage records, so the
    // two meet in one answer.
    c.execute("ALTER TABLE questions ADD COLUMN last_used TEXT");
    const std::string formula =
        "<w:p><w:r><w:t xml:space=\"preserve\">已知 </w:t></w:r><m:oMath><m:f><m:num><m:r><m:t>x+1</m:t></m:r>"
        "</m:num><m:den><m:r><m:t>2</m:t></m:r></m:den></m:f></m:oMath><w:r><w:t>，求值。</w:t></w:r></w:p>"
        "<w:p><w:r><w:drawing><a:blip r:embed=\"rId5\"/></w:drawing></w:r></w:p>";
    struct Row {
      const char* id;
      db::Value html, opc, answer, type, difficulty, tags, score, thumb, extra_used;
    };
    // The blob needs its length given, 6 bytes, because it has a zero byte inside and a plain
    // literal would end there. In q-2 the bytes E4 B8 are the first two of a three-byte character,
    // and q-3 has blank or empty content throughout.
    const std::vector<Row> rows = {
        {"q-1", db::Value(std::string("<p>函数 \"f\" 的\\值\t和\x01</p>")), db::Value(formula), db::Value(std::string("B")),
         db::Value(std::string("choice")), db::Value(std::string("中等")), db::Value(std::string("{\"来源\": \"期中\"}")),
         db::Value(2.5), db::Value(db::Blob{std::string("\x89PNG\x00\xff", 6)}), db::Value(std::string("2020-01-01"))},
        {"q-2", db::Value(std::string("<w:p><w:r><w:t>旧式</w:t></w:r></w:p>")),
         db::Value(std::string("<w:p><w:r><w:t>第二题 \xE4\xB8 断开</w:t></w:r></w:p>")), db::Value(nullptr),
         db::Value(std::string("FILL")), db::Value(nullptr), db::Value(nullptr), db::Value(5.0), db::Value(nullptr),
         db::Value(nullptr)},
        {"q-3", db::Value(std::string("   ")), db::Value(std::string("")), db::Value(std::string("第三")),
         db::Value(std::string("")), db::Value(std::string("难")), db::Value(nullptr), db::Value(static_cast<int64_t>(7)),
         db::Value(nullptr), db::Value(nullptr)},
    };
    int n = 0;
    for (const auto& r : rows) {
      ++n;
      // Each row gets a creation date of its own, from 2024-03-01 to 2024-03-03, so sorting by it
      // leaves no ties and the bytes of the answer stay the same from run to run.
      c.execute("INSERT INTO questions (id, hash, content_html, content_opc, answer, question_type, difficulty, "
                "custom_tags, score, thumb, last_used, created_at, updated_at) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {std::string(r.id), "hash-" + std::to_string(n), r.html, r.opc, r.answer, r.type, r.difficulty,
                 r.tags, r.score, r.thumb, r.extra_used, "2024-03-0" + std::to_string(n) + "T08:00:00",
                 std::string("2024-04-01T08:00:00")});
    }
    c.execute("INSERT INTO question_media (question_id, rid, filename, data) VALUES "
              "('q-1', 'rId5', '图 1.png', x'89504E47'), ('q-1', 'rId7', 'b.jpeg', x'FFD8'), "
              "('q-3', 'rId2', 'c.gif', x'4749')");
    c.execute("INSERT INTO question_usage (id, question_id, exam_title, used_at) VALUES "
              "('u1', 'q-1', '期中', '2024-05-01T09:00:00'), ('u2', 'q-1', '期末', '2024-06-01T09:00:00')");
    // Committed and closed before the first request, since the server reads the file from another
    // process.
    c.commit();
    c.close();
  }
  // The path occurs in two forms, percent-encoded inside the image links and possibly plain, so
  // both are replaced. The search goes on from the same position, which ends because the mark does
  // not contain the path.
  auto answer = [&](const std::string& query) {
    HttpReply r = get("/api/questions?" + query + "&db_path=" + q(bank));
    EXPECT_EQ(r.status, 200);
    std::string body = r.body;
    for (const std::string& path : {q(bank), bank.string()})
      for (size_t at = body.find(path); at != std::string::npos; at = body.find(path, at))
        body.replace(at, path.size(), "<BANK>");
    return body + "\n";
  };
  // The four requests cover the full list, a last page that is only partly filled, a filter by
  // type, and a request for the total alone. They are joined in this order, which the fixture must
  // follow.
  const std::string got = answer("page_size=100") + answer("page=2&page_size=2&sort_by=created_at&sort_order=asc") +
                          answer("type=FILL") + answer("page=0&page_size=0");
  // This is written before the fixture is read, so with the variable set to the fixture's own path
  // the comparison below reads what was just written and cannot fail.
  if (const char* out = std::getenv("LARKSPAN_WRITE_LIST_FIXTURE")) {
    std::ofstream(out, std::ios::binary) << got;
  }
  // Binary mode keeps line ends and control characters as they are; the comparison is of bytes.
  std::ifstream in(fs::path(LARKSPAN_TEST_FIXTURES) / "server" / "question_list_answers.txt", std::ios::binary);
  const std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, want);
}

// The list keeps the answers it made while the bank stays as it was; every
// kind of change shows in the next answer: an edit through the server, a
// write by another process's connection, a new column, and the file replaced
// by another bank. The answer given from memory is the one made afresh.
TEST_F(QuestionServer, ListAnswersFollowEveryChangeOfTheBank) {
  const fs::path bank = tmp() / "fresh" / "f.lqbx";
  const fs::path other = tmp() / "fresh" / "other.lqbx";
  // The two banks are alike except for the text, which starts with the file's name, so that after
  // the exchange the answer shows which bank it was read from.
  for (const fs::path& b : {bank, other}) {
    db::create_question_db(b);
    db::NewQuestion nq;
    nq.content_opc = "<w:p><w:r><w:t>" + b.stem().string() + " 的第一题</w:t></w:r></w:p>";
    nq.answer = "A";
    db::add_question(b, nq);
  }
  // Each call asks twice: the first answer may be made afresh and the second may come from memory,
  // and the two must be the same to the byte. Every call also leaves an answer in memory that the
  // next change has to make stale.
  auto list = [&]() {
    const std::string target = "/api/questions?page_size=5&db_path=" + q(bank);
    HttpReply first = get(target), again = get(target);
    EXPECT_EQ(first.body, again.body);
    return first.json()["data"];
  };
  Json page = list();
  ASSERT_EQ(page["total"], 1);
  const std::string id = page["items"][0]["id"];
  EXPECT_EQ(page["items"][0]["answer"], "A");

  Json ed = post("/api/questions/" + id + "/edit", Json{{"db_path", bank.string()}, {"answer", "B"}}, "PUT").json();
  ASSERT_TRUE(ed["success"].get<bool>()) << ed.dump();
  EXPECT_EQ(list()["items"][0]["answer"], "B");

  // Writes from the test's own process through a connection of its own, so the server is not told
  // and has to notice the change in the file.
  auto write = [&](const std::string& sql) {
    db::Connection c = db::Connection::open_raw(bank);
    c.execute(sql);
    c.commit();
    c.close();
  };
  write("UPDATE questions SET answer = 'C'");
  EXPECT_EQ(list()["items"][0]["answer"], "C");
  // The old creation date puts this row last, because the list shows the newest first unless asked
  // otherwise; that is why it is looked for at position 1.
  write("INSERT INTO questions (id, hash, content_opc, created_at, updated_at) VALUES "
        "('late', 'h-late', '<w:p><w:r><w:t>后来的题</w:t></w:r></w:p>', '2000-01-01', '2000-01-01')");
  page = list();
  EXPECT_EQ(page["total"], 2);
  EXPECT_EQ(page["items"][1]["preview_text"], "后来的题");
  // Changes the table's columns and no row's value; the new column must still show up in the
  // items.
  write("ALTER TABLE questions ADD COLUMN remark TEXT");
  EXPECT_TRUE(list()["items"][0].contains("remark"));

  // Replaced as a restore replaces a bank: a new file renamed over it, the
  // old file's log and index left with the old file.
  const fs::path incoming = tmp() / "fresh" / "incoming.lqbx";
  // Copied first and then renamed, so the bank's path goes from one whole file to the other in a
  // single step and other.lqbx itself stays in place.
  fs::copy_file(other, incoming);
  fs::rename(incoming, bank);
  // These names belong to SQLite's write-ahead log and its index. Left beside the new file, they
  // would describe pages of the old one. Removing a file that is not there is no error.
  fs::remove(fs::path(bank.string() + "-wal"));
  fs::remove(fs::path(bank.string() + "-shm"));
  page = list();
  // Back to one question from two, so an answer kept from the old file would be caught by the
  // total as well as by the text.
  ASSERT_EQ(page["total"], 1);
  EXPECT_EQ(page["items"][0]["preview_text"], "other 的第一题");
}

TEST_F(QuestionServer, SvgImagesAreSandboxed) {
  const fs::path bank = tmp() / "svg" / "s.lqbx";
  db::create_question_db(bank);
  db::NewQuestion nq;
  nq.content_opc = "<w:p><w:r><w:drawing><a:blip r:embed=\"rId3\"/></w:drawing></w:r></w:p>";
  Json row = db::add_question(bank, nq);
  const std::string id = row["id"];
  // The extension is in capitals, so the test also shows that the type is found without regard to
  // case.
  db::add_question_media_batch(bank, id, {{"rId3", "x.SVG", "<svg xmlns='http://www.w3.org/2000/svg'><script>alert(1)</script></svg>"}});
  HttpReply r = get("/api/questions/" + id + "/media/rId3?db_path=" + q(bank));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "image/svg+xml");
  // An SVG can contain script, which a browser would run if the picture were opened as a page of
  // its own. The sandbox policy stops that, and nosniff holds the browser to the declared type.
  EXPECT_EQ(r.header("Content-Security-Policy"), "sandbox");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
}

}  // namespace
}  // namespace larkspan::test
