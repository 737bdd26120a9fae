// The three import tasks: the preview and the media extraction in process,
// the question import through the real larkspan-worker on a real bank file.
#include <gtest/gtest.h>

#include "larkspan/common/crypto.h"
#include "larkspan/db/bank_schema.h"
#include "larkspan/db/connection.h"
#include "larkspan/db/tasks.h"
#include "larkspan/opc/namespaces.h"
#include "larkspan/opc/parse_entry.h"
#include "larkspan/platform/process.h"
#include "larkspan/worker/tasks/extract_opc_media.h"
#include "larkspan/worker/tasks/parse_docx_preview.h"
#include "larkspan/worker/tasks/parse_questions.h"
#include "opc/import_cases.h"
#include "support/temp_dir.h"

namespace larkspan::worker {
namespace {

namespace fs = std::filesystem;
using opc::importtest::flat_opc_of;
using opc::importtest::import_fixture;

// params is encoded as a string, so handle() has to parse it first. A few tests build the task by
// hand to leave params out, break it or pass it as an object.
Json task_with(const Json& params) { return Json{{"id", "t1"}, {"params", dumps_utf8(params)}}; }

// ---------------------------------------------------------------- preview

TEST(PreviewTask, ReturnsQuestionsImagesAndRelationships) {
  fs::path docx = import_fixture("lo_mixed.docx");
  Json r = tasks::parse_docx_preview::handle(task_with({{"docx_path", docx.string()}}));
  ASSERT_EQ(r["status"], "done") << r.dump();
  EXPECT_EQ(r["message"], "成功解析 5 题");
  const Json& data = r["data"];
  // Collecting the keys in a vector makes their order part of the check, not just their presence.
  std::vector<std::string> keys;
  for (const auto& [k, v] : data.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"questions", "media_map", "rels_map", "total_paragraphs", "warnings",
                                            "errors", "file_path", "duplicates"}));
  // No bank is named in the task, and the document repeats no question, so both counters stay at
  // zero.
  EXPECT_EQ(data["duplicates"], (Json{{"in_document", 0}, {"in_bank", 0}}));
  ASSERT_EQ(data["questions"].size(), 5u);
  std::vector<std::string> qkeys;
  for (const auto& [k, v] : data["questions"][0].items()) qkeys.push_back(k);
  EXPECT_EQ(qkeys, (std::vector<std::string>{"number", "stem_opc", "stem_text", "answer_opc", "answer_text",
                                             "analysis_opc", "analysis_text", "full_opc", "question_type",
                                             "knowledge_text", "difficulty", "tags", "has_image", "duplicate"}));
  const Json& q1 = data["questions"][0];
  EXPECT_EQ(q1["number"], "1");
  EXPECT_EQ(q1["answer_text"], "B");
  EXPECT_EQ(q1["has_image"], true);
  EXPECT_EQ(q1["knowledge_text"], "");
  EXPECT_EQ(q1["tags"], Json::object());
  // An answer that is a table has only a placeholder with its size as text, here 2x2; the table
  // itself survives in answer_opc.
  EXPECT_EQ(data["questions"][1]["answer_text"], "[TABLE:2x2]");
  EXPECT_NE(data["questions"][1]["answer_opc"].get<std::string>().find("<w:tbl"), std::string::npos);

  // every picture of the package, byte for byte, in Base64
  opc::ZipReader zip(docx);
  // The counter keeps the loop from passing without comparing anything. Together with the size
  // check below it also shows that media_map holds nothing beyond the pictures in the package.
  size_t pictures = 0;
  for (size_t i = 0; i < zip.size(); ++i) {
    std::string name = zip.name(i);
    if (name.rfind("word/media/", 0) != 0) continue;
    ++pictures;
    std::string file = name.substr(name.rfind('/') + 1);
    ASSERT_TRUE(data["media_map"].contains(file)) << file;
    // A failed decode turns into an empty string, which cannot equal the bytes of a real picture.
    EXPECT_EQ(base64_decode(data["media_map"][file].get<std::string>()).value_or(""), zip.read(i));
  }
  EXPECT_EQ(pictures, 2u);
  EXPECT_EQ(data["media_map"].size(), 2u);
  for (const auto& [id, target] : data["rels_map"].items())
    EXPECT_NE(target.get<std::string>().find("media/"), std::string::npos) << "only image relationships";
  EXPECT_EQ(data["rels_map"].size(), 2u);
  EXPECT_EQ(data["file_path"], docx.string());
  EXPECT_EQ(data["errors"], Json::array());
}

