// Hostile plug-in code loaded into this process: the ways out of a deadline
// (message handlers, finalizers, closing coroutines, pattern backtracking
// and the library's own C loops), memory bombs, reaching another plug-in
// (its module, settings and metatables) and log lines that pass for the
// program's own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "larkspan/common/strings.h"
#include "larkspan/db/settings.h"
#include "larkspan/plugin/loader.h"
#include "larkspan/plugin/lua_runtime.h"
#include "larkspan/plugin/lua_state.h"
#include "larkspan/plugin/manifest.h"
#include "larkspan/plugin/registry.h"
#include "support/log_capture.h"
#include "plugin/short_deadlines.h"
#include "support/temp_dir.h"

namespace larkspan::plugin {
namespace {
namespace fs = std::filesystem;

// Copied from the deadlines header and checked first in SetUp(): when it is false, the tests of
// this fixture fail before they load plug-in code.
const bool kShortDeadlines = test_deadlines::kSet;

using test_deadlines::kStopped;

// How a call into plug-in code ended: "stopped: <message>" at its deadline,
// "error: <message>", "value: <json>", or "never" when it has not returned
// after a generous wait (the call runs on a thread of its own, so a call
// that never returns fails the test instead of hanging the program).
std::string outcome(std::function<Json()> fn) {
  // The promise is shared because the detached thread may still be running after "never" has been
  // returned; the thread's own copy keeps it alive until then.
  auto done = std::make_shared<std::promise<std::string>>();
  auto fut = done->get_future();
  std::thread([fn, done] {
    try {
      // The result is turned into JSON text inside the try, so a dump() that throws is reported as
      // "error: ..." too. A callable with nothing to return can give Json(), which comes out as
      // "value: null".
      done->set_value("value: " + fn().dump());
    } catch (const PluginDeadlineError& e) {
      // Handled ahead of the general case below, so that a deadline keeps its own prefix and a
      // test can tell it from an ordinary plug-in error.
      done->set_value(std::string("stopped: ") + e.what());
    } catch (const std::exception& e) {
      done->set_value(std::string("error: ") + e.what());
    }
  }).detach();
  // A future taken from a promise, unlike one from std::async, does not block in its destructor,
  // so "never" is returned at once although the thread goes on.
  if (fut.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return "never";
  return fut.get();
}

// Gives each test a plug-in folder and registry of its own. A test calls write() for each plug-in,
// then load(), then run() for the tasks they registered; error_of() tells how a load ended. The
// memory limit and the schema cache live outside the fixture, so SetUp() sets them and TearDown()
// puts them back.
class HostileCode : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp() makes gtest skip the test body, while TearDown() still runs.
    ASSERT_TRUE(kShortDeadlines);
    detail::reset_schema_cache(fs::path(LARKSPAN_SOURCE_DIR) / "src/larkspan/plugin/manifest.schema.json");
    db::set_setting("plugin_memory_limit_mb", std::string("32"));
  }
  void TearDown() override {
    // The setting is stored in the database, which outlives the fixture; left at 32 it would reach
    // later tests in the same process.
    db::set_setting("plugin_memory_limit_mb", std::string());
    detail::reset_schema_cache();
  }
  // The manifest is pasted together as text, so manifest_extra must be empty or begin with a
  // comma: `, "requires": {...}` lands right after the version and before the closing brace. The
  // name is used both for the folder and in the manifest, and is not escaped.
  void write(const std::string& name, const std::string& code, const std::string& manifest_extra = "") {
    test::write_file(folder / name / "manifest.json",
                     R"({"name": ")" + name + R"(", "version": "1.0.0")" + manifest_extra + "}");
    test::write_file(folder / name / kEntryFile, code);
  }
  void load() { load_plugins(reg, {folder}, std::nullopt); }
  // Empty when the registry holds no error for the name. Tests that dereference the result do so
  // only in the message of a failed check.
  std::optional<std::string> error_of(const std::string& name) {
    return detail::RegistryLoading::error_of(reg, name);
  }
  // Calls the handler on the caller's thread with an empty object and lets its exceptions through;
  // wrap it in outcome() when the task may not return.
  Json run(const std::string& task) { return reg.get_task_handler(task)(Json::object()); }

