// The bank, knowledge-point, basket, snapshot and exam routes through a real
// server process on a loopback port, with real bank and basket files and the
// real worker program.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "larkspan/common/json.h"
#include "larkspan/common/strings.h"
#include "larkspan/db/bank_schema.h"
#include "larkspan/db/connection.h"
#include "larkspan/db/basket.h"
#include "larkspan/db/media.h"
#include "larkspan/db/questions.h"
#include "larkspan/db/settings.h"
#include "larkspan/db/snapshots.h"
#include "larkspan/db/tasks.h"
#include "larkspan/db/store.h"
#include "../server_harness.h"
#include "support/temp_dir.h"

namespace larkspan::test {
namespace {

namespace fs = std::filesystem;

// A 1x1 PNG.
const unsigned char kPngBytes[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01, 0x0d, 0x0a, 0x2d, 0xb4, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
// The length is passed because the picture contains zero bytes; built from the pointer alone, the
// string would end at the first of them.
const std::string kPng(reinterpret_cast<const char*>(kPngBytes), sizeof kPngBytes);

// The text goes into the XML unescaped, so callers must not pass "<" or "&" in it.
std::string para(const std::string& text) { return "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>"; }
// The rid is only a reference. The picture itself has to be stored for the question under the same
// rid, which add_question does for the rids it is given.
std::string para_with_image(const std::string& text, const std::string& rid) {
  return "<w:p><w:r><w:t>" + text +
         "</w:t></w:r><w:r><w:drawing><wp:inline><a:graphic><a:graphicData><pic:pic><pic:blipFill><a:blip r:embed=\"" +
         rid + "\"/></pic:blipFill></pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>";
}

// The form a client sends a bank path in one path segment.
std::string seg(const std::string& path) { return str::percent_encode(path); }

// One server and one home folder serve all tests of this suite, so banks, basket items and
// snapshots of one test are still there in the next. Each test therefore uses bank names of its
// own, and a test that counts basket items clears the basket first. Files are also read and
// written directly through the db functions while the server runs.
class RoutesE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("larkspan_routes9_");
    // Every basket change is recorded at once, so that the retention of
    // automatic snapshots shows through the routes.
    server_ = new ServerProcess(dir_->path() / "home", {{"LARKSPAN_SNAPSHOT_SETTLE_MS", "0"}});
    // Without a port no request can work, so this stops the suite's set-up instead of letting each
    // test fail on its own.
    ASSERT_NE(server_->port(), 0) << "server did not start";
  }
  // The server goes first, because its home lies inside the temporary folder and its process
  // should not be using files there while the folder is taken away.
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  static fs::path home() { return dir_->path() / "home"; }
  // For files that lie apart from the server's data folder. The set-up does not create it, so a
  // test that writes here by itself makes the folder first.
  static fs::path outside() { return dir_->path() / "outside"; }
  static fs::path banks() { return home() / "data" / "banks"; }
  // The basket that the basket routes work on. Tests open it directly where an answer does not
  // show enough, for example to count stored pictures.
  static fs::path active_stl() { return home() / "data" / "default.stl"; }

