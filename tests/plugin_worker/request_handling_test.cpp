// The real plug-in worker serving sample Lua plug-ins: route dispatch (rows
// on any path, in registry order, none under another installed plug-in's
// name), the preflight, refusal of browser pages, foreign Host names and
// requests without the forwarder's key, keep-alive.
#include <gtest/gtest.h>

#include "larkspan/db/settings.h"
#include "larkspan/plugin/worker/request_handler.h"
#include "plugin_worker/harness.h"

namespace larkspan::test {
namespace {

// Several rows here each test one rule for reading the table. The first gone row names a handler
// the mixin lacks and the second a real one, so the request must fall through to the second. The
// rows two and four have the wrong number of fields, and map uses named keys instead of positions.
// The raw string keeps both backslashes, and Lua's own escape then turns \\d+ into \d+. BadPattern
// registers last, when echo_task and ItemRoutes are already in place.
const char* kItemsPlugin = R"lua(
local lk = require("larkspan")
marks = 0
return {register = function(registry)
  registry:register_task("echo_task", function(task) return {status = "done", message = "echo " .. task.id} end)
  registry:register_routes({__name = "ItemRoutes", routes = {
      {"GET", "/items/(?P<id>[^/]+)(?:/(?P<part>[^/]+))?", "get_item"},
      {"GET", "/api/items/prefix/(?P<id>\\d+)", "get_item"},
      {"get", "/api/items/lower$", "get_item"},
      {"GET", "/api/plugins/items/settings$", "own_settings"},
      {"GET", "/api/items/gone$", "no_such_handler"},
      {"GET", "/api/items/gone$", "get_item"},
      {"GET", "/api/items/boom$", "boom"},
      {"POST", "/api/items/echo$", "echo"},
      {"GET", "/api/items/text$", "text"},
      {"GET", "/api/items/silent$", "silent"},
      {"GET", "/api/items/refuse/(?P<status>\\d+)$", "refuse"},
      {"GET", "/api/items/refuse$", "refuse"},
      {"GET", "/shared/path$", "who"},
      {"GET", "/api/items/mark$", "mark"},
      {"GET", "/api/items/marks$", "marks"},
      {"GET", "/api/items/headers$", "headers"},
      {"GET", "/api/items/two$"},
      {"GET", "/api/items/four$", "get_item", "extra"},
      {method = "GET", pattern = "/api/items/map$", handler = "get_item"},
    },
    get_item = function(self, req, groups) req:_send_json(200, {groups = groups}) end,
    own_settings = function(self, req) req:_send_success({own = true}) end,
    boom = function(self, req) error("kaput", 0) end,
    echo = function(self, req) req:_send_success(req:_read_body(), "回声") end,
    text = function(self, req) return {text = "中文"} end,
    silent = function(self, req) end,
    refuse = function(self, req, groups) req:_send_error("X", "m", tonumber(groups.status)) end,
    who = function(self, req) req:_send_json(200, {who = "items"}) end,
    mark = function(self, req) marks = marks + 1; req:_send_json(200, {marks = marks}) end,
    marks = function(self, req) req:_send_json(200, {marks = marks}) end,
    headers = function(self, req) req:_send_json(200, {headers = req.headers}) end,
  })
  registry:register_routes({__name = "BadPattern", routes = {{"POST", "(", "get_item"}},
    get_item = function(self, req) req:_send_json(200, {}) end})
end})lua";

// Rows outside its own name: paths no installed plug-in's name covers
// answer; one under another installed plug-in's name (loaded, disabled, or
// only listed) never does, and a path a plug-in earlier in the registry
// takes stays that one's.
const char* kZedPlugin = R"lua(
return {register = function(registry)
  local function says(what) return function(self, req, groups) req:_send_json(200, {zed = what, groups = groups}) end end
  registry:register_routes({__name = "ZedRoutes", routes = {
      {"GET", "^/quiz/item/(?P<id>\\d+)$", "quiz"},
      {"GET", "/ghost/(?P<rest>.*)$", "ghost"},
      {"GET", "/shared/path$", "shared"},
      {"GET", "/items/(?P<id>[^/]+)", "stolen"},
      {"GET", "/demo/x$", "stolen"},
      {"GET", "/api/demo/x$", "stolen"},
      {"GET", "/api/plugins/demo/x$", "stolen"},
      {"GET", "/off_plugin/x$", "stolen"},
      {"GET", "/api/plugins/demo/settings$", "stolen"},
    },
    quiz = says("quiz"), ghost = says("ghost"), shared = says("shared"), stolen = says("stolen")})
end})lua";