TEST(PreviewTask, ParameterAndDocumentProblems) {
  // A task with no params key at all is treated like one with empty params: it gives an error
  // result and does not throw.
  Json missing = tasks::parse_docx_preview::handle(Json{{"id", "x"}});
  EXPECT_EQ(missing, (Json{{"status", "error"}, {"data", Json::object()}, {"message", "缺少 docx_path 参数"}}));

  Json gone = tasks::parse_docx_preview::handle(task_with({{"docx_path", "/nonexistent/x.docx"}}));
  // A file that cannot be opened still ends as "done" with zero questions. The reason is found
  // only in data.errors, so a caller that looks at the status alone would miss it.
  EXPECT_EQ(gone["status"], "done");
  EXPECT_EQ(gone["message"], "成功解析 0 题");
  EXPECT_EQ(gone["data"]["questions"], Json::array());
  EXPECT_EQ(gone["data"]["rels_map"], Json::object());
  ASSERT_EQ(gone["data"]["errors"].size(), 1u);
  EXPECT_EQ(gone["data"]["errors"][0], "文件不存在: 文件不存在: /nonexistent/x.docx");

  Json none = tasks::parse_docx_preview::handle(task_with({{"docx_path", import_fixture("no_number.docx").string()}}));
  EXPECT_EQ(none["status"], "done");
  EXPECT_EQ(none["message"], "成功解析 0 题");
  EXPECT_EQ(none["data"]["warnings"], Json::array({opc::no_question_warning_docx()}));

  // Params that are present but malformed or null do throw, unlike the absent key above, so the
  // caller of handle() must be ready to catch ValueError.
  EXPECT_THROW(tasks::parse_docx_preview::handle(Json{{"params", "{not json"}}), ValueError);
  EXPECT_THROW(tasks::parse_docx_preview::handle(Json{{"params", nullptr}}), ValueError);
}

// ------------------------------------------------------- media extraction

TEST(MediaTask, SourcesAndCounts) {
  using tasks::extract_opc_media::handle;
  // Having no source to read is not an error here: both maps come back empty and the status is
  // "done".
  Json empty = handle(Json{{"params", "{}"}});
  EXPECT_EQ(empty, (Json{{"status", "done"},
                         {"data", {{"media_map", Json::object()}, {"rels_map", Json::object()}}},
                         {"message", "提取 0 个媒体、0 个关系映射"}}));
  EXPECT_EQ(handle(Json::object())["message"], "提取 0 个媒体、0 个关系映射");

  fs::path docx = import_fixture("lo_mixed.docx");
  std::string flat = flat_opc_of(docx);
  Json from_flat = handle(task_with({{"raw_opc", flat}}));
  ASSERT_EQ(from_flat["status"], "done");
  // The expected values are read straight from the .docx, so this compares the flat XML route with
  // the ZIP route for the same document.
  auto [media, rels] = opc::extract_media_from_docx(docx);
  EXPECT_EQ(from_flat["message"], "提取 2 个媒体、" + std::to_string(rels.size()) + " 个关系映射");
  for (const auto& [name, bytes] : media)
    EXPECT_EQ(base64_decode(from_flat["data"]["media_map"][name].get<std::string>()).value_or("?"), bytes);

  // The unusable raw_opc would show up in the result if it were read; the path takes precedence
  // and gives the same maps as before.
  Json docx_wins = handle(task_with({{"raw_opc", "not xml"}, {"source_docx_path", docx.string()}}));
  EXPECT_EQ(docx_wins["status"], "done");
  EXPECT_EQ(docx_wins["data"]["media_map"], from_flat["data"]["media_map"]);
  EXPECT_EQ(docx_wins["data"]["rels_map"], from_flat["data"]["rels_map"]);

  // A value of the wrong type is caught inside the task and reported under a fixed prefix, with
  // both maps still present but empty, so readers of data need no special case.
  Json number = handle(task_with({{"raw_opc", 5}}));
  EXPECT_EQ(number["status"], "error");
  EXPECT_EQ(number["message"].get<std::string>().rfind("媒体提取失败: ", 0), 0u);
  EXPECT_EQ(number["data"], (Json{{"media_map", Json::object()}, {"rels_map", Json::object()}}));
  // Null and the empty string both count as "not given", which leads to the same empty success as
  // no parameters at all.
  EXPECT_EQ(handle(task_with({{"raw_opc", nullptr}, {"source_docx_path", ""}}))["status"], "done");
}