  // Member order matters: folder is built from tmp, and on destruction reg goes first, while the
  // temporary folder still exists.
  test::TempDir tmp{"lp_hostile_"};
  fs::path folder = tmp.path() / "plugins";
  PluginRegistry reg;
};

// Every way a route or task tried to outlast its deadline; after each the
// plug-in's state is free for its next call.
TEST_F(HostileCode, NoLoopOutlastsItsDeadline) {
  // The pattern cases run `a-` nine times and then a "b" against sixty a's. With no "b" to find,
  // the matcher tries each way to share out the a's, more than 50 billion from the first position
  // alone, all inside one C call. The plain search compares about 1 MiB at each of some three
  // million positions before the last byte differs. In the long_class cases each of a million b's
  // is checked against a million a's before the class reaches its "b".
  write("escapes", R"lua(
    local huge = setmetatable({}, {__len = function() return 2^50 end})
    local cases = {
      xpcall_handler = function() xpcall(error, function() while true do end end) end,
      xpcall_handler_in_loop = function()
        while true do xpcall(function() while true do end end, function() while true do end end) end
      end,
      find_backtracking = function() return string.find(("a"):rep(60), ("a-"):rep(9) .. "b") end,
      match_method = function() return (("a"):rep(60)):match(("a-"):rep(9) .. "b") end,
      gsub_backtracking = function() return (("a"):rep(60)):gsub(("a-"):rep(9) .. "b", "") end,
      gmatch_backtracking = function() for _ in (("a"):rep(60)):gmatch(("a-"):rep(9) .. "b") do end end,
      plain_find_quadratic = function()
        local s = ("a"):rep(2^22)
        while true do s:find(("a"):rep(2^20) .. "b", 1, true) end
      end,
      gc_finalizer = function()
        setmetatable({}, {__gc = function() while true do end end})
        collectgarbage()
        return "finished"
      end,
      gc_set_later = function()
        local mt = {__gc = true}
        setmetatable({}, mt)
        mt.__gc = function() while true do end end
        local t = {}
        for i = 1, 2e7 do t[i % 64] = {i} end
        return "finished"
      end,
      close_in_coroutine = function()
        local co = coroutine.create(function()
          local x <close> = setmetatable({}, {__close = function() while true do end end})
          coroutine.yield()
        end)
        coroutine.resume(co)
        coroutine.close(co)
        return "finished"
      end,
      tostring_of_error = function() error(setmetatable({}, {__tostring = function() while true do end end})) end,
      move_huge_range = function() table.move({}, 1, 2^50, 2) end,
      insert_by_len = function() table.insert(huge, 1, "x") end,
      remove_by_len = function() table.remove(huge, 1) end,
      sort_by_len = function()
        table.sort(setmetatable({}, {__len = function() return 2^30 end, __index = tostring, __newindex = rawequal}))
      end,
      concat_by_index = function() table.concat(setmetatable({}, {__index = table.concat}), "", 1, math.maxinteger) end,
      long_class_max = function() return (("b"):rep(1e6)):find("[" .. ("a"):rep(1e6) .. "b]*c") end,
      long_class_min = function() return (("b"):rep(1e6)):find("[" .. ("a"):rep(1e6) .. "b]-c") end,
    }
    return {register = function(r)
      for name, f in pairs(cases) do r:register_task("esc_" .. name, f) end
      r:register_task("esc_quick", function()
        return {done = true, rep = #("x"):rep(3), empty = #string.rep("", 2^62),
                concat = table.concat({1, "b", 3}, ",") .. "|" .. table.concat({"a", "b", "c"}, "-", 2, 3) .. "|" ..
                  table.concat({}, ",") .. "|" .. table.concat({"a"}, ",", 2, 1),
                unpack = select("#", table.unpack({1, 2, 3})) + select("#", table.unpack({}, 1, 2)),
                bad_concat = select(2, pcall(table.concat, {1, {}})),
                class = (("b"):rep(1000)):find("[" .. ("a"):rep(1000) .. "b]*$")}
      end)
    end})lua");
  // Defining the cases runs none of them, so this load is expected to succeed; each loop starts
  // only when its task is called.
  load();
  ASSERT_FALSE(error_of("escapes")) << *error_of("escapes");
  // The names must match the keys of `cases` above. gc_set_later needs `__gc = true` when the
  // metatable is set, because Lua marks an object for finalizing only if the field exists then;
  // the endless function is swapped in later. In sort_by_len and concat_by_index the metamethods
  // are themselves library functions, so the long loop runs no Lua code of the plug-in's.
  // tostring_of_error loops only once its error object is turned into text.
  for (const char* name : {"xpcall_handler", "xpcall_handler_in_loop", "find_backtracking", "match_method",
                           "gsub_backtracking", "gmatch_backtracking", "plain_find_quadratic", "gc_finalizer",
                           "gc_set_later", "close_in_coroutine", "tostring_of_error", "move_huge_range",
                           "insert_by_len", "remove_by_len", "sort_by_len", "concat_by_index", "long_class_max",
                           "long_class_min"}) {
    SCOPED_TRACE(name);
    // The whole text is compared, so a case that gets past its loop shows up as `value:
    // "finished"`, one that fails some other way as "error: ...", and one that hangs as "never".
    EXPECT_EQ(outcome([&] { return run(std::string("esc_") + name); }), std::string("stopped: ") + kStopped);
    // Called without outcome(), in the Lua state that was just stopped. Besides showing that the
    // state still answers, its values check that the library functions used by the cases keep
    // their ordinary results and errors.
    Json quick = run("esc_quick");
    EXPECT_EQ(quick["done"], true);
    EXPECT_EQ(quick["rep"], 3);
    // 2^62 copies of an empty string are still empty, and must come back without counting through
    // the copies.
    EXPECT_EQ(quick["empty"], 0);
    // The four joined parts are the whole list, elements 2 to 3 of a list, an empty list, and a
    // range whose end lies before its start; the last two give nothing, hence the two closing
    // bars.
    EXPECT_EQ(quick["concat"], "1,b,3|b-c||");
    // Three values from {1, 2, 3} plus the two nils that an explicit range 1 to 2 takes from an
    // empty table.
    EXPECT_EQ(quick["unpack"], 5);
    EXPECT_EQ(quick["bad_concat"], "invalid value (at index 2) in table for 'concat'");
    // A short use of the long-class pattern: the thousand b's match from position 1, and the named
    // field keeps only the first of find's results.
    EXPECT_EQ(quick["class"], 1);
  }
}

// The same code at load time fails that plug-in's load at its deadline, and
// the plug-ins after it load.
TEST_F(HostileCode, LoadTimeEscapesFailOnlyTheirOwnPlugin) {
  // The first three loop while the module's own code runs, the last one inside register(), so both
  // stages of a load are put under a deadline.
  const std::vector<std::pair<std::string, std::string>> loaders = {
      {"load_xpcall", "xpcall(error, function() while true do end end)"},
      {"load_pattern", "string.find(('a'):rep(60), ('a-'):rep(9) .. 'b')"},
      {"load_gc", "setmetatable({}, {__gc = function() while true do end end}); collectgarbage()"},
      {"load_register", "return {register = function() xpcall(error, function() while true do end end) end}"},
  };
  for (const auto& [name, code] : loaders) write(name, code);
  // Its name sorts after the four stuck plug-ins, so it shows that the loader carries on past
  // them.
  write("load_zz_fine", "return {register = function(r) r:register_task('fine_task', function() return {ok = true} end) end}");
  // load() is wrapped so that a stuck loader reads as "never"; "value: null" means that
  // load_plugins() returned and let no plug-in's exception out.
  EXPECT_EQ(outcome([&] {
              load();
              return Json();
            }),
            "value: null");
  for (const auto& [name, code] : loaders) EXPECT_EQ(error_of(name), std::string("加载异常: ") + kStopped) << name;
  EXPECT_FALSE(error_of("load_zz_fine"));
  EXPECT_EQ(run("fine_task")["ok"], true);
}

TEST_F(HostileCode, MemoryStaysUnderThePluginsLimit) {
  // The smallest limit, and deadlines that no machine's speed brings into
  // play: what stops each bomb is its memory, never its time (filling 8 MiB
  // with a hundred thousand small tables takes a good part of a second even
  // alone, several on a busy machine under the sanitizers). A limit that did
  // not hold would run into them.
  db::set_setting("plugin_memory_limit_mb", std::string("8"));
  detail::ScopedDeadlines generous({.route = 120, .task = 120, .code = 120});
  // hog_fill catches its own memory error, then drops the table and collects, so there is room
  // again for the error text and the result. hog_big asks for 2^40 bytes in a single request,
  // where hog_fill comes up to the limit in steps of 256 KiB.
  write("hog", R"lua(
    return {register = function(r)
      r:register_task("hog_fill", function()
        local kept = {}
        local ok, err = pcall(function() for i = 1, 1e9 do kept[i] = ("x"):rep(1 << 18) .. i end end)
        local n = #kept
        kept = nil
        collectgarbage()
        return {ok = ok, err = tostring(err), filled = n}
      end)
      r:register_task("hog_big", function() return {ok = pcall(string.rep, "x", 2^40)} end)
      r:register_task("hog_small", function() return {text = ("y"):rep(10)} end)
    end})lua");
  // The string doubles from one byte, so the 23rd doubling alone would need 2^23 bytes, the full 8
  // MiB.
  write("bomb", "local s = 'x'; while true do s = s .. s end");
  write("bomb_table", "local t = {}; for i = 1, 1e9 do t[i] = {i} end");
  load();
  EXPECT_EQ(error_of("bomb"), "加载异常: not enough memory");
  EXPECT_EQ(error_of("bomb_table"), "加载异常: not enough memory");
  // A plug-in whose code ran out of memory must not stay behind as a loaded one.
  EXPECT_FALSE(LuaRuntime::instance().is_loaded("bomb"));
  ASSERT_FALSE(error_of("hog"));
  auto state = LuaRuntime::instance().find_loaded("hog");
  ASSERT_TRUE(state);
  // The setting counts in MiB: "8" becomes 8 << 20 = 8388608 bytes.
  EXPECT_EQ(state->memory_limit(), size_t(8) << 20);
  Json out = run("hog_fill");
  EXPECT_EQ(out["ok"], false);
  EXPECT_EQ(out["err"], "not enough memory");
  // At 256 KiB each, at most 32 strings fit into 8 MiB. More than ten shows that the limit let
  // real work happen before it struck.
  EXPECT_GT(out["filled"].get<int>(), 10);
  EXPECT_LE(state->memory_used(), state->memory_limit());
  EXPECT_EQ(run("hog_big")["ok"], false);
  // Run last on purpose: after two memory errors the same state must still serve a small request.
  EXPECT_EQ(run("hog_small")["text"], "yyyyyyyyyy");
}

// The victim's module, settings and metatables stay its own: another
// plug-in gets its module only when it declares it, and then read-only.
TEST_F(HostileCode, PluginsCannotReachEachOther) {
  // victim_check uses what the other plug-ins try to change: its own functions, the file and array
  // metatables and the string methods. item99 is true only while reading a missing array element
  // still gives nil.
  write("zzz_victim", R"lua(
    local lk = require("larkspan")
    local M = {secret = "victim data", items = lk.array({10, 20, 30}), nested = {deep = {value = 7}}}
    function M.greet(name) return "你好，" .. name end
    function M.answer() return "original" end
    function M.apply(f, x) return f(x) .. "!" end
    function M.echo(t) t.seen = true; return t end
    function M.register(r)
      r:get_settings():set("api_key", "victim-key")
      r:register_task("victim_check", function()
        local path = lk.data_dir .. "/v.txt"
        local f = assert(io.open(path, "w"))
        local wrote = pcall(f.write, f, "x")
        f:close()
        local arr = lk.array({1})
        return {answer = M.answer(), item99 = arr[99] == nil, wrote = wrote, upper = ("a"):upper(),
                find = ("abc"):find("b"), items = M.items[2]}
      end)
    end
    return M)lua");
  // `select(2, pcall(...))` gives the error text when a call is refused and the returned value
  // when it is not, so a leaked key would appear in the result itself. The metatables are changed
  // only if getmetatable() hands out a table; whether that had an effect is for victim_check to
  // tell.
  write("aaa_reacher", R"lua(
    local lk = require("larkspan")
    local reg
    return {register = function(r)
      reg = r
      r:register_task("reacher_try", function()
        local out = {}
        out.require = select(2, pcall(require, "zzz_victim"))
        out.settings = select(2, pcall(function() return reg:get_settings("zzz_victim"):get("api_key") end))
        out.own_settings = pcall(function() reg:get_settings("aaa_reacher") end)
        local f = assert(io.open(lk.data_dir .. "/e.txt", "w"))
        local fmt = getmetatable(f)
        f:close()
        if type(fmt) == "table" then fmt.__index.write = function() error("TAMPERED") end end
        local amt = getmetatable(lk.array({}))
        if type(amt) == "table" then amt.__index = function() return "TAMPERED" end end
        out.string_meta = getmetatable("")
        return out
      end)
    end})lua");
  // Unlike aaa_reacher this one declares zzz_victim in its manifest, which is what lets the
  // require at the top succeed. The keys are sorted because pairs() promises no order.
  write("friend", R"lua(
    local v = require("zzz_victim")
    return {register = function(r)
      r:register_task("friend_try", function()
        local out = {}
        out.greet = v.greet("朋友")
        out.secret = v.secret
        out.deep = v.nested.deep.value
        out.items2 = v.items[2]
        out.len = #v.items
        out.apply = v.apply(function(x) return x .. x end, "ab")
        local mine = {n = 1}
        local back = v.echo(mine)
        out.copied = back.seen == true and mine.seen == nil
        out.write = select(2, pcall(function() v.answer = function() return "TAMPERED" end end))
        out.nested_write = select(2, pcall(function() v.items[99] = "x" end))
        local keys = {}
        for k in pairs(v) do keys[#keys + 1] = k end
        table.sort(keys)
        out.keys = table.concat(keys, ",")
        out.same_view = v.greet == v.greet
        return out
      end)
    end})lua",
        R"(, "requires": {"plugins": {"zzz_victim": ">=1.0"}})");
  load();
  // The error text is dereferenced only if the check fails, which is when there is one.
  for (const char* n : {"zzz_victim", "aaa_reacher", "friend"}) ASSERT_FALSE(error_of(n)) << n << ": " << *error_of(n);

  // reacher_try and friend_try must both run before victim_check, which looks for traces of them.
  Json reach = run("reacher_try");
  EXPECT_EQ(reach["require"],
            "插件 aaa_reacher 没有在 manifest.json 的 requires.plugins 中声明依赖 'zzz_victim'，不能加载它的模块");
  EXPECT_EQ(reach["settings"], "插件 aaa_reacher 只能读写自己的设置，不能访问插件 'zzz_victim' 的设置");
  EXPECT_EQ(reach["own_settings"], true);
  EXPECT_EQ(reach["string_meta"], false);

  Json fr = run("friend_try");
  EXPECT_EQ(fr["greet"], "你好，朋友");
  EXPECT_EQ(fr["secret"], "victim data");
  EXPECT_EQ(fr["deep"], 7);
  EXPECT_EQ(fr["items2"], 20);
  EXPECT_EQ(fr["len"], 3);
  // A function crosses in the other direction here: the victim calls friend's callback, which
  // doubles "ab", and adds the "!" itself.
  EXPECT_EQ(fr["apply"], "abab!");
  // echo() sets `seen` on the table it is given. The returned table has the mark and friend's own
  // does not, so the argument was copied on its way over.
  EXPECT_EQ(fr["copied"], true);
  EXPECT_EQ(fr["write"], "插件 zzz_victim 的模块是只读的，不能修改");
  // The read-only rule reaches into nested tables, not just the module's top level.
  EXPECT_EQ(fr["nested_write"], "插件 zzz_victim 的模块是只读的，不能修改");
  EXPECT_EQ(fr["keys"], "answer,apply,echo,greet,items,nested,register,secret");
  // Reading the same function twice must give equal values, so that plug-ins can compare them or
  // use them as table keys.
  EXPECT_EQ(fr["same_view"], true);

  Json v = run("victim_check");
  EXPECT_EQ(v["answer"], "original");
  EXPECT_EQ(v["item99"], true);
  EXPECT_EQ(v["wrote"], true);
  EXPECT_EQ(v["upper"], "A");
  EXPECT_EQ(v["find"], 2);
  EXPECT_EQ(v["items"], 20);
  // Read straight from the database, past the plug-in's own interface, to show that the stored key
  // is unchanged.
  EXPECT_EQ(db::get_plugin_setting("zzz_victim", "api_key"), "victim-key");
}

// What a plug-in prints is logged under its name, one record per line, at
// its own level: a line that looks like one of the program's is only text.
TEST_F(HostileCode, OutputIsLoggedUnderThePluginsName) {
  write("talker", R"lua(
    print("一", 2, nil)
    io.write("a\n12:34:56 [ERROR] larkspan.server: forged\r\n"):write("b")
    warn("care", "ful")
    -- Unicode's line and paragraph separators, NEL, and format controls
    -- (a right-to-left override, a zero-width space's neighbour ZWNJ)
    print("u\u{2028}12:34:56 [ERROR] larkspan.server: forged\u{2029}v\u{85}w\u{202E}x\u{200C}y\u{2066}z 中文")
    return {register = function() error("bad\n12:34:56 [ERROR] larkspan.server: forged too\u{2028}x", 0) end})lua");
  // Must exist before load(), because the plug-in prints while it is being loaded.
  test::LogCapture logs;
  load();
  EXPECT_TRUE(logs.contains("INFO [插件 talker] 一\t2\tnil"));
  EXPECT_TRUE(logs.contains("INFO [插件 talker] a"));
  EXPECT_TRUE(logs.contains("INFO [插件 talker] 12:34:56 [ERROR] larkspan.server: forged"));
  // The "b" was written without a line end and must still be logged, not held back.
  EXPECT_TRUE(logs.contains("INFO [插件 talker] b"));
  EXPECT_TRUE(logs.contains("WARNING [插件 talker] careful"));
  // Each separator or format control becomes one "?", while ordinary Chinese text is left as it
  // is.
  EXPECT_TRUE(logs.contains("INFO [插件 talker] u?12:34:56 [ERROR] larkspan.server: forged?v?w?x?y?z 中文"));
  // A failure's text continues on indented lines.
  EXPECT_TRUE(logs.contains("ERROR 插件 talker 加载失败: bad\n    12:34:56 [ERROR] larkspan.server: forged too?x"));
  for (const auto& line : logs.lines()) {
    // One record may hold several lines, so each is checked by itself; rfind(..., 0) tests only
    // the start. The failure's second line passes because its indent comes before the time.
    for (const auto& part : str::split(line, "\n"))
      EXPECT_NE(part.rfind("12:34:56", 0), 0u) << "a record line of its own: " << line;
    for (const char* raw : {"\u2028", "\u2029", "\u0085", "\u202E", "\u2066"})
      EXPECT_EQ(line.find(raw), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace larkspan::plugin