// A mixin whose metatable answers every missing key by failing: looking a
// handler up in it runs that code.
const char* kMetaRoutesPlugin = R"lua(
local mixin = {__name = "MetaRoutes", routes = {{"GET", "/meta_routes/lookup$", "ghost"}}}
setmetatable(mixin, {__index = function(t, key) error("lookup exploded: " .. key, 0) end})
return {register = function(registry) registry:register_routes(mixin) end})lua";

// The tests share one worker process and one data folder, so what one test stores or counts is
// still there for the next. A test must therefore leave demo's settings empty, as the route table
// expects, and compare the marks counter with an earlier reading instead of with zero.
class RequestHandling : public ::testing::Test {
 protected:
  // The plug-ins and the enabled list are on disk before the worker starts, so it finds them when
  // it loads. off_plugin is written but not enabled, which gives zed a row under the name of an
  // installed, disabled plug-in. broken fails while registering, so the others are tested beside a
  // failed load.
  static void SetUpTestSuite() {
    tmp = new TempDir("lp_pw_req_");
    fs::path data = tmp->path() / "data_root";
    write_plugin(data, "items", kItemsPlugin);
    write_plugin(data, "demo", "return {register = function(registry) end}");
    write_plugin(data, "broken", "return {register = function(registry) error('register failed', 0) end}");
    write_plugin(data, "off_plugin", "return {register = function(registry) end}");
    write_plugin(data, "meta_routes", kMetaRoutesPlugin);
    write_plugin(data, "zed", kZedPlugin);
    db::set_setting("enabled_plugins", R"(["items", "demo", "broken", "meta_routes", "zed"])",
                    data / "data" / "user_config.db");
    worker = new WorkerChild(data);
    port = worker->wait_ready();
    // A port of 0 means the worker did not come up. The log is printed because the child's own
    // output is the best hint at the cause.
    ASSERT_NE(port, 0) << worker->log_text();
  }
  // The worker is deleted before the temporary folder, because the data folder it was started on
  // lies inside that folder.
  static void TearDownTestSuite() {
    delete worker;
    delete tmp;
  }
  // GoogleTest builds a new fixture object for each test, so whatever the suite shares has to be
  // static. The suite owns both pointers, from SetUpTestSuite to TearDownTestSuite.
  static TempDir* tmp;
  static WorkerChild* worker;
  static int port;
};
TempDir* RequestHandling::tmp = nullptr;
WorkerChild* RequestHandling::worker = nullptr;
int RequestHandling::port = 0;

struct RouteCase {
  std::string method, target, body;
  int status;
  std::string answer;  // the exact body
};