// ----------------------------------------------------------- question import

TEST(ImportTaskInProcess, ParameterChecksTouchNoBank) {
  test::TempDir tmp("lp_import_");
  fs::path bank = tmp.path() / "b.lqbx";
  Json r = tasks::parse_questions::handle(Json{{"id", "x"}, {"params", "{}"}});
  // The whole object is compared, so this early refusal must carry no errors key, unlike the
  // results of an import that got as far as reading the document. The text is also checked before
  // the path, since both are missing here and only the text is named.
  EXPECT_EQ(r, (Json{{"status", "error"},
                     {"message", "word_open_xml is empty — no OPC XML Package content provided"},
                     {"imported_count", 0},
                     {"duplicate_count", 0},
                     {"error_count", 1},
                     {"warnings", Json::array()},
                     {"question_ids", Json::array()}}));
  Json r2 = tasks::parse_questions::handle(task_with({{"word_open_xml", "<x/>"}}));
  EXPECT_EQ(r2["message"], "target_bank_path is required (the .lqbx file to import into)");
  // Text made only of white space is refused as well, and this happens before the bank is opened,
  // so no file is left behind.
  Json r3 = tasks::parse_questions::handle(task_with({{"word_open_xml", "  \n"}, {"target_bank_path", bank.string()}}));
  EXPECT_EQ(r3["status"], "error");
  EXPECT_FALSE(fs::exists(bank));
}

// Gives each test its own data directory and bank path and takes a task the whole way: queued in
// the config database, run by a separate worker process, then read back from the stored row. Tests
// compare that row, its decoded result and the contents of the bank.
class ImportTask : public ::testing::Test {
 protected:
  // Must name the same file that the worker uses below its --data-dir, or it would not find the
  // queued task.
  fs::path config() const { return data / "data" / "user_config.db"; }
  // Queues a parse_questions task, runs the real worker on it and returns the
  // stored row.
  Json run(const Json& params, int* exit_code = nullptr) {
    // Queuing comes first because it makes sure the tasks table exists; the triggers in before_run
    // are attached to that table and have to be in place before the worker starts.
    std::string id = db::add_task("parse_questions", params, config())["id"].get<std::string>();
    if (!before_run.empty()) {
      db::Connection c = db::Connection::open_raw(config());
      c.executescript(before_run);
    }
    platform::ProcessOptions opt;
    opt.argv = {std::string(LARKSPAN_BIN_DIR) + "/larkspan-worker", "--task-id", id, "--data-dir", data.string()};
    // If no outcome arrives in time, the expectation fails, exit_code keeps its old value and the
    // row is still returned, so the test output shows how far the task got.
    auto out = platform::Process::spawn(opt)->communicate(120);
    EXPECT_TRUE(out.has_value());
    if (exit_code && out) *exit_code = out->status.code;
    return *db::get_task(id, config());
  }
  // The result column holds JSON as text, so it needs a second decoding step after the row itself.
  static Json result_of(const Json& row) { return loads(row["result"].get<std::string>()); }
  int64_t count(const std::string& sql) {
    // Each call opens a new connection, so it sees what the worker process has committed and holds
    // nothing open between runs.
    db::Connection c = db::Connection::open_raw(bank);
    return c.query_value(sql)->as_int();
  }

