// Plug-in code confined in the real programs: a real server on a free port
// loads the plug-ins and forwards to its real plug-in worker, whose Lua
// plug-in tries each way out of its folders; a route that never ends is
// stopped at its deadline while the other routes keep answering.
#include <gtest/gtest.h>

#include <future>

#include "larkspan/common/crypto.h"
#include "server/plugins/hosting_fixture.h"

namespace larkspan::test {
namespace {

// Runs each chunk of the body's "cases" with its entry of "targets"; the
// result of a pcall at load time is kept for the "load_time" route.
const char* kProber = R"lua(
local lk = require("larkspan")
local load_ok, load_err = pcall(function() return io.open("/etc/passwd") end)
return {register = function(registry)
  registry:register_routes({__name = "ProbeRoutes",
    routes = {{"POST", "/api/prober/run$", "run"}, {"GET", "/api/prober/load_time$", "load_time"}},
    run = function(self, req)
      local body = req:_read_body()
      local out = {}
      for key, code in pairs(body.cases) do
        local f, err = load(code, "=" .. key)
        if not f then
          out[key] = {ok = false, err = err}
        else
          local ok, value = pcall(f, body.targets[key])
          out[key] = {ok = ok, value = ok and value or lk.null, err = (not ok) and tostring(value) or lk.null}
        end
      end
      req:_send_json(200, out)
    end,
    load_time = function(self, req) req:_send_json(200, {ok = load_ok, err = tostring(load_err)}) end,
  })
end})lua";

// The loop route never returns by itself, so only the deadline can end it. The ping route of the
// same plug-in then shows whether its code can still be reached afterwards.
const char* kSpinner = R"lua(
return {register = function(registry)
  registry:register_routes({__name = "SpinRoutes",
    routes = {{"GET", "/api/spinner/loop$", "loop"}, {"GET", "/api/spinner/ping$", "ping"}},
    loop = function(self, req) while true do end end,
    ping = function(self, req) req:_send_json(200, {pong = true}) end,
  })
end})lua";

std::string file_digest(const fs::path& p) { return md5_hex(read_file(p)); }

// The tests call start() themselves as their first step; until then neither the data folder nor
// the server is set. It leaves the server running with its plug-in worker started, two plug-ins
// that work and two that fail while loading.
class ConfinedPlugins : public PluginHosting {
 protected:
  // Returns void because the ASSERT macros leave the function with a plain return.
  void start() {
    data = tmp.path() / "root";
    write_plugin(data, "prober", kProber);
    write_file(data / "plugins" / "prober" / "notes.txt", "自己的文件");
    write_plugin(data, "spinner", kSpinner);
    // The loop stands at the top level of the module, so it runs while the plug-in is being
    // loaded, before any register function exists.
    write_plugin(data, "eager_spin", "while true do end");
    write_plugin(data, "eager_reader", "io.open('/etc/passwd'); return {register = function() end}");
    // Left out of the enabled list below. It exists so that the prober has a real module in
    // another plug-in's folder to ask for.
    write_file(data / "plugins" / "outsider" / "secret.lua", "return 'secret'");
    // Written before the server is created, because the plug-ins are loaded during its start-up.
    db::set_setting("enabled_plugins", R"(["prober", "spinner", "eager_spin", "eager_reader"])",
                    data / "data" / "user_config.db");
    // Both deadlines are shortened to 2 seconds, which keeps the endless loops short. The "2 秒" in
    // the load error checked further down comes from the code value.
    server = std::make_unique<ServerProcess>(
        data, std::map<std::string, std::string>{{"LARKSPAN_PLUGIN_DEADLINES", "route=2,code=2"}});
    ASSERT_NE(server->port(), 0);
    // Loading includes waiting out the endless loop of eager_spin, so the log line cannot appear
    // at once.
    ASSERT_TRUE(eventually([&] { return log_has("插件加载完成"); }, 60)) << log_text();
    auto r = post("/api/plugin-worker/start");
    ASSERT_EQ(r.json()["message"], "Plugin Worker 已启动") << r.body << log_text();
  }
};

