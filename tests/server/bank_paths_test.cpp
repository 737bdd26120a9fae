// Bank paths that name something else than a bank, sent to every route that
// takes one, read and write, through a real server: each is refused (400, or
// 404 where nothing is there) before anything is opened, and nothing on disk
// changes (no byte, no time stamp, no new file or folder). A bank read by the
// read routes is left byte for byte as it was, an older one too.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "larkspan/common/crypto.h"
#include "larkspan/db/basket.h"
#include "larkspan/db/connection.h"
#include "larkspan/db/settings.h"
#include "larkspan/db/store_file_check.h"
#include "larkspan/server/routes/questions.h"
#include "disk_state.h"
#include "server_harness.h"
#include "support/held_database.h"
#include "support/temp_dir.h"

namespace larkspan::test {
namespace {

namespace fs = std::filesystem;

// One route that takes a bank path, as a request for the path `p`.
struct Route {
  std::string name, method;
  std::function<std::string(const std::string& p)> target;
  std::function<Json(const std::string& p)> body;  // null: no body
  bool creates = false;                           // may make a bank at a path where nothing is
};

std::string q(const std::string& p) { return server::routes::quote_db_path(p); }

std::vector<Route> read_routes(const fs::path& outside) {
  auto query = [](std::string base) {
    return [base](const std::string& p) { return base + (base.find('?') == std::string::npos ? "?" : "&") + "db_path=" + q(p); };
  };
  return {
      {"question list", "GET", query("/api/questions?page_size=5"), nullptr},
      {"question search", "GET", query("/api/questions/search?keyword=x"), nullptr},
      {"question types", "GET", query("/api/questions/types"), nullptr},
      {"difficulties", "GET", query("/api/questions/difficulties"), nullptr},
      {"question count", "GET", query("/api/questions/count"), nullptr},
      {"question detail", "GET", query("/api/questions/q-2"), nullptr},
      {"question image", "GET", query("/api/questions/q-2/media/rId1"), nullptr},
      {"usage statistics", "GET", query("/api/questions/usage/stats"), nullptr},
      {"chapters", "GET", query("/api/knowledge/chapters"), nullptr},
      {"knowledge points", "GET", query("/api/knowledge/points?parent_id=kp-1&recursive=true"), nullptr},
      {"knowledge tree", "GET", query("/api/metadata/knowledge-points"), nullptr},
      {"knowledge export", "GET", query("/api/knowledge-points/export"), nullptr},
      {"change log", "GET", query("/api/metadata/change-log"), nullptr},
      {"bank statistics", "GET", [](const std::string& p) { return "/api/banks/" + q(p) + "/stats"; }, nullptr},
      {"export summary", "GET", [](const std::string& p) { return "/api/banks/" + q(p) + "/export-info"; }, nullptr},
      {"usage export", "POST", [](const std::string&) { return std::string("/api/questions/usage/export"); },
       [outside](const std::string& p) { return Json{{"db_path", p}, {"target_path", (outside / "usage.csv").string()}}; }},
      {"active bank", "PUT", [](const std::string&) { return std::string("/api/settings"); },
       [](const std::string& p) { return Json{{"last_opened_db", p}}; }},
  };
}

std::vector<Route> write_routes(const fs::path& outside) {
  auto fixed = [](const char* t) { return [t](const std::string&) { return std::string(t); }; };
  auto with = [](Json extra) {
    return [extra](const std::string& p) {
      Json b = extra;
      b["db_path"] = p;
      return b;
    };
  };
  return {
      {"question create", "POST", fixed("/api/questions"), with({{"content_opc", "<w:p><w:r><w:t>新题</w:t></w:r></w:p>"}}), true},
      {"batch import", "POST", fixed("/api/questions/batch-import"),
       with({{"questions", Json::array({{{"stem_opc", "<w:p><w:r><w:t>导入</w:t></w:r></w:p>"}}})}}), true},
      {"question import", "POST", fixed("/api/questions/import"),
       with({{"questions", Json::array({{{"content", "<w:p><w:r><w:t>导入</w:t></w:r></w:p>"}}})}}), true},
      {"register", "POST", fixed("/api/banks"), [](const std::string& p) { return Json{{"path", p}}; }, true},
      {"question edit", "PUT", fixed("/api/questions/q-2/edit"), with({{"difficulty", "难"}})},
      {"batch delete", "POST", fixed("/api/questions/batch-delete"), with({{"question_ids", {"q-2"}}})},
      {"batch edit", "POST", fixed("/api/questions/batch-edit"),
       with({{"question_ids", {"q-2"}}, {"updates", {{"difficulty", "难"}}}})},
      {"knowledge create", "POST", fixed("/api/metadata/knowledge-points"), with({{"name", "函数"}})},
      {"knowledge update", "PUT", fixed("/api/metadata/knowledge-points/kp-1"), with({{"name", "函数"}})},
      {"knowledge delete", "DELETE", fixed("/api/metadata/knowledge-points/kp-1"), with(Json::object())},
      {"knowledge move", "PUT", fixed("/api/knowledge-points/move"), with({{"kp_id", "kp-1"}})},
      {"knowledge reorder", "PUT", fixed("/api/knowledge-points/reorder"), with({{"ordered_ids", {"kp-1"}}})},
      {"knowledge import", "POST", fixed("/api/knowledge-points/import"), with({{"points", Json::array({{{"name", "a"}}})}})},
      {"usage clean-up", "POST", fixed("/api/questions/usage/cleanup"), with(Json::object())},
      {"change-log clean-up", "POST", fixed("/api/metadata/change-log/cleanup"), with(Json::object())},
      {"bank update", "PUT", [](const std::string& p) { return "/api/banks/" + q(p); },
       [](const std::string&) { return Json{{"name", "改名"}}; }},
      {"bank delete", "DELETE", [](const std::string& p) { return "/api/banks/" + q(p); }, nullptr},
      {"bank delete (older form)", "DELETE", [](const std::string& p) { return "/api/dbs" + q(p); }, nullptr},
      {"bank export", "POST", [](const std::string& p) { return "/api/banks/" + q(p) + "/export"; },
       [outside](const std::string&) { return Json{{"target_path", (outside / "copy.lqbx").string()}}; }},
      {"bank import", "POST", fixed("/api/banks/import"),
       [](const std::string& p) { return Json{{"path", p}, {"copy_to_banks", false}}; }},
      {"basket add", "POST", fixed("/api/basket/add"),
       [](const std::string& p) { return Json{{"question_id", "q-2"}, {"source_db", p}}; }},
      {"automatic selection", "POST", fixed("/api/exam/auto-select"),
       [](const std::string& p) { return Json{{"rules", Json::array({{{"db_path", p}, {"count", 1}}})}}; }},
  };
}

class BankPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<ServerProcess>(home());
    ASSERT_NE(server->port(), 0);
    fs::create_directories(outside());
    // Another program's database, named as a bank.
    {
      auto c = db::Connection::open_raw(outside() / "foreign.lqbx");
      c.executescript("CREATE TABLE notes (x TEXT); INSERT INTO notes VALUES ('别人的数据');");
    }
    // A basket under a bank's name.
    db::create_basket_db(outside() / "made.stl");
    fs::copy_file(outside() / "made.stl", outside() / "basket.lqbx");
    fs::remove(outside() / "made.stl");
    std::ofstream(outside() / "notes.lqbx") << "教师的私人笔记";
    std::ofstream(outside() / "empty.lqbx");
    fs::create_symlink(config_db(), outside() / "link.lqbx");
    fs::create_directory(outside() / "folder.lqbx");
    ASSERT_EQ(::mkfifo((outside() / "fifo.lqbx").c_str(), 0600), 0);
    fs::create_symlink(outside() / "loop_b.lqbx", outside() / "loop_a.lqbx");
    fs::create_symlink(outside() / "loop_a.lqbx", outside() / "loop_b.lqbx");
  }

