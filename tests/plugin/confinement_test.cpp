// What loaded plug-in code may reach: real plug-in folders, real files of the
// data directory, the loader and the Lua runtime of this process.
#include <gtest/gtest.h>

#include <cstdlib>

#include "larkspan/db/settings.h"
#include "larkspan/plugin/loader.h"
#include "larkspan/plugin/lua_confinement.h"
#include "larkspan/plugin/lua_runtime.h"
#include "larkspan/plugin/manifest.h"
#include "larkspan/plugin/registry.h"
#include "plugin/short_deadlines.h"
#include "support/temp_dir.h"

namespace larkspan::plugin {
namespace {
namespace fs = std::filesystem;

// Loads real plug-in folders through load_plugins and checks, from inside the Lua code, what that
// code can reach. Each fixture test writes its plug-in to a temporary folder, loads it into its
// own registry and then reads the load error or calls the registered task handlers. The Lua
// runtime is one instance for the whole process, so plug-ins of different tests meet in it and
// carry different names. The last test skips Lua and gives single paths to confined_path. This
// flag must be true, or SetUp stops the fixture's tests before their bodies run.
const bool kShortDeadlines = test_deadlines::kSet;

// LARKSPAN_DATA_DIR must be set before the tests run: getenv gives null for an unset variable, and
// a path cannot be built from null.
fs::path data_dir() { return fs::path(std::getenv("LARKSPAN_DATA_DIR")); }

// The name goes into the JSON unescaped, so it must hold no quote or backslash.
std::string manifest_of(const std::string& name) {
  return R"({"name": ")" + name + R"(", "version": "1.0.0"})";
}

// Runs each chunk of `task.cases` inside the plug-in, with its entry of
// `task.targets` as argument, and reports how it went.
const char* kProbePlugin = R"lua(
local M = {}
function M.register(registry)
  registry_meta = getmetatable(registry)
  registry:register_task(M.task_name, function(task)
    local out = {}
    for key, code in pairs(task.cases) do
      local f, load_err = load(code, "=" .. key)
      if not f then
        out[key] = {ok = false, err = load_err}
      else
        local ok, value = pcall(f, task.targets and task.targets[key])
        out[key] = {ok = ok, value = ok and value or nil, err = (not ok) and tostring(value) or nil}
      end
    end
    return out
  end)
end
return M)lua";

class Confinement : public ::testing::Test {
 protected:
  // A failed assertion here skips the test body, so endless Lua loops are not started without the
  // short deadlines.
  void SetUp() override {
    ASSERT_TRUE(kShortDeadlines);
    detail::reset_schema_cache(fs::path(LARKSPAN_SOURCE_DIR) / "src/larkspan/plugin/manifest.schema.json");
  }
  // GoogleTest calls this even after a failed assertion in SetUp, so the schema path set there
  // does not carry over to the next test.
  void TearDown() override { detail::reset_schema_cache(); }

  // Loads plug-in `name` with `code` (and extra files) from a search folder
  // of its own (or `folder`) and returns its error.
  std::optional<std::string> load(const std::string& name, const std::string& code,
                                  const std::map<std::string, std::string>& files = {}, fs::path folder = {}) {
    // With no folder given, "vandal" lands in tmp/vandal/vandal/, so loading a second plug-in does
    // not search the first one's folder again.
    if (folder.empty()) folder = tmp.path() / name;
    test::write_file(folder / name / "manifest.json", manifest_of(name));
    test::write_file(folder / name / kEntryFile, code);
    // Extra files must be on disk before load_plugins, because the entry code may need them while
    // it loads.
    for (const auto& [rel, bytes] : files) test::write_file(folder / name / rel, bytes);
    load_plugins(reg, {folder}, std::nullopt);
    // An empty result means the plug-in loaded, hence the ASSERT_FALSE(load(...)) in the tests.
    return detail::RegistryLoading::error_of(reg, name);
  }