  // A null body sends an empty request body, whereas an empty object is sent as "{}".
  static HttpReply call(const std::string& method, const std::string& target, const Json& body = nullptr) {
    return request(server_->port(), method, target, body.is_null() ? "" : dumps_utf8(body));
  }
  // Sends the text as it stands. This is for bodies that a Json value cannot carry, such as the
  // number 1e999, which is too large for a double.
  static HttpReply call_raw(const std::string& method, const std::string& target, const std::string& body) {
    return request(server_->port(), method, target, body);
  }
  // Checks the envelope of a successful answer and returns its data. The checks do not end the
  // test, so a failure here may be followed by others that come from the missing data. The message
  // is compared only where the caller gives one.
  static Json ok(const HttpReply& r, const std::string& message = "") {
    EXPECT_EQ(r.status, 200) << r.body;
    Json j = r.json();
    EXPECT_TRUE(j["success"].get<bool>()) << r.body;
    if (!message.empty()) {
      EXPECT_EQ(j["message"], message) << r.body;
    }
    return j["data"];
  }
  // The counterpart of ok for an expected refusal. The error code is always compared, the message
  // only when one is given, so a call without it leaves the wording open.
  static void refused(const HttpReply& r, int status, const std::string& code, const std::string& message = "") {
    EXPECT_EQ(r.status, status) << r.body;
    Json j = r.json();
    EXPECT_FALSE(j["success"].get<bool>());
    EXPECT_EQ(j["error"], code) << r.body;
    if (!message.empty()) {
      EXPECT_EQ(j["message"], message) << r.body;
    }
  }
  // Returns the path the server chose. The file name can differ from the bank's name, so tests go
  // on with this path and do not build one themselves.
  static std::string create_bank(const std::string& name) {
    Json d = ok(call("POST", "/api/banks/create", {{"name", name}}), "题库已创建");
    return d["path"].get<std::string>();
  }
  // Writes straight into the bank file, not through a route, so the server has to pick up changes
  // made by another process. The content may refer to pictures that are not in rids, and rids may
  // hold pictures the content never mentions; tests use the second case.
  static std::string add_question(const std::string& bank, const std::string& content,
                                  const std::vector<std::string>& rids = {}) {
    db::NewQuestion q;
    q.content_opc = content;
    q.answer_opc = para("答案");
    q.question_type = "choice";
    Json rec = db::add_question(bank, q);
    std::string id = rec["id"].get<std::string>();
    std::vector<db::QuestionMediaItem> media;
    for (const auto& rid : rids) media.push_back({rid, "image_" + rid + ".png", kPng});
    // The pictures can only follow the question, since they are stored under the id it has just
    // been given.
    if (!media.empty()) db::add_question_media_batch(bank, id, media);
    return id;
  }
  // Type and answer are the same ones add_question stores, so the basket gets the item as the bank
  // holds it. A test that expects a duplicate passes the other message.
  static Json add_to_basket(const std::string& bank, const std::string& qid, const std::string& content,
                            const std::string& message = "已加入试题篮") {
    return ok(call("POST", "/api/basket/add",
                   {{"question_id", qid}, {"source_db", bank}, {"question_type", "choice"},
                    {"content_opc", content}, {"answer_opc", para("答案")}, {"score", 3}}),
              message);
  }
  static Json basket() { return ok(call("GET", "/api/basket")); }
  // Adds up the pictures over all the given questions; one without pictures adds nothing.
  static size_t basket_images(const std::vector<std::string>& qids) {
    size_t n = 0;
    for (const auto& [q, m] : db::get_basket_media_batch(active_stl(), qids)) n += m.size();
    return n;
  }
  // Asks every 250 ms, at most 240 times, so it gives up after about a minute. It then returns the
  // last row with an unfinished status, which is why callers must check for "done" themselves.
  static Json wait_task(const std::string& id) {
    Json last;
    for (int i = 0; i < 240; ++i) {
      last = ok(call("GET", "/api/task/" + id + "/status"));
      std::string s = last["status"].get<std::string>();
      if (s == "done" || s == "error") return last;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return last;
  }

  static TempDir* dir_;
  static ServerProcess* server_;
};
TempDir* RoutesE2E::dir_ = nullptr;
ServerProcess* RoutesE2E::server_ = nullptr;

// Follows the bank list from creating to deleting. The steps share the banks made at the start, so
// later ones rely on the earlier ones.
TEST_F(RoutesE2E, BankLibraryCreateRegisterOrderPinStatsDelete) {
  std::string math = create_bank("数学 A/B");
  EXPECT_EQ(fs::path(math), banks() / "数学_A_B.lqbx");
  // The existing file is found by the safe name, but the message repeats the name as it was typed.
  refused(call("POST", "/api/banks/create", {{"name", "数学 A/B"}}), 409, "BANK_EXISTS",
          "题库 \"数学 A/B\" 已存在，请使用其他名称");
  // The two refusals differ: "***" is a name of which no usable character is left, while blanks
  // alone count as no name given.
  refused(call("POST", "/api/banks/create", {{"name", "***"}}), 400, "INVALID_PARAMETER", "题库名称无效，请使用有效字符");
  refused(call("POST", "/api/banks/create", {{"name", "   "}}), 400, "INVALID_PARAMETER", "缺少 name 参数（题库名称）");
  Json phys = ok(call("POST", "/api/banks/create", {{"name", "物理"}, {"subject", "  "}}), "题库已创建");
  // A subject of blanks alone is trimmed to an empty text and does not stop the bank from being
  // created.
  EXPECT_EQ(phys["subject"], "");
  std::string physics = phys["path"].get<std::string>();

  // Registering a file outside the banks folder stamps it; the list does not show it.
  fs::create_directories(outside());
  std::string far = (outside() / "远方 题库.lqbx").string();
  db::create_question_db(far, std::string("远方"));
  Json reg = ok(call("POST", "/api/banks", {{"path", far}, {"subject", "地理"}}), "题库已注册");
  // The name comes from the file name, not from the "远方" the bank was created with.
  EXPECT_EQ(reg["name"], "远方 题库");
  EXPECT_EQ(reg["subject"], "地理");
  EXPECT_FALSE(reg["last_opened_at"].get<std::string>().empty());
  // The same handling answers under /api/dbs as under /api/banks, and several requests below use
  // the shorter address.
  refused(call("POST", "/api/dbs", {{"path", "  "}}), 400, "INVALID_PARAMETER", "缺少 path 参数");

  // Only one bank is named. It moves to the front, and the banks left out stay in the list behind
  // it.
  Json order = ok(call("PUT", "/api/banks/reorder", {{"ordered_paths", {physics}}}), "已重排 1 个题库");
  EXPECT_EQ(order, Json::array({physics}));
  Json list = ok(call("GET", "/api/banks"));
  // At least two, not exactly two, because other tests of the suite may have left banks of their
  // own.
  ASSERT_GE(list.size(), 2u);
  EXPECT_EQ(list[0]["path"], physics);
  for (const auto& b : list) EXPECT_NE(b["path"], far);
  refused(call("PUT", "/api/banks/reorder", {{"ordered_paths", Json::array()}}), 400, "INVALID_PARAMETER");

  // Pin and rename; the path arrives encoded once or twice alike.
  Json upd = ok(call("PUT", "/api/banks/" + seg(seg(math)), {{"is_pinned", true}, {"name", "数学"}}), "题库信息已更新");
  // The flag is sent as true and comes back as the number 1.
  EXPECT_EQ(upd["is_pinned"], 1);
  EXPECT_EQ(upd["name"], "数学");
  refused(call("PUT", "/api/banks/" + seg("/nope/x.lqbx"), Json::object()), 404, "BANK_NOT_FOUND", "题库未注册: /nope/x.lqbx");

  add_question(math, para("1+1=?"));
  add_question(math, para("2+2=?"));
  Json stats = ok(call("GET", "/api/banks/" + seg(math) + "/stats"));
  EXPECT_EQ(stats["question_count"], 2);
  // Statistics need the file itself, so the message speaks of a missing file, whereas the update
  // above speaks of a bank that is not registered.
  refused(call("GET", "/api/banks/" + seg("/nope/y.lqbx") + "/stats"), 404, "BANK_NOT_FOUND", "题库文件不存在: /nope/y.lqbx");

  // Delete refuses what is not a bank, whatever the request names.
  std::string text_file = (outside() / "notes.lqbx").string();
  // Three files follow that must survive a delete request: text under a bank's file name, a
  // database without the tables of a bank, and the server's own configuration database. The suffix
  // alone is therefore not enough to get a file deleted.
  write_file(text_file, "years of notes");
  refused(call("DELETE", "/api/banks/" + seg(text_file)), 400, "INVALID_PARAMETER");
  EXPECT_TRUE(fs::exists(text_file));
  std::string basket_like = (outside() / "basket.lqbx").string();
  {
    auto conn = db::Connection::open_raw(basket_like);
    conn.execute("CREATE TABLE notes (t TEXT)");
  }
  // The absolute path begins with a slash, so it can follow the route's address directly, without
  // being encoded as one segment.
  refused(call("DELETE", "/api/dbs" + basket_like), 400, "INVALID_PARAMETER");
  EXPECT_TRUE(fs::exists(basket_like));
  std::string cfg = (home() / "data" / "user_config.db").string();
  refused(call("DELETE", "/api/banks/" + seg(cfg)), 400, "INVALID_PARAMETER");
  EXPECT_TRUE(fs::exists(cfg));

  // The second argument keeps the slashes unencoded, so the path arrives as several segments here
  // and not as one.
  ok(call("DELETE", "/api/dbs" + str::percent_encode(far, "/")), "题库已删除");
  EXPECT_FALSE(fs::exists(far));
  // SQLite keeps its write-ahead log in this file beside the database. Left behind, it could be
  // taken for the log of a later bank at the same path.
  EXPECT_FALSE(fs::exists(far + "-wal"));
  refused(call("DELETE", "/api/dbs" + str::percent_encode(far, "/")), 404, "BANK_NOT_FOUND", "题库文件不存在: " + far);
}

// The bank's name has a space and Chinese characters, so each form differs from the plain path. In
// the third case the segment names a bank that does not exist, so a count of 1 can only come from
// the path in the query.
TEST_F(RoutesE2E, BankPathArrivesInEveryEncodedForm) {
  std::string bank = create_bank("路径 测试");
  add_question(bank, para("一题"));
  struct Case {
    const char* form;
    std::string target;
  } cases[] = {
      {"encoded once", "/api/banks/" + seg(bank) + "/stats"},
      {"encoded twice", "/api/banks/" + seg(seg(bank)) + "/stats"},
      {"query wins over the segment", "/api/banks/" + seg("/nope.lqbx") + "/stats?path=" + seg(bank)},
      {"export-info", "/api/banks/" + seg(seg(bank)) + "/export-info"},
  };
  for (const auto& c : cases) {
    Json d = ok(call("GET", c.target));
    EXPECT_EQ(d["question_count"], 1) << c.form;
  }
  // A "%" that belongs to the path must be encoded twice to survive both decodings.
  std::string odd = (banks() / "百分 %41.lqbx").string();
  // The file name really contains the three characters "%41". Encoded twice it is sent as
  // "%252541"; the first decoding gives "%2541" and the second gives "%41" again.
  fs::copy_file(bank, odd);
  EXPECT_EQ(ok(call("GET", "/api/banks/" + seg(seg(odd)) + "/stats"))["question_count"], 1);
  // Encoded only once, "%2541" becomes "%41" and then "A", so the server looks for another file,
  // and the message shows which one.
  refused(call("GET", "/api/banks/" + seg(odd) + "/stats"), 404, "BANK_NOT_FOUND",
          "题库文件不存在: " + (banks() / "百分 A.lqbx").string());
  ok(call("DELETE", "/api/banks/" + seg(seg(odd))), "题库已删除");
  EXPECT_FALSE(fs::exists(odd));
}

// The export runs while a second thread keeps adding questions to the source. The copy has to be
// one consistent state of the bank, and this copy is then imported again.
TEST_F(RoutesE2E, BankExportIsConsistentWhileWritingAndImportCopiesIt) {
  std::string src = create_bank("导出源 库");
  for (int i = 0; i < 5; ++i) add_question(src, para("题 " + std::to_string(i)), {"rId5"});
  fs::create_directories(outside());
  std::string target = (outside() / "exports" / "副本.lqbx").string();
  fs::create_directories(fs::path(target).parent_path());
  // A stale log of an earlier bank at the target must not survive the export
  // (a target that is no bank is refused: see bank_paths_test.cpp).
  db::create_question_db(target);
  // The log is written after the bank is created, since creating the database at this path could
  // replace or remove it. Its 4096 equal bytes make it easy to tell from a real log by size.
  write_file(target + "-wal", std::string(4096, 'x'));

  // Set here and read by the writer thread, hence atomic.
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  // The writer and the server use the same file, so a single add may fail on a lock. Such a
  // failure is ignored, because an exception that leaves a thread would end the whole program. The
  // limit of 400 ends the thread even if nobody stops it.
  std::thread writer([&] {
    for (int i = 0; i < 400 && !stop; ++i) {
      try {
        add_question(src, para("并发写入 " + std::to_string(i)), {"rId7"});
        ++written;
      } catch (...) {
      }
    }
  });
  // Gives the writer a head start, so that the export is likely to fall between its writes.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Json d = ok(call("POST", "/api/banks/" + seg(src) + "/export",
                   {{"target_path", target}, {"export_author", " 张老师 "}, {"export_note", "期末"}}),
              "题库已导出");
  stop = true;
  // The thread has to be joined before its object goes out of scope; destroying a std::thread that
  // is still joinable terminates the program.
  writer.join();
  EXPECT_EQ(d["exported_path"], target);
  // Only a lower bound can be given: the five questions were there before, and how many more the
  // writer got in depends on timing.
  EXPECT_GE(d["question_count"].get<int64_t>(), 5);
  // A log may exist beside the copy, but not the planted one, which is recognized by its size of
  // 4096 bytes.
  EXPECT_FALSE(fs::exists(target + "-wal") && fs::file_size(target + "-wal") == 4096);
  {
    auto conn = db::Connection::open_raw(target, true);
    EXPECT_EQ(conn.query_value("PRAGMA integrity_check")->as_text(), "ok");
    int64_t q = conn.query_value("SELECT COUNT(*) FROM questions")->as_int();
    int64_t m = conn.query_value("SELECT COUNT(*) FROM question_media")->as_int();
    EXPECT_GE(q, 5);
    EXPECT_GE(m, 5);
    // Each question has one picture, stored in a separate step after the question. The copy may
    // catch a question whose picture is still to come, so there can be fewer pictures than
    // questions, but not more.
    EXPECT_LE(m, q);
    auto source = db::Connection::open_raw(src, true);
    // SQLite keeps user_version in the database itself, outside the tables, so copying the rows
    // alone would lose it.
    EXPECT_EQ(conn.query_value("PRAGMA user_version")->as_int(), source.query_value("PRAGMA user_version")->as_int());
  }
  Json meta = db::get_bank_meta(target);
  // The author was sent with blanks around it and is stored trimmed.
  EXPECT_EQ(meta["export_author"], "张老师");
  EXPECT_EQ(meta["export_note"], "期末");
  EXPECT_FALSE(meta["exported_at"].get<std::string>().empty());
  // The copy keeps the name of its source, although its file is called "副本".
  EXPECT_EQ(meta["name"], "导出源 库");

