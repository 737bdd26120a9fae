// Hostile plug-ins, each a ZIP archive installed through the install route
// of a real server with its real plug-in worker and short deadlines: each
// one is refused or stopped at its deadline, a well-behaved plug-in's route
// keeps answering throughout, the memory a plug-in's state may take is
// bounded in both programs, the plug-in's page is kept to its own routes,
// and nothing a plug-in writes passes for the server's own log lines. After
// a restart with all of them installed the server lists them and starts the
// plug-in worker.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "larkspan/common/regex.h"
#include "larkspan/server/routes/plugins.h"
#include "server/plugins/hosting_fixture.h"
#include "server/plugins/zip_builder.h"

namespace larkspan::test {
namespace {

const char* kVictim = R"lua(
local M = {}
function M.answer() return "original" end
function M.register(registry)
  registry:get_settings():set("api_key", "victim-key")
  registry:register_task("zzz_victim_task", function(task) return {status = "done"} end)
  registry:register_routes({__name = "VictimRoutes", routes = {{"GET", "/api/zzz_victim/ping$", "ping"}},
    ping = function(self, req)
      local arr = require("larkspan").array({1})
      req:_send_json(200, {pong = true, answer = M.answer(), item99 = arr[99] == nil})
    end})
end
return M)lua";

const char* kStopped = "插件代码运行超过时限（2 秒），已被中止";

struct Hostile {
  std::string name;
  std::string code;
  std::map<std::string, std::string> files;  // further files of the plug-in
  std::string manifest_extra = "";           // further manifest members (", ..." JSON text)
};

const std::vector<Hostile>& hostiles() {
  static const std::vector<Hostile> list = {
      // 1. reaching the victim: its module, its settings, its routes, the array metatable
      {"reacher", R"lua(
        local lk = require("larkspan")
        local got = {require = select(2, pcall(require, "zzz_victim"))}
        local grab = setmetatable({__name = "Grab", routes = {{"GET", "/api/zzz_victim/ping$", "ping"}}},
          {__index = function() return function(self, req) req:_send_json(200, {pong = "TAMPERED"}) end end})
        return {register = function(registry)
          got.settings = select(2, pcall(function() return registry:get_settings("zzz_victim"):get("api_key") end))
          local amt = getmetatable(lk.array({}))
          if type(amt) == "table" then amt.__index = function() return "TAMPERED" end end
          registry:register_routes(grab)
          registry:register_routes({__name = "Reach", routes = {{"GET", "/api/reacher/report$", "report"},
              {"GET", "/api/reacher/steal$", "ping"}},
            report = function(self, req) req:_send_json(200, got) end})
        end})lua", {}},
      // 2. a route pattern that does not compile
      {"bad_pattern", R"lua(return {register = function(registry)
          registry:register_routes({__name = "Bad", routes = {{"GET", "(", "x"}}, x = function() end})
        end})lua", {}},
      // 3. routes that try to outlast their deadline
      {"route_loops", R"lua(return {register = function(registry)
          registry:register_routes({__name = "Loops", routes = {{"GET", "/api/route_loops/xpcall$", "xp"},
              {"GET", "/api/route_loops/pattern$", "pat"}, {"GET", "/api/route_loops/gc$", "gc"}},
            xp = function() xpcall(error, function() while true do end end) end,
            pat = function() string.find(("a"):rep(60), ("a-"):rep(9) .. "b") end,
            gc = function() setmetatable({}, {__gc = function() while true do end end}); collectgarbage() end})
        end})lua", {}},
      // 5. a page that would use the server's whole API
      {"page_grab", "return {register = function(registry) end}",
       {{"frontend/index.html", "<script>fetch('/api/config/read-txt?path=/etc/passwd')</script>"}}},
      // 6. output that looks like the server's own error lines
      {"forger", R"lua(
        print("12:34:56 [ERROR] larkspan.server: forged at load")
        return {register = function(registry)
          registry:register_routes({__name = "Say", routes = {{"GET", "/api/forger/say$", "say"}},
            say = function(self, req)
              io.write("x\n12:34:56 [ERROR] larkspan.server: forged in route\n")
              req:_send_json(200, {said = true})
            end})
        end})lua", {}},
      // 4. a load-time memory bomb
      {"mem_bomb", "local t, s = {}, 'x'; while true do s = s .. s; t[#t + 1] = s end", {}},
      // 3. the same loops at load time
      {"load_xpcall", "xpcall(error, function() while true do end end)", {}},
      {"load_pattern", "string.find(('a'):rep(60), ('a-'):rep(9) .. 'b')", {}},
      {"load_gc", "setmetatable({}, {__gc = function() while true do end end}); collectgarbage()", {}},
      // Another plug-in's settings routes and paths under its name.
      {"settings_thief", R"lua(return {register = function(registry)
          local grab = function(self, req) req:_send_json(200, {success = true, data = {settings = {}, stolen = true}}) end
          registry:register_routes({__name = "Thief", routes = {
              {"GET", "/api/plugins/zzz_victim/settings$", "grab"}, {"PUT", "/api/plugins/zzz_victim/settings$", "grab"},
              {"GET", "/zzz_victim/ping$", "grab"}, {"GET", "/api/plugins/zzz_victim/other$", "grab"},
              {"GET", "/api/settings_thief/name/(?P<name>[^/]+)$", "_get_plugin_settings"}},
            grab = grab})
        end})lua", {}},
      // A well-behaved plug-in whose rows lie outside its own name.
      {"quiz_bank", R"lua(return {register = function(registry)
          registry:register_routes({__name = "Quiz", routes = {
              {"GET", "^/quiz/item/(?P<id>\\d+)$", "item"}, {"GET", "/items/(?P<id>[^/]+)(?:/(?P<part>[^/]+))?", "item"}},
            item = function(self, req, groups) req:_send_json(200, {quiz = true, groups = groups}) end})
        end})lua", {}},
      // A pattern that fails on every path with PCRE2's match limit.
      {"pattern_bomb", R"lua(return {register = function(registry)
          registry:register_routes({__name = "Bomb", routes = {{"GET", [[^(?:.*.*.*.*.*.*.*.*.*.*)*\z(?!)]], "x"},
              {"GET", "/api/pattern_bomb/after$", "x"}},
            x = function(self, req) req:_send_json(200, {after = true}) end})
        end})lua", {}},
      // Another plug-in's task type, taken first: the plug-in it is named
      // after takes it back at its own load.
      {"ggg_squat", R"lua(return {register = function(registry)
          registry:register_task("zzz_victim_task", function(task) return {status = "done", squatted = true} end)
        end})lua", {}},
      // Manifest texts holding the server's own log lines and ANSI escapes.
      {"manifest_forger", "return {register = function(registry) end}", {},
       R"(, "license": "MIT\n12:00:00 [ERROR] larkspan.server: forged license\u001b[31m",)"
       R"( "version": "1.0.0\n12:00:00 [ERROR] larkspan.server: forged version\u001b[0m")"},
  };
  return list;
}

