// Documents whose content goes beyond plain text, through the page's road
// (the preview route, then the batch import of what it showed), the add-in's
// batch import (its own questions, the pictures taken from the source
// document) and the Flat OPC import route: every picture the document holds
// or links to (under relationship ids of any form) is stored with its
// question and drawn in the list, raised and lowered runs and symbols keep
// questions apart, alternative content is read once, an empty stem stays
// empty, and a picture that cannot be had is said to be missing.
// The documents are made by tests/fixtures/import/make_content_forms.sh.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "../../opc/import_cases.h"
#include "../server_harness.h"
#include "larkspan/common/crypto.h"
#include "larkspan/common/strings.h"
#include "larkspan/db/connection.h"
#include "support/temp_dir.h"

namespace larkspan::test {
namespace {

namespace fs = std::filesystem;

fs::path fixture(const std::string& name) { return fs::path(LARKSPAN_TEST_FIXTURES) / "import" / name; }

std::string file_sha(const fs::path& p) { return sha256_hex(read_file(p)); }

struct Stored {
  std::string id, content_html, answer;
  std::map<std::string, std::string> pictures;  // rid -> sha256 of the bytes
};

class ContentForms : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("larkspan_contentforms_");
    server_ = new ServerProcess(dir_->path() / "home");
    ASSERT_NE(server_->port(), 0) << "server did not start";
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  // A copy of the document in a folder of its own, with the linked files
  // it finds beside it.
  static fs::path placed(const std::string& doc, const std::string& folder, const std::vector<std::string>& beside) {
    const fs::path d = dir_->path() / folder;
    fs::create_directories(d);
    fs::copy_file(fixture(doc), d / doc, fs::copy_options::overwrite_existing);
    for (const auto& f : beside) fs::copy_file(fixture(f), d / f, fs::copy_options::overwrite_existing);
    return d / doc;
  }
  static HttpReply post(const std::string& target, const Json& body) {
    return request(server_->port(), "POST", target, dumps_utf8(body));
  }
  static HttpReply get(const std::string& target) { return request(server_->port(), "GET", target); }
  static Json preview(const fs::path& docx) {
    HttpReply r = post("/api/questions/parse-docx", Json{{"path", docx.string()}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["data"];
  }
  static Json batch(Json body, const fs::path& bank, std::string* message = nullptr) {
    body["db_path"] = bank.string();
    HttpReply r = post("/api/questions/batch-import", body);
    EXPECT_EQ(r.status, 200) << r.body;
    Json j = r.json();
    if (message) *message = j.value("message", "");
    return j["data"];
  }
  static std::vector<Stored> stored(const fs::path& bank) {
    db::Connection c = db::Connection::open_raw(bank);
    std::vector<Stored> out;
    for (const auto& r : c.query("SELECT id, content_html, answer FROM questions ORDER BY rowid")) {
      Stored s{r.at(0).as_text(), r.at(1).is_null() ? "" : r.at(1).as_text(), r.at(2).is_null() ? "" : r.at(2).as_text(),
               {}};
      for (const auto& m : c.query("SELECT rid, data FROM question_media WHERE question_id = ?", {s.id}))
        s.pictures[m.at(0).as_text()] = sha256_hex(m.at(1).as_text());
      out.push_back(std::move(s));
    }
    return out;
  }
  // The list page's items of the bank, in the order stored.
  static Json list(const fs::path& bank) {
    HttpReply r = get("/api/questions?page=1&page_size=50&db_path=" + str::percent_encode(bank.string()));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["data"]["items"];
  }
  static Json item_of(const Json& items, const std::string& id) {
    for (const auto& it : items)
      if (it.value("id", "") == id) return it;
    ADD_FAILURE() << "no list item " << id;
    return Json::object();
  }
  static void wait_task(const std::string& id) {
    Json st = wait_task_status(server_->port(), id);
    ASSERT_EQ(st["data"]["status"], "done") << st.dump();
  }
  static TempDir* dir_;
  static ServerProcess* server_;
};
TempDir* ContentForms::dir_ = nullptr;
ServerProcess* ContentForms::server_ = nullptr;

// The stems of the own-writer document as the bank stores them.
const std::vector<std::string> kOwnStems = {
    "如图，红色方块有几条边？", "如图，蓝色方块是什么形状？", "如图，绿色方块是什么颜色？",
    "计算 3×4 的值。",         "计算 34 的值。",             "判断✓表示什么。",
    "读图：柱状图：甲高乙低",   "看链接的图片：",             "",
};

void check_own(const std::vector<Stored>& rows) {
  ASSERT_EQ(rows.size(), kOwnStems.size());
  for (size_t i = 0; i < kOwnStems.size(); ++i) EXPECT_EQ(rows[i].content_html, kOwnStems[i]) << "question " << i + 1;
  // One picture each under its own id, whatever the id's form.
  const std::vector<std::string> ids = {"rIdImg1", "R7", "R0a1b2c3d4e5f6071"};
  std::set<std::string> seen;
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(rows[i].pictures.size(), 1u) << "question " << i + 1;
    EXPECT_EQ(std::count(ids.begin(), ids.end(), rows[i].pictures.begin()->first), 1) << rows[i].pictures.begin()->first;
    seen.insert(rows[i].pictures.begin()->first);
  }
  EXPECT_EQ(seen.size(), 3u);
  ASSERT_EQ(rows[7].pictures.count("rIdLink9"), 1u);
  EXPECT_EQ(rows[7].pictures.at("rIdLink9"), file_sha(fixture("linked_blue.png")));
  EXPECT_EQ(rows[8].answer, "A");
}

TEST_F(ContentForms, OwnWriterThroughThePageRoad) {
  const fs::path docx = placed("content_own.docx", "own_page", {"linked_blue.png"});
  const fs::path bank = dir_->path() / "own_page" / "bank.lqbx";
  Json data = preview(docx);
  ASSERT_EQ(data["questions"].size(), 9u) << data.dump();
  // The preview warns of the empty stem and finds the linked picture.
  std::string warnings = data["warnings"].dump();
  EXPECT_NE(warnings.find("题干为空"), std::string::npos) << warnings;
  EXPECT_EQ(warnings.find("链接图片未找到"), std::string::npos) << warnings;
  EXPECT_EQ(data["duplicates"], (Json{{"in_document", 0}, {"in_bank", 0}}));

  std::string message;
  Json result = batch(Json{{"questions", data["questions"]}, {"media_map", data["media_map"]}, {"rels_map", data["rels_map"]}},
                      bank, &message);
  EXPECT_EQ(result["imported_count"], 9) << result.dump();
  EXPECT_FALSE(result.contains("unstored_pictures")) << result.dump();
  EXPECT_EQ(message.find("未能保存"), std::string::npos) << message;
  auto rows = stored(bank);
  check_own(rows);

  // The list draws every picture from the media route, and the route serves it.
  Json items = list(bank);
  for (size_t i : {0u, 1u, 2u, 7u}) {
    const Json item = item_of(items, rows[i].id);
    const std::string html = item.value("content_mathml", "");
    const std::string rid = rows[i].pictures.begin()->first;
    EXPECT_NE(html.find("/media/" + rid), std::string::npos) << html;
    HttpReply pic = get("/api/questions/" + rows[i].id + "/media/" + rid + "?db_path=" + str::percent_encode(bank.string()));
    EXPECT_EQ(pic.status, 200);
    EXPECT_EQ(sha256_hex(pic.body), rows[i].pictures.begin()->second);
  }
  // The empty stem stays empty in the list as in the bank.
  EXPECT_EQ(item_of(items, rows[8].id).value("content_html", "x"), "");
}

TEST_F(ContentForms, LibreOfficeThroughThePageRoad) {
  const fs::path docx = placed("content_lo.docx", "lo_page", {"linked_red.png"});
  const fs::path bank = dir_->path() / "lo_page" / "bank.lqbx";
  Json data = preview(docx);
  ASSERT_EQ(data["questions"].size(), 9u) << data.dump();
  std::string warnings = data["warnings"].dump();
  EXPECT_NE(warnings.find("链接图片未找到：missing_picture.png"), std::string::npos) << warnings;
  EXPECT_EQ(warnings.find("linked_red.png"), std::string::npos) << warnings;

  std::string message;
  Json result = batch(Json{{"questions", data["questions"]}, {"media_map", data["media_map"]}, {"rels_map", data["rels_map"]}},
                      bank, &message);
  // x², x₂ and x2 are three questions; 3×4 and 34 two.
  EXPECT_EQ(result["imported_count"], 9) << result.dump();
  EXPECT_EQ(result["duplicate_count"], 0);
  // The missing link is said, with its question.
  EXPECT_EQ(result["unstored_pictures"], (Json::array({Json{{"number", "7"}, {"count", 1}}}))) << result.dump();
  EXPECT_NE(message.find("1 张图片未能保存（题号 7）"), std::string::npos) << message;

  auto rows = stored(bank);
  ASSERT_EQ(rows.size(), 9u);
  const char* stems[] = {"化简 x2", "化简 x2", "化简 x2", "计算 3×4 的值。", "计算 34 的值。", "如图，链接的红色方块",
                         "如图，链接的图片已不在", "读框中的文字 框内文字", ""};
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(rows[i].content_html, stems[i]) << "question " << i + 1;
  EXPECT_EQ(rows[5].pictures.size(), 1u);
  EXPECT_EQ(rows[5].pictures.begin()->second, file_sha(fixture("linked_red.png")));
  EXPECT_TRUE(rows[6].pictures.empty());
  EXPECT_EQ(rows[8].answer, "B");

  // Raised and lowered runs are drawn off the line; the linked picture is drawn.
  Json items = list(bank);
  EXPECT_NE(item_of(items, rows[0].id).value("content_mathml", "").find("vertical-align:4.0pt"), std::string::npos);
  EXPECT_NE(item_of(items, rows[1].id).value("content_mathml", "").find("vertical-align:-4.0pt"), std::string::npos);
  EXPECT_NE(item_of(items, rows[5].id).value("content_mathml", "").find("/media/"), std::string::npos);
  const std::string box = item_of(items, rows[7].id).value("content_mathml", "");
  size_t n = 0;
  for (size_t at = box.find("框内文字"); at != std::string::npos; at = box.find("框内文字", at + 1)) ++n;
  EXPECT_EQ(n, 1u) << box;
}

// The add-in's road: questions it split itself, the pictures taken by the
// server from the source document (the .docx, or its Flat OPC text).
TEST_F(ContentForms, BatchRouteTakesPicturesFromTheSource) {
  const fs::path docx = placed("content_own.docx", "own_batch", {"linked_blue.png"});
  Json questions = preview(docx)["questions"];
  const fs::path from_docx = dir_->path() / "own_batch" / "from_docx.lqbx";
  Json result = batch(Json{{"questions", questions}, {"source_docx_path", docx.string()}}, from_docx);
  EXPECT_EQ(result["imported_count"], 9) << result.dump();
  check_own(stored(from_docx));

  // The Flat OPC text names its linked picture by an absolute file address.
  std::string flat = opc::importtest::flat_opc_of(docx);
  const std::string link = "Target=\"linked_blue.png\"";
  ASSERT_NE(flat.find(link), std::string::npos);
  flat.replace(flat.find(link), link.size(), "Target=\"file://" + (docx.parent_path() / "linked_blue.png").string() + "\"");
  const fs::path from_flat = dir_->path() / "own_batch" / "from_flat.lqbx";
  result = batch(Json{{"questions", questions}, {"raw_opc", flat}}, from_flat);
  EXPECT_EQ(result["imported_count"], 9) << result.dump();
  check_own(stored(from_flat));

  // The Flat OPC import route stores the same pictures and texts.
  const fs::path imported = dir_->path() / "own_batch" / "imported.lqbx";
  HttpReply r = post("/api/questions/import", Json{{"db_path", imported.string()}, {"word_open_xml", flat}});
  ASSERT_EQ(r.status, 200) << r.body;
  wait_task(r.json()["data"]["task_id"]);
  check_own(stored(imported));
}

}  // namespace
}  // namespace larkspan::test