// The whole table goes over one connection, so a 404, a 500 or the 180,000-byte body that is
// refused must leave the stream ready for the next request. The /items/8 case right after boom
// shows that a failed handler does not affect the request behind it.
TEST_F(RequestHandling, RoutesAreMatchedInOrderOnOneKeptAliveConnection) {
  // Bodies are compared byte for byte, so the space after a colon, the order of the keys and the
  // unescaped Chinese text are all part of the check.
  const std::string not_found = R"({"error": "请求的插件资源不存在"})";
  const std::string handler_failed = R"({"error": "插件服务内部错误，请稍后重试"})";
  // 90,000 levels: refused by the reader like any bad body, before any walk.
  const std::string deep = std::string(90000, '[') + std::string(90000, ']');
  // Matching starts at the beginning of the path but need not reach its end:
  // /api/items/prefix/12/and/more matches with id 12 because that pattern has no $. An optional
  // group that took no part is left out, so /items/7 yields id alone and no part. For
  // /api/items/refuse there is no status group, tonumber receives nil, and the error goes out with
  // status 400. The row written with a lower-case get does not answer a GET.
  const std::vector<RouteCase> cases = {
      {"GET", "/items/7", "", 200, R"({"groups": {"id": "7"}})"},
      {"GET", "/items/7/a", "", 200, R"({"groups": {"id": "7", "part": "a"}})"},
      {"GET", "/items/a%20b", "", 200, R"({"groups": {"id": "a%20b"}})"},
      {"GET", "/items/7?id=9&x=1", "", 200, R"({"groups": {"id": "7"}})"},
      {"GET", "/items/7//", "", 200, R"({"groups": {"id": "7"}})"},
      {"GET", "/items/7;v=1", "", 200, R"({"groups": {"id": "7"}})"},
      {"GET", "/api/items/prefix/12/and/more", "", 200, R"({"groups": {"id": "12"}})"},
      {"GET", "/api/items/lower", "", 404, not_found},
      // The settings routes are the worker's own: a plug-in row does not shadow them.
      {"GET", "/api/plugins/items/settings", "", 200, R"({"success": true, "data": {"settings": {}, "count": 0}, "message": "ok"})"},
      {"GET", "/api/items/gone", "", 200, R"({"groups": {}})"},
      {"GET", "/api/items/boom", "", 500, handler_failed},
      {"GET", "/items/8", "", 200, R"({"groups": {"id": "8"}})"},
      {"POST", "/api/items/echo", R"({"a": "你"})", 200, R"({"success": true, "data": {"a": "你"}, "message": "回声"})"},
      {"POST", "/api/items/echo", "{", 500, handler_failed},
      {"POST", "/api/items/echo", deep, 500, handler_failed},
      // The mixin with the pattern "(" was refused when it registered, so it
      // breaks no request.
      {"POST", "/nowhere", "", 404, not_found},
      {"GET", "/api/items/text", "", 200, R"({"text": "中文"})"},
      {"GET", "/api/items/refuse", "", 400, R"({"success": false, "error": "X", "message": "m"})"},
      {"GET", "/api/items/refuse/404", "", 404, R"({"success": false, "error": "X", "message": "m"})"},
      {"GET", "/api/items/two", "", 404, not_found},
      {"GET", "/api/items/four", "", 404, not_found},
      {"GET", "/api/items/map", "", 404, not_found},
      {"DELETE", "/items/7", "", 404, not_found},
      {"GET", "/", "", 404, not_found},
      {"POST", "/__health", "", 404, not_found},
      // Rows on paths outside a plug-in's name, in registry order.
      {"GET", "/quiz/item/42", "", 200, R"({"groups": {"id": "42"}, "zed": "quiz"})"},
      {"GET", "/quiz/item/x", "", 404, not_found},
      {"GET", "/ghost/a/b", "", 200, R"({"groups": {"rest": "a/b"}, "zed": "ghost"})"},
      {"GET", "/shared/path", "", 200, R"({"who": "items"})"},
      // Under another installed plug-in's name: never another's row.
      {"GET", "/items/9", "", 200, R"({"groups": {"id": "9"}})"},
      {"GET", "/demo/x", "", 404, not_found},
      {"GET", "/api/demo/x", "", 404, not_found},
      {"GET", "/api/plugins/demo/x", "", 404, not_found},
      {"GET", "/off_plugin/x", "", 404, not_found},
      {"GET", "/api/plugins/demo/settings", "", 200, R"({"success": true, "data": {"settings": {}, "count": 0}, "message": "ok"})"},
  };
  HttpClient c(port);
  for (const auto& tc : cases) {
    auto a = c.request(tc.method, tc.target, tc.body);
    EXPECT_EQ(a.status, tc.status) << tc.method << " " << tc.target;
    EXPECT_EQ(a.body, tc.answer) << tc.method << " " << tc.target;
    EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8") << tc.target;
    // The body with the text 中文 shows the difference: it has 14 characters but 18 bytes, since
    // each of the two Chinese characters takes three bytes in UTF-8. A length counted in
    // characters would cut the body short and spoil the next answer on this connection.
    EXPECT_EQ(a.header("Content-Length"), std::to_string(a.body.size())) << "bytes, not characters: " << tc.target;
    EXPECT_FALSE(a.header("Access-Control-Allow-Origin")) << tc.target;
  }
  // With a start position of 0, rfind can match at the beginning or not at all, so this is a
  // prefix test.
  for (const auto& line : c.status_lines()) EXPECT_EQ(line.rfind("HTTP/1.1 ", 0), 0u) << line;
  // The log comes from another process and may arrive after the HTTP answer, hence the wait. The
  // message is the bare kaput because the plug-in raises it with level 0, which tells Lua to add
  // no source position.
  EXPECT_TRUE(worker->wait_for("插件路由 boom 执行异常: kaput"));
  EXPECT_TRUE(worker->wait_for("插件 items 加载失败: 插件 items 的路由模式无效，其路由不予注册: '('"));
}

