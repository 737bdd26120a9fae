// Loading sample plug-ins written into temporary user and built-in folders.
#include "larkspan/plugin/loader.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "larkspan/common/errors.h"
#include "larkspan/db/settings.h"
#include "larkspan/plugin/lua_runtime.h"
#include "larkspan/plugin/manifest.h"
#include "larkspan/plugin/registry.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace larkspan::plugin {
namespace {
namespace fs = std::filesystem;

// Every test of this program shares the private data folder that the test
// main sets up (the data directory is resolved once per process).
fs::path data_dir() {
  // getenv() gives null when the variable is unset, and a path must not be built from a null
  // pointer; the result is then an empty path.
  const char* d = std::getenv("LARKSPAN_DATA_DIR");
  return d ? fs::path(d) : fs::path();
}

// Makes incomplete plug-ins as well: an empty manifest writes no manifest.json but still creates
// the folder, and a code of nullopt leaves out the entry file.
void write_plugin(const fs::path& root, const std::string& name, const std::string& manifest,
                  const std::optional<std::string>& code) {
  if (!manifest.empty()) test::write_file(root / name / "manifest.json", manifest);
  else fs::create_directories(root / name);
  if (code) test::write_file(root / name / kEntryFile, *code);
}

// `extra` is pasted in after the version, so it must be empty or start with a comma, as in `,
// "license": "MIT"`.
std::string manifest_of(const std::string& name, const std::string& extra = "") {
  return R"({"name": ")" + name + R"(", "version": "1.2.0")" + extra + "}";
}

// An empty result does not prove that a plug-in loaded: folders that the loader passes over, such
// as _tpl, have no error either.
std::optional<std::string> error_of(const PluginRegistry& reg, const std::string& name) { return detail::RegistryLoading::error_of(reg, name); }

// Being listed and having an error are separate matters: gamma_fails has both, while MyPlugin has
// an error and is not listed.
bool listed(const PluginRegistry& reg, const std::string& name) {
  for (const auto& p : reg.get_plugins())
    if (p.name == name) return true;
  return false;
}

// Gives each test an empty user and built-in folder. The registry is created by the test itself,
// often more than once, while LuaRuntime is one instance for the whole process and keeps loaded
// code between tests.
class Loader : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::reset_schema_cache(fs::path(LARKSPAN_SOURCE_DIR) / "src/larkspan/plugin/manifest.schema.json");
    user = tmp.path() / "user";
    builtin = tmp.path() / "builtin";
    fs::create_directories(user);
    fs::create_directories(builtin);
  }
  void TearDown() override { detail::reset_schema_cache(); }
  // The user folder comes before the built-in one, the same order in which
  // get_plugin_search_dirs() returns its two.
  std::vector<fs::path> dirs() const { return {user, builtin}; }

  test::TempDir tmp{"lp_plugins_"};
  fs::path user, builtin;
};