  // Writing a bank onto itself could destroy the only copy, so the request is refused before
  // anything is written.
  refused(call("POST", "/api/banks/" + seg(src) + "/export", {{"target_path", src}}), 400, "INVALID_PARAMETER",
          "导出路径与源文件相同");
  refused(call("POST", "/api/banks/" + seg(src) + "/export", {{"target_path", (outside() / "a.db").string()}}), 400,
          "INVALID_PARAMETER", "导出文件必须以 .lqbx 为后缀");
  Json info = ok(call("GET", "/api/banks/" + seg(src) + "/export-info"));
  EXPECT_EQ(info["name"], "导出源 库");

  // Import the copy into the banks folder under a safe name.
  Json imp = ok(call("POST", "/api/banks/import", {{"path", target}, {"name", "导入 的库"}}), "题库已导入并注册");
  // The name serves two purposes: made safe, it becomes the file name with "_" in place of the
  // space; as typed, it is the name shown for the bank.
  EXPECT_EQ(fs::path(imp["path"].get<std::string>()), banks() / "导入_的库.lqbx");
  EXPECT_EQ(imp["name"], "导入 的库");
  {
    auto conn = db::Connection::open_raw(imp["path"].get<std::string>(), true);
    EXPECT_EQ(conn.query_value("PRAGMA integrity_check")->as_text(), "ok");
  }
  // Importing the same file again is refused because the target name is taken, so an import never
  // replaces a bank in the folder.
  refused(call("POST", "/api/banks/import", {{"path", target}, {"name", "导入 的库"}}), 409, "BANK_EXISTS",
          "题库 \"导入 的库\" 在 banks 目录已存在");
  // This file does not exist either, yet the answer is about its suffix, so the suffix is checked
  // first. In the next request the suffix passes in capital letters, and only then is the file
  // missed.
  refused(call("POST", "/api/banks/import", {{"path", (outside() / "x.txt").string()}}), 400, "INVALID_PARAMETER",
          "仅支持导入 .lqbx 格式的题库文件");
  refused(call("POST", "/api/banks/import", {{"path", (outside() / "none.LQBX").string()}}), 404, "BANK_NOT_FOUND");
  ok(call("DELETE", "/api/banks/" + seg(imp["path"].get<std::string>())), "题库已删除");
}

