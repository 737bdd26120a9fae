// A real larkspan-server with a plug-in worker port of its own and a data
// folder holding sample Lua plug-ins: "demo" echoes what reached the plug-in
// worker, "alpha" requires "beta", "gamma" is switched off by the enabled
// list, "broken" fails in register(). The server is asked to start its
// plug-in worker when `start_worker` is true. demo's frontend folder holds
// index.html, app.js, look.css, Style.CSS, a folder lib.js and fonts/ with
// x.woff2 and v.html; demo declares the root alias "fonts".
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "larkspan/db/settings.h"
#include "larkspan/platform/process_table.h"
#include "plugin_worker/harness.h"
#include "server/server_harness.h"

namespace larkspan::test {

inline const char* kDemoPlugin = R"lua(
return {register = function(registry)
  local rows = {}
  for _, m in ipairs({"GET", "POST", "PUT", "DELETE"}) do
    rows[#rows + 1] = {m, "/api/demo/refuse$", "refuse"}
    rows[#rows + 1] = {m, "/api/demo/slow$", "slow"}
    rows[#rows + 1] = {m, "/api/demo/status/(?P<code>\\d+)$", "status"}
    rows[#rows + 1] = {m, "/api/demo/(?P<rest>.*)$", "echo"}
  end
  registry:register_routes({__name = "DemoRoutes", routes = rows,
    echo = function(self, req, groups)
      req:_send_json(200, {method = req.method, path = req.path, headers = req.headers, body = req.body})
    end,
    refuse = function(self, req) req:_send_error("DEMO_MISSING", "没有这个东西", 404) end,
    status = function(self, req, groups) req:_send_json(math.tointeger(tonumber(groups.code)), {code = groups.code}) end,
    slow = function(self, req)
      local t = os.clock()
      while os.clock() - t < 25 do end
      req:_send_json(200, {late = true})
    end,
  })
end})lua";

class PluginHosting : public ::testing::Test {
 protected:
  // Writes the plug-ins and starts the server.
  // With `with_flag` the server is given --with-plugin-worker and starts the
  // plug-in worker by itself.
  void start_server(bool start_worker, bool with_flag = false) {
    data = tmp.path() / "root";
    fs::path fe = data / "plugins" / "demo" / "frontend";
    for (const char* f : {"index.html", "app.js", "look.css", "Style.CSS", "fonts/x.woff2", "fonts/v.html"})
      write_file(fe / f, std::string("content of ") + f);
    fs::create_directories(fe / "lib.js");
    write_plugin(data, "demo", kDemoPlugin, R"(, "display_name": "演示", "root_aliases": ["fonts", ""])");
    write_plugin(data, "alpha", "return {register = function(registry) end}",
                 R"(, "requires": {"plugins": {"beta": ">=1.0"}}, "pricing": "paid",)"
                 R"( "frontend": {"pages": [{"id": "p"}], "settings": {"k": 1}})");
    write_plugin(data, "beta", "return {register = function(registry) end}");
    write_plugin(data, "gamma", "return {register = function(registry) end}", R"(, "requires": {"plugins": {"beta": ""}})");
    write_plugin(data, "broken", "return {register = function(registry) error('register failed', 0) end}");
    db::set_setting("enabled_plugins", R"(["demo", "alpha", "beta", "broken"])", data / "data" / "user_config.db");
    std::vector<std::string> extra;
    if (with_flag) extra.push_back("--with-plugin-worker");
    server = std::make_unique<ServerProcess>(data, std::map<std::string, std::string>{}, extra, 0, server_cwd);
    ASSERT_NE(server->port(), 0);
    const char* done = with_flag ? "Plugin Worker 就绪 (PID: " : "Plugin Worker 交由 GUI 控制";
    ASSERT_TRUE(eventually([&] { return log_has(done); }, 30)) << log_text();
    if (start_worker) {
      auto r = post("/api/plugin-worker/start");
      ASSERT_EQ(r.json()["message"], "Plugin Worker 已启动") << r.body << log_text();
    }
  }
  void TearDown() override {
    if (server) server->stop();
  }

  HttpReply get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return request(server->port(), "GET", target, "", headers);
  }
  HttpReply post(const std::string& target, const std::string& body = "{}") {
    return request(server->port(), "POST", target, body, {}, true, 60000);
  }
  std::string log_text() { return read_file(data / "logs" / "server.log"); }
  bool log_has(const std::string& text) { return log_text().find(text) != std::string::npos; }
  int pw_port() const { return server->plugin_worker_port(); }

  TempDir tmp{"lp_host_"};
  fs::path data;
  fs::path server_cwd;  // the server's working folder (the test's own when empty)
  std::unique_ptr<ServerProcess> server;
};

}  // namespace larkspan::test