// Names must be unique across tests: plug-in code is loaded once per process.
TEST_F(Loader, SamplePluginsGiveTheRegistryStateTwiceInOneProcess) {
  // load_count would reach 2 if this code ran again in the same Lua state. It and `unloaded` are
  // globals of the plug-in, and counts() hands them out for the checks after the loop.
  write_plugin(user, "alpha_full", manifest_of("alpha_full", R"(, "license": "MIT")"), R"lua(
    load_count = (load_count or 0) + 1
    local M = {}
    function M.helper() return "from alpha" end
    function M.counts() return {loads = load_count, unloaded = unloaded} end
    function M.register(registry)
      registry:register_task("alpha_task", function(task)
        return {status = "done", message = "ok " .. task.id, data = require("larkspan").null, items = require("larkspan").array({})}
      end)
      registry:register_routes({__name = "AlphaRoutes", routes = {{"GET", "^/alpha/(?P<id>\\d+)$", "get_item"}},
        get_item = function(self, req, groups) req:_send_json(200, {id = groups.id, path = req.path}) end})
      registry:on_unload(function() unloaded = true end)
      local s = registry:get_settings()
      s:set("greeting", "你好")
    end
    return M)lua");
  write_plugin(user, "beta_dep", manifest_of("beta_dep", R"(, "requires": {"plugins": {"alpha_full": ">=1.0"}})"), R"lua(
    local alpha = require("alpha_full")
    return {register = function(registry) registry:register_task("beta_task", function() return {status = "done", message = alpha.helper()} end) end})lua");
  // Registers its task before it fails, to show what a half-finished register() leaves behind.
  write_plugin(user, "gamma_fails", manifest_of("gamma_fails"), R"lua(
    return {register = function(registry) registry:register_task("gamma_task", function() return {} end); error("register exploded", 0) end})lua");
  write_plugin(user, "delta_noreg", manifest_of("delta_noreg"), "return {}");
  write_plugin(user, "eps_newer", manifest_of("eps_newer", R"(, "requires": {"larkspan": ">=9.0"})"), "return {}");
  write_plugin(user, "MyPlugin", manifest_of("MyPlugin"), "return {}");
  // The three bytes are a UTF-8 byte order mark in front of otherwise valid JSON, which the loader
  // is expected to reject.
  write_plugin(user, "bom_plugin", "\xEF\xBB\xBF" + manifest_of("bom_plugin"), "return {}");
  // Has no register(), so it would get an error if the loader tried it; the check below that it
  // has none shows that the leading underscore makes the loader pass over it.
  write_plugin(user, "_tpl", manifest_of("_tpl"), "return {}");
  write_plugin(user, ".git", "", std::nullopt);
  write_plugin(user, "nomanifest", "", std::string("return {}"));
  test::write_file(user / "stray_file.txt", "x");

  // Each round has a new registry but meets the same process-wide runtime, so in the second one
  // the registry must be filled again from code that is already loaded.
  for (int round = 0; round < 2; ++round) {
    test::LogCapture logs;
    PluginRegistry reg;
    load_plugins(reg, dirs(), std::nullopt);

    // gamma_task is in the list although its plug-in failed: what register() added before the
    // error stays.
    EXPECT_EQ(reg.list_task_types(), (std::vector<std::string>{"alpha_task", "beta_task", "gamma_task"}));
    EXPECT_EQ(reg.get_plugin_name_for_task("alpha_task"), "alpha_full");
    Json result = reg.get_task_handler("alpha_task")(Json{{"id", "t1"}});
    // A Lua table cannot hold nil as a field, and an empty table could be a list or an object. The
    // plug-in therefore uses larkspan's null and array(), and this text shows that both keep their
    // meaning.
    EXPECT_EQ(dumps_utf8(result), R"({"data": null, "items": [], "message": "ok t1", "status": "done"})"
              ) << "null and [] survive the crossing";
    EXPECT_EQ(reg.get_task_handler("beta_task")(Json())["message"], "from alpha");

    auto mixins = reg.get_route_mixins();
    // Fatal on failure, because the next lines index the first element.
    ASSERT_EQ(mixins.size(), 1u);
    EXPECT_EQ(mixins[0]->routes()[0].handler, "get_item");
    // The path and the matched groups are passed in by hand, so no pattern matching takes place
    // here. What the handler gives to _send_json comes back as "status" and "body".
    Json answer = mixins[0]->call("get_item", Json{{"path", "/alpha/7"}}, Json{{"id", "7"}});
    EXPECT_EQ(answer["status"], 200);
    EXPECT_EQ(answer["body"]["id"], "7");

    EXPECT_FALSE(error_of(reg, "alpha_full"));
    EXPECT_FALSE(error_of(reg, "beta_dep"));
    EXPECT_EQ(error_of(reg, "gamma_fails"), "加载异常: register exploded");
    EXPECT_EQ(error_of(reg, "delta_noreg"), "__init__ 缺少 register(registry) 函数");
    // The message contains the program's own version, so this text has to change along with it.
    EXPECT_EQ(error_of(reg, "eps_newer"), "版本不兼容：插件要求 larkspan >=9.0，当前版本 0.5.13");
    EXPECT_EQ(error_of(reg, "MyPlugin"), "目录名 'MyPlugin' 不符合 snake_case 规范");
    // Only the start is compared; what follows the prefix is detail about the parse error.
    EXPECT_EQ(error_of(reg, "bom_plugin")->rfind("manifest.json 格式错误: ", 0), 0u);
    EXPECT_EQ(error_of(reg, "nomanifest"), "缺少 manifest.json");
    EXPECT_FALSE(error_of(reg, "_tpl"));
    EXPECT_FALSE(error_of(reg, ".git"));
    EXPECT_FALSE(listed(reg, "MyPlugin"));
    EXPECT_FALSE(listed(reg, "nomanifest"));
    EXPECT_TRUE(listed(reg, "gamma_fails"));
    // The registry stores the resolved path, so the expected one is made canonical too; a
    // temporary folder may be reached through a symbolic link.
    EXPECT_EQ(reg.get_plugin_dir("alpha_full"), fs::canonical(user / "alpha_full").string());
    // The greeting was stored by alpha_full's register() through the registry, and is read back
    // here from the C++ side.
    EXPECT_EQ(reg.get_settings("alpha_full")->get("greeting"), "你好");

    EXPECT_TRUE(logs.contains("INFO 插件加载成功: alpha_full v1.2.0"));
    // The log adds a stack traceback, which the error text kept in the registry leaves out.
    EXPECT_TRUE(logs.contains("ERROR 插件 gamma_fails 加载失败: register exploded\n    stack traceback:"));
    EXPECT_TRUE(logs.contains("WARNING 插件 nomanifest 缺少 manifest.json，跳过"));
    EXPECT_TRUE(logs.contains("INFO 插件 gamma_fails 未声明许可证"));
    // Six plug-ins have an error text by now, but only three count as failed.
    EXPECT_TRUE(logs.contains("INFO 插件加载完成: 2 成功, 3 失败"));
    // Runs alpha_full's on_unload callback, which sets the global that counts() reports as
    // `unloaded`.
    reg.trigger_lifecycle("on_unload", Json::array({"alpha_full"}));
  }
  // Code ran once; register ran in both registries. The plug-in's globals
  // are its own, so they are read through its module.
  auto& rt = LuaRuntime::instance();
  // The chunk gets at the module through package.loaded, since it does not share the plug-in's
  // globals.
  Json counts = rt.run_in("alpha_full", "return package.loaded.alpha_full.counts()", 5);
  EXPECT_EQ(counts["loads"], 1);
  EXPECT_EQ(counts["unloaded"], true);
  // Null although load_count is 1 inside the plug-in: the chunk looks the name up among globals of
  // its own.
  EXPECT_EQ(rt.run_in("alpha_full", "return load_count", 5), nullptr);
}