  // Declared before the registry, so it is destroyed after it and the plug-in files outlive the
  // registry.
  test::TempDir tmp{"lp_confine_"};
  PluginRegistry reg;
};

struct Case {
  std::string key, code;
  bool ok;
  std::string text;  // part of the error, or the value
};

TEST_F(Confinement, EachEscapeIsRefusedWhileItsOwnFilesWork) {
  // Things a plug-in must not touch: the user's configuration, a bank, a
  // program beside ours, a system file.
  fs::path config = data_dir() / "data" / "user_config.db";
  // A known value to compare at the end, when the probes have run.
  db::set_setting("confinement_probe", std::string("1"));
  fs::path bank = tmp.path() / "banks" / "数学.lqbx";
  fs::path worker = tmp.path() / "bin" / "larkspan-worker";
  test::write_file(bank, "bank bytes");
  test::write_file(worker, "program bytes");
  const fs::path folder = tmp.path() / "plugins";
  // This sibling has no manifest; it is there as a target inside the same search folder.
  test::write_file(folder / "outsider" / "secret.lua", "return 'secret'");
  fs::create_directories(folder / "escaper");
  // The link's own path lies inside the plug-in folder while its target lies outside, so a check
  // on the spelling alone would let it through.
  fs::create_symlink("/etc/passwd", folder / "escaper" / "passwd_link");
  // The probe chunk is wrapped in a function so that task_name can be set on the table it returns;
  // register reads that field later, when it is called.
  ASSERT_FALSE(load("escaper", std::string("local M = (function() ") + kProbePlugin +
                                   " end)(); M.task_name = 'escape'; return M",
                    {{"notes.txt", "自己的文件"}, {"util.lua", "return {answer = 42}"}}, folder));
  ASSERT_TRUE(fs::is_directory(plugin_data_dir("escaper")));

  // A refusal must be raised as a Lua error. Standard io.open returns nil and a message instead,
  // which the probe's pcall would count as ok. In nul_in_path the path has a NUL after "/x", where
  // a C string would end, though the rest climbs out of the data folder.
  const std::vector<Case> cases = {
      {"read_config", "return io.open(..., 'rb')", false, "无权读取该路径"},
      {"read_passwd", "return io.open('/etc/passwd')", false, "无权读取该路径: /etc/passwd"},
      {"read_by_climbing", "return io.open('../outsider/secret.lua')", false, "无权读取"},
      {"read_through_link", "return io.open('passwd_link')", false, "无权读取"},
      {"lines_of_passwd", "for l in io.lines('/etc/passwd') do end", false, "无权读取"},
      {"nul_in_path", "return io.open(require('larkspan').data_dir .. '/x\\0/../../../../etc/passwd')", false,
       "无权读取"},
      {"write_own_folder", "return io.open('notes.txt', 'w')", false, "无权写入或删除"},
      {"remove_bank", "return os.remove(...)", false, "只能写入、改名或删除自己数据目录中的文件"},
      {"rename_over_worker", "return os.rename(require('larkspan').data_dir .. '/w.txt', ...)", false,
       "无权写入或删除"},
      {"exit", "os.exit(3)", false, "插件不能结束程序 (os.exit)"},
      {"getenv", "return os.getenv('HOME')", false, "插件不能读取环境变量 (os.getenv)"},
      {"execute", "return os.execute('true')", false, "插件不能启动进程"},
      {"require_other_folder", "return require('outsider.secret')", false, "只能加载自己目录中的模块"},
      {"require_climbing", "return require('..outsider.secret')", false, "只能加载自己目录中的模块"},
      {"bytecode", "return assert(load(string.dump(function() return 1 end)))()", false,
       "插件只能加载文本代码，不能加载字节码"},
      {"loadfile", "return loadfile('/etc/passwd')", false, "插件不能使用 loadfile"},
      {"shared_metatables_hidden", "return getmetatable('') == false and registry_meta == false", true, "true"},
      // What it may do.
      {"read_own_file", "local f = assert(io.open('notes.txt')); local t = f:read('a'); f:close(); return t", true,
       "自己的文件"},
      {"require_own_file", "return require('util').answer", true, "42"},
      {"data_folder_round_trip",
       "local d = require('larkspan').data_dir; local f = assert(io.open(d .. '/a.txt', 'w')); f:write('甲'); "
       "f:close(); assert(os.rename(d .. '/a.txt', d .. '/b.txt')); local g = assert(io.open(d .. '/b.txt')); "
       "local t = g:read('a'); g:close(); assert(os.remove(d .. '/b.txt')); return t",
       true, "甲"},
  };
  // Cases without an entry in targets get nil as their argument. The probe walks the cases with
  // pairs, whose order is unspecified, so no case may rely on another having run.
  Json task = {{"cases", Json::object()},
               {"targets", {{"read_config", config.string()}, {"remove_bank", bank.string()},
                            {"rename_over_worker", worker.string()}}}};
  for (const auto& c : cases) task["cases"][c.key] = c.code;
  Json out = reg.get_task_handler("escape")(task);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Indexing a missing key yields null, so the is_object check catches a case that never
    // reported.
    const Json& r = out[c.key];
    ASSERT_TRUE(r.is_object()) << out.dump();
    EXPECT_EQ(r["ok"], c.ok) << r.dump();
    // Values that are not strings are compared as JSON text: 42 becomes "42" and true becomes
    // "true".
    std::string seen = c.ok ? (r["value"].is_string() ? r["value"].get<std::string>() : r["value"].dump())
                            : r.value("err", std::string());
    EXPECT_NE(seen.find(c.text), std::string::npos) << seen;
  }
  // An error message alone does not prove that nothing happened, so the targets are compared with
  // what was written before.
  EXPECT_EQ(db::get_setting("confinement_probe"), "1");
  EXPECT_EQ(test::read_file(bank), "bank bytes");
  EXPECT_EQ(test::read_file(worker), "program bytes");
}

