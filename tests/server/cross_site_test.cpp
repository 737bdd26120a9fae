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
#include "support/polling.h"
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

// What browsers tell of a request's source: a request a page of another
// site made (an <img> or <script> carries no Origin), or a page of this site
// on another port that is not one of ours, is refused before any route
// runs, GET included; a navigation within the site, our own pages, an
// address typed by the user and clients that send no such header pass.
TEST_F(CrossSite, BrowserRequestsForPagesOfOtherSitesAreRefusedGetIncluded) {
  const State before = state();
  // The window's page, served from a loopback port of its own and recorded
  // in the data folder.
  const std::string window = "http://127.0.0.1:" + std::to_string(page.port());
  server::publish_window_origin(home(), window);
  struct Case {
    std::string name;
    Headers headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"an <img> of another site", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Dest", "image"}}, 403},
      {"a link followed from another site", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}}, 403},
      {"an <img> of a page on another port, without a referrer", {{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "no-cors"}}, 403},
      {"an <img> of a page on another port that is not ours",
       {{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "no-cors"}, {"Referer", "http://127.0.0.1/page.html"}}, 403},
      {"two Sec-Fetch-Site headers", {{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      {"a value no browser sends", {{"Sec-Fetch-Site", "elsewhere"}}, 403},
      {"our own page", {{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "cors"}}, 200},
      {"an address typed by the user", {{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"}}, 200},
      {"a link followed within the site", {{"Sec-Fetch-Site", "Same-Site"}, {"Sec-Fetch-Mode", "navigate"}}, 200},
      {"a fetch of the window's page", {{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "cors"}, {"Origin", window}}, 200},
      {"an <img> of the window's page",
       {{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "no-cors"}, {"Referer", window + "/index.html"}}, 200},
      {"no such header (curl, the add-in host, the window's bridge)", {}, 200},
  };
  for (const auto& c : cases) {
    for (const char* target : {"/api/settings", "/api/questions", "/health"}) {
      auto r = request(server->port(), "GET", target, "", c.headers);
      EXPECT_EQ(r.status, c.status) << c.name << " " << target << ": " << r.body;
      if (c.status == 403) {
        EXPECT_EQ(dumps_utf8(r.json()),
                  R"({"success": false, "error": "FORBIDDEN", "message": "拒绝来自其他网站页面的请求"})");
      }
    }
    // A change is refused the same way, whatever its body.
    auto put = request(server->port(), "PUT", "/api/settings", R"({"theme": "evil"})", c.headers);
    EXPECT_EQ(put.status == 403, c.status == 403) << c.name << ": " << put.body;
    if (put.status == 200) request(server->port(), "PUT", "/api/settings", R"({"theme": "light"})");
  }
  EXPECT_EQ(state(), before) << "nothing read, written or deleted";
}

// A plug-in's page runs sandboxed in an opaque origin, apart from the storage
// of the pages of the server's origin: its requests come with "Origin: null"
// or none, as any site's sandboxed page's would. The token the server writes
// into the page opens that plug-in's own files and what its rows answer
// (under its own name or outside any installed plug-in's, where no earlier
// plug-in's row takes the path), judged on the route and values the server
// will really use, and nothing else; the page's own loads of plug-in files
// (scripts, pictures, links between its pages) need none.
TEST_F(CrossSite, PluginPagesRunApartAndTheirTokenOpensOnlyTheirOwn) {
  fs::path fe = home() / "plugins" / "probe" / "frontend";
  write_file(home() / "plugins" / "probe" / "manifest.json", R"({"name": "probe", "version": "1.0.0"})");
  write_file(home() / "plugins" / "probe" / "__init__.lua", R"lua(return {register = function(registry)
    local say = function(self, req) req:_send_json(200, {probe = true}) end
    registry:register_routes({__name = "ProbeRoutes", routes = {{"GET", "^/quiz/item/(?P<id>\\d+)$", "say"},
        {"GET", "/shared/x$", "say"}, {"GET", "/victim/x$", "say"}, {"GET", "/quiz/gone$", "no_such_handler"}},
      say = say})
  end})lua");
  write_file(fe / "index.html", "<!DOCTYPE html><html><HEAD><meta charset=\"utf-8\"></HEAD><body>页</body></html>");
  write_file(fe / "app.js", "window.x = 1;");
  write_file(home() / "plugins" / "victim" / "manifest.json", R"({"name": "victim", "version": "1.0.0"})");
  write_file(home() / "plugins" / "victim" / "__init__.lua", R"lua(return {register = function(registry)
    local say = function(self, req) req:_send_json(200, {victim = true}) end
    registry:register_routes({__name = "VictimRoutes", routes = {{"GET", "/shared/(?P<rest>.*)$", "say"},
        {"GET", "/quiz/gone$", "say"}}, say = say})
  end})lua");
  write_file(home() / "plugins" / "victim" / "frontend" / "secret.js", "window.secret = 1;");
  // The server loads the plug-ins when it starts.
  server->stop();
  server = std::make_unique<ServerProcess>(home());
  ASSERT_NE(server->port(), 0);
  ASSERT_TRUE(test::eventually(
      [&] { return read_file(home() / "logs" / "server.log").find("插件加载完成: 2 成功") != std::string::npos; },
      std::chrono::seconds(30)))
      << read_file(home() / "logs" / "server.log");
  const State before = state();

  auto page = request(server->port(), "GET", "/plugins/probe/frontend/index.html");
  ASSERT_EQ(page.status, 200) << page.body;
  const std::string policy = page.header("Content-Security-Policy").value_or("");
  EXPECT_NE(policy.find("; sandbox allow-scripts"), std::string::npos) << policy;
  EXPECT_EQ(policy.find("allow-same-origin"), std::string::npos) << policy;
  const std::string origin = "http://127.0.0.1:" + std::to_string(server->port());
  // It may fetch its own files, and reach the paths its rows answer.
  EXPECT_NE(policy.find("connect-src " + origin + "/plugins/probe/frontend/ "), std::string::npos) << policy;
  EXPECT_NE(policy.find(origin + "/__plugin__/quiz/item/ "), std::string::npos) << policy;
  EXPECT_NE(policy.find(origin + "/__plugin__/shared/x "), std::string::npos) << policy;
  EXPECT_EQ(policy.find("/__plugin__/victim/"), std::string::npos) << "under another's name: " << policy;
  EXPECT_EQ(page.header("Cache-Control"), "no-store");
  // The token script, the add-in folder's file, comes first in the head,
  // before anything of the page's own.
  const size_t head = page.body.find("<HEAD>");
  ASSERT_NE(head, std::string::npos);
  const std::string key = "<script data-larkspan-page-token=\"";
  ASSERT_EQ(page.body.compare(head + 6, key.size(), key), 0) << page.body;
  const size_t at = head + 6 + key.size();
  const std::string token = page.body.substr(at, page.body.find('"', at) - at);
  ASSERT_EQ(token.rfind("probe.", 0), 0u) << token;
  const std::string script = read_file(fs::path(LARKSPAN_BIN_DIR) / "wps_addin" / "plugin-page-token.js");
  ASSERT_FALSE(script.empty());
  auto served = request(server->port(), "GET", "/wps-addin/plugin-page-token.js");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, script) << "served beside the add-in pages, as they are";
  EXPECT_EQ(page.body.compare(page.body.find('>', head + 6) + 1, script.size() + 9, script + "</script>"), 0)
      << page.body;
  EXPECT_NE(page.body.find("<meta charset=\"utf-8\"></HEAD><body>页</body>"), std::string::npos);
  EXPECT_EQ(request(server->port(), "GET", "/plugins/probe/frontend/index.html").body, page.body)
      << "one token for the plug-in for the server's run";

  const Headers fetch = {{"Origin", "null"}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "cors"},
                         {"Sec-Fetch-Dest", "empty"}};
  auto with = [&](Headers h, const std::string& t) {
    h.emplace_back("X-Larkspan-Page-Token", t);
    return h;
  };
  struct Case {
    std::string name, method, target;
    Headers headers;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"its preflight", "OPTIONS", "/__plugin__/api/probe/hello",
       {{"Origin", "null"}, {"Access-Control-Request-Method", "PUT"},
        {"Access-Control-Request-Headers", "content-type,x-larkspan-page-token"}}, true},
      {"a route of its own", "GET", "/__plugin__/api/probe/hello", with(fetch, token), true},
      {"its own settings", "GET", "/__plugin__/api/plugins/probe/settings", with(fetch, token), true},
      {"a file of its own, fetched", "GET", "/plugins/probe/frontend/app.js", with(fetch, token), true},
      {"its script", "GET", "/plugins/probe/frontend/app.js",
       {{"Origin", "null"}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Dest", "script"}}, true},
      {"its picture", "GET", "/plugins/probe/frontend/app.js",
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Dest", "image"}}, true},
      {"a link to one of its pages", "GET", "/plugins/probe/frontend/index.html",
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}}, true},
      {"a route without the token", "GET", "/__plugin__/api/probe/hello", fetch, false},
      {"a file fetched without the token", "GET", "/plugins/probe/frontend/app.js", fetch, false},
      {"another plug-in's route", "GET", "/__plugin__/api/victim/ping", with(fetch, token), false},
      {"another plug-in's settings", "GET", "/__plugin__/api/plugins/victim/settings", with(fetch, token), false},
      {"the server's API", "GET", "/api/settings", with(fetch, token), false},
      {"a change of the server's settings", "PUT", "/api/settings", with(fetch, token), false},
      {"a climb out of its routes", "GET", "/__plugin__/api/probe/%2e%2e/%2e%2e/api/settings", with(fetch, token), false},
      {"a row of its own outside its name", "GET", "/__plugin__/quiz/item/7", with(fetch, token), true},
      {"that row as HEAD", "HEAD", "/__plugin__/quiz/item/7", with(fetch, token), true},
      {"that path by a method no row of its answers", "POST", "/__plugin__/quiz/item/7", with(fetch, token), false},
      {"a path its row takes first", "GET", "/__plugin__/shared/x", with(fetch, token), true},
      {"a path another's row takes", "GET", "/__plugin__/shared/y", with(fetch, token), false},
      {"a row whose handler is missing, so another's answers", "GET", "/__plugin__/quiz/gone", with(fetch, token), false},
      {"its row under another's name", "GET", "/__plugin__/victim/x", with(fetch, token), false},
      {"a path under its own name no row answers", "GET", "/__plugin__/probe/anything", with(fetch, token), true},
      {"another's settings through the query", "GET",
       "/__plugin__/api/probe/x?proxy_path=api/plugins/victim/settings", with(fetch, token), false},
      {"another's file through the query", "GET", "/plugins/probe/frontend/app.js?name=victim&subpath=secret.js",
       with(fetch, token), false},
      {"another plug-in's file, fetched", "GET", "/plugins/victim/frontend/secret.js", with(fetch, token), false},
      {"a token of another plug-in's name", "GET", "/__plugin__/api/victim/ping",
       with(fetch, "victim" + token.substr(5)), false},
      {"a forged token", "GET", "/__plugin__/api/probe/hello", with(fetch, "probe." + std::string(64, '0')), false},
      {"its token from another site", "GET", "/__plugin__/api/probe/hello",
       {{"Origin", "http://evil.example"}, {"X-Larkspan-Page-Token", token}}, false},
      {"a preflight to the server's API", "OPTIONS", "/api/settings", {{"Origin", "null"}}, false},
      {"a script load of the server's API", "GET", "/api/settings",
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Dest", "script"}}, false},
  };
  for (const auto& c : cases) {
    auto r = request(server->port(), c.method, c.target, c.method == "PUT" ? R"({"theme": "evil"})" : "", c.headers);
    if (c.admitted) {
      EXPECT_NE(r.status, 403) << c.name << ": " << r.body;
      EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "null") << c.name;
    } else {
      EXPECT_EQ(r.status, 403) << c.name << ": " << r.body;
    }
    if (c.method == "OPTIONS" && c.admitted) {
      EXPECT_EQ(r.status, 204);
      EXPECT_NE(r.header("Access-Control-Allow-Headers").value_or("").find("X-Larkspan-Page-Token"), std::string::npos);
    }
  }
  EXPECT_EQ(state(), before) << "nothing read, written or deleted";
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
