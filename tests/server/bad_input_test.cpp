// Careless clients against a real server: wrong body shapes, paths holding
// control characters, over-long names, unknown references and null items are
// each answered 4xx in the envelope, and no bank, basket or configuration row
// and no file changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "larkspan/common/strings.h"
#include "larkspan/db/basket.h"
#include "larkspan/db/connection.h"
#include "larkspan/db/kp_tree.h"
#include "larkspan/db/questions.h"
#include "larkspan/db/settings.h"
#include "larkspan/server/route_table.h"
#include "server_harness.h"
#include "support/temp_dir.h"

namespace larkspan::test {
namespace {

namespace fs = std::filesystem;

// Every row of every table of one SQLite file, as text.
std::string dump_rows(const fs::path& file) {
  // Opening a file that is no SQLite database, or the first query on it, may throw; nothing is
  // caught here, because state() catches it and keeps the file's bytes instead.
  auto c = db::Connection::open_raw(file, true);
  std::string out;
  // Sorted by name, so that two dumps of the same tables give the same text whatever order the
  // tables were made in.
  for (const auto& t : c.query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    const std::string table = t.at(0).as_text();
    out += "== " + table + "\n";
    // SQLite promises no row order without ORDER BY, and two dumps are compared as plain text, so
    // the rows need a fixed order. The quotes around the table name let it be a keyword or hold
    // odd characters.
    for (const auto& r : c.query("SELECT * FROM \"" + table + "\" ORDER BY rowid")) out += dumps_utf8(r.to_json()) + "\n";
  }
  return out;
}

// Each test gets its own temporary folder and its own server process. The server works under
// home(), while the files a test plants or names as targets go under scratch(), beside it. Both
// lie below the folder that state() walks, so a stray write in either shows up.
class BadInput : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server has to start before the lines below: they read the bank's path from the
    // configuration database in its home, and that folder is new for each test.
    server = std::make_unique<ServerProcess>(home());
    // After a fatal failure in SetUp, gtest skips the test body, so no test goes on to send
    // requests to port 0.
    ASSERT_NE(server->port(), 0);
    // A missing setting and an empty one both end as an empty text, and the next check stops on
    // either.
    bank = db::get_setting("last_opened_db", config_db()).value_or("");
    ASSERT_FALSE(bank.empty());
    // The knowledge point and the question are written straight into the bank by the test, not
    // through the server. They give the requests real ids, so a case that mixes kp with "nope" can
    // only be refused for "nope".
    kp = db::add_knowledge_point(bank, "函数")["id"];
    db::NewQuestion nq;
    nq.content_opc = "<w:p><w:r><w:t>已有的题</w:t></w:r></w:p>";
    nq.knowledge_point_ids = {kp};
    qid = db::add_question(bank, nq)["id"];
    // Made up front so that output paths in scratch() have an existing parent; a refusal then
    // comes from the path's text and not from a missing folder.
    fs::create_directories(scratch());
  }
  fs::path home() const { return dir.path() / "home"; }
  fs::path scratch() const { return dir.path() / "scratch"; }
  fs::path config_db() const { return home() / "data" / "user_config.db"; }

  // Rows of every database file and the names of every file, except the
  // server's log and SQLite's side files.
  std::map<std::string, std::string> state() const {
    // Maps each file's full path to its content. Databases are recorded as rows, because SQLite
    // may rearrange a file's bytes, for example when the write-ahead log is merged into it,
    // without a row having changed.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      // Folders get no entry, so a new empty folder would not show in a comparison of two states.
      if (!e.is_regular_file()) continue;
      std::string name = e.path().string();
      // Side files come and go with connections and the log grows with requests, so they would
      // differ without any fault. Rows still waiting in a -wal file are not lost to the check:
      // SQLite reads them when the main file is dumped.
      if (str::ends_with(name, "-wal") || str::ends_with(name, "-shm") || str::ends_with(name, ".log")) continue;
      bool sqlite = str::ends_with(name, ".db") || str::ends_with(name, ".lqbx") || str::ends_with(name, ".stl");
      // The bytes go in first. If dump_rows() throws below, its assignment never happens and this
      // entry stays, as for a text file named notes.lqbx.
      out[name] = read_file(e.path());
      if (sqlite) {
        try {
          out[name] = dump_rows(e.path());
        } catch (const std::exception&) {
          // a file under a database's name that is none: its bytes
        }
      }
    }
    return out;
  }

  // Members are destroyed in reverse order, so the folder, declared first, outlives the server
  // process that works in it.
  TempDir dir{"larkspan_bad_input_"};
  std::unique_ptr<ServerProcess> server;
  std::string bank, kp, qid;
};

