// Basket paths and the files a request asks to be written, through a real
// server: a basket path names a basket (or a new file not named as a bank,
// its missing folders made with it), an export writes over nothing but an earlier basket file, a pipe
// or a device as a target is refused at once instead of holding a request
// thread, and a refused request changes nothing on disk. Files the teacher
// chooses to write get the permissions of their own file-creation mask; the
// data folder stays theirs alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "disk_state.h"
#include "larkspan/db/bank_schema.h"
#include "larkspan/db/basket.h"
#include "larkspan/db/connection.h"
#include "larkspan/db/store_file_check.h"
#include "larkspan/server/routes/questions.h"
#include "server_harness.h"
#include "support/temp_dir.h"

namespace larkspan::test {
namespace {

namespace fs = std::filesystem;

std::string q(const std::string& p) { return server::routes::quote_db_path(p); }

class WriteTargets : public ::testing::Test {
 protected:
  void SetUp() override {
    // The user's own mask, as a desktop session commonly has it.
    old_mask_ = ::umask(022);
    server = std::make_unique<ServerProcess>(home());
    ASSERT_NE(server->port(), 0);
    fs::create_directories(outside());
    db::create_question_db(outside() / "bank.lqbx");
    db::create_question_db(outside() / "both.stl");
    db::create_basket_db(outside() / "both.stl");  // a bank given the basket tables as well
    {
      auto c = db::Connection::open_raw(outside() / "notes.db");
      c.executescript("CREATE TABLE notes (x TEXT); INSERT INTO notes VALUES ('别人的数据');");
    }
    std::ofstream(outside() / "notes.txt") << "教师的私人笔记";
    fs::copy_file(fs::path(LARKSPAN_TEST_FIXTURES) / "docx" / "pandoc_questions.docx", outside() / "paper.docx");
    std::ofstream(outside() / "empty.stl");
    fs::create_directory(outside() / "folder.stl");
    ASSERT_EQ(::mkfifo(pipe().c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(csv_pipe().c_str(), 0600), 0);
    fs::create_symlink(csv_pipe(), outside() / "pipe_link.csv");
    fs::create_symlink(config_db(), outside() / "config_link.stl");
    fs::create_symlink(outside() / "loop_b.stl", outside() / "loop_a.stl");
    fs::create_symlink(outside() / "loop_a.stl", outside() / "loop_b.stl");
    // A second name of the bank the server has open.
    ASSERT_EQ(request(server->port(), "GET", "/api/questions?db_path=" + q(bank().string())).status, 200);
    fs::create_hard_link(bank(), outside() / "hard.txt");
    // A device node of our own (the null device's numbers), where the
    // system lets this user make one; never a node of /dev.
    have_device_ = ::mknod(device().c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  }
  void TearDown() override {
    server.reset();
    ::umask(old_mask_);
  }

  fs::path home() const { return dir.path() / "home"; }
  fs::path outside() const { return dir.path() / "outside"; }
  fs::path config_db() const { return home() / "data" / "user_config.db"; }
  fs::path bank() const { return home() / "data" / "banks" / "default.lqbx"; }
  fs::path pipe() const { return outside() / "pipe.stl"; }
  fs::path csv_pipe() const { return outside() / "pipe.csv"; }
  fs::path device() const { return outside() / "device"; }
  std::vector<fs::path> roots() const { return {home(), outside()}; }

  HttpReply post(const std::string& target, const Json& body, const std::string& method = "POST") {
    return request(server->port(), method, target, dumps_utf8(body));
  }

  TempDir dir{"larkspan_write_targets_"};
  std::unique_ptr<ServerProcess> server;
  mode_t old_mask_ = 022;
  bool have_device_ = false;
};

TEST_F(WriteTargets, ABasketPathNamesABasketOnEveryRoute) {
  struct Bad {
    std::string what;
    fs::path path;
    bool nothing_there = false;  // where the sort route, which makes no basket, answers 404
  };
  const std::vector<Bad> bad = {
      {"a deleted bank's path", home() / "data" / "banks" / "A.lqbx", true},
      {"a new file named as a bank", outside() / "new.lqbx", true},
      {"a new file named as a bank in a missing folder", outside() / "missing" / "x.lqbx", true},
      {"a new file below a text file", outside() / "notes.txt" / "x.stl", true},
      {"a bank", outside() / "bank.lqbx"},
      {"a file holding a bank and a basket", outside() / "both.stl"},
      {"the configuration", config_db()},
      {"a link to the configuration", outside() / "config_link.stl"},
      {"a text file", outside() / "notes.txt"},
      {"a pipe", pipe()},
      {"a link loop", outside() / "loop_a.stl"},
      {"a bank under a second name (hard link)", outside() / "hard.txt"},
  };
  const Json rules = Json::array({Json{{"db_path", bank().string()}, {"count", 1}}});
  struct Route {
    std::string what, method, target;
    Json body;
  };
  const std::vector<Route> routes = {
      {"basket add", "POST", "/api/basket/add", {{"question_id", "q-1"}, {"source_db", bank().string()}}},
      {"basket remove", "POST", "/api/basket/remove", {{"item_id", "i-1"}}},
      {"basket sort", "PUT", "/api/basket/sort", {{"orders", Json::array()}}},
      {"basket score", "PUT", "/api/basket/score", {{"item_id", "i-1"}, {"score", 2}}},
      {"exam settings", "PUT", "/api/basket/settings", {{"title", "期中"}}},
      {"exam", "POST", "/api/exam/compose", {{"title", "期中"}}},
      {"automatic exam", "POST", "/api/exam/auto", {{"title", "期中"}, {"rules", rules}}},
      {"automatic selection", "POST", "/api/exam/auto-select", {{"rules", rules}}},
  };
  const auto before = disk_state(roots());
  for (const auto& b : bad) {
    for (const auto& r : routes) {
      Json body = r.body;
      body["stl_path"] = b.path.string();
      auto reply = post(r.target, body, r.method);
      const int want = b.nothing_there && r.what == "basket sort" ? 404 : 400;
      EXPECT_EQ(reply.status, want) << r.what << " with " << b.what << ": " << reply.body;
    }
  }
  // Read as a basket to import, the file holding both kinds is refused too.
  for (const char* route : {"/api/basket/import-preview", "/api/basket/import"}) {
    auto reply = post(route, {{"file_path", (outside() / "both.stl").string()}});
    EXPECT_EQ(reply.status, 400) << route << ": " << reply.body;
  }
  EXPECT_EQ(disk_state(roots()), before) << "a refused request changed the disk";
  for (const char* side : {"-wal", "-shm", "-journal"})
    EXPECT_FALSE(fs::exists(outside() / (std::string("hard.txt") + side))) << side;

  // A new basket file where the folder exists is made, as a basket only.
  const fs::path made = outside() / "新试题篮.stl";
  auto ok = post("/api/basket/settings", {{"stl_path", made.string()}, {"title", "期中"}}, "PUT");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(db::check_store_file(made, db::StoreKind::basket), db::StoreFile::store);
}

// A new basket may be named anything but a bank, and its missing folders are
// made with it: the first question added to a basket in a folder that does
// not exist yet is its first item. The routes that work on an existing
// basket only make neither the file nor its folder.
TEST_F(WriteTargets, ANewBasketIsMadeWithItsFoldersUnderAnyNameButABanks) {
  const fs::path deep = outside() / "新学期" / "第一单元" / "b1.stl";
  const Json add = {{"stl_path", deep.string()}, {"question_id", "q-1"}, {"source_db", bank().string()},
                    {"content_opc", "<w:p><w:r><w:t>一道新题</w:t></w:r></w:p>"}, {"score", 3}};
  auto first = post("/api/basket/add", add);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["message"], "已加入试题篮");
  EXPECT_EQ(first.json()["data"]["sort_order"], 1);
  EXPECT_EQ(db::check_store_file(deep, db::StoreKind::basket), db::StoreFile::store);
  auto second = post("/api/basket/add", Json{{"stl_path", deep.string()}, {"question_id", "q-2"},
                                             {"source_db", bank().string()},
                                             {"content_opc", "<w:p><w:r><w:t>又一道题</w:t></w:r></w:p>"}});
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.json()["data"]["sort_order"], 2);