  fs::path home() const { return dir.path() / "home"; }
  fs::path outside() const { return dir.path() / "outside"; }
  fs::path config_db() const { return home() / "data" / "user_config.db"; }

  HttpReply call(const Route& r, const std::string& p) {
    std::string body = r.body ? dumps_utf8(r.body(p)) : "";
    return request(server->port(), r.method, r.target(p), body);
  }

  TempDir dir{"larkspan_bank_paths_"};
  std::unique_ptr<ServerProcess> server;
};

TEST_F(BankPaths, PathsThatNameNoBankAreRefusedAndChangeNothing) {
  struct Bad {
    std::string what, path;
    int status;  // 404 where nothing is at the path
  };
  const std::vector<Bad> bad = {
      {"the configuration database", config_db().string(), 400},
      {"the configuration through ..", (home() / "data" / "banks" / ".." / "user_config.db").string(), 400},
      {"the configuration through a missing folder and ..", (home() / "data" / "nowhere" / ".." / "user_config.db").string(), 400},
      {"a link to the configuration", (outside() / "link.lqbx").string(), 400},
      {"the basket", (home() / "data" / "default.stl").string(), 400},
      {"a basket named as a bank", (outside() / "basket.lqbx").string(), 400},
      {"another program's database", (outside() / "foreign.lqbx").string(), 400},
      {"a text file", (outside() / "notes.lqbx").string(), 400},
      {"an empty file", (outside() / "empty.lqbx").string(), 400},
      {"a folder", (outside() / "folder.lqbx").string(), 400},
      {"a pipe", (outside() / "fifo.lqbx").string(), 400},
      {"a device", "/dev/zero", 400},
      {"a link loop", (outside() / "loop_a.lqbx").string(), 400},
      {"a missing file in a missing folder", (outside() / "missing" / "sub" / "x.lqbx").string(), 404},
  };
  std::vector<Route> routes = read_routes(outside());
  for (auto& r : write_routes(outside())) routes.push_back(std::move(r));

  const auto before = disk_state({home(), outside()});
  const auto settings_before = db::get_all_settings(config_db());
  for (const auto& b : bad) {
    for (const auto& r : routes) {
      // Where nothing is, a route that creates banks makes one there: that
      // is what it is for.
      if (r.creates && (b.status == 404 || b.what == "an empty file")) continue;
      auto reply = call(r, b.path);
      int want = b.status;
      // A selection rule whose bank is missing leaves nothing to select.
      if (r.name == "automatic selection") want = 400;
      EXPECT_EQ(reply.status, want) << r.name << " with " << b.what << ": " << reply.body;
      if (reply.status == 400 || reply.status == 404) {
        EXPECT_EQ(reply.json()["success"], false) << r.name << " with " << b.what;
      }
    }
  }
  EXPECT_EQ(disk_state({home(), outside()}), before) << "a refused request changed the disk";
  // The configuration still works and holds what it held.
  auto settings = request(server->port(), "GET", "/api/settings");
  ASSERT_EQ(settings.status, 200) << settings.body;
  EXPECT_EQ(db::get_all_settings(config_db()), settings_before);
  EXPECT_EQ(request(server->port(), "GET", "/api/questions").status, 200);
}

