// The server forwarding /__plugin__/ requests to its real plug-in worker:
// the request line the worker receives, the headers that cross, relayed
// errors, a worker killed mid-request, and the start that brings it back.
#include <chrono>
#include <future>

#include "server/plugins/hosting_fixture.h"

namespace larkspan::test {
namespace {

std::optional<std::string> header_of(const Json& headers, const std::string& name) {
  for (const auto& [k, v] : headers.items())
    if (str::iequals_ascii(k, name)) return v.get<std::string>();
  return std::nullopt;
}

TEST_F(PluginHosting, RequestsReachTheWorkerWithTheirPathEncodedAgain) {
  start_server(true);
  struct Case {
    std::string method, target, body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string worker_path;  // the target on the worker's request line
    std::string worker_type;  // the Content-Type the worker saw (GETs carry the default too)
  };
  const std::vector<Case> cases = {
      // no query string, no trailing "/"
      {"GET", "/__plugin__/api/demo/items/?page=2", "", {}, "/api/demo/items", "application/json"},
      {"GET", "/__plugin__/api/demo/a%2Fb", "", {}, "/api/demo/a/b", "application/json"},
      {"GET", "/__plugin__/api/demo/a%20b", "", {}, "/api/demo/a%20b", "application/json"},
      {"GET", "/__plugin__/api/demo/%E4%B8%AD%E6%96%87", "", {}, "/api/demo/%E4%B8%AD%E6%96%87", "application/json"},
      // a line break cannot start a header of its own on the worker's request
      {"GET", "/__plugin__/api/demo/x%0D%0AX-Injected:%20yes", "", {}, "/api/demo/x%0D%0AX-Injected:%20yes", "application/json"},
      {"GET", "/__plugin__/api/demo/q%3Fa%23b%25c", "", {}, "/api/demo/q%3Fa%23b%25c", "application/json"},
      {"GET", "/__plugin__/api/demo?proxy_path=api/demo/other", "", {}, "/api/demo/other", "application/json"},
      // only Content-Type crosses; a missing one becomes application/json
      {"POST", "/__plugin__/api/demo/post", R"({"a": 1})",
       {{"Authorization", "Bearer s"}, {"Cookie", "c=1"}, {"X-Extra", "1"}}, "/api/demo/post", "application/json"},
      {"PUT", "/__plugin__/api/demo/put", "plain words", {{"Content-Type", "text/plain"}}, "/api/demo/put",
       "text/plain"},
      {"DELETE", "/__plugin__/api/demo/del", "", {}, "/api/demo/del", "application/json"},
  };
  for (const auto& c : cases) {
    std::string req = c.method + " " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
                      "\r\nConnection: close\r\n";
    bool typed = false;
    for (const auto& [k, v] : c.headers) {
      req += k + ": " + v + "\r\n";
      typed = typed || k == "Content-Type";
    }
    if (!c.body.empty()) {
      if (!typed && c.method != "POST") req += "Content-Type: application/json\r\n";
      req += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
    }
    auto r = send_raw(server->port(), req + "\r\n" + c.body);
    ASSERT_EQ(r.status, 200) << c.target << "\n" << r.body;
    EXPECT_EQ(r.header_names(), (std::vector<std::string>{"Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
                                                         "Access-Control-Allow-Headers", "Access-Control-Max-Age",
                                                         "Content-Type", "Content-Length"}))
        << c.target;
    Json seen = r.json();
    EXPECT_EQ(seen["method"], c.method) << c.target;
    EXPECT_EQ(seen["path"], c.worker_path) << c.target;
    EXPECT_EQ(seen["body"], c.body) << c.target;
    EXPECT_EQ(header_of(seen["headers"], "Content-Type").value_or(""), c.worker_type) << c.target;
    for (const char* leaked : {"Authorization", "Cookie", "X-Extra", "X-Injected", "Origin"})
      EXPECT_FALSE(header_of(seen["headers"], leaked)) << c.target << " " << leaked;
  }
}

TEST_F(PluginHosting, WorkerAnswersAndRefusalsAreRelayed) {
  start_server(true);
  auto r = get("/__plugin__/api/demo/refuse");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json()["error"], "DEMO_MISSING");
  EXPECT_EQ(r.json()["message"], "没有这个东西");
  EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json; charset=utf-8");
  // A path no plug-in route takes: the worker's own 404 comes back as it is.
  r = get("/__plugin__/nothing/here");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error": "请求的插件资源不存在"})");
  // Methods outside the four are not forwarded; nor are the bare prefixes.
  EXPECT_EQ(request(server->port(), "PATCH", "/__plugin__/api/demo/x").status, 501);
  EXPECT_EQ(get("/__plugin__/").status, 404);
  EXPECT_EQ(get("/__plugin__").json()["message"], "请求的资源不存在");
  // A browser page of another site is refused before any forwarding.
  r = get("/__plugin__/api/demo/x", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(r.status, 403);
}

// A plug-in's status outside HTTP's final range never reaches the client as
// it is: 502 at once, whether it is informational (the client would wait for
// a protocol switch), past 599, or past what 32 bits hold.
TEST_F(PluginHosting, StatusesOutsideTheFinalRangeAre502AtOnce) {
  start_server(true);
  struct Case {
    std::string code;
    int status;  // what the client gets
  };
  for (const Case& c : std::vector<Case>{{"200", 200}, {"201", 201}, {"599", 599}, {"101", 502}, {"100", 502},
                                         {"199", 502}, {"600", 502}, {"999", 502}, {"4294967496", 502}}) {
    SCOPED_TRACE(c.code);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = get("/__plugin__/api/demo/status/" + c.code);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.status, c.status) << r.body;
    // far below the forwarder's 30 s wait for an answer
    EXPECT_LT(took, 20.0);
    if (c.status == 502) {
      EXPECT_NE(r.body.find("无效的 HTTP 状态码"), std::string::npos) << r.body;
    } else {
      EXPECT_EQ(r.json()["code"], c.code);
    }
  }
  // The worker's line reaches server.log once the server has re-logged it.
  EXPECT_TRUE(eventually([&] { return log_has("插件 demo 的路由 status 返回了无效的 HTTP 状态码 101"); }, 20)) << log_text();
}

