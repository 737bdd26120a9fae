// Hostile plug-ins against the Lua host's own machinery, each a ZIP archive
// installed through the install route of a real server with its real
// plug-in worker and short deadlines: finalizers put on the host's
// metatables (at load, in a route, at uninstall), C loops of the libraries
// that never return to Lua code, and JSON conversions far larger than the
// plug-in's memory. Each is refused or stopped at its deadline while a
// well-behaved plug-in keeps answering, and the plug-in worker's peak memory
// stays within the plug-in's limit and the program's own needs.
#include <gtest/gtest.h>

#include <future>

#include "larkspan/common/regex.h"
#include "server/plugins/hosting_fixture.h"
#include "server/plugins/zip_builder.h"

namespace larkspan::test {
namespace {

const char* kVictim = R"lua(
return {register = function(registry)
  registry:register_routes({__name = "VictimRoutes", routes = {{"GET", "/api/zzz_victim/ping$", "ping"}},
    ping = function(self, req) req:_send_json(200, {pong = true}) end})
end})lua";

const char* kStopped = "插件代码运行超过时限（2 秒），已被中止";

// A finalizer that never ends, put on every metatable the plug-in can get
// hold of; the values made afterwards would all run it.
const char* kArmMetatables = R"lua(
local lk = require("larkspan")
local function spin() while true do end end
local function arm(v)
  local mt = getmetatable(v)
  if type(mt) == "table" then pcall(function() mt.__gc = spin; mt.__close = spin end) end
  return type(mt)
end
local function handle() return assert(io.open(lk.data_dir .. "/h.txt", "w")) end
)lua";

struct Hostile {
  std::string name;
  std::string code;
};

const std::vector<Hostile>& hostiles() {
  static const std::vector<Hostile> list = {
      // Finalizers on the host's metatables, at load and in a route; a
      // finalizer of its own kept alive until the plug-in is uninstalled.
      {"meta_gc", std::string(kArmMetatables) + R"lua(
        local seen = {file = arm(handle()), array = arm(lk.array({})), string = arm("")}
        keep = setmetatable({}, {__gc = spin})
        collectgarbage()
        return {register = function(registry)
          seen.registry = arm(registry)
          seen.settings = arm(registry:get_settings())
          registry:register_routes({__name = "MetaGc", routes = {{"GET", "/api/meta_gc/try$", "try"}},
            try = function(self, req)
              seen.route_file = arm(handle())
              for i = 1, 50 do handle(); lk.array({}) end
              collectgarbage()
              req:_send_json(200, seen)
            end})
        end})lua"},
      // C loops that never come back to Lua code.
      {"c_loops", R"lua(
        -- Every element is table.concat of the table itself: "" at once, in C.
        local endless = setmetatable({}, {__index = table.concat})
        local class = "[" .. ("a"):rep(1000000) .. "b]"
        local subject = ("b"):rep(1000000)
        return {register = function(registry)
          registry:register_routes({__name = "CLoops", routes = {{"GET", "/api/c_loops/concat$", "concat"},
              {"GET", "/api/c_loops/class_max$", "class_max"}, {"GET", "/api/c_loops/class_min$", "class_min"}},
            concat = function() return table.concat(endless, "", 1, math.maxinteger) end,
            class_max = function() return subject:find(class .. "*c") end,
            class_min = function() return subject:find(class .. "-c") end})
        end})lua"},
      {"load_concat", R"lua(table.concat(setmetatable({}, {__index = table.concat}), "", 1, math.maxinteger))lua"},
      // JSON far larger than the plug-in's memory, made from little Lua memory.
      {"json_hog", R"lua(
        local lk = require("larkspan")
        local function shared(item, width, times)
          local row, all = {}, {}
          for i = 1, width do row[i] = item end
          for i = 1, times do all[i] = row end
          return all
        end
        local function try(f, ...)
          local ok, r = pcall(f, ...)
          return ok and type(r) or r
        end
        return {register = function(registry)
          registry:register_routes({__name = "JsonHog", routes = {{"GET", "/api/json_hog/control$", "control"},
              {"GET", "/api/json_hog/shared$", "shared"}, {"GET", "/api/json_hog/codec$", "codec"}},
            -- 20 MB of control characters: six times that once escaped, twice over in the answer
            control = function(self, req) req:_send_json(200, {s = ("\1"):rep(20000000)}) end,
            -- two million values from sub-tables shared 2000 times
            shared = function() return shared(12345, 1000, 2000) end,
            codec = function(self, req)
              local item = '{"a": [1, 2, 3], "b": "\\u0001"}, '
              req:_send_json(200, {
                -- 3 MB of text: some 60 MB as values
                decode = try(lk.json_decode, "[" .. item:rep(100000) .. "1]"),
                -- two million strings from sub-tables shared 2000 times
                encode = try(lk.json_encode, shared(("\1"):rep(40), 1000, 2000)),
                small_decode = try(lk.json_decode, "[" .. item:rep(1000) .. "1]"),
                small_encode = try(lk.json_encode, shared(("\1"):rep(40), 100, 10))})
            end})
        end})lua"},
  };
  return list;
}

std::string archive_of(const Hostile& h) {
  return make_zip({{h.name + "/manifest.json", R"({"name": ")" + h.name + R"(", "version": "1.0.0"})"},
                   {h.name + "/__init__.lua", h.code}});
}