// A handler lookup that fails inside plug-in code is a missing handler: the
// worker answers 404 and keeps serving.
TEST_F(RequestHandling, AFailingHandlerLookupIsAMissingHandler) {
  // The second round shows that the first failed lookup left the worker usable. The request to
  // /items/7 checks in each round that another plug-in's routes are unaffected too.
  for (int i = 0; i < 2; ++i) {
    auto r = http(port, "GET", "/meta_routes/lookup");
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(r.json()["error"], "请求的插件资源不存在");
    EXPECT_EQ(http(port, "GET", "/items/7").status, 200);
  }
}

TEST_F(RequestHandling, HealthAnswersOnEveryFormOfItsPath) {
  // The three forms reduce to the same dispatch path: the trailing slash is stripped and the query
  // is cut off before the comparison.
  for (std::string target : {"/__health", "/__health/", "/__health?x=1"}) {
    auto a = http(port, "GET", target);
    ASSERT_EQ(a.status, 200) << target;
    Json h = a.json();
    EXPECT_EQ(h["status"], "ok");
    // Comparing the pid with that of the child shows that the answer comes from the process this
    // suite started and not from some other server on the port.
    EXPECT_EQ(h["pid"], worker->proc().pid());
    EXPECT_EQ(h["mode"], "commander");
    EXPECT_EQ(h["registered_tasks"], Json::array({"echo_task"}));
    EXPECT_EQ(h["max_concurrent"], 3);
    // The keys are compared as an ordered list, so a field that is added, missing or moved fails
    // the test. The value of active_tasks is not checked here, only its presence.
    std::vector<std::string> keys;
    for (const auto& [k, v] : h.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "pid", "mode", "registered_tasks", "active_tasks",
                                              "max_concurrent", "data_dir"}));
    // Whose worker it is: the data folder it was started for.
    EXPECT_FALSE(h["data_dir"].get<std::string>().empty());
  }
}

TEST_F(RequestHandling, OtherMethodsGet501AndThePreflightNoOrigin) {
  // Each method needs a client of its own, because the worker closes the connection after a 501.
  // HEAD is handled like the other unsupported methods, and its answer is expected to carry the
  // text body as well.
  for (std::string method : {"HEAD", "PATCH", "TRACE"}) {
    HttpClient c(port);
    auto a = c.request(method, "/items/7");
    EXPECT_EQ(a.status, 501) << method;
    EXPECT_EQ(a.body, "Unsupported method ('" + method + "')\n");
    EXPECT_TRUE(c.closed_by_peer()) << method;
  }
  auto a = http(port, "OPTIONS", "/anything/at/all");
  EXPECT_EQ(a.status, 204);
  // The full header list is compared, order included, so an Access-Control-Allow-Origin header or
  // any other extra one would fail here. Without that header a browser does not let a page of
  // another origin go on after the preflight.
  EXPECT_EQ(a.headers, (std::vector<std::pair<std::string, std::string>>{
                           {"Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS"},
                           {"Access-Control-Allow-Headers", "Content-Type"}}));
  EXPECT_EQ(a.body, "");
}