// The routes that make banks make a missing one, its folders included,
// where the others answer 404 (above).
TEST_F(BankPaths, CreatingRoutesMakeAMissingBankAndItsFolders) {
  int n = 0;
  for (const auto& r : write_routes(outside())) {
    if (!r.creates) continue;
    const fs::path path = outside() / ("新文件夹" + std::to_string(++n)) / "子文件夹" / "新题库.lqbx";
    auto reply = call(r, path.string());
    EXPECT_EQ(reply.status, 200) << r.name << ": " << reply.body;
    EXPECT_TRUE(db::check_store_file(path, db::StoreKind::bank) == db::StoreFile::store) << r.name << ": " << path;
  }
  EXPECT_EQ(n, 4);
}

TEST_F(BankPaths, CreatingRoutesRefuseAnEmptyFileOnlyWhereItIsNotABankName) {
  // An empty file named as a bank becomes one where a route creates banks;
  // a missing path with ".." in it is refused before any folder is made.
  auto made = request(server->port(), "POST", "/api/questions",
                      Json{{"db_path", (outside() / "empty.lqbx").string()},
                           {"content_opc", "<w:p><w:r><w:t>第一题</w:t></w:r></w:p>"}}.dump());
  EXPECT_EQ(made.status, 200) << made.body;
  const fs::path sneaky = outside() / "a" / ".." / "b.lqbx";
  auto refused = request(server->port(), "POST", "/api/questions",
                         Json{{"db_path", sneaky.string()}, {"content_opc", "<w:p><w:r><w:t>x</w:t></w:r></w:p>"}}.dump());
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_FALSE(fs::exists(outside() / "a"));
  EXPECT_FALSE(fs::exists(outside() / "b.lqbx"));
}

TEST_F(BankPaths, ADeleteThroughALinkDeletesNothing) {
  // A link to a real bank: the link names no bank of its own.
  const fs::path bank = home() / "data" / "banks" / "default.lqbx";
  const fs::path link = outside() / "to_bank.lqbx";
  fs::create_symlink(bank, link);
  for (const fs::path& p : {outside() / "link.lqbx", link}) {
    auto r = request(server->port(), "DELETE", "/api/banks/" + q(p.string()));
    EXPECT_EQ(r.status, 400) << p << ": " << r.body;
    EXPECT_TRUE(fs::is_symlink(p));
  }
  EXPECT_TRUE(fs::exists(config_db()));
  EXPECT_TRUE(fs::exists(bank));
  // The bank itself, named by itself, goes.
  auto gone = request(server->port(), "DELETE", "/api/banks/" + q(bank.string()));
  EXPECT_EQ(gone.status, 200) << gone.body;
  EXPECT_FALSE(fs::exists(bank));
}