TEST_F(Confinement, CodeAtLoadTimeIsConfinedAndStopped) {
  auto err = load("eager_reader", "local f = io.open('/etc/passwd'); return {register = function() end}");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->rfind("加载异常: ", 0), 0u) << *err;
  EXPECT_NE(err->find("无权读取该路径: /etc/passwd"), std::string::npos) << *err;
  EXPECT_FALSE(LuaRuntime::instance().is_loaded("eager_reader"));

  err = load("eager_spinner", "while true do end");
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "加载异常: 插件代码运行超过时限（1 秒），已被中止");
  err = load("spinning_register", "return {register = function() while true do end end}");
  // Comparing the optional itself needs no prior check, since an empty one is unequal to any
  // string. Here the chunk returns at once and the loop runs in register, which falls under the
  // same limit.
  EXPECT_EQ(err, "加载异常: 插件代码运行超过时限（1 秒），已被中止");
}

TEST_F(Confinement, GlobalsAreEachPluginsOwn) {
  ASSERT_FALSE(load("vandal", "string.upper = nil; print = nil; shared_name = 'vandal'; "
                              "return {register = function() end, name = function() return shared_name end}"));
  // ('x'):upper() finds the function through the string metatable and string.upper through the
  // global table; both must survive the other plug-in's assignment of nil.
  ASSERT_FALSE(load("bystander", "shared_name = 'bystander'; return {register = function(r) "
                                 "r:register_task('bystander_task', function() return {up = ('x'):upper() .. "
                                 "string.upper('y'), name = shared_name, has_print = print ~= nil} end) end}"));
  Json out = reg.get_task_handler("bystander_task")(Json::object());
  EXPECT_EQ(out["up"], "XY");
  EXPECT_EQ(out["name"], "bystander");
  EXPECT_EQ(out["has_print"], true);
  // The function still sees its own plug-in's shared_name, although bystander set the same name
  // later.
  EXPECT_EQ(LuaRuntime::instance().run_in("vandal", "return package.loaded.vandal.name()", 5), "vandal");
  // A chunk given to run_in does not see the globals the plug-in set: bystander assigned
  // shared_name, yet the result is null.
  EXPECT_EQ(LuaRuntime::instance().run_in("bystander", "return shared_name", 5), nullptr);
}