// All refused requests run between two snapshots of the disk. The comparison at the end therefore
// tells that some case wrote something, while the status and message checks inside the loop tell
// which case answered wrongly.
TEST_F(BadInput, RefusedWithFourHundredsAndNothingChanges) {
  using namespace std::string_literals;
  const std::string b = Json(bank).dump();  // quoted for the bodies below
  const std::string nul_bank = Json(bank + "\0x"s).dump();
  const std::string out = (scratch() / "paper").string();
  const std::string long_name(10000, 'x');
  std::string long_title;
  // 201 characters, one more than the 200 named in the expected message. In UTF-8 each takes three
  // bytes, 603 in all.
  for (int i = 0; i < 201; ++i) long_title += "卷";
  // A question that is good by itself. Put before a bad item, it shows that the whole list is
  // refused, and the call at the end of the test sends it again to show that it is accepted.
  const std::string q_ok = R"({"content_opc": "<w:p><w:r><w:t>新题</w:t></w:r></w:p>"})";
  struct Case {
    std::string method, target, body, message;  // message: "" when any 4xx will do
  };
  const std::vector<Case> cases = {
      // JSON of another shape than the route reads
      {"POST", "/api/banks/create", "[1, 2]", "请求体必须是 JSON 对象"},
      {"POST", "/api/basket/add", R"([{"question_id": "x"}])", "请求体必须是 JSON 对象"},
      {"POST", "/api/exam/compose", R"(["title"])", "请求体必须是 JSON 对象"},
      {"POST", "/api/questions/import", "[" + q_ok + "]", "请求体必须是 JSON 对象"},
      {"POST", "/api/util/xml-to-docx", "[1]", "请求体必须是 JSON 对象"},
      {"POST", "/api/config/save-txt", "[1]", "请求体必须是 JSON 对象"},
      {"POST", "/api/pdf/rasterize", R"({"pdf_path": 5, "output_path": 6})", "路径必须是文本"},
      {"POST", "/api/config/save-txt", R"({"path": ")" + out + R"(.txt", "content": 5})", "content 必须是文本"},
      {"POST", "/api/banks/create", R"({"name": 5})", "name 必须是文本"},
      {"POST", "/api/exam/compose", R"({"title": 5})", "title 必须是文本"},
      // names past their cap, refused before any file is made
      {"POST", "/api/banks/create", R"({"name": ")" + long_name + R"("})", "题库名称不能超过 200 个字符"},
      {"POST", "/api/banks", R"({"path": ")" + out + R"(.lqbx", "name": ")" + long_name + R"("})",
       "题库名称不能超过 200 个字符"},
      {"POST", "/api/exam/compose", R"({"title": ")" + long_title + R"("})", "试卷标题不能超过 200 个字符"},
      {"POST", "/api/exam/auto", R"({"title": ")" + long_title + R"(", "rules": [{"db": )" + b + "}]}",
       "试卷标题不能超过 200 个字符"},
      // path texts holding control characters
      {"POST", "/api/banks", R"({"path": ")" + out + R"(\u0000.lqbx"})", "path 包含无效的控制字符"},
      {"POST", "/api/questions", R"({"db_path": )" + nul_bank + R"(, "content_opc": "<w:p/>"})",
       "db_path 包含无效的控制字符"},
      {"POST", "/api/questions/import", R"({"db_path": )" + nul_bank + R"(, "questions": [)" + q_ok + "]}",
       "db_path 包含无效的控制字符"},
      {"POST", "/api/basket/add", R"({"stl_path": ")" + out + R"(\u0001.stl", "question_id": "x", "source_db": )" + b + "}",
       "stl_path 包含无效的控制字符"},
      {"POST", "/api/basket/add", R"({"question_id": "x", "source_db": )" + nul_bank + "}", "source_db 包含无效的控制字符"},
      {"POST", "/api/exam/compose", R"({"title": "卷", "output_path": ")" + out + R"(\u0000.docx"})",
       "output_path 包含无效的控制字符"},
      {"POST", "/api/exam/compose", R"({"title": "卷", "output_dir": ")" + out + R"(\n"})", "output_dir 包含无效的控制字符"},
      {"POST", "/api/basket/export", R"({"target_path": ")" + out + R"(\u007f.stl"})", "target_path 包含无效的控制字符"},
      {"POST", "/api/banks/import", R"({"path": ")" + out + R"(\u0000.lqbx"})", "path 包含无效的控制字符"},
      {"POST", "/api/config/save-txt", R"({"path": ")" + out + R"(\u0000.txt", "content": "x"})",
       "path 包含无效的控制字符"},
      {"POST", "/api/config/read-txt", R"({"path": "/etc/passwd\u0000.txt"})", "path 包含无效的控制字符"},
      {"POST", "/api/pdf/rasterize", R"({"pdf_path": "/a\u0000.pdf", "output_path": ")" + out + R"(.pdf"})",
       "pdf_path 包含无效的控制字符"},
      {"PUT", "/api/settings", R"({"last_opened_db": ")" + out + R"(\u0000.lqbx"})", "last_opened_db 包含无效的控制字符"},
      {"PUT", "/api/settings", R"({"exam_output_dir": ")" + out + R"(\u0085"})", "exam_output_dir 包含无效的控制字符"},
      {"GET", "/api/questions?db_path=" + str::percent_encode(bank + "\0"s), "", "db_path 包含无效的控制字符"},
      {"POST", "/api/banks/" + str::percent_encode(str::percent_encode(bank + "\0"s)) + "/export",
       R"({"target_path": ")" + out + R"(.lqbx"})", "path 包含无效的控制字符"},
      // references to rows the bank does not hold
      {"POST", "/api/questions", R"({"db_path": )" + b + R"(, "content_opc": "<w:p/>", "knowledge_point_ids": ["nope"]})",
       "引用的知识点、章节或题目不存在"},
      {"POST", "/api/questions/import",
       R"({"db_path": )" + b + R"(, "questions": [)" + q_ok + R"(, {"content_opc": "<w:p>b</w:p>", "knowledge_point_ids": [")" +
           kp + R"(", "nope"]}]})",
       "知识点不存在: nope"},
      {"POST", "/api/questions/batch-edit",
       R"({"db_path": )" + b + R"(, "question_ids": [")" + qid + R"("], "updates": {"knowledge_point_ids": ["nope"]}})",
       "引用的知识点、章节或题目不存在"},
      {"PUT", "/api/questions/" + qid + "/edit", R"({"db_path": )" + b + R"(, "knowledge_point_ids": ["nope"]})",
       "引用的知识点、章节或题目不存在"},
      {"POST", "/api/metadata/knowledge-points", R"({"db_path": )" + b + R"(, "name": "子", "parent_id": "nope"})",
       "父知识点不存在: nope"},
      // null and other non-map items in lists
      {"POST", "/api/questions/import", R"({"db_path": )" + b + R"(, "questions": [)" + q_ok + ", 5]}",
       "questions 的每一项必须是 JSON 对象"},
      {"POST", "/api/questions/import", R"({"db_path": )" + b + R"(, "questions": [)" + q_ok + ", null]}",
       "questions 的每一项必须是 JSON 对象"},
      {"POST", "/api/questions/batch-import",
       R"({"db_path": )" + b + R"(, "questions": [{"stem_opc": "<w:p><w:r><w:t>c</w:t></w:r></w:p>"}, null]})",
       "第 2 题不是 JSON 对象"},
      {"POST", "/api/knowledge-points/import", R"({"db_path": )" + b + R"(, "points": [{"name": "新"}, null]})",
       "第 2 行不是对象"},
      {"POST", "/api/exam/auto-select", R"({"rules": [null]})", "rules 的第 1 项必须是对象"},
      {"POST", "/api/exam/auto", R"({"title": "卷", "rules": [{"db": )" + b + "}, 5]}", "rules 的第 2 项必须是对象"},
  };
  // Taken after SetUp has added its knowledge point and question, so those rows belong to the
  // expected state.
  const auto before = state();
  for (const auto& c : cases) {
    auto r = request(server->port(), c.method, c.target, c.body);
    // Labels are cut because some bodies hold a name of 10,000 characters; substr gives shorter
    // texts back whole.
    const std::string what = c.method + " " + c.target.substr(0, 60) + " " + c.body.substr(0, 120);
    EXPECT_GE(r.status, 400) << what;
    EXPECT_LT(r.status, 500) << what << "\n" << r.body;
    // Stops the test here, since the next line needs some text to parse.
    ASSERT_FALSE(r.body.empty()) << what;
    Json j = r.json();
    EXPECT_EQ(j["success"], false) << what;
    // One code is expected for every case, unknown references included; only the message tells
    // them apart.
    EXPECT_EQ(j["error"], "INVALID_PARAMETER") << what;
    if (!c.message.empty()) {
      EXPECT_EQ(j["message"], c.message) << what;
    }
  }
  const auto after = state();
  // The count catches added files and the loop below catches missing or changed ones. Together
  // they mean the same set of files with the same content.
  EXPECT_EQ(after.size(), before.size()) << "no file made";
  for (const auto& [name, rows] : before) {
    auto it = after.find(name);
    // Must be fatal: the next line reads through the iterator, which is not allowed at the end of
    // the map.
    ASSERT_NE(it, after.end()) << name;
    EXPECT_EQ(it->second, rows) << name;
  }
  // The server is still well and the good form of a refused call works.
  auto ok = request(server->port(), "POST", "/api/questions/import",
                    R"({"db_path": )" + b + R"(, "questions": [)" + q_ok + ", " + q_ok + "]}");
  // Comes after the comparison because this request does write to the bank.
  ASSERT_EQ(ok.status, 200) << ok.body;
  // The same question is sent twice, so one is stored and the other counted as its duplicate. Had
  // a refused import above stored it after all, the counts would be 0 and 2.
  EXPECT_EQ(ok.json()["data"]["imported_count"], 1);
  EXPECT_EQ(ok.json()["data"]["duplicate_count"], 1);
}

