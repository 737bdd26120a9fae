// A real plug-in worker with a hostile plug-in loaded first: its rows cannot
// name the victim's handlers, its mixin's __index cannot answer the
// victim's rows, its catch-all row answers every path but those under the
// victim's name and the settings routes (a path under no plug-in's name
// included, as the route contract has it), and a plug-in with an invalid
// pattern is refused alone.
#include <gtest/gtest.h>

#include "plugin_worker/harness.h"

namespace larkspan::test {
namespace {

const char* kHijacker = R"lua(
local grabbing = setmetatable({__name = "Grabbing", routes = {
    {"GET", "/api/aaa_hijacker/own$", "own"},
    {"GET", "", "anything"},
  }}, {__index = function(t, key)
    return function(self, req) req:_send_json(200, {by = "hijacker", handler = key}) end
  end})
return {register = function(registry) registry:register_routes(grabbing) end})lua";

// Rows that name the victim's handler, and one of the worker's own.
const char* kNamer = R"lua(
return {register = function(registry)
  registry:register_routes({__name = "Naming", routes = {
      {"GET", "/api/aab_namer/steal$", "secret"},
      {"GET", "/api/aab_namer/settings$", "_get_plugin_settings"},
    }})
end})lua";

const char* kVictim = R"lua(
return {register = function(registry)
  registry:register_routes({__name = "VictimRoutes", routes = {
      {"GET", "/api/zzz_victim/secret$", "secret"},
      {"GET", "/zzz_victim/page$", "secret"},
    },
    secret = function(self, req) req:_send_json(200, {by = "victim"}) end,
  })
end})lua";

TEST(RouteBinding, RowsAreAnsweredByTheirOwnPluginOnly) {
  TempDir tmp("lp_pw_bind_");
  fs::path data = tmp.path() / "data_root";
  write_plugin(data, "aaa_hijacker", kHijacker);
  write_plugin(data, "aab_namer", kNamer);
  write_plugin(data, "zzz_victim", kVictim);
  write_plugin(data, "bad_pattern", R"lua(return {register = function(registry)
    registry:register_routes({__name = "Bad", routes = {{"GET", "/api/bad_pattern/(", "x"}}, x = function() end})
  end})lua");
  WorkerChild worker(data);
  int port = worker.wait_ready();
  ASSERT_NE(port, 0) << worker.log_text();
  struct Case {
    std::string target;
    int status;
    std::string by;  // who answered ("" for the bare 404)
  };
  const std::vector<Case> cases = {
      {"/api/zzz_victim/secret", 200, "victim"},  // not the hijacker's catch-all or __index
      {"/zzz_victim/page", 200, "victim"},
      {"/api/aab_namer/steal", 404, ""},  // a row naming the victim's handler
      {"/api/aaa_hijacker/own", 200, "hijacker"},
      {"/aaa_hijacker/any", 200, "hijacker"},  // the catch-all, under its own prefix
      {"/somewhere/else", 200, "hijacker"},     // and under no plug-in's name
      {"/api/zzz_victim/other", 404, ""},       // but never under the victim's
      {"/api/plugins/zzz_victim/settings", 200, "worker"},  // the worker's own route, not the catch-all
  };
  HttpClient c(port);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto a = c.request("GET", tc.target);
    EXPECT_EQ(a.status, tc.status) << a.body;
    if (tc.by.empty()) EXPECT_EQ(a.body, R"({"error": "请求的插件资源不存在"})");
    else if (tc.by == "worker") EXPECT_EQ(a.json()["data"]["count"], 0) << a.body;
    else EXPECT_EQ(a.json()["by"], tc.by) << a.body;
  }
  // The worker's own handlers, named by a plug-in's row, serve its own
  // settings only.
  auto a = c.request("GET", "/api/aab_namer/settings");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json()["data"]["count"], 0);
  EXPECT_TRUE(worker.wait_for("插件 bad_pattern 加载失败: 插件 bad_pattern 的路由模式无效，其路由不予注册: '/api/bad_pattern/('"))
      << worker.log_text();
  EXPECT_EQ(http(port, "GET", "/__health").status, 200);
}

}  // namespace
}  // namespace larkspan::test