// Loops stop at the deadline even when the code tries to catch the stop,
// and the state is free for the next call.
TEST_F(Confinement, DeadlineStopsLoopsThatCatchErrors) {
  // Apart from plain and quick, each loop catches the error of an inner endless loop and starts it
  // again, so a stop raised as an ordinary catchable error would never end the call.
  ASSERT_FALSE(load("looper", R"lua(
    local loops = {
      plain = function() while true do end end,
      pcall = function() while true do pcall(function() while true do end end) end end,
      xpcall = function() while true do xpcall(function() while true do end end, function(e) return e end) end end,
      coroutine = function()
        while true do coroutine.resume(coroutine.create(function() while true do end end)) end
      end,
      wrap = function() while true do pcall(coroutine.wrap(function() while true do end end)) end end,
      quick = function() return {done = true} end,
    }
    return {register = function(r)
      for name, f in pairs(loops) do r:register_task("loop_" .. name, f) end
    end})lua"));
  for (const char* name : {"plain", "pcall", "xpcall", "coroutine", "wrap"}) {
    SCOPED_TRACE(name);
    try {
      reg.get_task_handler(std::string("loop_") + name)(Json::object());
      ADD_FAILURE() << "not stopped";
    } catch (const PluginDeadlineError& e) {
      EXPECT_STREQ(e.what(), "插件代码运行超过时限（1 秒），已被中止");
    }
    // Run after each stop, to show that the same plug-in still answers.
    EXPECT_EQ(reg.get_task_handler("loop_quick")(Json::object())["done"], true);
  }
}

TEST(ConfinedPath, ReadAndWriteAreas) {
  test::TempDir t("lp_paths_");
  fs::create_directories(t.path() / "own" / "sub");
  fs::create_directories(t.path() / "data");
  fs::create_symlink(t.path() / "data", t.path() / "own" / "to_data");
  fs::create_symlink(t.path() / "nowhere", t.path() / "data" / "dangling");
  // The folders are made canonical because the temporary folder may itself lie behind a symbolic
  // link, and the expected strings are resolved paths.
  PluginRights r{"p", fs::canonical(t.path() / "own"), fs::canonical(t.path() / "data")};
  const std::string own = r.own_dir.string(), data = r.data_dir.string();
  struct PathCase {
    std::string path;
    Access access;
    std::string resolved;  // empty: refused
  };
  // Relative paths start at own: "sub/../../own/x" climbs to the temporary folder and returns to
  // own/x. "ownx" and "data_other" begin with the text of a permitted folder without lying in it.
  // The data folder itself may not be written, only what is inside it, and "dangling" is refused
  // because it points outside. Accepted files need not exist, nor need their parent, as with
  // deep/new.txt.
  const std::vector<PathCase> cases = {
      {"sub/a.lua", Access::Read, own + "/sub/a.lua"},
      {own, Access::Read, own},
      {"sub/../../own/x", Access::Read, own + "/x"},
      {"../data/x", Access::Read, data + "/x"},
      {"to_data/new.txt", Access::Write, data + "/new.txt"},
      {data + "/deep/new.txt", Access::Write, data + "/deep/new.txt"},
      {"sub/a.lua", Access::Write, ""},
      {data, Access::Write, ""},
      {data + "/dangling", Access::Write, ""},
      {data + "/../data_other/x", Access::Read, ""},
      {own + "x/evil", Access::Read, ""},
      {"", Access::Read, ""},
      {"/", Access::Read, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.resolved.empty()) {
      EXPECT_THROW(confined_path(r, c.path, c.access), PermissionError);
    } else {
      EXPECT_EQ(confined_path(r, c.path, c.access).string(), c.resolved);
    }
  }
}

}  // namespace
}  // namespace larkspan::plugin