// Builds a small tree with the chain 代数, 方程, 一元一次 and a second root 几何. It is then moved,
// reordered, exported and imported into another bank, and each step counts on the shape the one
// before has left.
TEST_F(RoutesE2E, KnowledgeTreeByRoutesAndByImportExport) {
  std::string bank = create_bank("知识 树");
  std::string q = "?db_path=" + seg(bank);
  // Sends the name with blanks around it, and the answers must hold it trimmed. A null parent is
  // left out of the body, which makes the point a root.
  auto make = [&](const std::string& name, const Json& parent) {
    Json body = {{"db_path", bank}, {"name", "  " + name + "  "}};
    if (!parent.is_null()) body["parent_id"] = parent;
    return ok(call("POST", "/api/metadata/knowledge-points", body), "知识点已创建");
  };
  Json algebra = make("代数", nullptr);
  EXPECT_EQ(algebra["name"], "代数");
  Json equations = make("方程", algebra["id"]);
  Json linear = make("一元一次", equations["id"]);
  Json geometry = make("几何", nullptr);

  // The tree stays a tree: no move under itself or below itself.
  for (const Json& target : {algebra["id"], equations["id"], linear["id"]}) {
    // The targets are the point itself, its child and its grandchild. Accepting one of them would
    // close a circle that no root leads to any more.
    refused(call("PUT", "/api/knowledge-points/move", {{"db_path", bank}, {"kp_id", algebra["id"]}, {"new_parent_id", target}}),
            400, "INVALID_PARAMETER");
  }
  // The general update can change the parent too, so it has to keep the same rule as the move.
  refused(call("PUT", "/api/metadata/knowledge-points/" + algebra["id"].get<std::string>(),
               {{"db_path", bank}, {"parent_id", linear["id"]}}),
          400, "INVALID_PARAMETER");
  Json moved = ok(call("PUT", "/api/knowledge-points/move",
                       {{"db_path", bank}, {"kp_id", geometry["id"]}, {"new_parent_id", algebra["id"]}}),
                  "知识点已移动");
  EXPECT_EQ(moved["parent_id"], algebra["id"]);
  refused(call("PUT", "/api/knowledge-points/move", {{"db_path", bank}, {"kp_id", "nope"}}), 404,
          "KNOWLEDGE_POINT_NOT_FOUND", "知识点不存在: nope");

  Json tree = ok(call("GET", "/api/metadata/knowledge-points" + q));
  // With 几何 moved under 代数 one root is left, and its two children are 方程 and 几何.
  ASSERT_EQ(tree.size(), 1u);
  EXPECT_EQ(tree[0]["name"], "代数");
  EXPECT_EQ(tree[0]["children"].size(), 2u);
  // The flag is accepted in capital letters. The parent itself is not listed; its direct children
  // have depth 0 and their children depth 1.
  Json rec = ok(call("GET", "/api/knowledge/points" + q + "&parent_id=" + algebra["id"].get<std::string>() + "&recursive=YES"));
  ASSERT_EQ(rec.size(), 3u);
  // Collected in a set, so the check does not depend on the order of the rows.
  std::set<std::pair<std::string, int>> depths;
  for (const auto& r : rec) depths.insert({r["name"].get<std::string>(), r["depth"].get<int>()});
  EXPECT_EQ(depths, (std::set<std::pair<std::string, int>>{{"方程", 0}, {"一元一次", 1}, {"几何", 0}}));
  Json roots = ok(call("GET", "/api/knowledge/chapters" + q));
  ASSERT_EQ(roots.size(), 1u);

  // The unknown id "x" is passed over and not counted, hence two reordered points out of three
  // ids.
  Json reordered = ok(call("PUT", "/api/knowledge-points/reorder",
                           {{"db_path", bank}, {"parent_id", algebra["id"]}, {"ordered_ids", {geometry["id"], "x", equations["id"]}}}),
                      "已重排 2 个知识点");
  EXPECT_EQ(reordered[0]["name"], "几何");

  Json exported = ok(call("GET", "/api/knowledge-points/export" + q));
  EXPECT_EQ(exported["count"], 4);
  std::string other = create_bank("知识 树 副本");
  Json points = exported["points"];
  // A fifth row with a blank name is added to the four exported ones. It is skipped and reported
  // by its position counted from 1, and it does not stop the others from being imported.
  points.push_back({{"id", "blank"}, {"name", "  "}});
  Json imported = ok(call("POST", "/api/knowledge-points/import", {{"db_path", other}, {"points", points}}),
                     "成功导入 4 个知识点，跳过 1 个");
  EXPECT_EQ(imported["errors"], Json::array({"第 5 行缺少 name"}));
  Json tree2 = ok(call("GET", "/api/metadata/knowledge-points?db_path=" + seg(other)));
  ASSERT_EQ(tree2.size(), 1u);
  EXPECT_EQ(tree2[0]["name"], "代数");
  ASSERT_EQ(tree2[0]["children"].size(), 2u);
  // The import gives the points new ids and carries the parent links over to them, so the tree
  // keeps its shape without sharing ids with the source.
  EXPECT_NE(tree2[0]["id"], algebra["id"]);
  ok(call("DELETE", "/api/metadata/knowledge-points/" + linear["id"].get<std::string>(), {{"db_path", bank}}), "知识点已删除");
  refused(call("DELETE", "/api/metadata/knowledge-points/" + linear["id"].get<std::string>(), {{"db_path", bank}}), 404,
          "KNOWLEDGE_POINT_NOT_FOUND");
}

