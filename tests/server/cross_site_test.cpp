// Pages of other sites against a real server: every request that carries an
// Origin other than our own pages (the server's own origin, the desktop
// window's recorded page server) is refused before any route runs, so
// nothing is read, written or deleted; a page of another local web server is
// refused like any other site. Our own pages and clients without an Origin
// keep working.
#include <gtest/gtest.h>

#include <filesystem>

#include "larkspan/db/connection.h"
#include "larkspan/db/questions.h"
#include "larkspan/db/settings.h"
#include "larkspan/http/trusted_origins.h"
#include "server_harness.h"
#include "support/loopback_listener.h"
#include "support/temp_dir.h"

namespace larkspan::test {
namespace {

namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

class CrossSite : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<ServerProcess>(home());
    ASSERT_NE(server->port(), 0);
    bank = db::get_setting("last_opened_db", config_db()).value_or("");
    ASSERT_FALSE(bank.empty());
    db::NewQuestion nq;
    nq.content_opc = "<w:p><w:r><w:t>一道题</w:t></w:r></w:p>";
    db::add_question(bank, nq);
    write_file(secret, "教师的私人笔记");
  }
  fs::path home() const { return dir.path() / "home"; }
  fs::path config_db() const { return home() / "data" / "user_config.db"; }
  int64_t change_log_rows() const {
    auto c = db::Connection::open_raw(bank, true);
    return c.query_value("SELECT COUNT(*) FROM change_log")->as_int();
  }
  struct State {
    std::map<std::string, std::string> settings;
    int64_t change_log = 0;
    bool written = false;
    bool operator==(const State&) const = default;
  };
  State state() const { return {db::get_all_settings(config_db()), change_log_rows(), fs::exists(written)}; }

  TempDir dir{"larkspan_cross_site_"};
  std::unique_ptr<ServerProcess> server;
  std::string bank;
  fs::path secret = dir.path() / "notes.txt";
  fs::path written = dir.path() / "outside" / "planted.txt";
  // A page server of this user's on another port (the window's, or a
  // developer's web server).
  LoopbackListener page;
};

struct Call {
  std::string name, method, target, body;
};

std::vector<Call> calls(const fs::path& secret, const fs::path& written) {
  return {
      {"GET", "GET", "/api/settings", ""},
      {"POST with a body", "PUT", "/api/settings", R"({"theme": "evil"})"},
      {"POST with a body", "POST", "/api/metadata/change-log/cleanup", "{}"},
      {"POST without a body", "POST", "/api/metadata/change-log/cleanup", ""},
      {"OPTIONS", "OPTIONS", "/api/settings", ""},
      {"read-txt", "POST", "/api/config/read-txt", Json{{"path", secret.string()}}.dump()},
      {"save-txt", "POST", "/api/config/save-txt", Json{{"path", written.string()}, {"content", "x"}}.dump()},
  };
}

TEST_F(CrossSite, ForeignOriginsAreRefusedBeforeAnyRoute) {
  const State before = state();
  ASSERT_EQ(before.change_log, 1);
  const std::vector<std::string> origins = {
      "null", "http://evil.example", "http://127.0.0.1.evil.example", "file://", "http://localhost@evil.example",
      "http://LOCALHOST:" + std::to_string(server->port()),
      // Pages of other local web servers (a developer's, another program's).
      "http://localhost:5173", "http://127.0.0.1:" + std::to_string(page.port()),
  };
  for (const auto& origin : origins) {
    for (const auto& c : calls(secret, written)) {
      auto r = request(server->port(), c.method, c.target, c.body, {{"Origin", origin}});
      EXPECT_EQ(r.status, 403) << c.name << " from " << origin;
      ASSERT_FALSE(r.body.empty()) << c.name << " from " << origin;
      EXPECT_EQ(dumps_utf8(r.json()),
                R"({"success": false, "error": "FORBIDDEN", "message": "拒绝来自该来源的请求"})");
      EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "null");
      EXPECT_EQ(r.body.find("私人笔记"), std::string::npos);
    }
  }
  // Two Origin headers, one of them ours, are refused as well.
  auto twice = request(server->port(), "GET", "/api/settings", "",
                       {{"Origin", "http://127.0.0.1:" + std::to_string(server->port())}, {"Origin", "null"}});
  EXPECT_EQ(twice.status, 403);
  EXPECT_EQ(state(), before) << "nothing read, written or deleted";
}

TEST_F(CrossSite, OurOwnOriginsAndNoOriginStillWork) {
  const std::string port = std::to_string(server->port());
  // The desktop window records its page server's origin in the data folder.
  const std::string window = "http://127.0.0.1:" + std::to_string(page.port());
  server::publish_window_origin(home(), window);
  const std::vector<Headers> clients = {{},
                                        {{"Origin", "http://127.0.0.1:" + port}},
                                        {{"Origin", "http://localhost:" + port}},
                                        {{"Origin", window}}};
  for (const auto& h : clients) {
    const std::string who = h.empty() ? "no origin" : h[0].second;
    auto opt = request(server->port(), "OPTIONS", "/api/settings", "", h);
    EXPECT_EQ(opt.status, 204) << who;
    EXPECT_EQ(opt.header("Access-Control-Allow-Origin"), h.empty() ? "null" : h[0].second);
    EXPECT_EQ(request(server->port(), "GET", "/api/settings", "", h).json()["data"]["theme"], "light") << who;
    auto read = request(server->port(), "POST", "/api/config/read-txt", Json{{"path", secret.string()}}.dump(), h);
    EXPECT_EQ(read.json()["data"]["content"], "教师的私人笔记") << who;
    fs::path mine = dir.path() / ("mine_" + std::to_string(h.size()) + ".txt");
    auto save = request(server->port(), "POST", "/api/config/save-txt",
                        Json{{"path", mine.string()}, {"content", "好"}}.dump(), h);
    EXPECT_EQ(save.status, 200) << who;
    EXPECT_EQ(read_file(mine), "好");
  }
  // An empty cross-site-looking POST from our own page still reaches its route.
  auto cleanup = request(server->port(), "POST", "/api/metadata/change-log/cleanup", "",
                         {{"Origin", "http://127.0.0.1:" + port}});
  EXPECT_EQ(cleanup.json()["data"]["deleted_count"], 1);
}

TEST_F(CrossSite, MoreThanOneHostIsRefused) {
  const std::string host = "127.0.0.1:" + std::to_string(server->port());
  const std::vector<std::pair<std::string, int>> cases = {
      {"Host: " + host + "\r\n", 200},
      {"Host: " + host + "\r\nHost: " + host + "\r\n", 400},
      {"Host: " + host + "\r\nHost: evil.example\r\n", 400},
      {"Host: evil.example\r\nhost: " + host + "\r\n", 400},
  };
  for (const auto& [hosts, status] : cases) {
    auto r = send_raw(server->port(), "GET /api/settings HTTP/1.1\r\n" + hosts + "Connection: close\r\n\r\n");
    EXPECT_EQ(r.status, status) << hosts;
    if (status == 400) {
      EXPECT_EQ(r.json()["error"], "INVALID_PARAMETER");
      EXPECT_EQ(r.json()["message"], "请求包含多个 Host 头");
    }
  }
}

}  // namespace
}  // namespace larkspan::test