TEST_F(BadInput, FilesOfAnotherKindNamedAsABankOrBasketAreBadInput) {
  // A text file, a folder, the configuration database and a basket under a
  // bank's name; a bank and a folder under a basket's; paths no system takes.
  const fs::path text = scratch() / "notes.lqbx", folder = scratch() / "folder.lqbx", folder_stl = scratch() / "d.stl";
  // Text under a bank's name: the path and its ending look right, so only a look at the content
  // can refuse it.
  write_file(text, "这不是题库");
  fs::create_directories(folder);
  fs::create_directories(folder_stl);
  const fs::path basket_as_bank = scratch() / "basket.lqbx";
  {
    // Closed with its handle: the whole basket is in the file copied below.
    db::Basket b = db::Basket::uncached(scratch() / "real.stl");
    db::create_basket_db(b);
  }
  // Copied rather than moved, because a later case needs real.stl as a proper basket, leaving the
  // output folder as the only thing wrong with that request.
  fs::copy_file(scratch() / "real.stl", basket_as_bank);
  const std::string config = config_db().string();
  // 100,006 characters. In a URL this passes the 64 KB limit (65,536) and the request is refused
  // for its length; in a JSON body it gets as far as the path check, so the two expected messages
  // differ.
  const std::string long_bank = "/" + std::string(100000, 'a') + ".lqbx";
  auto q = [](const fs::path& p) { return str::percent_encode(p.string()); };
  // Bank routes that carry the path inside the URL take it encoded twice, query values once. A
  // space becomes %20 and then %2520.
  auto qq = [](const fs::path& p) { return str::percent_encode(str::percent_encode(p.string())); };
  // Gives the path as a JSON string with its quotes and escapes, so the bodies below add no quotes
  // around it.
  auto j = [](const fs::path& p) { return Json(p.string()).dump(); };
  struct Case {
    std::string method, target, body, message_start;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/questions?db_path=" + q(text), "", "不是有效的题库文件（不是 SQLite 数据库）: "},
      {"GET", "/api/questions?db_path=" + q(folder), "", "题库路径是一个文件夹，不是题库文件: "},
      {"GET", "/api/questions?db_path=" + q(basket_as_bank), "", "不是题库文件: "},
      {"GET", "/api/questions?db_path=" + q(long_bank), "", "请求地址或请求头过长（上限 64 KB）"},
      {"POST", "/api/questions", R"({"db_path": )" + j(long_bank) + R"(, "content_opc": "<w:p/>"})", "题库路径过长: "},
      {"POST", "/api/questions", R"({"db_path": )" + j(text) + R"(, "content_opc": "<w:p/>"})", "不是有效的题库文件"},
      {"GET", "/api/banks/" + qq(text) + "/stats", "", "不是有效的题库文件"},
      {"GET", "/api/banks/" + qq(folder) + "/stats", "", "题库路径是一个文件夹"},
      {"GET", "/api/banks/" + qq(basket_as_bank) + "/export-info", "", "不是题库文件: "},
      {"POST", "/api/banks", R"({"path": )" + j(config) + "}", "不能把用户配置数据库当作题库: "},
      {"POST", "/api/banks", R"({"path": )" + j(folder) + "}", "题库路径是一个文件夹"},
      {"POST", "/api/banks/import", R"({"path": )" + j(text) + "}", "不是有效的题库文件"},
      {"POST", "/api/basket/add", R"({"stl_path": )" + j(bank) + R"(, "question_id": ")" + qid + R"(", "source_db": )" +
                                      j(bank) + "}", "不是试题篮文件: "},
      {"POST", "/api/basket/add", R"({"stl_path": )" + j(folder_stl) + R"(, "question_id": ")" + qid +
                                      R"(", "source_db": )" + j(bank) + "}", "试题篮路径是一个文件夹"},
      {"POST", "/api/exam/compose", R"({"title": "卷", "stl_path": )" + j(bank) + "}", "不是试题篮文件: "},
      {"POST", "/api/exam/compose", R"({"title": "卷", "stl_path": )" + j(scratch() / "real.stl") + R"(, "output_dir": )" +
                                        j(text) + "}", "输出目录不是文件夹: "},
      {"POST", "/api/exam/auto-select", R"({"rules": [{"db_path": )" + j(text) + R"(, "count": 1}]})", "不是有效的题库文件"},
      {"POST", "/api/exam/auto-select", R"({"rules": [{"db_path": )" + j(bank) + R"(, "count": "abc"}]})",
       "rules 的第 1 项: "},
      {"POST", "/api/exam/auto", R"({"title": "卷", "rules": [{"db_path": )" + j(long_bank) + "}]}", "题库路径过长"},
  };
  // Taken once the planted files are in place, so they too must stay as they are.
  const auto before = state();
  for (const auto& c : cases) {
    auto r = request(server->port(), c.method, c.target, c.body);
    const std::string what = c.method + " " + c.target.substr(0, 80) + " " + c.body.substr(0, 120);
    EXPECT_EQ(r.status, 400) << what << "\n" << r.body.substr(0, 300);
    ASSERT_FALSE(r.body.empty()) << what;
    const std::string message = r.json()["message"];
    // rfind with position 0 can match only at the very start, which makes this a test for a
    // prefix. The rest of a message, such as the path, is left open.
    EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << what << "\n" << message.substr(0, 300);
    // Counted in bytes. It matters for the cases with the path of 100,006 characters, whose
    // messages may show only a part of it.
    EXPECT_LT(message.size(), 1000u) << "a long path is not echoed whole";
  }
  EXPECT_EQ(state(), before) << "nothing written";

  // A query of 100,000 characters: the envelope, in JSON, not plain text.
  auto r = request(server->port(), "GET", "/api/questions?keyword=" + std::string(100000, 'k'));
  // A plain 400 like the other refusals, not one of HTTP's own codes for a long address or large
  // headers.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.json()["error"], "INVALID_PARAMETER");
  EXPECT_EQ(r.json()["message"], "请求地址或请求头过长（上限 64 KB）");
  // A new request after the oversized one shows that the server still answers.
  EXPECT_EQ(request(server->port(), "GET", "/health").status, 200);
}