// Takes one basket through its whole life: items from two banks, scores, order, snapshots, basket
// files and finally a paper. The counts 3 questions and 2 + 1 pictures come back at each stage.
TEST_F(RoutesE2E, BasketFromTwoBanksSnapshotsFilesAndCompose) {
  std::string bank_a = create_bank("篮子 甲");
  std::string bank_b = create_bank("篮子 乙");
  // The first content refers to rId5 only, while its question also gets rId6 in the bank, so a
  // copy that followed the references alone would be one picture short.
  std::string ca = para_with_image("甲题一", "rId5"), ca2 = para("甲题二"), cb = para_with_image("乙题一", "rId9");
  std::string qa = add_question(bank_a, ca, {"rId5", "rId6"});
  std::string qa2 = add_question(bank_a, ca2);
  std::string qb = add_question(bank_b, cb, {"rId9"});
  ok(call("DELETE", "/api/basket/clear"));

  Json ia = add_to_basket(bank_a, qa, ca);
  Json ia2 = add_to_basket(bank_a, qa2, ca2);
  Json ib = add_to_basket(bank_b, qb, cb);
  // In an empty basket the positions start at 1 and go up with each add, so the third item gets 3.
  EXPECT_EQ(ia["sort_order"], 1);
  EXPECT_EQ(ib["sort_order"], 3);
  // Adding the same question again is answered as a success, with the item that is already there
  // and its old id, so nothing is stored twice.
  Json dup = add_to_basket(bank_a, qa, ca, "该题已在试题篮中，无需重复添加");
  EXPECT_TRUE(dup["already_in_basket"].get<bool>());
  EXPECT_EQ(dup["id"], ia["id"]);
  EXPECT_EQ(basket_images({qa}), 2u);  // all images of the question, referenced or not
  EXPECT_EQ(basket_images({qb}), 1u);
  Json listed = basket();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["question_type_display"], "选择题");
  // The list answer turns the picture reference in the content into a link to the question's
  // picture route, built from question id and rid.
  EXPECT_NE(listed[0]["content_mathml"].get<std::string>().find("/api/questions/" + qa + "/media/rId5"), std::string::npos);

  // Scores: finite numbers only.
  std::string ida = ia["id"].get<std::string>();
  Json sc = ok(call("PUT", "/api/basket/score", {{"item_id", ida}, {"score", "4.5"}}), "分值已更新");
  EXPECT_EQ(sc["score"], 4.5);
  // The first six are valid JSON with an unusable score, and their message is compared as well.
  // The last two are bare numbers beyond the range of a double; for them only status and code are
  // fixed.
  for (const char* bad : {"\"nan\"", "\"inf\"", "\"-Infinity\"", "\"1e999\"", "\"abc\"", "[]", "1e999", "-1e400"}) {
    HttpReply r = call_raw("PUT", "/api/basket/score", "{\"item_id\": \"" + ida + "\", \"score\": " + std::string(bad) + "}");
    refused(r, 400, "INVALID_PARAMETER");
    if (bad[0] == '"' || bad[0] == '[') {
      EXPECT_EQ(r.json()["message"], "score 必须是数字") << bad;
    }
  }
  // The add route keeps the same rule for the score. The count and the score checked next show
  // that none of the refused requests changed the basket.
  refused(call_raw("POST", "/api/basket/add",
                   "{\"question_id\": \"zz\", \"source_db\": \"/x.lqbx\", \"content_opc\": \"<w:p/>\", \"score\": 1e999}"),
          400, "INVALID_PARAMETER");
  EXPECT_EQ(basket().size(), 3u);
  EXPECT_EQ(basket()[0]["score"], 4.5);
  // A missing item is answered with 400 here, not with 404 as a missing snapshot is further down.
  refused(call("PUT", "/api/basket/score", {{"item_id", "none"}, {"score", 1}}), 400, "BASKET_ITEM_NOT_FOUND", "试题篮项目不存在");

  // Sort: reverse.
  Json orders = Json::array();
  // The positions sent are 10, 11 and 12. Only their order matters, so they need neither start at
  // 1 nor follow on from the old ones.
  int pos = 10;
  for (const auto& it : {ib, ia2, ia}) orders.push_back({{"item_id", it["id"]}, {"sort_order", pos++}});
  ok(call("PUT", "/api/basket/sort", {{"orders", orders}}), "排序已更新");
  listed = basket();
  EXPECT_EQ(listed[0]["id"], ib["id"]);
  EXPECT_EQ(listed[2]["id"], ia["id"]);
  // An entry without sort_order is refused.
  refused(call("PUT", "/api/basket/sort", {{"orders", {{{"item_id", "x"}}}}}), 400, "INVALID_PARAMETER");

  Json snaps = ok(call("GET", "/api/basket/snapshots"));
  // The settle time is 0, so the three adds and the score change already make four snapshots. The
  // number is a lower bound, since other changes and other tests add more.
  EXPECT_GE(snaps.size(), 4u);
  EXPECT_EQ(snaps[0]["snapshot_type"], "auto");
  Json manual = ok(call("POST", "/api/basket/snapshots", {{"name", " 期中前 "}}), "快照\"期中前\"已创建");
  EXPECT_EQ(manual["question_count"], 3);
  refused(call("POST", "/api/basket/snapshots", {{"name", "  "}}), 400, "INVALID_PARAMETER", "快照名称不能为空");

  // Clear, then restore: items and their pictures come back.
  size_t before_clear = ok(call("GET", "/api/basket/snapshots")).size();
  // Clearing takes the pictures of the items out of the basket file too, as the next line checks.
  ok(call("DELETE", "/api/basket/clear"), "已清空 3 个项目");
  EXPECT_EQ(basket_images({qa, qb}), 0u);
  EXPECT_EQ(ok(call("GET", "/api/basket/snapshots")).size(), before_clear);  // identical to the manual one
  std::string mid = manual["id"].get<std::string>();
  // The question's two pictures return with the items, so the snapshot also keeps rId6, which no
  // content refers to.
  Json restored = ok(call("POST", "/api/basket/snapshots/" + mid + "/restore"), "已恢复快照\"期中前\"");
  EXPECT_EQ(restored["question_count"], 3);
  EXPECT_EQ(basket().size(), 3u);
  EXPECT_EQ(basket_images({qa}), 2u);
  EXPECT_EQ(basket_images({qb}), 1u);
  refused(call("POST", "/api/basket/snapshots/nope/restore"), 404, "SNAPSHOT_NOT_FOUND", "快照不存在");
  Json detail = ok(call("GET", "/api/basket/snapshots/" + mid));
  // The items come as JSON inside a text, so a client has to parse this field a second time.
  EXPECT_TRUE(detail["items_json"].is_string());

  // Basket files.
  std::string exported = (outside() / "篮子 文件" / "期中.stl").string();
  Json ex = ok(call("POST", "/api/basket/export", {{"target_path", exported}}), "试题篮已导出");
  EXPECT_EQ(ex["question_count"], 3);
  // Without a log beside it the exported file is complete in itself and can be moved as a single
  // file.
  EXPECT_FALSE(fs::exists(exported + "-wal"));
  // This is the active basket spelled in capital letters. Paths are compared as Windows does, so
  // it is refused as the same file even on a file system that tells the two names apart.
  std::string active_upper = active_stl().parent_path().string() + "/DEFAULT.STL";
  refused(call("POST", "/api/basket/export", {{"target_path", active_stl().string()}}), 400, "INVALID_PARAMETER");
  refused(call("POST", "/api/basket/snapshots/" + mid + "/export", {{"target_path", active_upper}}), 400,
          "INVALID_PARAMETER");
  // The refused exports have left the active basket as it was.
  EXPECT_EQ(basket().size(), 3u);
  Json snap_file = ok(call("POST", "/api/basket/snapshots/" + mid + "/export",
                           {{"target_path", (outside() / "快照.stl").string()}}),
                      "快照已导出为 .stl 文件");
  EXPECT_EQ(snap_file["question_count"], 3);
  Json preview = ok(call("POST", "/api/basket/import-preview", {{"file_path", "  " + exported + " "}}));
  EXPECT_EQ(preview["question_count"], 3);
  // The path was sent with blanks around it and is used trimmed.
  EXPECT_EQ(preview["file_path"], exported);
  std::string active_dotted = active_stl().parent_path().string() + "/./default.stl";
  refused(call("POST", "/api/basket/import", {{"file_path", active_dotted}}), 400, "INVALID_PARAMETER",
          "不能导入当前试题篮文件自身");
  // The mode is compared exactly, so a capital letter already makes it invalid.
  refused(call("POST", "/api/basket/import", {{"file_path", exported}, {"mode", "Merge"}}), 400, "INVALID_PARAMETER",
          "mode 必须为 replace 或 merge");
  // The file holds the same three questions as the basket, so merging adds none and reports all
  // three as skipped.
  Json merged = ok(call("POST", "/api/basket/import", {{"file_path", exported}, {"mode", "merge"}}),
                   "已合并导入 0 题，跳过 3 题（重复）");
  EXPECT_EQ(merged["skipped_count"], 3);
  ok(call("DELETE", "/api/basket/clear"), "已清空 3 个项目");
  // Without a mode the import replaces the basket.
  Json replaced = ok(call("POST", "/api/basket/import", {{"file_path", exported}}), "已替换试题篮，导入 3 题");
  EXPECT_EQ(replaced["mode"], "replace");
  EXPECT_EQ(basket_images({qa}), 2u);
  EXPECT_EQ(basket_images({qb}), 1u);
  ok(call("DELETE", "/api/basket/clear"));
  // Merging into an empty basket has nothing to skip, and the message then leaves out the part
  // about duplicates.
  ok(call("POST", "/api/basket/import", {{"file_path", exported}, {"mode", "merge"}}), "已合并导入 3 题");
  EXPECT_EQ(basket_images({qa, qb}), 3u);

  // Compose: the real worker writes the paper.
  fs::path out = outside() / "papers";
  Json ticket = ok(call("POST", "/api/exam/compose",
                        {{"title", "  期中考试  "}, {"output_dir", out.string()}, {"answer_position", "卷末"}}),
                   "试卷生成任务已创建");
  EXPECT_EQ(ticket["status"], "pending");
  // The answer to the request is only a ticket. The paper is made by the worker afterwards, so its
  // result has to be waited for.
  Json done = wait_task(ticket["task_id"].get<std::string>());
  ASSERT_EQ(done["status"], "done") << done.dump();
  EXPECT_EQ(done["result"]["question_count"], 3);
  fs::path paper = done["result"]["output_path"].get<std::string>();
  EXPECT_TRUE(fs::exists(paper));
  EXPECT_EQ(paper.parent_path(), out);
  bool found = false;
  for (const auto& s : ok(call("GET", "/api/basket/snapshots"))) {
    // The compose route takes a snapshot of the basket before the paper is made. rfind with
    // position 0 tests whether the name starts with this prefix, since the time behind it changes.
    found = found || s["name"].get<std::string>().rfind("手动组卷前_", 0) == 0;
  }
  EXPECT_TRUE(found);
  // A paper composed from the basket adds nothing to the exam history.
  EXPECT_EQ(ok(call("GET", "/api/exam/history")), Json::array());
}