TEST_F(Loader, EnabledListCascadesToDependants) {
  write_plugin(user, "casc_a", manifest_of("casc_a"), "return {register = function() end}");
  write_plugin(user, "casc_b", manifest_of("casc_b", R"(, "requires": {"plugins": {"casc_a": ""}})"),
               "return {register = function() end}");
  write_plugin(user, "casc_c", manifest_of("casc_c", R"(, "requires": {"plugins": {"casc_b": ""}})"),
               "return {register = function() end}");
  test::LogCapture logs;
  PluginRegistry reg;
  // The list names casc_b and casc_c but not casc_a. Without casc_a, casc_b has to go, and without
  // casc_b, casc_c as well.
  load_plugins(reg, dirs(), std::string(R"(["casc_b", "casc_c"])"));
  for (const char* n : {"casc_a", "casc_b", "casc_c"}) EXPECT_EQ(error_of(reg, n), "插件已被用户禁用") << n;
  // One message for each plug-in disabled because of another, casc_b and casc_c; casc_a was simply
  // not in the list.
  EXPECT_EQ(logs.count("级联禁用"), 2u);
  EXPECT_TRUE(logs.contains("INFO 禁用插件（含级联）: ['casc_a', 'casc_b', 'casc_c']"));
  // Has to be checked before the last load of this test, which does run casc_a's code in the same
  // process-wide runtime.
  EXPECT_FALSE(LuaRuntime::instance().is_loaded("casc_a"));

  PluginRegistry none;
  load_plugins(none, dirs(), std::string("[]"));
  // An empty list enables nothing, yet the three plug-ins are still listed.
  EXPECT_EQ(none.get_plugins().size(), 3u);

  test::LogCapture logs2;
  PluginRegistry all;
  // A list that cannot be parsed counts as no list at all, so even casc_c loads now.
  load_plugins(all, dirs(), std::string("not json"));
  EXPECT_TRUE(logs2.contains("WARNING 读取 enabled_plugins 设置失败，将加载所有插件"));
  EXPECT_FALSE(error_of(all, "casc_c"));
}