  // tmp has to stay first: members are initialised in the order they are declared, and both paths
  // below are built from it.
  test::TempDir tmp{"lp_import_"};
  fs::path data = tmp.path() / "root";
  // Neither the folder nor the file is made here, so the import has to create both, under a name
  // that is not ASCII.
  fs::path bank = tmp.path() / "banks" / "数学.lqbx";
  // SQL run on the config database between queuing and the start of the worker; left empty, the
  // step is skipped.
  std::string before_run;
};

TEST_F(ImportTask, StoresQuestionsWithImagesAndSkipsDuplicates) {
  std::string flat = flat_opc_of(import_fixture("forms_pandoc.docx"));
  Json row = run({{"word_open_xml", flat}, {"target_bank_path", bank.string()}});
  ASSERT_EQ(row["status"], "done") << row.dump();
  Json r = result_of(row);
  EXPECT_EQ(r["imported_count"], 7);
  EXPECT_EQ(r["duplicate_count"], 0);
  EXPECT_EQ(r["error_count"], 0);
  EXPECT_EQ(r["errors"], Json::array());
  EXPECT_EQ(r["warnings"], Json::array());
  EXPECT_EQ(r["message"], "Parsed: OPC XML Package (WordOpenXML); Total found: 7; Imported: 7; Duplicates skipped: 0");
  EXPECT_EQ(row["progress"], 100);
  ASSERT_EQ(r["question_ids"].size(), 7u);

  db::Connection c = db::Connection::open_raw(bank);
  auto rows = c.query("SELECT id, hash, content_opc, content_html, answer, answer_opc, question_type, difficulty, "
                      "custom_tags FROM questions ORDER BY created_at, rowid");
  ASSERT_EQ(rows.size(), 7u);
  // The hash is taken over the fragment exactly as stored, so any change to content_opc after
  // hashing would break this.
  for (const auto& q : rows) EXPECT_EQ(q["hash"].as_text(), sha256_hex(q["content_opc"].as_text()));
  // Looks a question up by its place in question_ids, which follows the document: index 0 is the
  // first question and index 2 the third.
  auto by_id = [&](size_t i) {
    return c.query_one("SELECT * FROM questions WHERE id = ?", {r["question_ids"][i].get<std::string>()}).value();
  };
  EXPECT_EQ(by_id(0)["content_html"].as_text(), "下列各数中最大的是（　　）\nA．1　B．2　C．3　D．4");
  EXPECT_EQ(by_id(0)["answer"].as_text(), "D");
  EXPECT_EQ(by_id(0)["question_type"].as_text(), "选择题");
  EXPECT_NE(by_id(0)["content_opc"].as_text().find("<m:oMath"), std::string::npos) << "formulas stay in place";
  EXPECT_EQ(by_id(1)["difficulty"].as_text(), "易");
  EXPECT_TRUE(by_id(0)["custom_tags"].is_null());
  // A label with no column of its own is kept under its own name in custom_tags. A question
  // without such labels stores null there, not an empty object, as the line above checks.
  EXPECT_EQ(loads(by_id(2)["custom_tags"].as_text()), (Json{{"参考答案", "B"}}));
  // formulas written on the answer and analysis lines are stored with them
  EXPECT_NE(by_id(6)["answer_opc"].as_text().find("<m:oMath"), std::string::npos);
  EXPECT_NE(by_id(6)["analysis_opc"].as_text().find("<m:oMath"), std::string::npos);
  // The label is cut from the stored fragment, while the formula after it on the same line is
  // kept.
  EXPECT_EQ(by_id(6)["analysis_opc"].as_text().find("【解析】"), std::string::npos);

  // the picture of question 3, under the id its fragment uses
  auto media = c.query("SELECT question_id, rid, filename, data FROM question_media");
  ASSERT_EQ(media.size(), 1u);
  EXPECT_EQ(media[0]["question_id"].as_text(), r["question_ids"][2].get<std::string>());
  EXPECT_EQ(media[0]["rid"].as_text(), "rId20");
  EXPECT_EQ(media[0]["filename"].as_text(), "rId20.png");
  opc::ZipReader zip(import_fixture("forms_pandoc.docx"));
  EXPECT_EQ(media[0]["data"].as_text(), zip.read(*zip.locate("word/media/rId20.png")));

  // one change-log row per question, by the parser
  auto log = c.query("SELECT record_id, action, changed_by FROM change_log WHERE table_name = 'questions'");
  ASSERT_EQ(log.size(), 7u);
  for (const auto& l : log) {
    EXPECT_EQ(l["action"].as_text(), "CREATE");
    EXPECT_EQ(l["changed_by"].as_text(), "parser");
  }
  // Closed so that this connection is out of the way when the second worker process writes to the
  // same bank.
  c.close();

  // the same document again: every question is a duplicate
  Json again = result_of(run({{"word_open_xml", flat}, {"target_bank_path", bank.string()}, {"source_name", "第二次"}}));
  // A document made up entirely of duplicates is no error. The optional source_name only replaces
  // "WordOpenXML" in the summary.
  EXPECT_EQ(again["imported_count"], 0);
  EXPECT_EQ(again["duplicate_count"], 7);
  EXPECT_EQ(again["message"],
            "Parsed: OPC XML Package (第二次); Total found: 7; Imported: 0; Duplicates skipped: 7");
  EXPECT_EQ(count("SELECT COUNT(*) FROM questions"), 7);
  EXPECT_EQ(count("SELECT COUNT(*) FROM question_media"), 1);
}