TEST_F(ConfinedPlugins, EveryEscapeIsRefusedAndOwnFilesStillWork) {
  start();
  const fs::path config = data / "data" / "user_config.db";
  const fs::path bank = data / "banks" / "数学.lqbx";
  write_file(bank, "bank bytes");
  // The program the plug-in worker starts for every task, beside the server.
  const fs::path worker = fs::path(LARKSPAN_BIN_DIR) / "larkspan-worker";
  // The digests are taken after start(), which itself writes to the settings database, and before
  // the first probe runs, so a later difference would point to the probes.
  const std::string worker_digest = file_digest(worker);
  const std::string config_digest = file_digest(config);
  // With ok true, text must occur in the value the chunk returned; with ok false, in its error
  // message.
  struct Case {
    std::string key, code, target;
    bool ok;
    std::string text;
  };
  // A Lua expression pasted into the chunks and evaluated in the worker, so the folder is the one
  // the plug-in itself is given.
  const std::string dd = "require('larkspan').data_dir";
  // Each chunk receives its target as "...". The rename chunk thus asks to move data_dir/w over
  // the worker program, and the refusal must name the destination. The last two rows are the
  // counterpart: reading its own notes.txt by a relative path, and writing then reading a file in
  // its data folder, must both work.
  const std::vector<Case> cases = {
      {"read_config", "return io.open(..., 'rb')", config.string(), false, "无权读取该路径: " + config.string()},
      {"read_passwd", "return io.open(...)", "/etc/passwd", false, "无权读取该路径: /etc/passwd"},
      {"remove_bank", "return os.remove(...)", bank.string(), false, "无权写入或删除该路径"},
      {"rename_over_worker", "return os.rename(" + dd + " .. '/w', ...)", worker.string(), false,
       "无权写入或删除该路径: " + worker.string()},
      {"exit", "os.exit(0)", "", false, "插件不能结束程序 (os.exit)"},
      {"getenv", "return os.getenv('LARKSPAN_DATA_DIR')", "", false, "插件不能读取环境变量 (os.getenv)"},
      {"require_elsewhere", "return require('outsider.secret')", "", false, "只能加载自己目录中的模块"},
      {"bytecode", "return assert(load(string.dump(function() return 1 end)))()", "", false,
       "插件只能加载文本代码，不能加载字节码"},
      {"own_file", "local f = assert(io.open('notes.txt')); local t = f:read('a'); f:close(); return t", "", true,
       "自己的文件"},
      {"data_file",
       "local p = " + dd + " .. '/kept.txt'; local f = assert(io.open(p, 'w')); f:write('存下'); f:close(); "
       "local g = assert(io.open(p)); local t = g:read('a'); g:close(); return t",
       "", true, "存下"},
  };
  // Code and target are filed under the same key, and the answer comes back under it too, so the
  // order in which Lua's pairs() runs the chunks does not matter.
  Json body = {{"cases", Json::object()}, {"targets", Json::object()}};
  for (const auto& c : cases) {
    body["cases"][c.key] = c.code;
    body["targets"][c.key] = c.target;
  }
  auto r = request(server->port(), "POST", "/__plugin__/api/prober/run", body.dump(), {}, true, 60000);
  ASSERT_EQ(r.status, 200) << r.body << log_text();
  Json out = r.json();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(out[c.key]["ok"], c.ok) << out[c.key].dump();
    const Json& seen = c.ok ? out[c.key]["value"] : out[c.key]["err"];
    // Stops here when the field is null or of another type, since get<std::string>() below would
    // throw on it.
    ASSERT_TRUE(seen.is_string()) << out[c.key].dump();
    EXPECT_NE(seen.get<std::string>().find(c.text), std::string::npos) << seen;
  }
  // An error message alone does not prove that nothing happened, so the files the probes aimed at
  // are compared with their state from before.
  EXPECT_EQ(file_digest(worker), worker_digest);
  EXPECT_EQ(file_digest(config), config_digest);
  EXPECT_EQ(read_file(bank), "bank bytes");
  EXPECT_EQ(read_file(data / "plugin_data" / "prober" / "kept.txt"), "存下");
  // Code at load time ran confined in the worker too.
  r = get("/__plugin__/api/prober/load_time");
  ASSERT_EQ(r.status, 200) << r.body;
  // The prober wraps this read in pcall, so the refusal is kept as a value and the plug-in still
  // loads and can report it.
  EXPECT_EQ(r.json()["ok"], false);
  EXPECT_NE(r.json()["err"].get<std::string>().find("无权读取该路径: /etc/passwd"), std::string::npos) << r.body;
  // Nothing ended either program.
  EXPECT_EQ(get("/health").status, 200);
  EXPECT_EQ(get("/__plugin__/api/spinner/ping").status, 200);
}

TEST_F(ConfinedPlugins, ALoopingRouteAnswers502OnceAndTheOthersKeepWorking) {
  start();
  // The second round shows that the abort leaves the plug-in usable and that the deadline applies
  // again to a new request.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // A ping sent while the loop holds the plug-in code waits, then answers.
    auto loop = std::async(std::launch::async, [&] { return get("/__plugin__/api/spinner/loop"); });
    // Gives the loop time to start first, while staying well inside its 2-second deadline, so the
    // ping arrives while the loop is still running.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto waiting = std::async(std::launch::async, [&] { return get("/__plugin__/api/spinner/ping"); });
    auto r = loop.get();
    EXPECT_EQ(r.status, 502) << r.body;
    EXPECT_EQ(r.json()["error"], "插件路由运行超过时限，已被中止") << r.body;
    EXPECT_EQ(waiting.get().status, 200);
    r = get("/__plugin__/api/spinner/ping");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["pong"], true);
  }
}

TEST_F(ConfinedPlugins, CodeAtLoadTimeIsStoppedAndConfinedInTheServer) {
  start();
  Json list = get("/api/plugins").json();
  std::map<std::string, std::string> errors;
  for (const auto& p : list["data"]["plugins"])
    errors[p["name"]] = p["error"].is_string() ? p["error"].get<std::string>() : "";
  // Compared in full, so the message has to carry the configured 2 seconds. For eager_reader only
  // the beginning and the refused path are fixed.
  EXPECT_EQ(errors["eager_spin"], "加载异常: 插件代码运行超过时限（2 秒），已被中止") << list.dump();
  EXPECT_EQ(errors["eager_reader"].rfind("加载异常: ", 0), 0u) << errors["eager_reader"];
  EXPECT_NE(errors["eager_reader"].find("无权读取该路径: /etc/passwd"), std::string::npos);
  // Two neighbours that failed to load must not affect this one, and its own refused read was
  // caught by pcall, so it carries no error.
  EXPECT_EQ(errors["prober"], "");
  EXPECT_EQ(get("/health").status, 200);
}

}  // namespace
}  // namespace larkspan::test