// The bad item is sent second, after a good one, and the messages count from 1, so each names
// question 2. Types are checked before missing content: {"stem_opc": 5} has no content_opc either,
// yet the answer must be about the type.
TEST_F(BadInput, ImportItemsOfTheWrongTypesStoreNothing) {
  const std::string b = Json(bank).dump();
  const std::string ok = R"({"content_opc": "<w:p><w:r><w:t>好题</w:t></w:r></w:p>"})";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"stem_opc": ["<w:p/>"]})", "第 2 题的 stem_opc 必须是文本"},
      {R"({"stem_opc": 5})", "第 2 题的 stem_opc 必须是文本"},
      {R"({"content_opc": "<w:p/>", "difficulty": {"level": 3}})", "第 2 题的 difficulty 必须是数字或文本"},
      {R"({"content_opc": []})", "第 2 题的 content_opc 必须是文本"},
      {R"({"content_opc": "<w:p/>", "knowledge_point_ids": "kp"})", "第 2 题的 knowledge_point_ids 必须是列表"},
      {R"({"stem_opc": "<w:p/>"})", "第 2 题缺少内容 (content_opc)"},
      {R"({})", "第 2 题缺少内容 (content_opc)"},
  };
  const auto before = state();
  for (const auto& [item, message] : cases) {
    auto r = request(server->port(), "POST", "/api/questions/import",
                     R"({"db_path": )" + b + R"(, "questions": [)" + ok + ", " + item + "]}");
    EXPECT_EQ(r.status, 400) << item << " " << r.body;
    EXPECT_EQ(r.json()["message"], message) << item;
  }
  // The import is all or nothing: an item must not be stored before the whole list has been
  // checked.
  EXPECT_EQ(state(), before) << "not even the good first item is stored";
}