TEST_F(ImportTask, DuplicateWithinOneDocumentAndSharedPictures) {
  std::string pic =
      "<w:p><w:r><w:drawing><a:blip xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
      "r:embed=\"rId5\"/></w:drawing></w:r></w:p>";
  auto p = [](const std::string& t) { return "<w:p><w:r><w:t>" + t + "</w:t></w:r></w:p>"; };
  // Four questions: the first two are identical, the third shows the picture in both stem and
  // analysis, and the fourth shows it once. One of the twins is skipped, which leaves 3 imported
  // and 1 duplicate out of 4.
  std::string body = p("1.同一题") + p("【答案】A") + p("1.同一题") + p("【答案】A") + p("2.看图一") + pic +
                     p("【解析】见图") + pic + p("3.看图二") + pic;
  std::string flat = "<pkg:package xmlns:pkg=\"http://schemas.microsoft.com/office/2006/xmlPackage\">"
                     "<pkg:part pkg:name=\"/word/document.xml\"><pkg:xmlData><w:document xmlns:w=\"" +
                     std::string(opc::W_URI) + "\" xmlns:r=\"" + std::string(opc::R_URI) + "\"><w:body>" + body +
                     "</w:body></w:document></pkg:xmlData></pkg:part>"
                     "<pkg:part pkg:name=\"/word/_rels/document.xml.rels\"><pkg:xmlData><Relationships xmlns=\"" +
                     std::string(opc::PR_URI) +
                     "\"><Relationship Id=\"rId5\" Type=\"image\" Target=\"../media/p.png\"/></Relationships>"
                     "</pkg:xmlData></pkg:part><pkg:part pkg:name=\"/word/media/p.png\"><pkg:binaryData>UE5H"
                     "</pkg:binaryData></pkg:part></pkg:package>";
  Json r = result_of(run({{"word_open_xml", flat}, {"target_bank_path", bank.string()}}));
  EXPECT_EQ(r["imported_count"], 3);
  EXPECT_EQ(r["duplicate_count"], 1);
  EXPECT_EQ(r["message"], "Parsed: OPC XML Package (WordOpenXML); Total found: 4; Imported: 3; Duplicates skipped: 1");
  // stem and analysis name one picture: stored once; two questions: one copy each
  EXPECT_EQ(count("SELECT COUNT(*) FROM question_media"), 2);
  // Comparing the bytes as hex shows that the Base64 part was decoded before it was stored, and
  // DISTINCT shows that the two rows belong to two different questions.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT question_id) FROM question_media WHERE hex(data) = '504E47'"), 2);
}