TEST_F(RequestHandling, AHandlerThatSendsNothingEndsTheConnection) {
  HttpClient c(port);
  // send is used in place of request because no answer will come: the handler returns without
  // sending, and the closed connection is the only sign the client gets.
  c.send("GET", "/api/items/silent");
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(RequestHandling, BrowserPagesAndForeignHostNamesAreRefused) {
  const std::string p = std::to_string(port);
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {{{"Origin", "http://evil.example"}}, 403},
      {{{"Origin", "http://127.0.0.1:" + p}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Host", "evil.example"}}, 403},
      {{{"Host", "evil.example:" + p}}, 403},
      {{{"Host", "127.0.0.1"}}, 403},
      {{{"Host", "127.0.0.1:" + std::to_string(port + 1)}}, 403},
      {{{"Host", "127.0.0.1.evil.example:" + p}}, 403},
      {{{"Host", "localhost:" + p}}, 200},
      {{{"Host", "LocalHost:" + p}}, 200},
      {{{"Host", "127.0.0.1:" + p}}, 200},
  };
  for (const auto& tc : cases) {
    for (std::string method : {"GET", "OPTIONS"}) {
      auto a = http(port, method, "/__health", "", tc.headers);
      // The table holds the status for GET. An admitted OPTIONS request answers 204 instead of
      // 200, while a refusal is 403 for both methods: the localhost row expects 200 and then 204,
      // the null origin row 403 twice.
      int want = tc.status == 200 && method == "OPTIONS" ? 204 : tc.status;
      EXPECT_EQ(a.status, want) << method << " " << tc.headers[0].first << ": " << tc.headers[0].second;
      EXPECT_FALSE(a.header("Access-Control-Allow-Origin"));
      if (want == 403) {
        EXPECT_TRUE(a.json()["error"].is_string());
      }
    }
  }
  // A refused write changes nothing.
  auto refused = http(port, "PUT", "/api/plugins/demo/settings", R"({"from_page": "x"})",
                      {{"Origin", "http://evil.example"}});
  EXPECT_EQ(refused.status, 403);
  // This read carries no Origin header and is therefore admitted. Its 404 shows that the key
  // from_page was not stored, which the 403 alone would not prove.
  EXPECT_EQ(http(port, "GET", "/api/plugins/demo/settings/from_page").status, 404);
}

// Only the worker's own server (the forwarder's key) reaches routes and
// settings; a request without it, as a page's <img> or <script> sends, runs
// nothing. Health and the preflight stay open.
TEST_F(RequestHandling, OnlyTheForwardersKeyOpensRoutesAndSettings) {
  // key holds the name of the header, not the secret itself; the value the worker accepts is
  // kTestForwarderKey.
  const std::string key = launcher::kForwarderKeyHeader;
  // The counter is a Lua global in the running worker and outlives single requests, so the test
  // notes where it stands before it sends anything that must be refused.
  const int before = http(port, "GET", "/api/items/marks").json()["marks"].get<int>();
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // The wrong key drops the first character and appends a 0, so it has the right length and
  // differs only in content: abcd would become bcd0. The shorter key is a true beginning of the
  // right one, so a comparison that stopped at the shorter length would let it in. Two correct
  // copies are refused as well: the header must appear once.
  const std::vector<Case> refused = {
      {"no key", {{key, ""}}},
      {"a wrong key", {{key, std::string(kTestForwarderKey).substr(1) + "0"}}},
      {"a shorter key", {{key, std::string(kTestForwarderKey).substr(0, 10)}}},
      {"two keys", {{key, kTestForwarderKey}, {key, kTestForwarderKey}}},
      {"what an <img> sends", {{key, ""}, {"Accept", "image/avif,image/webp,*/*"}, {"Sec-Fetch-Dest", "image"},
                               {"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Site", "cross-site"},
                               {"Referer", "http://evil.example/"}}},
  };
  for (const auto& c : refused) {
    // The targets cover a plug-in's route under its own name, a route outside it, a path without a
    // route and the settings. All get the same 403, so /nowhere does not answer its usual 404 and
    // a caller without the key learns nothing about which routes exist.
    for (const std::string target : {"/api/items/mark", "/quiz/item/1", "/nowhere", "/api/plugins/demo/settings"}) {
      auto a = http(port, "GET", target, "", c.headers);
      EXPECT_EQ(a.status, 403) << c.name << " " << target;
      EXPECT_EQ(a.json(), (Json{{"error", "拒绝访问：插件路由只回应本数据目录的 Server 转发的请求"}})) << c.name;
      // The refusal is marked by a response header with the same name as the key's. The status
      // alone would be ambiguous, since a plug-in handler can choose its own error status, as the
      // refuse handler does.
      EXPECT_EQ(a.header(key), "refused") << c.name;
    }
    auto put = http(port, "PUT", "/api/plugins/demo/settings", R"({"planted": "x"})", c.headers);
    EXPECT_EQ(put.status, 403) << c.name;
    EXPECT_EQ(http(port, "GET", "/__health", "", c.headers).status, 200) << c.name;
    EXPECT_EQ(http(port, "OPTIONS", "/api/items/mark", "", c.headers).status, 204) << c.name;
  }
  EXPECT_EQ(http(port, "GET", "/api/items/marks").json()["marks"], before) << "no refused request ran the route";
  EXPECT_EQ(http(port, "GET", "/api/plugins/demo/settings/planted").status, 404);
  // With the key the same route runs and adds exactly one. This shows that the counter does react,
  // so the unchanged value above really means that no refused request reached the handler.
  EXPECT_EQ(http(port, "GET", "/api/items/mark").json()["marks"], before + 1);
}

// The request as plug-in code sees it never holds the forwarder's key.
TEST_F(RequestHandling, PluginCodeNeverSeesTheKey) {
  // The X-Other header proves that request headers do reach plug-in code; without it, an empty
  // header table would pass the test too.
  auto a = http(port, "GET", "/api/items/headers", "", {{"X-Other", "kept"}});
  ASSERT_EQ(a.status, 200) << a.body;
  Json headers = a.json()["headers"];
  EXPECT_EQ(headers["X-Other"], "kept");
  for (const auto& [k, v] : headers.items()) {
    // Header names are case-insensitive in HTTP, so the key's name must be absent in any spelling.
    // The next check looks for the secret's value under every other name as well.
    EXPECT_FALSE(str::iequals_ascii(k, launcher::kForwarderKeyHeader)) << k;
    EXPECT_NE(v, kTestForwarderKey) << k;
  }
}

TEST_F(RequestHandling, IdleKeptAliveConnectionsNeverHoldUpHealth) {
  // The clients are kept in the vector so that their connections stay open until the test ends.
  // Each has completed one request, which leaves it in the idle state between two requests.
  std::vector<std::unique_ptr<HttpClient>> idle;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(std::make_unique<HttpClient>(port));
    ASSERT_EQ(idle.back()->request("GET", "/items/" + std::to_string(i)).status, 200);
  }
  // And a few that never sent anything.
  std::vector<std::unique_ptr<HttpClient>> silent;
  for (int i = 0; i < 5; ++i) silent.push_back(std::make_unique<HttpClient>(port));

  // steady_clock is used because it never jumps when the system time is set.
  auto started = std::chrono::steady_clock::now();
  auto a = http(port, "GET", "/__health");
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(a.status, 200);
  EXPECT_LT(took, 1.0) << "a generous bound: health must not wait for idle connections";

  // The idle connections were kept open and still serve.
  for (int i = 0; i < 20; ++i) {
    // The id differs from the first round and from client to client, for example again3 for client
    // 3, so an old answer or one meant for another connection would be noticed.
    auto again = idle[static_cast<size_t>(i)]->request("GET", "/items/again" + std::to_string(i));
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.json()["groups"]["id"], "again" + std::to_string(i));
  }
}