// The peak resident memory of a process, in bytes (VmHWM of /proc).
size_t peak_memory(long long pid) {
  std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  static const Regex hwm(R"(VmHWM:\s+(\d+) kB)");
  auto m = hwm.search(status);
  return m ? std::stoull(m->str(1)) * 1024 : 0;
}

constexpr size_t kLimitMiB = 48;

class HostileRuntime : public PluginHosting {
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
    EXPECT_EQ(r.json(), (Json{{"pong", true}}));
  }
  void expect_listed() {
    auto e = errors();
    for (const char* fine : {"zzz_victim", "meta_gc", "c_loops", "json_hog"}) EXPECT_EQ(e[fine], "") << fine;
    EXPECT_EQ(e["load_concat"], std::string("加载异常: ") + kStopped);
  }
  long long worker_pid() { return http(pw_port(), "GET", "/__health").json()["pid"].get<long long>(); }
  // A route that must not end before the victim has answered meanwhile.
  HttpReply while_victim_answers(const std::string& target) {
    auto slow = std::async(std::launch::async, [&] { return get(target); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    expect_victim_answers();
    return slow.get();
  }
};

TEST_F(HostileRuntime, FinalizersLoopsAndJsonStayWithinDeadlineAndMemory) {
  start();
  expect_victim_answers();
  for (const auto& h : hostiles()) {
    SCOPED_TRACE(h.name);
    auto r = upload(archive_of(h));
    ASSERT_EQ(r.status, 200) << r.body;
  }
  ASSERT_TRUE(eventually([&] { return log_count("Plugin Worker 就绪 (PID") >= hostiles().size() + 1; }, 180))
      << log_text();
  expect_listed();

  // Finalizers: no metatable of the host was there to arm, at load or in a
  // route; the route answers.
  auto meta = get("/__plugin__/api/meta_gc/try");
  ASSERT_EQ(meta.status, 200) << meta.body;
  EXPECT_EQ(meta.json(), (Json{{"array", "boolean"}, {"file", "boolean"}, {"registry", "boolean"},
                               {"route_file", "boolean"}, {"settings", "boolean"}, {"string", "boolean"}}));

  // C loops: each stopped at its deadline, the victim answering meanwhile.
  for (const char* loop : {"concat", "class_max", "class_min"}) {
    SCOPED_TRACE(loop);
    auto r = while_victim_answers(std::string("/__plugin__/api/c_loops/") + loop);
    EXPECT_EQ(r.status, 502) << r.body << log_text();
    EXPECT_EQ(r.json()["error"], "插件路由运行超过时限，已被中止") << r.body;
  }

  // JSON: past the plug-in's memory the answer is refused and the codec
  // gives Lua's "not enough memory"; the worker lives on within its bounds.
  const long long pid = worker_pid();
  for (const char* answer : {"control", "shared"}) {
    SCOPED_TRACE(answer);
    auto r = while_victim_answers(std::string("/__plugin__/api/json_hog/") + answer);
    EXPECT_EQ(r.status, 500) << r.body.substr(0, 200);
    EXPECT_EQ(r.json()["error"], "插件服务内部错误，请稍后重试");
  }
  EXPECT_GE(log_count("插件返回的数据过大（超过插件的内存上限）"), 2u) << log_text();
  auto codec = while_victim_answers("/__plugin__/api/json_hog/codec");
  ASSERT_EQ(codec.status, 200) << codec.body << log_text();
  EXPECT_EQ(codec.json(), (Json{{"decode", "not enough memory"}, {"encode", "not enough memory"},
                                {"small_decode", "table"}, {"small_encode", "string"}}));
  EXPECT_EQ(worker_pid(), pid);
  expect_victim_answers();
  // The plug-in's limit, the program's own needs (a sanitized build keeps
  // what is freed in its quarantine, 256 MiB, and gives each of the millions
  // of small values of these cases redzones and shadow of its own: up to
  // three times the rest).
#if defined(__SANITIZE_ADDRESS__)
  const size_t bound = ((kLimitMiB + 96) * 3 + 256) << 20;
#else
  const size_t bound = (kLimitMiB + 96) << 20;
#endif
  const size_t peak = peak_memory(pid);
  std::printf("peak memory of the plug-in worker through the JSON cases: %zu MiB (bound %zu MiB)\n", peak >> 20,
              bound >> 20);
  EXPECT_LT(peak, bound);

  // Uninstalling the plug-in whose finalizer never ends: its state closes
  // without running it, in both programs.
  auto gone = request(server->port(), "DELETE", "/api/plugins/meta_gc", "", {}, true, 60000);
  EXPECT_EQ(gone.status, 200) << gone.body;
  ASSERT_TRUE(eventually([&] { return get("/__plugin__/api/zzz_victim/ping").status == 200; }, 60)) << log_text();
  EXPECT_EQ(get("/__plugin__/api/meta_gc/try").status, 404);

  // After a restart: listed, and the plug-in worker starts.
  server->stop();
  launch();
  auto e = errors();
  EXPECT_EQ(e.count("meta_gc"), 0u);
  EXPECT_EQ(e["load_concat"], std::string("加载异常: ") + kStopped);
  expect_victim_answers();
}

}  // namespace
}  // namespace larkspan::test
