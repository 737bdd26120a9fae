// The pattern functions plug-in code gets (with their step budget) give
// what Lua's own give: each case runs in a bare Lua state and in a loaded
// plug-in's state, and the two results (values and their types, or the
// error's text) must be the same.
#include <gtest/gtest.h>

#include <lua.hpp>

#include "larkspan/plugin/loader.h"
#include "larkspan/plugin/lua_runtime.h"
#include "larkspan/plugin/manifest.h"
#include "larkspan/plugin/registry.h"
#include "plugin/short_deadlines.h"
#include "support/temp_dir.h"

namespace larkspan::plugin {
namespace {
namespace fs = std::filesystem;

// Runs `expr` and writes what it gave as one line of text.
std::string probe_chunk(const std::string& expr) {
  // The expression is pasted after "return", so it must be a single Lua expression, though it may
  // give several values. table.pack keeps the count in n, so nil results are shown too, and r[1]
  // is pcall's own flag, which is why the results start at 2. Finding "o w" in "hello world" gives
  // "number:5|number:7". The type in front tells the number 5 from the string "5", and "error:"
  // marks a raised error.
  return R"lua(
    local function show(...)
      local t = table.pack(...)
      local out = {}
      for i = 1, t.n do out[i] = type(t[i]) .. ":" .. tostring(t[i]) end
      return table.concat(out, "|")
    end
    local r = table.pack(pcall(function() return )lua" +
         expr + R"lua( end))
    if not r[1] then return "error:" .. tostring(r[2]) end
    return show(table.unpack(r, 2, r.n)))lua";
}

// Gives the reference answer from a fresh state with the standard libraries opened, so nothing one
// case does can reach the next. A chunk that does not compile or run comes back as text starting
// with "chunk failed", which the test tells apart from the "error:" a case may rightly give.
std::string in_bare_lua(const std::string& expr) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  std::string chunk = probe_chunk(expr);
  std::string out;
  // The chunk name run_in gives, so that error positions read alike.
  if (luaL_loadbuffer(L, chunk.data(), chunk.size(), "=pattern_probe") != LUA_OK || lua_pcall(L, 0, 1, 0) != LUA_OK)
    out = std::string("chunk failed: ") + lua_tostring(L, -1);
  else
    out = lua_tostring(L, -1);
  // The text had to be copied into out before this, because lua_tostring points into memory that
  // the state owns and closing it frees.
  lua_close(L);
  return out;
}

// Each entry is the source of one Lua expression. The raw string delimiter contains ~ because the
// expressions themselves hold )" sequences, and escapes such as \0 or \200 are left for Lua to
// read. A result must not be a table or function, since tostring would write its address and the
// two states would never agree; the gmatch loops therefore join or count what they find inside a
// function called on the spot. The two empty searches in "hello" mark the edge: start 6 gives 6
// and 5, start 10 gives nil.
const char* kCases[] = {
    // find: plain and with patterns, start positions
    R"~(string.find("hello world", "o w"))~",
    R"~(string.find("hello world", "o", 6))~",
    R"~(string.find("hello world", "l", -3))~",
    R"~(string.find("hello", "l", 0))~",
    R"~(string.find("hello", "l", -100))~",
    R"~(string.find("hello", "", 10))~",
    R"~(string.find("hello", "", 6))~",
    R"~(string.find("a.b", ".", 1, true))~",
    R"~(string.find("a+b", "+", 1, true))~",
    R"~(string.find("x\0y\0z", "\0z"))~",
    R"~(string.find("abc", "(b)(c)"))~",
    R"~(string.find("abc", "()b()"))~",
    R"~(string.find("aaab", "a-b"))~",
    R"~(string.find("  key = value  ", "^%s*(%w+)%s*=%s*(%w+)%s*$"))~",
    // classes and sets
    R"~(string.match("Hello, World! 123", "%u%l+"))~",
    R"~(string.match("tab\there", "%c"))~",
    R"~(string.match("x = 0x1F;", "0x(%x+)"))~",
    R"~(string.match("a-b_c", "[%w_%-]+"))~",
    R"~(string.match("abc123", "[^%a]+"))~",
    R"~(string.match("]x", "[]]"))~",
    R"~(string.match("a^b", "[%^]"))~",
    R"~(string.match("z", "[a-]"))~",
    R"~(string.match("-", "[a-]"))~",
    R"~(string.match("Q", "[A-Z][^A-Z]*"))~",
    R"~(string.match("..!?", "%p+"))~",
    R"~(string.match("  \n\t x", "^%s+"))~",
    R"~(string.match("abc", "%S+"))~",
    R"~(string.match("\200\201", "%a"))~",
    R"~(string.match("é", "%W+"))~",
    // quantifiers, anchors, balance, frontier, back-references
    R"~(string.match("aaa", "a*"))~",
    R"~(string.match("aaa", "a-"))~",
    R"~(string.match("aaa", "a-$"))~",
    R"~(string.match("ab", "a?b"))~",
    R"~(string.match("b", "a?b"))~",
    R"~(string.match("f(a(b)c)d", "%b()"))~",
    R"~(string.match("THE (quick) fox", "%f[%a]%a+"))~",
    R"~(string.match("hello world", "%f[%w]%w+$"))~",
    R"~(string.match("x = 'it''s'", "(['\"])(.-)%1"))~",
    R"~(string.match("abcabc", "(abc)%1"))~",
    R"~(string.match("a$b", "a$b"))~",
    R"~(string.match("ab", "^(a)(b)$"))~",
    R"~(string.match("hello", "()ll()"))~",
    R"~(string.match("hello", ".-(l+)(.*)"))~",
    R"~(string.match("key=val", "(%w+)=(%w*)", 2))~",
    // gmatch
    R"~((function() local t = {} for k, v in string.gmatch("a=1, b=2, c=3", "(%w+)=(%w+)") do t[#t+1] = k .. v end return table.concat(t, ";") end)())~",
    R"~((function() local n = 0 for w in ("one two  three"):gmatch("%a*") do n = n + 1 end return n end)())~",
    R"~((function() local t = {} for a in ("abc"):gmatch("") do t[#t+1] = tostring(a) end return #t end)())~",
    R"~((function() local t = {} for p in ("hello"):gmatch("()l") do t[#t+1] = p end return table.concat(t, ",") end)())~",
    R"~((function() local t = {} for w in ("^a^b"):gmatch("^.") do t[#t+1] = w end return table.concat(t, ",") end)())~",
    R"~((function() local t = {} for w in ("abcd"):gmatch(".", 3) do t[#t+1] = w end return table.concat(t, ",") end)())~",
    R"~((function() local t = {} for w in ("abcd"):gmatch(".", -1) do t[#t+1] = w end return table.concat(t, ",") end)())~",
    // gsub with every kind of replacement
    R"~(string.gsub("hello world", "o", "0"))~",
    R"~(string.gsub("hello world", "(o)", "[%1%1]"))~",
    R"~(string.gsub("hello", "", "-"))~",
    R"~(string.gsub("abc", "%w", "%0%0"))~",
    R"~(string.gsub("abc", "b", "%%"))~",
    R"~(string.gsub("hello world", "%w+", "<%0>", 1))~",
    R"~(string.gsub("hello world", "^h", "H"))~",
    R"~(string.gsub("$name is $age", "%$(%w+)", {name = "Ann", age = 7}))~",
    R"~(string.gsub("$name $none", "%$(%w+)", {name = "Ann"}))~",
    R"~(string.gsub("1 2 3", "%d", function(d) return d * 2 end))~",
    R"~(string.gsub("1 2 3", "%d", function(d) if d == "2" then return false end return "x" end))~",
    R"~(string.gsub("abc", "()", "%1"))~",
    R"~(string.gsub("abc", "b", 5))~",
    R"~(string.gsub("a b", " ", "", 0))~",
    R"~(string.gsub("ab", "(a)(b)", "%2%1"))~",
    // errors, with Lua's own texts
    R"~(string.find("a", "%"))~",
    R"~(string.find("a", "[a"))~",
    R"~(string.find("a", "(a"))~",
    R"~(string.find("a", "a)"))~",
    R"~(string.find("a", "%1"))~",
    R"~(string.find("a", "%b"))~",
    R"~(string.find("a", "%fx"))~",
    R"~(string.gsub("a", "a", "%2"))~",
    R"~(string.gsub("a", "a", "%x"))~",
    R"~(string.gsub("a", "a", {a = {}}))~",
    R"~(string.gsub("a", "a", true))~",
    R"~(string.find("a", ("(a)"):rep(40)))~",
    R"~(string.match(("a"):rep(300), ("a?"):rep(300) .. ("a"):rep(300)))~",
    R"~(string.find(nil, "a"))~",
};

// Loads one tiny plug-in from a temporary folder, then runs the table through both states. The
// plug-in's state is the same for the whole table, whereas the bare one is new each time, so an
// entry that set a global or changed a library would affect later entries on one side only.
TEST(PluginPatterns, GiveWhatLuasOwnGive) {
  detail::reset_schema_cache(fs::path(LARKSPAN_SOURCE_DIR) / "src/larkspan/plugin/manifest.schema.json");
  test::TempDir tmp("lp_patterns_");
  const fs::path folder = tmp.path() / "plugins";
  // The folder is named like the plug-in because manifest validation compares the two names.
  test::write_file(folder / "pattern_probe" / "manifest.json", R"({"name": "pattern_probe", "version": "1.0.0"})");
  // A register function that does nothing is enough: the test needs the plug-in's Lua state, not
  // anything it registers.
  test::write_file(folder / "pattern_probe" / kEntryFile, "return {register = function() end}");
  PluginRegistry reg;
  load_plugins(reg, {folder}, std::nullopt);
  // Stops here if loading failed, as there would be no plug-in state for the loop to run in.
  ASSERT_TRUE(LuaRuntime::instance().is_loaded("pattern_probe"));
  for (const char* expr : kCases) {
    SCOPED_TRACE(expr);
    std::string expected = in_bare_lua(expr);
    // rfind with position 0 tests for a prefix. It catches a malformed table entry, which would
    // otherwise show up as a difference between the two implementations.
    ASSERT_EQ(expected.rfind("chunk failed", 0), std::string::npos) << expected;
    Json got = LuaRuntime::instance().run_in("pattern_probe", probe_chunk(expr), 5);
    // run_in returns Json, and get<std::string> below would throw on another type; the dump shows
    // what came back instead.
    ASSERT_TRUE(got.is_string()) << got.dump();
    EXPECT_EQ(got.get<std::string>(), expected);
  }
  // Undoes the reset at the top, so that later tests in this process don't inherit the schema path
  // set here.
  detail::reset_schema_cache();
}

}  // namespace
}  // namespace larkspan::plugin