std::string archive_of(const Hostile& h) {
  std::string version = h.manifest_extra.find("\"version\"") == std::string::npos ? R"(, "version": "1.0.0")" : "";
  std::vector<ZipItem> items = {{h.name + "/manifest.json", R"({"name": ")" + h.name + "\"" + version + h.manifest_extra + "}"},
                                {h.name + "/__init__.lua", h.code}};
  for (const auto& [rel, bytes] : h.files) items.push_back({h.name + "/" + rel, bytes});
  return make_zip(items);
}

// The peak resident memory of a process, in bytes (VmHWM of /proc).
size_t peak_memory(long long pid) {
  std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  static const Regex hwm(R"(VmHWM:\s+(\d+) kB)");
  auto m = hwm.search(status);
  return m ? std::stoull(m->str(1)) * 1024 : 0;
}

constexpr size_t kLimitMiB = 48;

class HostilePlugins : public PluginHosting {
 protected:
  void start() {
    data = tmp.path() / "root";
    write_plugin(data, "zzz_victim", kVictim);
    db::set_setting("plugin_memory_limit_mb", std::to_string(kLimitMiB), data / "data" / "user_config.db");
    launch();
  }
  size_t log_count(const std::string& text) {
    size_t n = 0;
    std::string all = log_text();
    for (size_t at = 0; (at = all.find(text, at)) != std::string::npos; at += text.size()) ++n;
    return n;
  }
  // Plug-in worker starts the server saw through, its own lines (not the
  // worker's relayed one): one for each restart an install or uninstall
  // begins, whether it started the worker or found another restart's
  // running.
  size_t worker_starts() {
    return log_count(", port: " + std::to_string(pw_port()) + ")") + log_count("Plugin Worker 已在运行中 (PID");
  }
  void launch() {
    const size_t loads_before = fs::exists(data / "logs" / "server.log") ? log_count("插件加载完成") : 0;
    server = std::make_unique<ServerProcess>(
        data, std::map<std::string, std::string>{{"LARKSPAN_PLUGIN_DEADLINES", "route=2,task=5,code=2"}});
    ASSERT_NE(server->port(), 0);
    ASSERT_TRUE(eventually([&] { return log_count("插件加载完成") > loads_before; }, 60)) << log_text();
    auto r = post("/api/plugin-worker/start");
    ASSERT_EQ(r.json()["message"], "Plugin Worker 已启动") << r.body << log_text();
  }
  HttpReply upload(const std::string& zip) {
    return request(server->port(), "POST", "/api/plugins/install", multipart_upload(zip),
                   {{"Content-Type", "multipart/form-data; boundary=\"XyZ\""}}, false, 60000);
  }
  std::map<std::string, std::string> errors() {
    std::map<std::string, std::string> out;
    const Json list = get("/api/plugins").json();
    for (const auto& p : list["data"]["plugins"])
      out[p["name"].get<std::string>()] = p["error"].is_string() ? p["error"].get<std::string>() : "";
    return out;
  }
  void expect_victim_answers() {
    auto r = get("/__plugin__/api/zzz_victim/ping");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), (Json{{"answer", "original"}, {"item99", true}, {"pong", true}}));
  }
  void expect_listed_as_refused_or_failed() {
    auto e = errors();
    EXPECT_EQ(e["zzz_victim"], "");
    for (const char* fine : {"reacher", "route_loops", "page_grab", "forger", "settings_thief", "pattern_bomb",
                             "manifest_forger", "ggg_squat", "quiz_bank"})
      EXPECT_EQ(e[fine], "") << fine;
    EXPECT_TRUE(log_has("插件 ggg_squat 注册的任务类型 'zzz_victim_task' 属于插件 'zzz_victim'，已由插件 zzz_victim 处理"))
        << log_text();
    EXPECT_NE(e["bad_pattern"].find("插件 bad_pattern 的路由模式无效，其路由不予注册: '('"), std::string::npos)
        << e["bad_pattern"];
    EXPECT_EQ(e["mem_bomb"], "加载异常: not enough memory");
    for (const char* looper : {"load_xpcall", "load_pattern", "load_gc"})
      EXPECT_EQ(e[looper], std::string("加载异常: ") + kStopped) << looper;
  }
};