TEST_F(ImportTask, BadInputStoresNothing) {
  // A document that cannot be read fails the task with the reader's reason;
  // one that is read but holds no numbered question is done with a warning.
  struct Case {
    std::string xml;
    std::string status;
    std::string error;    // expected prefix of the single parse error, "" for none
    std::string warning;  // expected prefix of the single warning, "" for none
  } cases[] = {
      {"  ", "error", "", ""},
      {"this is not xml", "error", "WordOpenXML 解析失败：无效的 XML (", ""},
      {"\n  <?xml version=\"1.0\"?><a><b></a>", "error", "WordOpenXML 解析失败：无效的 XML (", ""},
      {"<w:document xmlns:w=\"" + std::string(opc::W_URI) + "\"><w:body/></w:document>", "error",
       "WordOpenXML 中未找到 /word/document.xml 部分", ""},
      {flat_opc_of(import_fixture("no_number.docx")), "done", "", "未能识别出任何题目。"},
      {flat_opc_of(import_fixture("empty_pandoc.docx")), "done", "", "未能识别出任何题目。"},
      {"<pkg:package xmlns:pkg=\"http://schemas.microsoft.com/office/2006/xmlPackage\"><pkg:part "
       "pkg:name=\"/word/document.xml\"><pkg:xmlData><w:document xmlns:w=\"" +
           std::string(opc::W_URI) + "\"><w:body/></w:document></pkg:xmlData></pkg:part></pkg:package>",
       "error", "文档内容为空（<w:body> 中无任何元素）", ""},
  };
  // All cases share one bank file, so anything stored by an earlier case would also fail the later
  // ones.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml.substr(0, 60));
    Json row = run({{"word_open_xml", c.xml}, {"target_bank_path", bank.string()}});
    EXPECT_EQ(row["status"], c.status);
    Json r = result_of(row);
    EXPECT_EQ(r["imported_count"], 0);
    EXPECT_EQ(r["question_ids"], Json::array());
    if (c.status == "error") {
      EXPECT_EQ(r["status"], "error");
      EXPECT_EQ(r["error_count"], 1);
      // The blank text has no reader's reason to compare, so for that case only the status, the
      // counts and the empty id list are checked.
      if (!c.error.empty()) {
        EXPECT_EQ(r["message"].get<std::string>().rfind("无法读取文档：" + c.error, 0), 0u) << r["message"];
        ASSERT_EQ(r["errors"].size(), 1u);
        EXPECT_EQ(r["errors"][0].get<std::string>().rfind(c.error, 0), 0u) << r["errors"][0];
      }
      // A refused document may leave no bank at all, so the file is looked for before it is
      // queried.
      if (fs::exists(bank)) {
        EXPECT_EQ(count("SELECT COUNT(*) FROM questions"), 0);
      }
      continue;
    }
    EXPECT_EQ(r["errors"], Json::array());
    ASSERT_EQ(r["warnings"].size(), 1u);
    EXPECT_EQ(r["warnings"][0].get<std::string>().rfind(c.warning, 0), 0u);
    // The "Warnings" part is added to the summary only when there are some; the successful imports
    // above end without it.
    EXPECT_EQ(r["message"], "Parsed: OPC XML Package (WordOpenXML); Total found: 0; Imported: 0; "
                            "Duplicates skipped: 0; Warnings: 1");
    EXPECT_EQ(count("SELECT COUNT(*) FROM questions"), 0) << "the bank is opened (and created) but holds nothing";
  }
}