TEST_F(BankPaths, AnExportKeepsAnyTargetThatIsNotABank) {
  const std::string source = (home() / "data" / "banks" / "default.lqbx").string();
  for (const char* name : {"notes.lqbx", "foreign.lqbx", "basket.lqbx", "empty.lqbx", "link.lqbx"}) {
    const fs::path target = outside() / name;
    const auto before = disk_state({home(), outside()});
    auto r = request(server->port(), "POST", "/api/banks/" + q(source) + "/export",
                     Json{{"target_path", target.string()}}.dump());
    EXPECT_EQ(r.status, 400) << name << ": " << r.body;
    EXPECT_EQ(disk_state({home(), outside()}), before) << name;
  }
  // An earlier export of ours is replaced.
  const fs::path copy = outside() / "copy.lqbx";
  auto first = request(server->port(), "POST", "/api/banks/" + q(source) + "/export", Json{{"target_path", copy.string()}}.dump());
  ASSERT_EQ(first.status, 200) << first.body;
  auto again = request(server->port(), "POST", "/api/banks/" + q(source) + "/export",
                       Json{{"target_path", copy.string()}, {"export_note", "第二次"}}.dump());
  EXPECT_EQ(again.status, 200) << again.body;
}

TEST_F(BankPaths, AnExportLeavesAFileAnotherProgramHasOpen) {
  // A bank of ours and a basket file that another program (this test) holds
  // open, its last writes still in the log: written over, or its log
  // removed, the other program's work would be gone.
  const std::string source = (home() / "data" / "banks" / "default.lqbx").string();
  struct Case {
    const char* what;
    std::string target, route;
    const char* refusal;
  };
  // The basket export reads the held file's tables (none of a basket's) and
  // keeps it for that.
  const Case cases[] = {
      {"bank export", (outside() / "in_use.lqbx").string(), "/api/banks/" + q(source) + "/export", "正在被使用"},
      {"basket export", (outside() / "in_use.stl").string(), "/api/basket/export", "未覆盖"},
  };
  for (const Case& c : cases) {
    HeldDatabase held(c.target);
    ASSERT_EQ(held.other_program_round("before"), "") << c.what;
    const auto before = disk_state({home(), outside()}, c.target);
    auto r = request(server->port(), "POST", c.route, Json{{"target_path", c.target}}.dump());
    EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
    EXPECT_NE(r.body.find(c.refusal), std::string::npos) << c.what << ": " << r.body;
    EXPECT_EQ(disk_state({home(), outside()}, c.target), before) << c.what;
    EXPECT_EQ(held.other_program_round("after"), "") << c.what;
  }
}

TEST_F(BankPaths, ReadRoutesLeaveAnOlderBankAsItWas) {
  // A bank of an older version, in rollback-journal mode: a read that
  // upgraded it (or switched it to write-ahead logging) would change bytes.
  const fs::path old = outside() / "old.lqbx";
  fs::copy_file(fs::path(LARKSPAN_TEST_FIXTURES) / "bank" / "old_bank.lqbx", old);
  const std::string bytes = read_bytes(old);
  for (const auto& r : read_routes(outside())) {
    if (r.name == "usage export") continue;  // writes its CSV, read below
    auto reply = call(r, old.string());
    EXPECT_LT(reply.status, 500) << r.name << ": " << reply.body;
    EXPECT_NE(reply.status, 400) << r.name << ": " << reply.body;
  }
  auto list = request(server->port(), "GET", "/api/questions?db_path=" + q(old.string()));
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.json()["data"]["total"], 2);
  auto csv = request(server->port(), "POST", "/api/questions/usage/export",
                     Json{{"db_path", old.string()}, {"target_path", (outside() / "usage.csv").string()}}.dump());
  EXPECT_EQ(csv.status, 200) << csv.body;
  server->stop();  // every connection closed
  EXPECT_EQ(read_bytes(old) == bytes, true) << "a read route changed the bank";
  for (const char* side : {"-wal", "-shm", "-journal"}) EXPECT_FALSE(fs::exists(old.string() + side)) << side;
}

}  // namespace
}  // namespace larkspan::test