// The same limit as in the helper tests, but seen through the routes, where the score change
// itself causes the snapshot.
TEST_F(RoutesE2E, AutomaticSnapshotsKeepTheNewestThirty) {
  std::string bank = create_bank("快照 库");
  std::string c = para("快照题");
  std::string qid = add_question(bank, c);
  ok(call("DELETE", "/api/basket/clear"));
  Json item = add_to_basket(bank, qid, c);
  Json manual = ok(call("POST", "/api/basket/snapshots", {{"name", "手动保留"}}));
  std::string first_auto;
  for (int i = 1; i <= 31; ++i) {
    // The scores run from 101 to 131, so each round differs from the newest snapshot and none is
    // skipped.
    ok(call("PUT", "/api/basket/score", {{"item_id", item["id"]}, {"score", 100 + i}}), "分值已更新");
    // With a settle time of 0 the snapshot exists as soon as the answer arrives, and the newest
    // one is listed first.
    if (i == 1) first_auto = ok(call("GET", "/api/basket/snapshots"))[0]["id"].get<std::string>();
  }
  Json snaps = ok(call("GET", "/api/basket/snapshots"));
  size_t autos = 0;
  bool manual_kept = false;
  for (const auto& s : snaps) {
    if (s["snapshot_type"] == "auto") ++autos;
    manual_kept = manual_kept || s["id"] == manual["id"];
    EXPECT_NE(s["id"], first_auto);
  }
  // Exactly 30, although earlier tests leave automatic snapshots in the same basket: the limit
  // counts all of them, and 31 new ones push out whatever is older. The manual snapshot is not
  // counted and stays.
  EXPECT_EQ(autos, 30u);
  EXPECT_TRUE(manual_kept);
}

// Bad requests are answered at once with 400, so the client learns the reason from the answer
// itself and not from a task that fails later.
TEST_F(RoutesE2E, ExamRoutesRefuseBeforeQueuing) {
  std::string missing = (outside() / "无此篮.stl").string();
  refused(call("POST", "/api/exam/compose", Json::object()), 400, "INVALID_PARAMETER", "缺少 title（试卷标题）");
  refused(call("POST", "/api/exam/compose", {{"title", "t"}, {"stl_path", missing}}), 400, "INVALID_PARAMETER",
          "试题篮文件不存在: " + missing);
  refused(call("POST", "/api/exam/auto", {{"title", "  "}}), 400, "INVALID_PARAMETER", "缺少 title（试卷标题）");
  // An object in place of the array and an empty array get the same message.
  refused(call("POST", "/api/exam/auto", {{"title", "t"}, {"rules", Json::object()}}), 400, "INVALID_PARAMETER",
          "rules 必须是非空数组");
  refused(call("POST", "/api/exam/auto-select", {{"rules", Json::array()}}), 400, "INVALID_PARAMETER",
          "rules 必须是非空数组");
  refused(call("POST", "/api/exam/auto-select", {{"rules", {Json::object()}}, {"recent_unused_days", "abc"}}), 400,
          "INVALID_PARAMETER");
  // Opening a missing basket file could create it, so the refusal must not leave one behind.
  EXPECT_FALSE(fs::exists(missing));
}

// An add that names only the question and its bank takes the question's
// content from the bank; a question or bank that is not there adds nothing.
TEST_F(RoutesE2E, BasketAddOfAQuestionByItsBankAloneTakesItsContent) {
  std::string bank = create_bank("按题号加入 库");
  std::string c = para("只给题号的题");
  std::string qid = add_question(bank, c);
  ok(call("DELETE", "/api/basket/clear"));
  Json item = ok(call("POST", "/api/basket/add", {{"question_id", qid}, {"source_db", bank}}), "已加入试题篮");
  // The request held neither content, answer nor type, so these values can only have been read
  // from the bank.
  EXPECT_EQ(item["content_opc"], c);
  EXPECT_EQ(item["answer_opc"], para("答案"));
  EXPECT_EQ(item["question_type"], "choice");
  EXPECT_FALSE(item["content_hash"].get<std::string>().empty());
  Json listed = basket();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_NE(listed[0]["content_mathml"].get<std::string>().find("只给题号的题"), std::string::npos);

  refused(call("POST", "/api/basket/add", {{"question_id", "没有这道题"}, {"source_db", bank}}), 404,
          "QUESTION_NOT_FOUND", "题目不存在: 没有这道题");
  const std::string gone = (outside() / "无此库.lqbx").string();
  // The question id is real but the bank is missing, so the answer is about the bank.
  refused(call("POST", "/api/basket/add", {{"question_id", qid}, {"source_db", gone}}), 404, "BANK_NOT_FOUND",
          "题库文件不存在: " + gone);
  EXPECT_EQ(basket().size(), 1u) << "nothing more was added";
  EXPECT_FALSE(fs::exists(gone));
}