  // Any name that is not a bank's, in a missing folder too.
  for (const fs::path& p : {outside() / "b2.db", outside() / "另一个" / "试卷篮.txt"}) {
    auto saved = post("/api/basket/settings", {{"stl_path", p.string()}, {"title", "期末"}}, "PUT");
    ASSERT_EQ(saved.status, 200) << p << ": " << saved.body;
    EXPECT_EQ(db::check_store_file(p, db::StoreKind::basket), db::StoreFile::store) << p;
  }

  // Routes that need the basket to be there refuse a missing folder and
  // make nothing.
  const fs::path missing = outside() / "没有的文件夹" / "b.stl";
  const auto before = disk_state(roots());
  struct Route {
    std::string method, target;
    Json body;
    int status;
  };
  const std::vector<Route> existing_only = {
      {"POST", "/api/basket/remove", {{"item_id", "i-1"}}, 400},
      {"PUT", "/api/basket/score", {{"item_id", "i-1"}, {"score", 2}}, 400},
      {"PUT", "/api/basket/sort", {{"orders", Json::array()}}, 404},
      {"POST", "/api/exam/compose", {{"title", "期中"}}, 400},
  };
  for (const auto& r : existing_only) {
    Json body = r.body;
    body["stl_path"] = missing.string();
    auto reply = post(r.target, body, r.method);
    EXPECT_EQ(reply.status, r.status) << r.target << ": " << reply.body;
  }
  EXPECT_EQ(disk_state(roots()), before);
  EXPECT_FALSE(fs::exists(missing.parent_path()));
}

TEST_F(WriteTargets, TheBankListShowsWhatTheRoutesAccept) {
  const fs::path banks = home() / "data" / "banks";
  // A bank given the basket tables, a link to a bank not named as one, and
  // a link to a bank that is: only the last is a bank to the routes.
  db::create_question_db(banks / "both.lqbx");
  db::create_basket_db(banks / "both.lqbx");
  fs::copy_file(outside() / "bank.lqbx", outside() / "bank.bin");
  fs::create_symlink(outside() / "bank.bin", banks / "through_link.lqbx");
  fs::create_symlink(outside() / "bank.lqbx", banks / "named_link.lqbx");
  auto list = request(server->port(), "GET", "/api/banks");
  ASSERT_EQ(list.status, 200) << list.body;
  std::set<std::string> listed;
  const Json answer = list.json();
  for (const auto& e : answer["data"]) listed.insert(fs::path(e["path"].get<std::string>()).filename().string());
  EXPECT_EQ(listed, (std::set<std::string>{"default.lqbx", "named_link.lqbx"})) << list.body;
  for (const std::string name : {"both.lqbx", "through_link.lqbx", "named_link.lqbx"}) {
    auto stats = request(server->port(), "GET", "/api/banks/" + q((banks / name).string()) + "/stats");
    EXPECT_EQ(stats.status, listed.count(name) ? 200 : 400) << name << ": " << stats.body;
  }
}

TEST_F(WriteTargets, BasketExportsWriteOverNothingButAnEarlierBasketFile) {
  auto snap = post("/api/basket/snapshots", {{"name", "导出用"}});
  ASSERT_EQ(snap.status, 200) << snap.body;
  const std::string snapshot = snap.json()["data"]["id"].get<std::string>();
  std::vector<std::pair<std::string, fs::path>> targets = {
      {"another program's database", outside() / "notes.db"},
      {"a text file", outside() / "notes.txt"},
      {"a Word document", outside() / "paper.docx"},
      {"a bank", outside() / "bank.lqbx"},
      {"a new file named as a bank", outside() / "new.lqbx"},
      {"a file holding a bank and a basket", outside() / "both.stl"},
      {"an empty file", outside() / "empty.stl"},
      {"a folder", outside() / "folder.stl"},
      {"a pipe", pipe()},
      {"a link to the configuration", outside() / "config_link.stl"},
      {"a link loop", outside() / "loop_a.stl"},
      {"a bank under a second name", outside() / "hard.txt"},
  };
  if (have_device_) targets.emplace_back("a device", device());
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"basket export", "/api/basket/export"},
      {"snapshot export", "/api/basket/snapshots/" + snapshot + "/export"},
  };
  const auto before = disk_state(roots());
  for (const auto& [what, target] : targets) {
    for (const auto& [route_name, route] : routes) {
      auto reply = post(route, {{"target_path", target.string()}});
      EXPECT_EQ(reply.status, 400) << route_name << " onto " << what << ": " << reply.body;
    }
  }
  EXPECT_EQ(disk_state(roots()), before) << "a refused export changed the disk";

