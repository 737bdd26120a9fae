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
  void start(size_t limit_mib = kLimitMiB) {
    data = tmp.path() / "root";
    write_plugin(data, "zzz_victim", kVictim);
    db::set_setting("plugin_memory_limit_mb", std::to_string(limit_mib), data / "data" / "user_config.db");
    launch();
  }
  size_t log_count(const std::string& text) {
    size_t n = 0;
    std::string all = log_text();
    for (size_t at = 0; (at = all.find(text, at)) != std::string::npos; at += text.size()) ++n;
    return n;
  }
  // Plug-in worker starts the server saw through, its own lines (not the
  // worker's relayed "就绪" line, which every start logs too): one for each
  // restart an install begins, whether it started the worker or found
  // another restart's running.
  size_t worker_starts() {
    return log_count(", port: " + std::to_string(pw_port()) + ")") + log_count("Plugin Worker 已在运行中 (PID");
  }
  void launch(const std::string& deadlines = "route=2,task=5,code=2") {
    const size_t loads_before = fs::exists(data / "logs" / "server.log") ? log_count("插件加载完成") : 0;
    server = std::make_unique<ServerProcess>(
        data, std::map<std::string, std::string>{{"LARKSPAN_PLUGIN_DEADLINES", deadlines}});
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
  // Every install restarted the plug-in worker; the last one has them all.
  ASSERT_TRUE(eventually([&] { return worker_starts() >= hostiles().size() + 1; }, 180)) << log_text();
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

// What the host copies for a plug-in counts against its memory: log text
// from warn and print (at load, in the server too, and in a route), and the
// values and chunks of the author library's chunked. Cap 160 MiB, so that a
// 60 MB string fits the plug-in's own memory.
const char* kCopyHog = R"lua(
local common = require("larkspan.plugin.common")
local big = ("x"):rep(60000000)
for i = 1, 3 do warn(big) end
big = nil
collectgarbage()
-- print copies into a buffer of Lua's own: half the size leaves room for it
print(("x"):rep(30000000))
collectgarbage()
return {register = function(registry)
  registry:register_routes({__name = "CopyHog", routes = {{"GET", "/api/copy_hog/warn$", "warn"},
      {"GET", "/api/copy_hog/chunked$", "chunked"}},
    warn = function(self, req)
      local s = ("y"):rep(60000000) .. "\n" .. ("z"):rep(1000)
      for i = 1, 3 do warn(s) end
      s = nil
      collectgarbage()
      req:_send_json(200, {warned = 3})
    end,
    chunked = function(self, req)
      local list = {}
      for i = 1, 2500000 do list[i] = i end
      local ok, r = pcall(common.chunked, list, 1)
      list = nil
      local small_ok, small = pcall(common.chunked, {1, 2, 3, 4, 5}, 2)
      local out = {chunked = ok and #r or r, small = small_ok and small or tostring(small)}
      r = nil
      collectgarbage()
      req:_send_json(200, out)
    end})
end})lua";

constexpr size_t kCopyLimitMiB = 160;

TEST_F(HostileRuntime, HostCopiesOfLogTextAndChunksCountAgainstTheCap) {
  data = tmp.path() / "root";
  write_plugin(data, "copy_hog", kCopyHog);
  // Deadlines of their own: making 60 MB strings takes a while on a busy
  // machine, and no deadline is at stake here.
  write_plugin(data, "zzz_victim", kVictim);
  db::set_setting("plugin_memory_limit_mb", std::to_string(kCopyLimitMiB), data / "data" / "user_config.db");
  launch("route=60,task=60,code=60");
  const long long pid = worker_pid();
  auto w = get("/__plugin__/api/copy_hog/warn");
  ASSERT_EQ(w.status, 200) << w.body << log_text();
  auto c = get("/__plugin__/api/copy_hog/chunked");
  ASSERT_EQ(c.status, 200) << c.body << log_text();
  EXPECT_EQ(c.json(), (Json{{"chunked", "not enough memory"}, {"small", Json::array({Json::array({1, 2}), Json::array({3, 4}), Json::array({5})})}}));
  EXPECT_EQ(worker_pid(), pid);
  expect_victim_answers();
  // Each line is logged as far as one record shows it, from every program.
  const std::string shown = "[插件 copy_hog] " + std::string(2730, 'x') + "…";
  EXPECT_GE(log_count(shown), 4u) << log_text().substr(0, 2000);
  EXPECT_GE(log_count("[插件 copy_hog] " + std::string(2730, 'y') + "…"), 3u);
  EXPECT_GE(log_count("[插件 copy_hog] " + std::string(1000, 'z') + "\n"), 3u);
#if defined(__SANITIZE_ADDRESS__)
  const size_t bound = ((kCopyLimitMiB + 96) * 3 + 256) << 20;
#else
  const size_t bound = (kCopyLimitMiB + 96) << 20;
#endif
  const size_t worker_peak = peak_memory(pid);
  const size_t server_peak = peak_memory(server->process().pid());
  std::printf("peak memory through the host-copy cases: plug-in worker %zu MiB, server %zu MiB (bound %zu MiB)\n",
              worker_peak >> 20, server_peak >> 20, bound >> 20);
  EXPECT_LT(worker_peak, bound);
  EXPECT_LT(server_peak, bound);
}

// Registration is open only during the plug-in's own register: a handle kept
// and used from a route registers nothing.
TEST_F(HostileRuntime, RegistrationFromAHandlerIsRefused) {
  data = tmp.path() / "root";
  write_plugin(data, "late_reg", R"lua(
local kept
return {register = function(registry)
  kept = registry
  registry:register_routes({__name = "LateReg", routes = {{"GET", "/api/late_reg/try$", "try"}},
    try = function(self, req)
      local function attempt(f)
        local ok, e = pcall(f)
        return ok and "accepted" or tostring(e)
      end
      req:_send_json(200, {
        task = attempt(function() kept:register_task("zzz_victim_late", function() return {} end) end),
        own_task = attempt(function() kept:register_task("late_reg_job", function() return {} end) end),
        routes = attempt(function()
          kept:register_routes({__name = "Late", routes = {{"GET", "/api/late_reg/late$", "late"}},
            late = function(s, r) r:_send_json(200, {late = true}) end})
        end),
        hook = attempt(function() kept:on_unload(function() end) end),
        settings = attempt(function() kept:get_settings("late_reg"):set("k", "v") end)})
    end})
end})lua");
  start();
  auto r = get("/__plugin__/api/late_reg/try");
  ASSERT_EQ(r.status, 200) << r.body << log_text();
  const Json said = r.json();
  for (const auto& [key, told] : std::map<std::string, std::string>{
           {"task", "register_task() 只能在 register() 调用期间注册"},
           {"own_task", "register_task() 只能在 register() 调用期间注册"},
           {"routes", "register_routes() 只能在 register() 调用期间注册"},
           {"hook", "on_unload() 只能在 register() 调用期间注册"},
           {"settings", "accepted"}})
    EXPECT_EQ(said.value(key, ""), told) << key << " " << r.body;
  EXPECT_EQ(get("/__plugin__/api/late_reg/late").status, 404);
  auto health = http(pw_port(), "GET", "/__health").json();
  EXPECT_EQ(health["registered_tasks"], Json::array()) << health.dump();
  expect_victim_answers();
}

// A plug-in named "parse" beside another plug-in's parse_pdf_questions, in
// both load orders (set by which requires which): nothing is refused for its
// name alone, and where both register the type, "parse" keeps it.
TEST_F(HostileRuntime, ATypeIsRefusedOnlyBetweenTwoRegistrants) {
  const char* kOwnerReport = R"lua(
return {register = function(registry)
  registry:register_task("parse_pdf_questions", function(task) return {by = "parse"} end)
  registry:register_routes({__name = "ParseRoutes", routes = {{"GET", "/api/parse/owner$", "owner"}},
    owner = function(self, req)
      req:_send_json(200, {owner = registry:get_plugin_name_for_task("parse_pdf_questions"),
                           export_all = registry:get_plugin_name_for_task("export_all")})
    end})
end})lua";
  const char* kOther = R"lua(
return {register = function(registry)
  registry:register_task("parse_pdf_questions", function(task) return {by = "pdf_tools"} end)
  registry:register_routes({__name = "PdfRoutes", routes = {{"GET", "/api/pdf_tools/ping$", "ping"}},
    ping = function(self, req) req:_send_json(200, {pong = true}) end})
end})lua";
  struct Order {
    const char* label;
    const char* parse_requires;
    const char* pdf_requires;
  };
  for (const Order& o : {Order{"parse first", "", R"(, "requires": {"plugins": {"parse": ""}})"},
                         Order{"pdf_tools first", R"(, "requires": {"plugins": {"pdf_tools": ""}})", ""}}) {
    SCOPED_TRACE(o.label);
    if (server) server->stop();
    fs::remove_all(tmp.path() / "root");
    data = tmp.path() / "root";
    write_plugin(data, "parse", kOwnerReport, o.parse_requires);
    write_plugin(data, "pdf_tools", kOther, o.pdf_requires);
    // "export" registers nothing: "exporter"'s export_all stays its own.
    write_plugin(data, "export", "return {register = function(registry) end}");
    write_plugin(data, "exporter", R"lua(return {register = function(registry)
      registry:register_task("export_all", function(task) return {} end) end})lua");
    start();
    auto e = errors();
    for (const char* name : {"parse", "pdf_tools", "export", "exporter", "zzz_victim"}) EXPECT_EQ(e[name], "") << name;
    auto owner = get("/__plugin__/api/parse/owner");
    ASSERT_EQ(owner.status, 200) << owner.body << log_text();
    EXPECT_EQ(owner.json(), (Json{{"export_all", "exporter"}, {"owner", "parse"}}));
    EXPECT_EQ(get("/__plugin__/api/pdf_tools/ping").status, 200);
    auto types = http(pw_port(), "GET", "/__health").json()["registered_tasks"];
    EXPECT_EQ(std::count(types.begin(), types.end(), "parse_pdf_questions"), 1) << types.dump();
    EXPECT_EQ(std::count(types.begin(), types.end(), "export_all"), 1) << types.dump();
    EXPECT_TRUE(log_has("插件 pdf_tools 注册的任务类型 'parse_pdf_questions' 属于插件 'parse'，已由插件 parse 处理"))
        << log_text();
  }
}

}  // namespace
}  // namespace larkspan::test