TEST_F(Loader, BlockedOrCircularPluginsAreNeverLoaded) {
  // There is no cycle here: a dependency that does not exist is enough to bring up the cycle
  // message checked below.
  write_plugin(user, "lonely_dep", manifest_of("lonely_dep", R"(, "requires": {"plugins": {"nowhere": ""}})"),
               "loaded_lonely = true; return {register = function() end}");
  test::LogCapture logs;
  PluginRegistry reg;
  load_plugins(reg, dirs(), std::nullopt);
  EXPECT_TRUE(logs.contains("ERROR 插件依赖图存在循环依赖，部分插件可能无法加载"));
  EXPECT_EQ(error_of(reg, "lonely_dep"), "缺少依赖插件 'nowhere'（不存在或已禁用）");
  EXPECT_FALSE(LuaRuntime::instance().is_loaded("lonely_dep"));
}

TEST_F(Loader, UserCopyWithoutManifestLetsTheBuiltInCopyLoadFromItsOwnFolder) {
  // This copy has code but no manifest, so it is a broken plug-in, not a replacement for the
  // built-in one. `which` tells the two apart after loading.
  write_plugin(user, "shadowed", "", std::string("return {which = 'user', register = function() end}"));
  write_plugin(builtin, "shadowed", manifest_of("shadowed"),
               "return {which = 'builtin', register = function(r) r:register_task('shadowed_task', function() return {} end) end}");
  PluginRegistry reg;
  load_plugins(reg, dirs(), std::nullopt);
  EXPECT_EQ(LuaRuntime::instance().run_in("shadowed", "return package.loaded.shadowed.which", 5), "builtin");
  EXPECT_EQ(reg.get_plugin_dir("shadowed"), fs::canonical(builtin / "shadowed").string());
  EXPECT_FALSE(error_of(reg, "shadowed")) << "a plug-in that loads keeps no earlier error text";
}

TEST_F(Loader, PluginCodeCannotStartProcessesOrLoadNativeCode) {
  // The probes run while the module loads, and true is the wanted answer for each. `not
  // pcall(...)` is true whether the function raises an error or is missing altogether. For
  // bytecode, load() may also refuse by returning nil, and calling that nil raises the error.
  // text_load is the counterpart: loading source text must go on working.
  write_plugin(user, "sandboxed", manifest_of("sandboxed"), R"lua(
    local probe = {
      execute = not pcall(os.execute, "true"), popen = not pcall(io.popen, "true"), loadlib = package.loadlib == nil,
      cmodule = not pcall(require, "socket.core"),
      bytecode = not pcall(function() return load(string.dump(function() end)) () end),
      text_load = load("return 41 + 1")() == 42,
    }
    return {probe = probe, register = function() end})lua");
  PluginRegistry reg;
  load_plugins(reg, dirs(), std::nullopt);
  EXPECT_FALSE(error_of(reg, "sandboxed"));
  Json probe = LuaRuntime::instance().run_in("sandboxed", "return package.loaded.sandboxed.probe", 5);
  for (const char* k : {"execute", "popen", "loadlib", "cmodule", "bytecode", "text_load"}) {
    EXPECT_EQ(probe[k], true) << k;
  }
}