// The place a write would really land decides, not the path as given: each path sent lies under
// scratch(), and three of them lead into the data folder.
TEST_F(BadInput, SavingThroughALinkIntoTheDataFolderIsRefused) {
  const fs::path data = home() / "data";
  // Links whose targets do not exist yet: straight, in a chain, and as a
  // folder of the path; then a harmless one, which is written through.
  fs::create_symlink(data / "planted.txt", scratch() / "straight.txt");
  // With the next line this makes a chain: first.txt leads to second.txt, which leads to
  // data/chained.txt. A check that followed one link only would see a target in scratch() and let
  // the write through.
  fs::create_symlink(data / "chained.txt", scratch() / "second.txt");
  fs::create_symlink(scratch() / "second.txt", scratch() / "first.txt");
  // Here the link is a folder in the middle of the path. The last part, x.txt, is no link, so
  // looking at the final name alone would miss it.
  fs::create_symlink(data / "newdir", scratch() / "dirlink");
  // Keeps the rule from growing too strict: a link is no reason to refuse when its target lies
  // outside the data folder.
  fs::create_symlink(scratch() / "real.txt", scratch() / "harmless.txt");
  struct Case {
    fs::path path;
    int status;
  };
  const std::vector<Case> cases = {
      {scratch() / "straight.txt", 403},
      {scratch() / "first.txt", 403},
      {scratch() / "dirlink" / "x.txt", 403},
      {scratch() / "harmless.txt", 200},
  };
  for (const auto& c : cases) {
    auto r = request(server->port(), "POST", "/api/config/save-txt",
                     Json{{"path", c.path.string()}, {"content", "写入"}}.dump());
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
  }
  // The status alone would not show a file or folder made before the refusal, so the targets
  // themselves are looked for.
  for (const char* name : {"planted.txt", "chained.txt", "newdir"}) EXPECT_FALSE(fs::exists(data / name)) << name;
  // Read at the link's target, which shows that the text went through the link to the file behind
  // it.
  EXPECT_EQ(read_file(scratch() / "real.txt"), "写入");
}