  // An earlier export is replaced, by either route; a new one has the
  // user's permissions.
  const fs::path ours = outside() / "导出的试题篮.stl";
  for (int round = 0; round < 2; ++round) {
    for (const auto& [route_name, route] : routes) {
      auto reply = post(route, {{"target_path", ours.string()}});
      EXPECT_EQ(reply.status, 200) << route_name << " round " << round << ": " << reply.body;
    }
  }
  EXPECT_EQ(fs::status(ours).permissions() & fs::perms::all, fs::perms(0644));
}

TEST_F(WriteTargets, PipesAndDevicesAsTargetsAreRefusedAtOnce) {
  const std::string pdf = (fs::path(LARKSPAN_TEST_FIXTURES) / "pdf" / "three_sizes.pdf").string();
  std::vector<std::pair<std::string, fs::path>> specials = {
      {"a pipe", csv_pipe()},
      {"a link to a pipe", outside() / "pipe_link.csv"},
  };
  if (have_device_) specials.emplace_back("a device", device());
  struct Route {
    std::string what, target;
    std::function<Json(const std::string&)> body;
  };
  const std::vector<Route> routes = {
      {"text save", "/api/config/save-txt", [](const std::string& p) { return Json{{"path", p}, {"content", "x"}}; }},
      {"text read", "/api/config/read-txt", [](const std::string& p) { return Json{{"path", p}}; }},
      {"usage export", "/api/questions/usage/export",
       [this](const std::string& p) { return Json{{"db_path", bank().string()}, {"target_path", p}}; }},
      {"PDF", "/api/pdf/rasterize", [&pdf](const std::string& p) { return Json{{"pdf_path", pdf}, {"output_path", p}}; }},
  };
  const auto before = disk_state(roots());
  for (const auto& [what, path] : specials) {
    for (const auto& r : routes) {
      const auto start = std::chrono::steady_clock::now();
      auto reply = request(server->port(), "POST", r.target, dumps_utf8(r.body(path.string())), {}, true, 5000);
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(reply.status, 400) << r.what << " with " << what << ": " << reply.body;
      EXPECT_LT(took, std::chrono::seconds(1)) << r.what << " with " << what;
    }
  }
  EXPECT_EQ(disk_state(roots()), before) << "a refused request changed the disk";
  EXPECT_EQ(request(server->port(), "GET", "/health").status, 200);
}

TEST_F(WriteTargets, ChosenFilesGetTheUsersPermissionsAndTheDataFolderStaysTheirs) {
  const fs::path csv = outside() / "usage.csv", text = outside() / "config.txt", copy = outside() / "copy.lqbx";
  ASSERT_EQ(post("/api/questions/usage/export", {{"db_path", bank().string()}, {"target_path", csv.string()}}).status, 200);
  ASSERT_EQ(post("/api/config/save-txt", {{"path", text.string()}, {"content", "a = 1"}}).status, 200);
  ASSERT_EQ(post("/api/banks/" + q(bank().string()) + "/export", {{"target_path", copy.string()}}).status, 200);
  for (const fs::path& p : {csv, text, copy})
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms(0644)) << p;
  // An existing file keeps its own permissions when written again.
  fs::permissions(text, fs::perms(0640));
  ASSERT_EQ(post("/api/config/save-txt", {{"path", text.string()}, {"content", "a = 2"}}).status, 200);
  EXPECT_EQ(fs::status(text).permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_EQ(read_bytes(text), "a = 2");
  for (const fs::path& p : {config_db(), bank(), home() / "data" / "default.stl"})
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms(0600)) << p;
}

}  // namespace
}  // namespace larkspan::test