TEST(PluginSettingsStore, ReadsAndWritesThroughTheDatabase) {
  (void)data_dir();
  PluginSettingsStore a("store_a"), b("store_b");
  EXPECT_FALSE(a.get("k"));
  // The default is used only while the key is absent; an empty string stored under it counts as a
  // value, as the next two lines show.
  EXPECT_EQ(a.get("k", std::string("dflt")), "dflt");
  a.set("k", "");
  EXPECT_EQ(a.get("k", std::string("dflt")), "");
  a.set("k", "v2");
  b.set("k", "other");
  // Setting "k" twice replaced its value, and the "k" of store_b is not counted.
  EXPECT_EQ(a.get_all().size(), 1u);
  // Deleting a key that does not exist must pass quietly; an exception would fail the test.
  a.delete_("missing");
  a.clear();
  EXPECT_TRUE(a.get_all().empty());
  // clear() empties only the store it is called on, even though both are kept in the same
  // database.
  EXPECT_EQ(b.get("k"), "other");
  a.set("again", "1");
  EXPECT_EQ(a.get("again"), "1");
  EXPECT_EQ(PluginSettingsStore("my_plugin").repr(), "PluginSettingsStore(plugin_name='my_plugin')");
}

}  // namespace
}  // namespace larkspan::plugin

namespace larkspan::plugin {
namespace {

TEST(LoaderDefaults, SearchFoldersAndTheStoredEnabledList) {
  const fs::path data = data_dir();
  auto dirs = get_plugin_search_dirs();
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_EQ(dirs[0], data / "plugins");
  EXPECT_EQ(dirs[1], std::filesystem::path(LARKSPAN_SOURCE_DIR) / "plugins");  // development run

  // Goes into the data folder shared by the whole program, because the calls below name no folders
  // and so use the default ones.
  write_plugin(data / "plugins", "stored_off", manifest_of("stored_off"), std::string("return {register = function() end}"));
  db::set_setting("enabled_plugins", std::string("[]"));
  PluginRegistry reg;
  // With only the registry given, the list of enabled plug-ins comes from the stored setting, here
  // an empty one.
  load_plugins(reg);
  EXPECT_EQ(detail::RegistryLoading::error_of(reg, "stored_off"), "插件已被用户禁用");
  db::set_setting("enabled_plugins", std::string(R"(["stored_off"])"));
  // A second registry, so that the error recorded in the first cannot affect the result.
  PluginRegistry reg2;
  load_plugins(reg2);
  EXPECT_FALSE(detail::RegistryLoading::error_of(reg2, "stored_off"));
}

// The names whose paths would cover every plug-in's are listed with the
// reason, so the teacher can remove them, and never loaded.
TEST_F(Loader, ReservedNamesAreListedAndNeverLoaded) {
  // The random suffix keeps the two plug-ins' task names from clashing if both were to register.
  for (const char* name : {"api", "plugins"})
    write_plugin(user, name, manifest_of(name), R"lua(return {register = function(registry)
      registry:register_task("reserved_task_" .. tostring(math.random(1 << 30)), function() return {status = "done"} end)
    end})lua");
  // Its own name is allowed, but it depends on a plug-in that is never loaded, so it must end up
  // with an error too.
  write_plugin(user, "needs_api", manifest_of("needs_api", R"(, "requires": {"plugins": {"api": ""}})"),
               "return {register = function(registry) end}");
  PluginRegistry reg;
  load_plugins(reg, dirs(), std::nullopt, false);
  for (const char* name : {"api", "plugins"}) {
    EXPECT_TRUE(listed(reg, name)) << name;
    EXPECT_EQ(error_of(reg, name), std::string("插件名 '") + name +
                                       "' 不可使用：它会让该插件的路径覆盖其他插件的路由和设置（保留名：api、plugins）");
  }
  // Tasks registered before a failure stay in the registry, as gamma_task does in the first test,
  // so an empty list means that register() was not even started.
  EXPECT_TRUE(reg.list_task_types().empty()) << "register() never ran";
  EXPECT_TRUE(error_of(reg, "needs_api").has_value());
}

}  // namespace
}  // namespace larkspan::plugin