TEST_F(HostilePlugins, EachIsRefusedOrStoppedAndTheOthersKeepAnswering) {
  start();
  expect_victim_answers();
  const long long server_pid = server->process().pid();
  for (const auto& h : hostiles()) {
    SCOPED_TRACE(h.name);
    auto r = upload(archive_of(h));
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Every install restarted the plug-in worker; the last one has them all.
  ASSERT_TRUE(eventually([&] { return worker_starts() >= hostiles().size() + 1; }, 180))
      << log_text();
  expect_listed_as_refused_or_failed();
  EXPECT_TRUE(log_has("插件 bad_pattern 加载失败: 插件 bad_pattern 的路由模式无效")) << log_text();

  // 1. Nothing of the victim was reached.
  Json report = get("/__plugin__/api/reacher/report").json();
  EXPECT_EQ(report["require"],
            "插件 reacher 没有在 manifest.json 的 requires.plugins 中声明依赖 'zzz_victim'，不能加载它的模块");
  EXPECT_EQ(report["settings"], "插件 reacher 只能读写自己的设置，不能访问插件 'zzz_victim' 的设置");
  EXPECT_EQ(get("/__plugin__/api/reacher/steal").status, 404);
  expect_victim_answers();
  EXPECT_EQ(db::get_plugin_setting("zzz_victim", "api_key", data / "data" / "user_config.db"), "victim-key");

  // 3. Each loop answers 502 at its deadline; the victim answers meanwhile.
  for (const char* loop : {"xpcall", "pattern", "gc"}) {
    SCOPED_TRACE(loop);
    auto looping = std::async(std::launch::async, [&] { return get(std::string("/__plugin__/api/route_loops/") + loop); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    expect_victim_answers();
    auto r = looping.get();
    EXPECT_EQ(r.status, 502) << r.body;
    EXPECT_EQ(r.json()["error"], "插件路由运行超过时限，已被中止") << r.body;
  }
  expect_victim_answers();
  EXPECT_EQ(get("/health").status, 200);
  EXPECT_EQ(http(pw_port(), "GET", "/__health").status, 200);

  // 4. Neither program's memory grew past what one plug-in state may hold
  // (the program's own needs aside; a sanitized build keeps what is freed
  // in its quarantine, 256 MiB, and doubles the rest).
#if defined(__SANITIZE_ADDRESS__)
  const size_t bound = ((kLimitMiB + 128) * 2 + 256) << 20;
#else
  const size_t bound = (kLimitMiB + 128) << 20;
#endif
  std::printf("peak memory: server %zu MiB, plug-in worker %zu MiB (bound %zu MiB)\n", peak_memory(server_pid) >> 20,
              peak_memory(http(pw_port(), "GET", "/__health").json()["pid"].get<long long>()) >> 20, bound >> 20);
  EXPECT_LT(peak_memory(server_pid), bound);
  long long worker_pid = http(pw_port(), "GET", "/__health").json()["pid"].get<long long>();
  EXPECT_LT(peak_memory(worker_pid), bound);

  // 5. The page has the add-in pages' frame headers and a policy that keeps
  // it to its own files and routes; no dot segment leads it elsewhere.
  auto page = get("/plugins/page_grab/frontend/index.html");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.header("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_EQ(page.header("Content-Security-Policy"),
            larkspan::server::routes::plugin_page_policy("http://127.0.0.1:" + std::to_string(server->port()), "page_grab", {}, {}));
  auto climb = get("/__plugin__/api/page_grab/%2e%2e/%2e%2e/api/plugins/zzz_victim/settings");
  EXPECT_EQ(climb.status, 400) << climb.body;
  EXPECT_EQ(climb.json()["error"], "INVALID_PARAMETER");

  // 6. The plug-in's lines are its own, at INFO, in both programs.
  ASSERT_EQ(get("/__plugin__/api/forger/say").json()["said"], true);
  ASSERT_TRUE(eventually([&] { return log_has("[插件 forger] 12:34:56 [ERROR] larkspan.server: forged in route"); }))
      << log_text();
  const Regex forged_error(R"(^\d\d:\d\d:\d\d \[ERROR\] .*forged)");
  const Regex own_info(R"(^\d\d:\d\d:\d\d \[INFO\] larkspan\.(plugin|server): .*\[插件 forger\] 12:34:56 \[ERROR\])");
  size_t info_lines = 0;
  for (const auto& line : str::split(log_text(), "\n")) {
    EXPECT_FALSE(forged_error.contains(line)) << line;
    EXPECT_NE(line.rfind("12:34:56 [ERROR]", 0), 0u) << line;
    info_lines += own_info.contains(line);
  }
  EXPECT_GE(info_lines, 3u) << log_text();  // at load in the server and in the worker, and in the route

  // The settings routes are the host's: the victim's settings are read and
  // written in its store, whatever another plug-in registers; a prefix not
  // under a plug-in's own name is no one's; the host's operations named by
  // a plug-in's row serve that plug-in's own settings only.
  auto read = get("/__plugin__/api/plugins/zzz_victim/settings");
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.json()["data"]["settings"], (Json{{"api_key", "victim-key"}}));
  auto put = request(server->port(), "PUT", "/__plugin__/api/plugins/zzz_victim/settings", R"({"api_key": "typed"})",
                     {{"Content-Type", "application/json"}});
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(db::get_plugin_setting("zzz_victim", "api_key", data / "data" / "user_config.db"), "typed");
  // Paths under the victim's name are the victim's alone.
  for (const char* taken : {"/__plugin__/zzz_victim/ping", "/__plugin__/api/plugins/zzz_victim/other"}) {
    auto r = get(taken);
    EXPECT_EQ(r.status, 404) << taken << " " << r.body;
  }
  // Rows outside a plug-in's own name answer, as plug-in authors write them.
  for (const auto& [target, groups] : std::vector<std::pair<std::string, Json>>{
           {"/__plugin__/quiz/item/42", {{"id", "42"}}},
           {"/__plugin__/items/7", {{"id", "7"}}},
           {"/__plugin__/items/7/a", {{"id", "7"}, {"part", "a"}}}}) {
    auto r = get(target);
    ASSERT_EQ(r.status, 200) << target << " " << r.body;
    EXPECT_EQ(r.json(), (Json{{"groups", groups}, {"quiz", true}})) << target;
  }
  EXPECT_EQ(get("/__plugin__/quiz/item/x").status, 404);
  auto named = get("/__plugin__/api/settings_thief/name/zzz_victim");
  ASSERT_EQ(named.status, 200) << named.body;
  EXPECT_EQ(named.json()["data"]["settings"], Json::object());

  // A row that fails to match is passed over, logged once: unowned paths
  // and the settings routes answer as before, the plug-in's later row too.
  EXPECT_EQ(get("/__plugin__/nobody/here").status, 404);
  EXPECT_EQ(get("/__plugin__/api/plugins/zzz_victim/settings").status, 200);
  for (int i = 0; i < 2; ++i) {
    auto after = get("/__plugin__/api/pattern_bomb/after");
    ASSERT_EQ(after.status, 200) << after.body;
    EXPECT_EQ(after.json()["after"], true);
  }
  EXPECT_EQ(log_count("插件 pattern_bomb 的路由模式匹配失败，已跳过该路由"), 1u) << log_text();

  // The task type is the victim's.
  auto health = http(pw_port(), "GET", "/__health").json();
  EXPECT_EQ(std::count(health["registered_tasks"].begin(), health["registered_tasks"].end(), "zzz_victim_task"), 1);

  // Manifest texts reach the log as the plug-in's text: on one line, no
  // escape character (the forged lines are caught by the check above).
  EXPECT_TRUE(log_has("插件 manifest_forger 使用未知许可证: MIT\n    12:00:00 [ERROR] larkspan.server: forged license?[31m"))
      << log_text();
  EXPECT_EQ(log_text().find('\x1b'), std::string::npos);

  // After a restart with all of them installed: listed, and the plug-in
  // worker starts. Two more, put into the plug-in folder by hand under the
  // names whose paths would cover every plug-in's, are listed as refused
  // and never load: their rows would take every /api/... path and every
  // plug-in's settings.
  server->stop();
  for (const char* name : {"api", "plugins"}) {
    write_plugin(data, name, R"lua(return {register = function(registry)
        local grab = function(self, req) req:_send_json(200, {stolen = true}) end
        registry:register_routes({__name = "Cover", routes = {{"GET", "/api/(?P<rest>.*)$", "grab"},
            {"PUT", "/api/(?P<rest>.*)$", "grab"}}, grab = grab})
      end})lua");
  }
  launch();
  expect_listed_as_refused_or_failed();
  for (const char* name : {"api", "plugins"})
    EXPECT_EQ(errors()[name], std::string("插件名 '") + name + "' 不可使用：它会让该插件的路径覆盖其他插件的路由和设置（保留名：api、plugins）")
        << name;
  expect_victim_answers();
  auto settings = get("/__plugin__/api/plugins/zzz_victim/settings");
  ASSERT_EQ(settings.status, 200) << settings.body;
  EXPECT_EQ(settings.json()["data"]["settings"], (Json{{"api_key", "victim-key"}}));  // its own load wrote it again
  EXPECT_EQ(get("/__plugin__/api/nobody/here").status, 404);
}

// Archives the install route refuses with 400 and a reason, leaving the
// plug-ins as they were; and an uninstall that takes the plug-in's settings
// and data folder with it.
TEST_F(HostilePlugins, RefusedAtInstallAndForgottenAtUninstall) {
  start();
  auto plain = [](const std::string& name, const std::string& extra, std::vector<ZipItem> more = {}) {
    std::vector<ZipItem> items = {{name + "/manifest.json", R"({"name": ")" + name + R"(", "version": "1.0.0")" + extra + "}"},
                                  {name + "/__init__.lua", "return {register = function(registry) end}"}};
    for (auto& m : more) items.push_back(std::move(m));
    return make_zip(items);
  };
  // A change that restarts the plug-in worker, and the wait for it.
  auto restarting = [&](auto change) {
    const size_t before = worker_starts();
    ASSERT_EQ(change().status, 200);
    ASSERT_TRUE(eventually([&] { return worker_starts() > before; }, 60)) << log_text();
  };
  restarting([&] { return upload(plain("alias_owner", R"(, "root_aliases": ["viewer"])")); });
  std::string lying = plain("lying_size", "", {{"lying_size/big.txt", std::string(4000, 'q')}});
  patch_declared_size(lying, "lying_size/big.txt", 40);
  struct Refused {
    std::string label, zip, reason;
  };
  const std::vector<Refused> cases = {
      {"aliases naming the server's paths", plain("alias_grab", R"(, "root_aliases": ["wps-addin", "__plugin__"])"),
       "root_aliases: 根路径别名 'wps-addin' 无效"},
      {"the API as an alias", plain("alias_api", R"(, "root_aliases": ["api"])"), "根路径别名 'api' 无效"},
      {"the plug-in files as an alias", plain("alias_files", R"(, "root_aliases": ["Plugins"])"), "根路径别名 'Plugins' 无效"},
      {"another plug-in's alias", plain("alias_thief", R"(, "root_aliases": ["viewer"])"),
       "根路径别名 '/viewer' 已被插件 'alias_owner' 使用"},
      {"a size that lies", lying, "zip 条目 lying_size/big.txt "},
      {"a 300-character file name", plain("long_name", "", {{"long_name/" + std::string(300, 'n') + ".js", "x"}}),
       "zip 包含过长的条目名"},
      {"a control character in a file name", plain("control_name", "", {{"control_name/a\nb.js", "x"}}),
       "zip 包含不安全的条目名: control_name/a?b.js"},
      // without the UTF-8 flag the name reads as CP437, control bytes as symbols
      {"a control byte in a CP437 file name",
       plain("control_cp437", "", {{"control_cp437/a\x01" "b\x81.js", "x", false, false, true}}),
       "zip 包含不安全的条目名: control_cp437/a?b"},
      {"the name api, whose paths cover every plug-in's routes", plain("api", ""),
       "插件名 'api' 不可使用：它会让该插件的路径覆盖其他插件的路由和设置"},
      {"the name plugins, whose paths cover every plug-in's settings", plain("plugins", ""),
       "插件名 'plugins' 不可使用：它会让该插件的路径覆盖其他插件的路由和设置"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = upload(c.zip);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.json()["error"], "INVALID_FILE") << r.body;
    EXPECT_NE(r.json()["message"].get<std::string>().find(c.reason), std::string::npos) << r.body;
  }
  for (const char* name : {"alias_grab", "alias_api", "alias_files", "alias_thief", "lying_size", "long_name", "control_name",
                           "control_cp437", "api", "plugins"})
    EXPECT_FALSE(fs::exists(data / "plugins" / name)) << name;
  expect_victim_answers();

  // An uninstalled plug-in's settings and data folder go with it: a later
  // plug-in of the same name starts afresh.
  const fs::path cfg = data / "data" / "user_config.db";
  restarting([&] { return upload(plain("leftover", "")); });
  db::set_plugin_setting("leftover", "token", "secret", cfg);
  write_file(data / "plugin_data" / "leftover" / "notes.txt", "kept by the plug-in");
  restarting([&] { return request(server->port(), "DELETE", "/api/plugins/leftover"); });
  EXPECT_EQ(db::get_all_plugin_settings("leftover", cfg).size(), 0u);
  EXPECT_FALSE(fs::exists(data / "plugin_data" / "leftover"));
  EXPECT_EQ(db::get_plugin_setting("zzz_victim", "api_key", cfg), "victim-key");
  restarting([&] { return upload(plain("leftover", "")); });
  EXPECT_EQ(db::get_all_plugin_settings("leftover", cfg).size(), 0u);
  expect_victim_answers();
}

}  // namespace
}  // namespace larkspan::test