// A document read with blanks and line breaks before its XML declaration
// (as a text field or a file with a blank first line gives it) is imported.
TEST_F(ImportTask, WhiteSpaceBeforeTheDeclarationIsSkipped) {
  const std::string flat = flat_opc_of(import_fixture("forms_pandoc.docx"));
  // Makes sure the fixture really starts with the declaration; otherwise the blanks added below
  // would prove nothing.
  ASSERT_EQ(flat.rfind("<?xml", 0), 0u);
  Json row = run({{"word_open_xml", " \r\n\t\n" + flat}, {"target_bank_path", bank.string()}});
  EXPECT_EQ(row["status"], "done");
  Json r = result_of(row);
  EXPECT_EQ(r["errors"], Json::array());
  EXPECT_EQ(r["imported_count"], 7);
  EXPECT_EQ(count("SELECT COUNT(*) FROM questions"), 7);
  EXPECT_EQ(count("SELECT COUNT(*) FROM question_media"), 1);
}

TEST_F(ImportTask, TextOverTheSizeLimitIsRefusedBeforeParsing) {
  // 50 × 1048576 + 1 = 52428801 bytes, a single byte over the limit. With one decimal both sizes
  // read 50.0MB, which is why the expected message shows the same figure twice.
  std::string big(50u * 1048576u + 1u, ' ');
  // One character that is not blank is needed, or the text would be refused as empty before its
  // size mattered.
  big[0] = '<';
  // in process: a text this size is refused before anything is parsed or stored
  Json task = {{"id", "big"}, {"params", {{"word_open_xml", std::move(big)}, {"target_bank_path", bank.string()}}}};
  // params is an object in this task, not JSON text, so handle() has to accept both forms.
  Json r = tasks::parse_questions::handle(task);
  EXPECT_EQ(r["status"], "error");
  EXPECT_EQ(r["message"], "无法读取文档：WordOpenXML 内容过大 (50.0MB，上限 50.0MB)，请减少文档内容后重试");
  EXPECT_EQ(r["errors"], Json::array({"WordOpenXML 内容过大 (50.0MB，上限 50.0MB)，请减少文档内容后重试"}));
  EXPECT_EQ(r["imported_count"], 0);
  EXPECT_FALSE(fs::exists(bank)) << "nothing is opened for a document that cannot be read";
}

TEST_F(ImportTask, AFileWithoutTheBankSchemaFailsEveryQuestion) {
  // Nothing exists at this path yet, and the import does not give it a questions table, so every
  // insert fails.
  bank = tmp.path() / "notabank.db";
  Json r = result_of(run({{"word_open_xml", flat_opc_of(import_fixture("key_pandoc.docx"))},
                          {"target_bank_path", bank.string()}}));
  EXPECT_EQ(r["imported_count"], 0);
  // The import goes on after a failure: all three questions are tried and counted, and the task
  // does not stop at the first.
  EXPECT_EQ(r["error_count"], 3);
  // Each failure is listed, in the summary and in errors, with its reason.
  const std::string message = r["message"];
  // Failures are named by their place in the document, with the question's own number after #
  // where it has one. The third has none, so the colon follows directly.
  EXPECT_NE(message.find("; 导入失败 3 题: 第 1 题（#1）："), std::string::npos) << message;
  EXPECT_NE(message.find("；第 3 题："), std::string::npos) << "a question without a number: " << message;
  ASSERT_EQ(r["errors"].size(), 3u) << r["errors"];
  for (size_t i = 0; i < 3; ++i) {
    const std::string e = r["errors"][i];
    EXPECT_EQ(e.rfind("第 " + std::to_string(i + 1) + " 题", 0), 0u) << e;
    EXPECT_NE(e.find("questions"), std::string::npos) << "the store's reason: " << e;
  }
}