// x² and x₂ are two questions through both add paths: the create route
// (what 手动录入 sends), the basket add; typed with the characters, or as runs
// set above and below the line.
TEST_F(RoutesE2E, SuperscriptAndSubscriptAreTwoQuestionsWhereverTheyAreAdded) {
  std::string bank = create_bank("上标与下标 库");
  // The answer is sent as plain text and is "略" for each question created this way. Stem and
  // answer together decide what counts as the same question, so equal answers leave the stem as
  // the only difference.
  auto create = [&](const std::string& content) {
    return call("POST", "/api/questions", {{"db_path", bank}, {"content_opc", content}, {"answer", "略"}});
  };
  // Makes "y2" in which the 2 is a run of its own, raised or lowered by its formatting. The plain
  // text is the same in both cases, so a comparison of the text alone would take them for one
  // question.
  auto script_run = [](const std::string& align) {
    return "<w:p><w:r><w:t>化简 y</w:t></w:r><w:r><w:rPr><w:vertAlign w:val=\"" + align +
           "\"/></w:rPr><w:t>2</w:t></w:r></w:p>";
  };
  // Five questions in a fixed order; ids[1] is the one with x₂ and is used again below.
  std::vector<std::string> ids;
  for (const std::string& content : {para("化简 x²"), para("化简 x₂"), para("化简 x2"), script_run("superscript"),
                                     script_run("subscript")})
    ids.push_back(ok(create(content), "题目已创建")["id"].get<std::string>());
  refused(create(para("化简 x₂")), 400, "DUPLICATE_QUESTION", "题目已存在（内容重复）");
  // Typed with the character ², this is the same question as the raised run created above, so both
  // ways of writing it must lead to the same comparison value.
  refused(create("<w:p><w:r><w:t>化简 y²</w:t></w:r></w:p>"), 400, "DUPLICATE_QUESTION", "题目已存在（内容重复）");

  ok(call("DELETE", "/api/basket/clear"));
  for (const std::string& id : ids) {
    Json item = ok(call("POST", "/api/basket/add", {{"question_id", id}, {"source_db", bank}}), "已加入试题篮");
    // The add route answers a duplicate with success as well, so the flag has to be checked to
    // know that the item is new.
    EXPECT_FALSE(item.contains("already_in_basket")) << item.dump();
  }
  // The same question from another bank is the one already in the basket;
  // the same stem with another answer is a question of its own.
  std::string other = create_bank("上标与下标 另一库");
  std::string copy = ok(call("POST", "/api/questions", {{"db_path", other}, {"content_opc", para("化简 x₂")}, {"answer", "略"}}),
                        "题目已创建")["id"]
                         .get<std::string>();
  Json again = ok(call("POST", "/api/basket/add", {{"question_id", copy}, {"source_db", other}}),
                  "该题已在试题篮中，无需重复添加");
  // The answer holds the question id of the first bank, not the id of the copy.
  EXPECT_EQ(again["question_id"], ids[1]);
  std::string third = create_bank("上标与下标 第三库");
  // The helper stores the answer "答案" and not "略", which makes this a different question despite
  // the equal stem.
  std::string answered = add_question(third, para("化简 x₂"));
  ok(call("POST", "/api/basket/add", {{"question_id", answered}, {"source_db", third}}), "已加入试题篮");
  // Five questions of the first bank and the one with the other answer; the copy from the second
  // bank added none.
  EXPECT_EQ(basket().size(), 6u);
}

// A request the automatic exam or selection would fail on at once (no rule
// it can use) is refused before anything is written: no automatic snapshot,
// no task, the basket as it was.
TEST_F(RoutesE2E, ARefusedAutomaticExamWritesNoSnapshot) {
  std::string bank = create_bank("自动组卷拒绝 库");
  std::string c = para("留在篮中的题");
  std::string qid = add_question(bank, c);
  ok(call("DELETE", "/api/basket/clear"));
  add_to_basket(bank, qid, c);
  // Both numbers are taken right before the refused requests, since earlier tests have left
  // snapshots and tasks behind.
  const size_t snapshots = ok(call("GET", "/api/basket/snapshots")).size();
  const size_t tasks = db::list_tasks(std::nullopt, home() / "data" / "user_config.db").size();
  const std::string gone = (outside() / "无此库.lqbx").string();
  // Each set lacks a usable rule in its own way: no bank named, a bank that is missing, and a
  // count of 0 beside a missing bank. The last one shows that every rule is looked at, not just
  // the first.
  const std::vector<Json> rules = {
      Json::array({Json::object()}),
      Json::array({{{"db_path", gone}, {"count", 2}}}),
      Json::array({{{"db_path", bank}, {"count", 0}}, {{"db_path", gone}, {"count", 1}}}),
  };
  for (const auto& r : rules) {
    refused(call("POST", "/api/exam/auto", {{"title", "自动卷"}, {"rules", r}}), 400, "INVALID_PARAMETER");
    refused(call("POST", "/api/exam/auto-select", {{"rules", r}}), 400, "INVALID_PARAMETER");
  }
  // The message gives the reason for each rule that cannot be used, with the rules numbered from
  // 1.
  auto why = call("POST", "/api/exam/auto", {{"title", "自动卷"}, {"rules", rules[1]}}).json()["message"];
  EXPECT_EQ(why, "没有可用的抽题规则：规则 1: 题库文件不存在: " + gone);
  EXPECT_EQ(ok(call("GET", "/api/basket/snapshots")).size(), snapshots);
  EXPECT_EQ(db::list_tasks(std::nullopt, home() / "data" / "user_config.db").size(), tasks);
  Json listed = basket();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["question_id"], qid);
}