// A target that the row's pattern takes: each group becomes "x".
std::string target_of(const std::string& pattern) {
  // Counts on a pattern that begins with ^ and ends with $. For example, ^/a/(?P<id>[^/]+)/b$
  // becomes /a/(?P<id>[^/]+)/b here and /a/x/b after the loop. Text outside the named groups is
  // kept as written.
  std::string t = pattern.substr(1, pattern.size() - 2);  // without ^ and $
  // Each pass replaces the leftmost named group and searches again from the start. It ends because
  // every pass removes one group and "x" adds none.
  for (size_t at; (at = t.find("(?P<")) != std::string::npos;) {
    // The scan starts on the group's own opening bracket, so depth is 1 before any closing one is
    // met and cannot fall below zero. For (?P<p>(a|b)+) it runs 1, 2, 1, 0 and stops at the outer
    // bracket.
    size_t depth = 0, end = at;
    for (; end < t.size(); ++end) {
      if (t[end] == '(') ++depth;
      if (t[end] == ')' && --depth == 0) break;
    }
    // Position end is the closing bracket, hence the + 1. If no closing bracket were found,
    // replace would cut the length at the end of the text and the rest would become "x".
    t.replace(at, end + 1 - at, "x");
  }
  return t;
}

TEST_F(BadInput, DeepNestingIsRefusedOnEveryRouteAndTheServerLives) {
  // 180 KB of brackets, 90,000 levels: once enough to end the server on any
  // route. Both shapes: arrays, and objects under path keys (which the path
  // check walks).
  const std::string arrays = std::string(90000, '[') + std::string(90000, ']');
  std::string objects;
  // Each level adds 12 characters, so with the closing brackets this body comes to about 1.17 MB,
  // against 180 KB for the arrays.
  for (int i = 0; i < 90000; ++i) objects += R"({"db_path": )";
  objects += "1" + std::string(90000, '}');
  const std::string message = "请求体的 JSON 嵌套层数超过 512 层";
  const auto before = state();
  // seen holds each method and target tried; refused holds those that gave the depth message for
  // at least one of the two bodies.
  std::set<std::string> seen, refused;
  // Walks the server's own route table, so a route added later is tried without a change here.
  for (const auto& row : server::route_entries()) {
    // Forwarded plug-in requests are read by the plug-in worker (its own
    // test sends them the same body); the upload routes take other bodies.
    if (row.method == "GET" || row.any_body) continue;
    const std::string target = target_of(row.pattern);
    // Rows whose patterns shrink to the same method and target are sent only once.
    if (!seen.insert(row.method + " " + target).second) continue;
    const std::string* bodies[] = {&arrays, &objects};
    for (const std::string* body : bodies) {
      auto r = request(server->port(), row.method, target, *body);
      const std::string what = row.method + " " + target;
      // Status 0 means that no answer came. It is fatal, since the later routes would fail too if
      // the server had gone.
      ASSERT_NE(r.status, 0) << what << ": no answer";
      // A route that reads no body (or answers before reading it) answers
      // as it always does; the others refuse the body as too deep.
      EXPECT_LT(r.status, 500) << what << " " << r.body.substr(0, 200);
      // (A route that reads its body leniently takes a bad one as none.)
      if (r.status == 400 && r.json()["message"] == message) refused.insert(row.method + " " + target);
    }
  }
  // Among them the routes that once died in a copy of the value.
  for (const char* key : {"POST /api/exam/auto", "POST /api/questions", "POST /api/questions/import",
                          "PUT /api/settings", "POST /api/basket/add", "POST /api/banks/create"})
    EXPECT_TRUE(refused.count(key)) << key;
  // Without this, an empty table or a filter that skipped too much would let the loop pass with
  // little tried.
  EXPECT_GT(seen.size(), 50u) << "the table's rows were all tried";
  // Only the number of files is compared, not their rows: a route that ignores its body still does
  // its usual work and may change rows.
  EXPECT_EQ(state().size(), before.size()) << "no file made";
  auto health = request(server->port(), "GET", "/health");
  EXPECT_EQ(health.status, 200);
  // Asked after the last request, so an end of the process at any point above is noticed.
  EXPECT_FALSE(server->process().poll()) << "the server ended";
}

}  // namespace
}  // namespace larkspan::test