TEST_F(ImportTask, AFailedProgressReportKeepsTheQuestion) {
  // The trigger rejects only updates whose message starts with "Importing", so the worker can
  // still store the final status and result in the same row.
  before_run = "CREATE TRIGGER no_progress BEFORE UPDATE OF progress ON tasks WHEN NEW.message LIKE 'Importing%' "
                "BEGIN SELECT RAISE(ABORT, 'disk I/O'); END;";
  Json row = run({{"word_open_xml", flat_opc_of(import_fixture("key_pandoc.docx"))}, {"target_bank_path", bank.string()}});
  Json r = result_of(row);
  // Progress stays at its starting 0, which also shows that finishing a task does not set it to
  // 100; in a normal run that value comes from the last report.
  EXPECT_EQ(row["progress"], 0) << "every progress report of the import failed";
  EXPECT_EQ(r["imported_count"], 3);
  EXPECT_EQ(r["error_count"], 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM questions"), 3);
}

TEST_F(ImportTask, APictureThatFailsIsReportedOnce) {
  // The bank is created up front so that the trigger can be attached to question_media. The inner
  // block closes the connection before the worker opens the file.
  db::create_question_db(bank);
  {
    db::Connection c = db::Connection::open_raw(bank);
    c.executescript("CREATE TRIGGER no_media BEFORE INSERT ON question_media BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  }
  Json r = result_of(run({{"word_open_xml", flat_opc_of(import_fixture("forms_pandoc.docx"))},
                          {"target_bank_path", bank.string()}}));
  // A lost picture counts as a warning, not an error: question 3 stays stored and in the imported
  // count, and only its picture is missing.
  EXPECT_EQ(r["imported_count"], 7);
  EXPECT_EQ(r["error_count"], 0) << "imported, not also failed";
  // The warnings are joined before the search, so the check depends neither on how many there are
  // nor on their order.
  std::string all;
  for (const auto& w : r["warnings"]) all += w.get<std::string>() + "\n";
  EXPECT_NE(all.find("第 3 题（#3）已导入，但其图片未能保存"), std::string::npos) << all;
  EXPECT_EQ(count("SELECT COUNT(*) FROM questions"), 7);
  EXPECT_EQ(count("SELECT COUNT(*) FROM question_media"), 0);
}

TEST_F(ImportTask, ProgressIsReportedEveryFifthQuestionAndAtTheEnd) {
  std::string body;
  // Twelve questions are enough for two full steps of five and a remainder of two, so the closing
  // report cannot coincide with a regular one.
  for (int i = 1; i <= 12; ++i)
    body += "<w:p><w:r><w:t>" + std::to_string(i) + ".第" + std::to_string(i) + "题</w:t></w:r></w:p>";
  std::string flat = "<pkg:package xmlns:pkg=\"http://schemas.microsoft.com/office/2006/xmlPackage\"><pkg:part "
                     "pkg:name=\"/word/document.xml\"><pkg:xmlData><w:document xmlns:w=\"" +
                     std::string(opc::W_URI) + "\"><w:body>" + body + "</w:body></w:document></pkg:xmlData></pkg:part></pkg:package>";
  // a trigger records every progress report
  before_run =
      "CREATE TABLE progress_seen (progress INTEGER, message TEXT);"
      "CREATE TRIGGER seen AFTER UPDATE OF progress ON tasks BEGIN "
      "INSERT INTO progress_seen VALUES (NEW.progress, NEW.message); END;";
  Json r = result_of(run({{"word_open_xml", flat}, {"target_bank_path", bank.string()}}));
  EXPECT_EQ(r["imported_count"], 12);
  db::Connection c = db::Connection::open_raw(config());
  // The trigger records every change of progress, so the filter keeps only the reports of the
  // import loop, and rowid puts them in the order they were made.
  auto seen = c.query("SELECT progress, message FROM progress_seen WHERE message LIKE 'Importing%' ORDER BY rowid");
  std::vector<std::pair<int64_t, std::string>> got;
  for (const auto& s : seen) got.emplace_back(s["progress"].as_int(), s["message"].as_text());
  // Percentages are cut off, not rounded: 5 × 100 / 12 = 41.67 gives 41 and 10 × 100 / 12 = 83.33
  // gives 83. Twelve is no multiple of five but is reported as the last question.
  EXPECT_EQ(got, (std::vector<std::pair<int64_t, std::string>>{
                     {41, "Importing 5/12..."}, {83, "Importing 10/12..."}, {100, "Importing 12/12..."}}));
}

}  // namespace
}  // namespace larkspan::worker