// With the settle time of a running server: a burst of basket changes makes
// one automatic snapshot of the final state, written after the answers, and
// a change still waiting when the server is stopped is recorded on the way out.
// The basket list answer byte for byte against the one committed beside the
// fixtures (written by the server as it was when the fixture was made):
// items with formulas and a picture, texts with quotes, control characters,
// Chinese and a broken UTF-8 byte, NULLs, equal positions, values of other
// kinds than the columns', and columns a later version might add (a blob, a
// real number, one named as a key the answer adds). Setting
// LARKSPAN_WRITE_BASKET_FIXTURE to a path writes the answer there.
TEST(BasketListAnswer, BytesAsCommitted) {
  TempDir dir("larkspan_basketbytes_");
  const fs::path home = dir.path() / "home";
  ServerProcess server(home);
  ASSERT_NE(server.port(), 0);
  // The first request makes the server create the basket file with its tables; the statements
  // below need them.
  ASSERT_EQ(request(server.port(), "GET", "/api/basket").status, 200);  // makes the basket file
  {
    db::Connection c = db::Connection::open_raw(home / "data" / "default.stl");
    // The running server may hold a lock on the file, so a statement waits up to 5 seconds for it
    // and does not fail at once.
    c.execute("PRAGMA busy_timeout=5000");
    c.execute("ALTER TABLE basket_items ADD COLUMN thumb BLOB");
    c.execute("ALTER TABLE basket_items ADD COLUMN weight REAL");
    // This column has the name of a key that the answer computes itself. The first item stores
    // "旧的" in it, so the comparison also fixes which of the two values comes out.
    c.execute("ALTER TABLE basket_items ADD COLUMN content_mathml TEXT");
    const std::string formula =
        "<w:p><w:r><w:t xml:space=\"preserve\">已知 </w:t></w:r><m:oMath><m:f><m:num><m:r><m:t>x+1</m:t></m:r>"
        "</m:num><m:den><m:r><m:t>2</m:t></m:r></m:den></m:f></m:oMath><w:r><w:t>，求值。</w:t></w:r></w:p>"
        "<w:p><w:r><w:drawing><a:blip r:embed=\"rId5\"/></w:drawing></w:r></w:p>";
    // All columns but the id are general values, so a row can hold NULL, or a number where text is
    // usual.
    struct Item {
      const char* id;
      db::Value question_id, source_db, type, sort_order, score, content, answer, analysis, thumb, weight, mathml;
    };
    // The positions are 1, 2, 2 and 0, so i-4 comes first, and the order of i-2 and i-3 is fixed
    // only by how the server treats equal positions. The blob is given its length of 6, because it
    // contains a zero byte that would otherwise cut it short.
    const std::vector<Item> items = {
        {"i-1", db::Value("q-1"), db::Value("/题库/甲 乙.lqbx"), db::Value("choice"), db::Value(1), db::Value(2.5),
         db::Value(formula), db::Value(para("答案 \"B\" \\ 对")), db::Value(nullptr),
         db::Value(db::Blob{std::string("\x89PNG\x00\xff", 6)}), db::Value(1.0), db::Value("旧的")},
        {"i-2", db::Value("q-2"), db::Value("/题库/乙.lqbx"), db::Value(static_cast<int64_t>(5)), db::Value(2),
         db::Value(static_cast<int64_t>(3)), db::Value(std::string("<w:p><w:r><w:t>断开 \xE4\xB8 与\x01控制\t制表</w:t>"
                                                                      "</w:r></w:p>")),
         db::Value(nullptr), db::Value(para("解析")), db::Value(nullptr), db::Value(nullptr), db::Value(nullptr)},
        {"i-3", db::Value("q-3"), db::Value(""), db::Value(nullptr), db::Value(2), db::Value(0.0), db::Value(""),
         db::Value(""), db::Value(nullptr), db::Value(nullptr), db::Value(-0.5), db::Value(nullptr)},
        {"i-4", db::Value("q-4"), db::Value("/题库/甲 乙.lqbx"), db::Value("FILL"), db::Value(0),
         db::Value(nullptr), db::Value(static_cast<int64_t>(7)), db::Value(nullptr), db::Value(nullptr),
         db::Value(nullptr), db::Value(nullptr), db::Value(nullptr)},
    };
    for (const auto& it : items)
      c.execute("INSERT INTO basket_items (id, question_id, source_db, question_type, sort_order, score, content_opc, "
                "content_hash, answer_opc, analysis_opc, thumb, weight, content_mathml) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, 'h', ?, ?, ?, ?, ?)",
                {std::string(it.id), it.question_id, it.source_db, it.type, it.sort_order, it.score, it.content,
                 it.answer, it.analysis, it.thumb, it.weight, it.mathml});
    // The server reads through its own connection and sees the rows only after the commit.
    c.commit();
    c.close();
  }
  HttpReply r = request(server.port(), "GET", "/api/basket");
  EXPECT_EQ(r.status, 200);
  // The committed file ends with a line break that the answer itself does not have.
  const std::string got = r.body + "\n";
  // Writing the answer does not skip the comparison, so the test still fails in such a run as long
  // as the committed file differs.
  if (const char* out = std::getenv("LARKSPAN_WRITE_BASKET_FIXTURE")) {
    std::ofstream(out, std::ios::binary) << got;
  }
  // Read in binary mode, so that no line break is translated and the bytes compare exactly.
  std::ifstream in(fs::path(LARKSPAN_TEST_FIXTURES) / "server" / "basket_list_answer.txt", std::ios::binary);
  const std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, want);
}

TEST(BasketSnapshotsOffTheRequestPath, ABurstMakesOneSnapshotAndStoppingWritesTheLast) {
  TempDir dir("larkspan_snapburst_");
  const fs::path home = dir.path() / "home";
  const fs::path stl = home / "data" / "default.stl";
  // Three seconds is meant to be longer than the gaps between the requests below, so that each
  // change falls into the wait started by the one before.
  ServerProcess server(home, {{"LARKSPAN_SNAPSHOT_SETTLE_MS", "3000"}});
  ASSERT_NE(server.port(), 0);
  auto call = [&](const std::string& method, const std::string& target, const Json& body) {
    HttpReply r = request(server.port(), method, target, dumps_utf8(body));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["data"];
  };
  const std::string bank = call("POST", "/api/banks/create", {{"name", "连加"}})["path"].get<std::string>();
  std::vector<std::string> items;
  for (int i = 0; i < 4; ++i) {
    db::NewQuestion q;
    q.content_opc = para("连加题" + std::to_string(i));
    const std::string qid = db::add_question(bank, q)["id"].get<std::string>();
    items.push_back(call("POST", "/api/basket/add",
                         {{"question_id", qid}, {"source_db", bank}, {"content_opc", *q.content_opc}, {"score", 2}})["id"]
                        .get<std::string>());
  }
  // The fifth change in a row after four adds. It touches the first item, so the snapshot can be
  // told apart from one taken before it.
  call("PUT", "/api/basket/score", {{"item_id", items[0]}, {"score", 5}});
  std::vector<Json> snaps;
  // Looks every 100 ms for up to 15 seconds and stops at the first snapshot, which leaves ample
  // room beyond the settle time.
  for (int i = 0; i < 150 && snaps.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    snaps = db::list_basket_snapshots(stl);
  }
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0]["question_count"], 4);
  EXPECT_EQ(snaps[0]["snapshot_type"], "auto");
  // items_json is text that holds the list of items, so it is parsed before the first item's score
  // can be read.
  Json stored = Json::parse((*db::get_basket_snapshot(stl, snaps[0]["id"].get<std::string>()))["items_json"].get<std::string>());
  EXPECT_EQ(stored[0]["score"], 5) << "the snapshot holds the state after the last change";

  call("POST", "/api/basket/remove", {{"item_id", items[3]}});
  // The server is stopped right after the remove, well within the three seconds, so the snapshot
  // can only come from the stopping itself. The file is read after stop has returned, when that
  // snapshot must be there.
  ASSERT_TRUE(server.stop().has_value());
  snaps = db::list_basket_snapshots(stl);
  ASSERT_EQ(snaps.size(), 2u);
  // The newest snapshot comes first and shows the three items left after the remove.
  EXPECT_EQ(snaps[0]["question_count"], 3);
}

}  // namespace
}  // namespace larkspan::test