TEST_F(RequestHandling, ConnectionCloseAndHttp10AreHonoured) {
  {
    HttpClient c(port);
    auto a = c.request("GET", "/__health", "", {{"Connection", "close"}});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Connection"), "close");
    EXPECT_TRUE(c.closed_by_peer());
  }
  {
    // HTTP/1.0 without Host: one request per connection unless it asks to keep it.
    HttpClient c(port);
    // This request has neither a Host header nor a key. A missing Host is accepted here, unlike a
    // foreign one, and health needs no key.
    c.send_raw("GET /__health HTTP/1.0\r\n\r\n");  // open without the key
    EXPECT_EQ(c.receive().status, 200);
    EXPECT_TRUE(c.closed_by_peer());
    HttpClient k(port);
    // The second pass is the real check: it can only succeed if the worker kept the HTTP/1.0
    // connection open after the first answer.
    for (int i = 0; i < 2; ++i) {
      k.send_raw("GET /items/" + std::to_string(i) + " HTTP/1.0\r\n" + launcher::kForwarderKeyHeader + ": " +
                 kTestForwarderKey + "\r\nConnection: keep-alive\r\n\r\n");
      auto a = k.receive();
      EXPECT_EQ(a.header("Connection"), "keep-alive");
      EXPECT_EQ(a.json()["groups"]["id"], std::to_string(i));
    }
  }
  {
    // An unread body is skipped, so the next request on the connection is read cleanly.
    HttpClient c(port);
    // No route takes this DELETE, so no handler reads its 17-byte body. Left in the stream, those
    // bytes would be taken for the start of the next request line.
    EXPECT_EQ(c.request("DELETE", "/items/1", R"({"ignored": true})").status, 404);
    EXPECT_EQ(c.request("GET", "/items/2").json()["groups"]["id"], "2");
  }
}

