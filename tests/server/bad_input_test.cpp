// Careless clients against a real server: wrong body shapes, paths holding
// control characters, over-long names, unknown references and null items are
// each answered 4xx in the envelope, and no bank, basket or configuration row
// and no file changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "larkspan/common/strings.h"
#include "larkspan/db/connection.h"
#include "larkspan/db/kp_tree.h"
#include "larkspan/db/questions.h"
#include "larkspan/db/settings.h"
#include "server_harness.h"
#include "support/temp_dir.h"

namespace larkspan::test {
namespace {

namespace fs = std::filesystem;

// Every row of every table of one SQLite file, as text.
std::string dump_rows(const fs::path& file) {
  auto c = db::Connection::open_raw(file, true);
  std::string out;
  for (const auto& t : c.query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    const std::string table = t.at(0).as_text();
    out += "== " + table + "\n";
    for (const auto& r : c.query("SELECT * FROM \"" + table + "\" ORDER BY rowid")) out += dumps_utf8(r.to_json()) + "\n";
  }
  return out;
}

class BadInput : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<ServerProcess>(home());
    ASSERT_NE(server->port(), 0);
    bank = db::get_setting("last_opened_db", config_db()).value_or("");
    ASSERT_FALSE(bank.empty());
    kp = db::add_knowledge_point(bank, "函数")["id"];
    db::NewQuestion nq;
    nq.content_opc = "<w:p><w:r><w:t>已有的题</w:t></w:r></w:p>";
    nq.knowledge_point_ids = {kp};
    qid = db::add_question(bank, nq)["id"];
    fs::create_directories(scratch());
  }
  fs::path home() const { return dir.path() / "home"; }
  fs::path scratch() const { return dir.path() / "scratch"; }
  fs::path config_db() const { return home() / "data" / "user_config.db"; }

  // Rows of every database file and the names of every file, except the
  // server's log and SQLite's side files.
  std::map<std::string, std::string> state() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      if (!e.is_regular_file()) continue;
      std::string name = e.path().string();
      if (str::ends_with(name, "-wal") || str::ends_with(name, "-shm") || str::ends_with(name, ".log")) continue;
      bool sqlite = str::ends_with(name, ".db") || str::ends_with(name, ".lqbx") || str::ends_with(name, ".stl");
      out[name] = sqlite ? dump_rows(e.path()) : read_file(e.path());
    }
    return out;
  }

  TempDir dir{"larkspan_bad_input_"};
  std::unique_ptr<ServerProcess> server;
  std::string bank, kp, qid;
};

TEST_F(BadInput, RefusedWithFourHundredsAndNothingChanges) {
  using namespace std::string_literals;
  const std::string b = Json(bank).dump();  // quoted for the bodies below
  const std::string nul_bank = Json(bank + "\0x"s).dump();
  const std::string out = (scratch() / "paper").string();
  const std::string long_name(10000, 'x');
  std::string long_title;
  for (int i = 0; i < 201; ++i) long_title += "卷";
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
  const auto before = state();
  for (const auto& c : cases) {
    auto r = request(server->port(), c.method, c.target, c.body);
    const std::string what = c.method + " " + c.target.substr(0, 60) + " " + c.body.substr(0, 120);
    EXPECT_GE(r.status, 400) << what;
    EXPECT_LT(r.status, 500) << what << "\n" << r.body;
    ASSERT_FALSE(r.body.empty()) << what;
    Json j = r.json();
    EXPECT_EQ(j["success"], false) << what;
    EXPECT_EQ(j["error"], "INVALID_PARAMETER") << what;
    if (!c.message.empty()) {
      EXPECT_EQ(j["message"], c.message) << what;
    }
  }
  const auto after = state();
  EXPECT_EQ(after.size(), before.size()) << "no file made";
  for (const auto& [name, rows] : before) {
    auto it = after.find(name);
    ASSERT_NE(it, after.end()) << name;
    EXPECT_EQ(it->second, rows) << name;
  }
  // The server is still well and the good form of a refused call works.
  auto ok = request(server->port(), "POST", "/api/questions/import",
                    R"({"db_path": )" + b + R"(, "questions": [)" + q_ok + ", " + q_ok + "]}");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json()["data"]["imported_count"], 1);
  EXPECT_EQ(ok.json()["data"]["duplicate_count"], 1);
}

}  // namespace
}  // namespace larkspan::test