// HEAD under /__plugin__/ is answered as the GET, without the body, whether
// the worker runs or not.
TEST_F(PluginHosting, HeadUnderThePluginPrefixAnswersAsTheGet) {
  start_server(true);
  auto same_as_get = [&](const std::string& target) {
    SCOPED_TRACE(target);
    auto g = get(target);
    auto h = request(server->port(), "HEAD", target);
    EXPECT_EQ(h.status, g.status) << h.body;
    EXPECT_EQ(h.body, "");
    EXPECT_EQ(h.header("Content-Length"), g.header("Content-Length"));
    EXPECT_EQ(h.header("Content-Type"), g.header("Content-Type"));
    return g.status;
  };
  EXPECT_EQ(same_as_get("/__plugin__/api/demo/x"), 200);
  EXPECT_EQ(same_as_get("/__plugin__/api/demo/refuse"), 404);
  EXPECT_EQ(same_as_get("/__plugin__/nothing/here"), 404);
  post("/api/plugin-worker/stop");
  ASSERT_TRUE(eventually([&] { return get("/__plugin__/api/demo/x").status == 503; }, 30)) << log_text();
  EXPECT_EQ(same_as_get("/__plugin__/api/demo/x"), 503);
}

TEST_F(PluginHosting, SettingsKeysWithBlanksAndChineseLettersWorkEndToEnd) {
  start_server(true);
  auto put = request(server->port(), "PUT", "/__plugin__/api/plugins/demo/settings",
                     R"({"a b": "空格", "中文键": "值"})");
  ASSERT_EQ(put.status, 200) << put.body;
  for (const auto& [path, value] : std::vector<std::pair<std::string, std::string>>{
           {"a%20b", "空格"}, {"%E4%B8%AD%E6%96%87%E9%94%AE", "值"}}) {
    auto r = get("/__plugin__/api/plugins/demo/settings/" + path);
    ASSERT_EQ(r.status, 200) << path << " " << r.body;
    EXPECT_NE(r.body.find(dumps_utf8(Json(value))), std::string::npos) << r.body;
  }
  EXPECT_EQ(request(server->port(), "DELETE", "/__plugin__/api/plugins/demo/settings/a%20b").status, 200);
}

TEST_F(PluginHosting, WorkerKilledMidRequestGives502ThenDownUntilStarted) {
  start_server(true);
  auto pids = platform::user_pids_listening_on(pw_port());
  ASSERT_EQ(pids.size(), 1u);
  auto slow = std::async(std::launch::async, [&] { return get("/__plugin__/api/demo/slow"); });
  // The worker is inside the plug-in route once its handler holds the Lua state.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  ::kill(static_cast<pid_t>(pids[0]), SIGKILL);
  auto r = slow.get();
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(r.json()["error"], "PLUGIN_PROXY_ERROR");
  EXPECT_EQ(r.json()["message"].get<std::string>().rfind("代理转发失败: ", 0), 0u) << r.body;
  EXPECT_TRUE(log_has("Plugin proxy forward failed for GET api/demo/slow: "));
  // Gone for good once the server has collected its exit.
  ASSERT_TRUE(eventually([&] { return ::kill(static_cast<pid_t>(pids[0]), 0) != 0; }, 10));
  for (int i = 0; i < 2; ++i) {
    r = get("/__plugin__/api/demo/x");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.json()["error"], "PLUGIN_WORKER_DOWN");
    EXPECT_EQ(r.json()["message"], "Plugin Worker 未运行，请尝试重启澜岫题库");
  }
  r = post("/api/plugin-worker/start");
  EXPECT_EQ(r.json()["message"], "Plugin Worker 已启动") << r.body;
  r = get("/__plugin__/api/demo/back");
  EXPECT_EQ(r.json()["path"], "/api/demo/back") << r.body << log_text();
}

}  // namespace
}  // namespace larkspan::test