TEST_F(RequestHandling, AClientThatWaitsForLeaveToSendItsBodyGetsIt) {
  HttpClient c(port);
  const std::string body = R"({"k": "v"})";
  c.send_raw("POST /api/items/echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
             launcher::kForwarderKeyHeader + ": " + kTestForwarderKey + "\r\nExpect: 100-continue\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n");
  // The body is held back until the interim 100 arrives. The echo handler's final answer is then a
  // second response on the same connection, which is why receive is called twice.
  EXPECT_EQ(c.receive().status, 100);
  c.send_raw(body);
  auto a = c.receive();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json()["data"]["k"], "v");
  // Answered before the body was asked for: no 100, and the connection ends.
  HttpClient d(port);
  // The plug-in nobody does not exist, so the 404 is decided without the body, and the five
  // announced bytes are never sent. Closing the connection spares the worker from guessing whether
  // they are still to come.
  d.send_raw("PUT /api/plugins/nobody/settings HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
             launcher::kForwarderKeyHeader + ": " + kTestForwarderKey + "\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(d.receive().status, 404);
  EXPECT_TRUE(d.closed_by_peer());
}

TEST_F(RequestHandling, AChunkedBodyIsReadAndTheConnectionGoesOn) {
  HttpClient c(port);
  // Chunk sizes are hexadecimal byte counts. The first chunk holds the 4 bytes {"k" and the second
  // 8 bytes, of which 分 alone takes three. The ;x=1 after the 8 is a chunk extension that the
  // reader must ignore, and the chunk of size 0 followed by an empty line ends the body.
  c.send_raw("POST /api/items/echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
             launcher::kForwarderKeyHeader + ": " + kTestForwarderKey + "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
             "4\r\n{\"k\"\r\n8;x=1\r\n: \"分\"}\r\n0\r\n\r\n");
  auto a = c.receive();
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json()["data"]["k"], "分");
  // The chunks' end was found, so the same connection carries the next request.
  EXPECT_EQ(c.request("GET", "/items/9").json()["groups"]["id"], "9");
}

// The function is called directly, so this test needs no worker and stands outside the fixture.
TEST(DispatchPath, IsThePathOfTheTargetUndecoded) {
  // Only the last segment loses its parameters: /a;p/b;q=1 becomes /a;p/b. The root path becomes
  // an empty string because trailing slashes are stripped, and //host/p loses host because two
  // leading slashes introduce a host name. An encoded slash stays %2F, so it cannot split a
  // segment.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/api/x", "/api/x"},           {"/api/x//", "/api/x"},     {"/", ""},
      {"/a?b=/c", "/a"},              {"/a#frag", "/a"},          {"/a;p/b;q=1", "/a;p/b"},
      {"/a%2Fb", "/a%2Fb"},           {"http://h:1/p/q?x", "/p/q"}, {"//host/p", "/p"},
      {"/__health/?x=1", "/__health"}, {"", ""},
  };
  for (const auto& [target, path] : cases) EXPECT_EQ(plugin_worker::dispatch_path(target), path) << target;
}

}  // namespace
}  // namespace larkspan::test
