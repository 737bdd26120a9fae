// A basket travels with its pictures: filled by hand, by the automatic
// selection or by a direct paper in one data folder, exported, and imported
// in another data folder after the source banks are gone, it still makes a
// paper with every picture in place. Real servers, worker and files.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "larkspan/common/json.h"
#include "larkspan/db/basket.h"
#include "larkspan/db/media.h"
#include "larkspan/db/question_edit.h"
#include "larkspan/db/questions.h"
#include "larkspan/server/routes/questions.h"
#include "../server_harness.h"
#include "support/temp_dir.h"
#include "word_gen/docx_util.h"

namespace larkspan::test {
namespace {

namespace fs = std::filesystem;

// A 1x1 PNG; each stored picture gets a tail of its own, so no two are the same file.
const unsigned char kPngBytes[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
                                   0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
                                   0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
                                   0x9c, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01, 0x0d, 0x0a, 0x2d, 0xb4, 0x00,
                                   0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
std::string png(const std::string& tail) {
  return std::string(reinterpret_cast<const char*>(kPngBytes), sizeof kPngBytes) + tail;
}

std::string para(const std::string& text, const std::string& rid = "") {
  std::string p = "<w:p><w:r><w:t>" + text + "</w:t></w:r>";
  if (!rid.empty()) {
    p += "<w:r><w:drawing><wp:inline><a:graphic><a:graphicData><pic:pic><pic:blipFill><a:blip r:embed=\"" + rid +
         "\"/></pic:blipFill></pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r>";
  }
  return p + "</w:p>";
}

struct Server {
  explicit Server(const fs::path& home) : home(home), proc(std::make_unique<ServerProcess>(home)) {}
  Json ok(const std::string& method, const std::string& target, const Json& body = nullptr) const {
    HttpReply r = request(proc->port(), method, target, body.is_null() ? "" : dumps_utf8(body));
    EXPECT_EQ(r.status, 200) << method << " " << target << ": " << r.body;
    Json j = r.json();
    EXPECT_TRUE(j["success"].get<bool>()) << r.body;
    return j["data"];
  }
  // The finished task's row (status "done" or "error").
  Json wait_task(const Json& ticket) const {
    const std::string id = ticket["task_id"].get<std::string>();
    Json last;
    for (int i = 0; i < 480; ++i) {
      last = ok("GET", "/api/task/" + id + "/status");
      const std::string s = last["status"].get<std::string>();
      if (s == "done" || s == "error") return last;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return last;
  }
  fs::path active_stl() const { return home / "data" / "default.stl"; }
  fs::path home;
  std::unique_ptr<ServerProcess> proc;
};

// A question of `bank` with a picture in its stem and one in its answer
// (where the rids are given), each stored in the bank.
std::string add_question(const std::string& bank, const std::string& stem, const std::string& stem_rid,
                         const std::string& answer_rid = "", const std::string& type = "选择题") {
  db::NewQuestion q;
  q.content_opc = para(stem, stem_rid);
  q.answer_opc = para("答案 " + stem, answer_rid);
  q.question_type = type;
  const std::string id = db::add_question(bank, q)["id"].get<std::string>();
  std::vector<db::QuestionMediaItem> media;
  for (const auto& rid : {stem_rid, answer_rid}) {
    if (!rid.empty()) media.push_back({rid, "image_" + stem + "_" + rid + ".png", png(stem + rid)});
  }
  if (!media.empty()) db::add_question_media_batch(bank, id, media);
  return id;
}

// What a paper holds of pictures: every reference of its main part, and
// whether each names a relationship that leads to a picture in the package.
struct PaperPictures {
  size_t references = 0, empty_references = 0, unresolved = 0, media_files = 0;
};
PaperPictures pictures_in(const fs::path& docx) {
  auto zip = word_gen::testing::read_zip(docx);
  const std::string doc = word_gen::testing::entry(zip, "word/document.xml");
  const std::string rels = word_gen::testing::entry(zip, "word/_rels/document.xml.rels");
  PaperPictures p;
  const std::string key = "r:embed=\"";
  for (size_t at = doc.find(key); at != std::string::npos; at = doc.find(key, at + 1)) {
    size_t start = at + key.size(), end = doc.find('"', start);
    const std::string rid = doc.substr(start, end - start);
    ++p.references;
    if (rid.empty()) {
      ++p.empty_references;
      continue;
    }
    size_t rel = rels.find("Id=\"" + rid + "\"");
    size_t rel_end = rel == std::string::npos ? rel : rels.find("/>", rel);
    size_t target = rel == std::string::npos ? rel : rels.find("Target=\"", rel);
    if (rel == std::string::npos || target == std::string::npos || target > rel_end) {
      ++p.unresolved;
      continue;
    }
    target += 8;
    const std::string name = "word/" + rels.substr(target, rels.find('"', target) - target);
    if (!word_gen::testing::has_entry(zip, name)) ++p.unresolved;
  }
  for (const auto& [name, data] : zip) p.media_files += name.rfind("word/media/", 0) == 0;
  return p;
}

// The picture links of a drawn stem ("/api/questions/…/media/…?db_path=…").
std::vector<std::string> picture_links(const std::string& html) {
  std::vector<std::string> out;
  const std::string key = "src=\"";
  for (size_t at = html.find(key); at != std::string::npos; at = html.find(key, at + 1)) {
    const size_t start = at + key.size();
    std::string link = html.substr(start, html.find('"', start) - start);
    for (size_t amp; (amp = link.find("&amp;")) != std::string::npos;) link.replace(amp, 5, "&");
    if (link.rfind("/api/questions/", 0) == 0) out.push_back(link);
  }
  return out;
}

TEST(BasketPicturesTravel, AnImportedBasketMakesThePaperWithEveryPictureWhereItsBanksAreGone) {
  TempDir dir("lp_basket_pictures_");
  const fs::path files = dir.path() / "交换";
  struct Case {
    std::string name;
    fs::path file;
    size_t questions = 0, pictures = 0;  // pictures: distinct picture files the paper must hold
  };
  std::vector<Case> cases;
  {
    Server a(dir.path() / "甲机");
    const std::string hand = a.ok("POST", "/api/banks/create", {{"name", "手选"}})["path"].get<std::string>();
    const std::string drawn = a.ok("POST", "/api/banks/create", {{"name", "抽题"}})["path"].get<std::string>();

    // By hand: the add copies the pictures the bank holds at that moment; a
    // picture stored in the bank only later is taken from the bank by the export.
    std::string q1 = add_question(hand, "图题", "rId5", "rId6");
    std::string q2 = add_question(hand, "后补图", "");
    std::string q3 = add_question(hand, "无图", "");
    for (const auto& q : {q1, q2, q3}) {
      auto stored = *db::get_question(hand, q);
      std::string content = q == q2 ? para("后补图", "rId8") : stored["content_opc"].get<std::string>();
      a.ok("POST", "/api/basket/add",
           {{"question_id", q}, {"source_db", hand}, {"question_type", "选择题"}, {"content_opc", content},
            {"answer_opc", stored["answer_opc"]}, {"score", 2}});
    }
    db::add_question_media_batch(hand, q2, {{"rId8", "image_late.png", png("late")}});
    cases.push_back({"手选", files / "手选.stl", 3, 3});
    a.ok("POST", "/api/basket/export", {{"target_path", cases.back().file.string()}});

    for (int i = 0; i < 4; ++i) add_question(drawn, "抽" + std::to_string(i), "rId" + std::to_string(3 + i), "rId9", "计算题");
    const Json rules = Json::array({Json{{"db_path", drawn}, {"count", 3}, {"score_per_question", 4}}});

    // The automatic selection into the basket stores the drawn questions' pictures.
    Json sel = a.wait_task(a.ok("POST", "/api/exam/auto-select", {{"rules", rules}}));
    ASSERT_EQ(sel["status"], "done") << sel.dump();
    std::vector<std::string> ids;
    for (const auto& it : db::list_basket_items(a.active_stl())) ids.push_back(it["question_id"].get<std::string>());
    ASSERT_EQ(ids.size(), 3u);
    size_t stored = 0;
    for (const auto& [q, m] : db::get_basket_media_batch(a.active_stl(), ids)) stored += m.size();
    EXPECT_EQ(stored, 6u) << "stem and answer picture of each drawn question";
    cases.push_back({"抽题", files / "抽题.stl", 3, 6});
    a.ok("POST", "/api/basket/export", {{"target_path", cases.back().file.string()}});

    // A direct paper leaves the same in the basket.
    Json direct = a.wait_task(a.ok("POST", "/api/exam/auto",
                                   {{"title", "直接组卷"}, {"rules", rules}, {"output_dir", (dir.path() / "甲卷").string()}}));
    ASSERT_EQ(direct["status"], "done") << direct.dump();
    EXPECT_EQ(direct["result"]["dead_rids_count"], 0);
    cases.push_back({"直接组卷", files / "直接组卷.stl", 3, 6});
    a.ok("POST", "/api/basket/export", {{"target_path", cases.back().file.string()}});
  }
  // The first data folder goes, and its banks with it.
  fs::remove_all(dir.path() / "甲机");

  Server b(dir.path() / "乙机");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json imported = b.ok("POST", "/api/basket/import", {{"file_path", c.file.string()}, {"mode", "replace"}});
    EXPECT_EQ(imported["imported_count"], c.questions);
    // The basket page's links still name the banks of the first folder, and
    // each answers the basket's own copy.
    size_t shown = 0;
    for (const auto& item : b.ok("GET", "/api/basket")) {
      for (const std::string& link : picture_links(item.value("content_mathml", ""))) {
        ++shown;
        EXPECT_NE(link.find("%E7%94%B2%E6%9C%BA"), std::string::npos) << link;  // 甲机
        HttpReply img = request(b.proc->port(), "GET", link);
        EXPECT_EQ(img.status, 200) << link << ": " << img.body;
        EXPECT_EQ(img.header("Content-Type").value_or(""), "image/png") << link;
        EXPECT_EQ(img.body.substr(0, 8), png("").substr(0, 8)) << link;
      }
    }
    EXPECT_GE(shown, c.questions - 1) << "every stem picture of the basket is drawn";
    Json done = b.wait_task(b.ok("POST", "/api/exam/compose",
                                 {{"title", "乙机试卷 " + c.name}, {"output_dir", (dir.path() / "乙卷").string()}}));
    ASSERT_EQ(done["status"], "done") << done.dump();
    const Json& result = done["result"];
    EXPECT_EQ(result["dead_rids_count"], 0) << result.dump();
    EXPECT_TRUE(result["warnings"].is_null() || result["warnings"].empty()) << result["warnings"].dump();
    EXPECT_EQ(result["media_files_copied"], c.pictures);
    PaperPictures p = pictures_in(result["output_path"].get<std::string>());
    EXPECT_EQ(p.references, c.pictures);
    EXPECT_EQ(p.empty_references, 0u);
    EXPECT_EQ(p.unresolved, 0u);
    EXPECT_EQ(p.media_files, c.pictures);
  }
}

// The question-image link of a basket item: the bank's picture while the bank
// holds it; where it does not (the bank gone, the question deleted, the
// picture taken out), the active basket's copy; where neither has it, the
// answers it always gave.
TEST(BasketPicturesTravel, TheImageLinkServesTheBasketsCopyWhereTheBankHasNone) {
  TempDir dir("lp_basket_copies_");
  Server a(dir.path() / "数据");
  const std::string bank = a.ok("POST", "/api/banks/create", {{"name", "看图"}})["path"].get<std::string>();
  const std::string kept = add_question(bank, "留着", "rId5");
  const std::string deleted = add_question(bank, "删掉", "rId5");
  const std::string replaced = add_question(bank, "换图", "rId5");
  const std::string none = add_question(bank, "无图", "");
  for (const auto& q : {kept, deleted, replaced, none}) a.ok("POST", "/api/basket/add", {{"question_id", q}, {"source_db", bank}});
  // The bank's picture of `kept` changes after the add: the bank's bytes answer.
  db::add_question_media_batch(bank, kept, {{"rId5", "image_new.png", png("新")}});
  ASSERT_TRUE(db::delete_question(fs::path(bank), deleted));
  db::delete_question_media(bank, replaced);
  db::add_question_media_batch(bank, replaced, {{"rId6", "image_other.png", png("别的")}});
  // A copy held for the same question id of another bank is not this bank's.
  const std::string other = (dir.path() / "别处" / "另一库.lqbx").string();
  db::add_basket_media_batch(a.active_stl(), none, {{"rId5", "image_x.png", png("别处的")}}, other);

  auto link = [&](const std::string& q, const std::string& rid, const std::string& in_bank) {
    return server::routes::media_url(q, rid, in_bank);
  };
  const std::string gone = (dir.path() / "已搬走.lqbx").string();
  struct Case {
    const char* name;
    std::string target;
    int status;
    std::string body;  // the bytes, or the error code
  };
  const std::vector<Case> cases = {
      {"the bank holds it", link(kept, "rId5", bank), 200, png("新")},
      {"the question deleted", link(deleted, "rId5", bank), 200, png("删掉rId5")},
      {"the picture taken out", link(replaced, "rId5", bank), 200, png("换图rId5")},
      {"another picture of the bank", link(replaced, "rId6", bank), 200, png("别的")},
      {"no copy of this bank", link(none, "rId5", bank), 404, "MEDIA_NOT_FOUND"},
      {"the copy's own bank, moved away", link(none, "rId5", other), 200, png("别处的")},
      {"neither holds the picture", link(kept, "rId9", bank), 404, "NOT_FOUND"},
      {"a bank gone and no copy", link(kept, "rId5", gone), 404, "BANK_NOT_FOUND"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = request(a.proc->port(), "GET", c.target);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.header("Content-Type").value_or(""), "image/png");
    } else {
      EXPECT_EQ(r.json()["error"], c.body) << r.body;
    }
  }
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_FALSE(fs::exists(other));
}

}  // namespace
}  // namespace larkspan::test
