// Hostile plug-ins, each a ZIP archive installed through the install route
// of a real server with its real plug-in worker and short deadlines: each
// one is refused or stopped at its deadline, a well-behaved plug-in's route
// keeps answering throughout, the memory a plug-in's state may take is
// bounded in both programs, the plug-in's page is kept to its own routes,
// and nothing a plug-in writes passes for the server's own log lines. After
// a restart with all of them installed the server lists them and starts the
// plug-in worker.
#include <gtest/gtest.h>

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
  };
  return list;
}

std::string archive_of(const Hostile& h) {
  std::vector<ZipItem> items = {{h.name + "/manifest.json", R"({"name": ")" + h.name + R"(", "version": "1.0.0"})"},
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
    for (const char* fine : {"reacher", "route_loops", "page_grab", "forger"}) EXPECT_EQ(e[fine], "") << fine;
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
  ASSERT_TRUE(eventually([&] { return log_count("Plugin Worker 就绪 (PID") >= hostiles().size() + 1; }, 180))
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
            larkspan::server::routes::plugin_page_policy("http://127.0.0.1:" + std::to_string(server->port()), "page_grab", {}));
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

  // After a restart with all of them installed: listed, and the plug-in
  // worker starts.
  server->stop();
  launch();
  expect_listed_as_refused_or_failed();
  expect_victim_answers();
}

}  // namespace
}  // namespace larkspan::test
