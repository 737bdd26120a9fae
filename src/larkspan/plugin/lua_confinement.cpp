#include "larkspan/plugin/lua_confinement.h"

#include <lua.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "larkspan/common/strings.h"
#include "larkspan/db/data_dir.h"
#include "larkspan/platform/paths.h"

namespace larkspan::plugin {

namespace fs = std::filesystem;

// ---- files ----

fs::path plugin_data_dir(const std::string& name) { return db::get_data_dir() / "plugin_data" / name; }

namespace {

fs::path real_path(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(fs::absolute(p, ec), ec);
  return ec ? p.lexically_normal() : r;
}

// True when `p` is `area` itself (only when `or_equal`) or lies below it.
bool inside(const fs::path& p, const fs::path& area, bool or_equal) {
  std::string a = area.generic_string(), s = p.generic_string();
  while (a.size() > 1 && a.back() == '/') a.pop_back();
  if (s == a) return or_equal;
  return s.size() > a.size() && s.compare(0, a.size(), a) == 0 && (a == "/" || s[a.size()] == '/');
}

}  // namespace

PluginRights rights_for(const std::string& name, const fs::path& own_dir) {
  PluginRights r;
  r.name = name;
  r.own_dir = real_path(own_dir);
  fs::path data = plugin_data_dir(name);
  std::error_code ec;
  fs::create_directories(data, ec);  // a folder that cannot be made just stays closed
  r.data_dir = real_path(data);
  return r;
}

fs::path confined_path(const PluginRights& rights, const std::string& path, Access access) {
  const std::string shown = path.size() > 200 ? path.substr(0, 200) + "…" : path;
  const std::string verb = access == Access::Read ? "读取" : "写入或删除";
  const std::string where =
      access == Access::Read ? "插件只能读取自己目录和数据目录中的文件" : "插件只能写入、改名或删除自己数据目录中的文件";
  auto refuse = [&]() -> PermissionError {
    return PermissionError("插件 " + rights.name + " 无权" + verb + "该路径: " + shown + "（" + where + "）");
  };
  if (path.empty() || path.find('\0') != std::string::npos) throw refuse();
  fs::path p(path);
  if (p.is_relative()) p = rights.own_dir / p;
  p = p.lexically_normal();
  std::error_code ec;
  // A link whose target is missing would let a write land wherever it points.
  if (fs::is_symlink(fs::symlink_status(p, ec)) && !fs::exists(p, ec)) throw refuse();
  fs::path real = real_path(p);
  bool ok = inside(real, rights.data_dir, access == Access::Read) ||
            (access == Access::Read && inside(real, rights.own_dir, true));
  if (!ok) throw refuse();
  return real;
}

// ---- deadlines ----

namespace {

Deadlines read_deadlines() {
  Deadlines d;
  auto text = platform::getenv_str("LARKSPAN_PLUGIN_DEADLINES");
  if (!text) return d;
  for (const auto& item : str::split(*text, ",")) {
    auto eq = item.find('=');
    if (eq == std::string::npos) continue;
    std::string key = str::trim_ascii(item.substr(0, eq));
    std::string value = str::trim_ascii(item.substr(eq + 1));
    char* end = nullptr;
    double v = std::strtod(value.c_str(), &end);
    if (value.empty() || *end != '\0' || !(v > 0)) continue;
    if (key == "route") d.route = v;
    else if (key == "task") d.task = v;
    else if (key == "code") d.code = v;
  }
  return d;
}

using Clock = std::chrono::steady_clock;
constexpr long long kNoDeadline = -1;

// The state is used under one lock, so these are only read and written by
// the thread that holds it.
long long g_deadline = kNoDeadline;  // steady clock, nanoseconds
double g_seconds = 0;
bool g_expired = false;

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void push_deadline_message(lua_State* L) {
  std::string msg = lua::DeadlineScope::message();
  lua_pushlstring(L, msg.data(), msg.size());
}

// The message is pushed by a call of its own: no C++ value is alive when
// the error unwinds.
[[noreturn]] void raise_deadline(lua_State* L) {
  push_deadline_message(L);
  lua_error(L);
  std::abort();  // not reached
}

// The count hook, set by the watch below once a deadline has passed: it
// raises at the next instruction, and again at every later one, so code that
// catches the error cannot go on. Set on a thread whose deadline is gone (a
// coroutine resumed later), it removes itself.
void deadline_hook(lua_State* L, lua_Debug*) {
  if (g_deadline != kNoDeadline && (g_expired || now_ns() >= g_deadline)) {
    g_expired = true;
    raise_deadline(L);
  }
  lua_sethook(L, nullptr, 0, 0);
}

// The watch: a thread of its own that waits for the current deadline and,
// once it has passed, sets the count hook on the state's main thread and on
// every coroutine being resumed, again every 50 ms until the call ends. No
// hook is set before that: a Lua state with a count hook runs every
// instruction through the hook's check, about half as fast. Setting a hook
// from another thread is what Lua's own interpreter does from its signal
// handler.
struct Watch {
  std::mutex mu;
  std::condition_variable cv;
  long long deadline = kNoDeadline;
  unsigned long long generation = 0;
  std::vector<lua_State*> running;  // the main thread first, then resumed coroutines
};

Watch& watch() {
  static Watch* w = new Watch();  // never destroyed: its thread waits until the process ends
  return *w;
}

void watch_loop() {
  Watch& w = watch();
  std::unique_lock<std::mutex> lock(w.mu);
  for (;;) {
    if (w.deadline == kNoDeadline || w.running.empty()) {
      w.cv.wait(lock);
      continue;
    }
    long long left = w.deadline - now_ns();
    if (left > 0) {
      w.cv.wait_for(lock, std::chrono::nanoseconds(left));
      continue;
    }
    for (lua_State* t : w.running) lua_sethook(t, deadline_hook, LUA_MASKCOUNT, 1);
    unsigned long long armed = w.generation;
    w.cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return w.generation != armed; });
  }
}

// Tells the watch the deadline now in force (under the runtime lock).
void publish_deadline() {
  Watch& w = watch();
  {
    std::lock_guard<std::mutex> lock(w.mu);
    w.deadline = g_deadline;
    ++w.generation;
  }
  w.cv.notify_all();
}

void track_thread(lua_State* t) {
  Watch& w = watch();
  std::lock_guard<std::mutex> lock(w.mu);
  w.running.push_back(t);
}

void untrack_thread() {
  Watch& w = watch();
  std::lock_guard<std::mutex> lock(w.mu);
  if (w.running.size() > 1) w.running.pop_back();
}

}  // namespace

const Deadlines& deadlines() {
  static const Deadlines d = read_deadlines();
  return d;
}

namespace lua {

DeadlineScope::DeadlineScope(double seconds)
    : saved_deadline_(g_deadline), saved_seconds_(g_seconds), saved_expired_(g_expired) {
  long long mine = now_ns() + static_cast<long long>(seconds * 1e9);
  if (g_deadline == kNoDeadline || mine < g_deadline) {
    g_deadline = mine;
    g_seconds = seconds;
    g_expired = false;
    publish_deadline();
  }
}

DeadlineScope::~DeadlineScope() {
  // An enclosing call whose own deadline passed meanwhile is still stopped.
  bool outer_passed = saved_deadline_ != kNoDeadline && (saved_expired_ || now_ns() >= saved_deadline_);
  bool changed = g_deadline != saved_deadline_;
  g_deadline = saved_deadline_;
  g_seconds = saved_seconds_;
  g_expired = outer_passed;
  if (changed) publish_deadline();
  // No Lua code runs on the main thread here: a hook the watch set for the
  // deadline that ended is taken off (the watch sets no more for it).
  Watch& w = watch();
  std::lock_guard<std::mutex> lock(w.mu);
  if (!outer_passed && !w.running.empty()) lua_sethook(w.running.front(), nullptr, 0, 0);
  // Once the outermost call has ended no coroutine runs: none stays known
  // even when an error skipped its resume's bookkeeping.
  if (saved_deadline_ == kNoDeadline && w.running.size() > 1) w.running.resize(1);
}

bool DeadlineScope::expired() { return g_expired; }

std::string DeadlineScope::message() {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", g_seconds);
  return std::string("插件代码运行超过时限（") + buf + " 秒），已被中止";
}

}  // namespace lua

// ---- the environment ----

namespace {

const char* kModulesKey = "larkspan.plugin_modules";  // registry: plug-in name -> true

const PluginRights& rights_of(lua_State* L) {
  return *static_cast<const PluginRights*>(lua_touserdata(L, lua_upvalueindex(1)));
}

// Pushes the real path that the string at `index` names when the rights of
// the running function open it for `access`, or the refusal's text. No C++
// value outlives this call, so the caller may raise or call Lua afterwards
// (a Lua error unwinds without running C++ destructors).
bool push_confined(lua_State* L, int index, Access access) {
  size_t n = 0;
  const char* s = lua_tolstring(L, index, &n);
  std::string err;
  try {
    fs::path real = confined_path(rights_of(L), std::string(s, n), access);
    lua_pushstring(L, real.c_str());
    return true;
  } catch (const std::exception& e) {
    err = e.what();
  }
  lua_pushlstring(L, err.data(), err.size());
  return false;
}

// Calls the original function (upvalue 2) with the arguments on the stack.
int call_original(lua_State* L) {
  lua_pushvalue(L, lua_upvalueindex(2));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  return lua_gettop(L);
}

// Replaces the path argument at `index` by its real path, or raises.
void confine_argument(lua_State* L, int index, Access access) {
  luaL_checkstring(L, index);
  if (!push_confined(L, index, access)) lua_error(L);
  lua_replace(L, index);
}

// io.open(path [, mode]): reading in both folders, writing in the data folder.
int confined_open(lua_State* L) {
  const char* mode = luaL_optstring(L, 2, "r");
  confine_argument(L, 1, std::strpbrk(mode, "wa+") ? Access::Write : Access::Read);
  return call_original(L);
}

// io.lines(path, ...): reading.
int confined_lines(lua_State* L) {
  confine_argument(L, 1, Access::Read);
  return call_original(L);
}

// os.remove(path) and os.rename(from, to): inside the data folder only.
int confined_remove(lua_State* L) {
  lua_settop(L, 1);
  confine_argument(L, 1, Access::Write);
  return call_original(L);
}

int confined_rename(lua_State* L) {
  lua_settop(L, 2);
  confine_argument(L, 1, Access::Write);
  confine_argument(L, 2, Access::Write);
  return call_original(L);
}

// io.close(file): the file given; never the program's standard output.
int close_given_file(lua_State* L) {
  luaL_checkudata(L, 1, LUA_FILEHANDLE);
  lua_settop(L, 1);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, 1, LUA_MULTRET);
  return lua_gettop(L);
}

// A function plug-in code may not use: an error naming what it tried.
int refused(lua_State* L) {
  return luaL_error(L, "%s", lua_tostring(L, lua_upvalueindex(1)));
}

void set_refusal(lua_State* L, int table, const char* name, const char* message) {
  lua_pushstring(L, message);
  lua_pushcclosure(L, refused, 1);
  lua_setfield(L, table, name);
}

// pcall and xpcall that do not swallow the deadline: the continuation looks
// again once the protected call has returned.
int finish_pcall(lua_State* L, int status, lua_KContext extra) {
  if (lua::DeadlineScope::expired()) raise_deadline(L);
  if (status != LUA_OK && status != LUA_YIELD) {
    lua_pushboolean(L, 0);
    lua_pushvalue(L, -2);
    return 2;
  }
  return lua_gettop(L) - static_cast<int>(extra);
}

int deadline_pcall(lua_State* L) {
  luaL_checkany(L, 1);
  lua_pushboolean(L, 1);
  lua_insert(L, 1);
  int status = lua_pcallk(L, lua_gettop(L) - 2, LUA_MULTRET, 0, 0, finish_pcall);
  return finish_pcall(L, status, 0);
}

int deadline_xpcall(lua_State* L) {
  int n = lua_gettop(L);
  luaL_checktype(L, 2, LUA_TFUNCTION);
  lua_pushboolean(L, 1);
  lua_pushvalue(L, 1);
  lua_rotate(L, 3, 2);  // handler, true, f, args...
  int status = lua_pcallk(L, n - 2, LUA_MULTRET, 2, 2, finish_pcall);
  return finish_pcall(L, status, 2);
}

// coroutine.resume: the original (upvalue 1), with the coroutine known to
// the watch while it runs, then the same look as pcall's.
int deadline_resume(lua_State* L) {
  int n = lua_gettop(L);
  lua_State* co = lua_tothread(L, 1);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  if (co) track_thread(co);
  lua_call(L, n, LUA_MULTRET);
  if (co) untrack_thread();
  if (lua::DeadlineScope::expired()) raise_deadline(L);
  return lua_gettop(L);
}

// coroutine.wrap made of coroutine.create and the resume above, so that the
// coroutines it runs are watched too; an error inside goes on to the caller.
const char* kWrapChunk = R"lua(
local create, resume, pack, unpack, error = ...
return function(f)
  local co = create(f)
  return function(...)
    local r = pack(resume(co, ...))
    if r[1] then return unpack(r, 2, r.n) end
    error(r[2], 0)
  end
end)lua";

// collectgarbage: the questions and the collection, not switching it off.
int limited_collectgarbage(lua_State* L) {
  const char* opt = luaL_optstring(L, 1, "collect");
  bool allowed = false;
  for (const char* ok : {"collect", "count", "step", "isrunning"}) allowed = allowed || std::strcmp(opt, ok) == 0;
  if (!allowed) return luaL_error(L, "插件不能使用 collectgarbage(\"%s\")", opt);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  return lua_gettop(L);
}

// load(chunk [, name [, mode [, env]]]): text only; the plug-in's own
// environment (upvalue 2) unless another is given.
int env_load(lua_State* L) {
  int n = lua_gettop(L);
  if (lua_type(L, 1) == LUA_TSTRING) {
    size_t len = 0;
    const char* s = lua_tolstring(L, 1, &len);
    if (len > 0 && s[0] == LUA_SIGNATURE[0]) {
      luaL_pushfail(L);
      lua_pushstring(L, "插件只能加载文本代码，不能加载字节码");
      return 2;
    }
  }
  lua_pushvalue(L, lua_upvalueindex(1));  // the original load
  lua_pushvalue(L, 1);
  if (n >= 2) lua_pushvalue(L, 2);
  else lua_pushnil(L);
  lua_pushstring(L, "t");
  if (n >= 4) lua_pushvalue(L, 4);
  else lua_pushvalue(L, lua_upvalueindex(2));
  lua_call(L, 4, LUA_MULTRET);
  return lua_gettop(L) - n;
}

void copy_library(lua_State* L, int env, const char* name) {
  lua_getglobal(L, name);
  lua_newtable(L);
  lua_pushnil(L);
  while (lua_next(L, -3)) {
    lua_pushvalue(L, -2);
    lua_insert(L, -2);
    lua_settable(L, -4);
  }
  lua_remove(L, -2);
  lua_setfield(L, env, name);
}

// Pushes the file of module `name` in the plug-in's own folder:
// <own>/<a/b>.lua or <own>/<a/b>/init.lua, or the same found below its
// search folder (<search>/<a/b>/__init__.lua, <search>/<a/b>.lua) as long as
// that file lies in its own folder. Pushes the refusal's text instead.
bool push_module_file(lua_State* L, const char* module) {
  const PluginRights& rights = rights_of(L);
  std::string name = module, message;
  {
    std::string rel = name;
    for (char& c : rel)
      if (c == '.') c = '/';
    fs::path search = rights.own_dir.parent_path();
    std::error_code ec;
    bool elsewhere = false;
    for (const fs::path& c : {rights.own_dir / (rel + ".lua"), rights.own_dir / rel / "init.lua",
                              search / rel / "__init__.lua", search / (rel + ".lua")}) {
      if (!fs::is_regular_file(c, ec)) continue;
      fs::path real = real_path(c);
      if (!inside(real, rights.own_dir, false)) {
        elsewhere = true;
        continue;
      }
      lua_pushstring(L, real.c_str());
      return true;
    }
    message = elsewhere ? "插件 " + rights.name + " 只能加载自己目录中的模块，'" + name + "' 不在其中"
                        : "找不到模块 '" + name + "'（插件 " + rights.name + " 只能加载自己目录中的模块）";
  }
  lua_pushlstring(L, message.data(), message.size());
  return false;
}

// require(name) inside a plug-in (upvalues: rights, its module table, env).
int confined_require(lua_State* L) {
  size_t len = 0;
  const char* name = luaL_checklstring(L, 1, &len);
  lua_settop(L, 1);
  const int cache = lua_upvalueindex(2), env = lua_upvalueindex(3);
  if (std::strlen(name) != len) return luaL_error(L, "模块名无效");
  if (lua_getfield(L, cache, name) != LUA_TNIL) return 1;
  lua_pop(L, 1);
  // The host's modules, made anew for this plug-in.
  if (std::strcmp(name, "larkspan") == 0 || std::strcmp(name, "larkspan.plugin.common") == 0) {
    lua_getfield(L, LUA_REGISTRYINDEX, LUA_PRELOAD_TABLE);
    lua_getfield(L, -1, name);
    lua_pushvalue(L, 1);
    lua_call(L, 1, 1);
    if (std::strcmp(name, "larkspan") == 0 && lua_istable(L, -1)) {
      const PluginRights& rights = rights_of(L);
      lua_pushstring(L, rights.own_dir.c_str());
      lua_setfield(L, -2, "plugin_dir");
      lua_pushstring(L, rights.data_dir.c_str());
      lua_setfield(L, -2, "data_dir");
    }
    lua_pushvalue(L, -1);
    lua_setfield(L, cache, name);
    return 1;
  }
  // The standard libraries it already has.
  for (const char* lib : {"string", "table", "math", "utf8", "coroutine", "os", "io", "debug"}) {
    if (std::strcmp(name, lib) == 0) {
      lua_getfield(L, env, lib);
      return 1;
    }
  }
  // Another plug-in's code, once loaded (a dependency).
  lua_getfield(L, LUA_REGISTRYINDEX, kModulesKey);
  if (lua_istable(L, -1) && lua_getfield(L, -1, name) != LUA_TNIL) {
    lua_getfield(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
    if (lua_getfield(L, -1, name) != LUA_TNIL) return 1;
  }
  lua_settop(L, 1);
  if (!push_module_file(L, name)) return lua_error(L);
  const char* file = lua_tostring(L, -1);  // stays on the stack below the chunk
  if (!lua::load_file_in_env(L, file, env)) return lua_error(L);
  lua_pushvalue(L, 1);
  lua_pushvalue(L, 2);
  lua_call(L, 2, 1);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    lua_pushboolean(L, 1);
  }
  lua_pushvalue(L, -1);
  lua_setfield(L, cache, name);
  return 1;
}

void push_with_rights(lua_State* L, const PluginRights& rights, lua_CFunction f, const char* lib, const char* fn) {
  lua_pushlightuserdata(L, const_cast<PluginRights*>(&rights));
  lua_getglobal(L, lib);
  lua_getfield(L, -1, fn);
  lua_remove(L, -2);
  lua_pushcclosure(L, f, 2);
}

}  // namespace

namespace lua {

void confine_state(lua_State* L) {
  track_thread(L);
  std::thread(watch_loop).detach();
  // The string metatable is shared by every plug-in and the host: hidden.
  lua_pushstring(L, "");
  if (lua_getmetatable(L, -1)) {
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "__metatable");
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  lua_newtable(L);
  lua_setfield(L, LUA_REGISTRYINDEX, kModulesKey);
}

void push_plugin_env(lua_State* L, const PluginRights& rights) {
  lua_newtable(L);
  const int env = lua_gettop(L);
  for (const char* name : {"assert", "error", "ipairs", "next", "pairs", "print", "rawequal", "rawget", "rawlen",
                           "rawset", "select", "setmetatable", "getmetatable", "tonumber", "tostring", "type",
                           "warn", "_VERSION"}) {
    lua_getglobal(L, name);
    lua_setfield(L, env, name);
  }
  lua_pushcfunction(L, deadline_pcall);
  lua_setfield(L, env, "pcall");
  lua_pushcfunction(L, deadline_xpcall);
  lua_setfield(L, env, "xpcall");
  lua_getglobal(L, "collectgarbage");
  lua_pushcclosure(L, limited_collectgarbage, 1);
  lua_setfield(L, env, "collectgarbage");
  for (const char* lib : {"string", "table", "math", "utf8", "coroutine"}) copy_library(L, env, lib);
  lua_getfield(L, env, "coroutine");
  const int co = lua_gettop(L);
  lua_getfield(L, co, "resume");
  lua_pushcclosure(L, deadline_resume, 1);
  lua_setfield(L, co, "resume");
  if (luaL_loadstring(L, kWrapChunk) == LUA_OK) {
    lua_getfield(L, co, "create");
    lua_getfield(L, co, "resume");
    lua_getfield(L, env, "table");
    lua_getfield(L, -1, "pack");
    lua_getfield(L, -2, "unpack");
    lua_remove(L, -3);
    lua_getglobal(L, "error");
    lua_call(L, 5, 1);
    lua_setfield(L, co, "wrap");
  } else {
    lua_pop(L, 1);
  }
  lua_pop(L, 1);

  // os: time and clock only.
  lua_newtable(L);
  const int os = lua_gettop(L);
  for (const char* fn : {"clock", "date", "time", "difftime"}) {
    lua_getglobal(L, "os");
    lua_getfield(L, -1, fn);
    lua_setfield(L, os, fn);
    lua_pop(L, 1);
  }
  set_refusal(L, os, "exit", "插件不能结束程序 (os.exit)");
  set_refusal(L, os, "getenv", "插件不能读取环境变量 (os.getenv)");
  set_refusal(L, os, "execute", "插件不能启动进程 (os.execute)");
  set_refusal(L, os, "setlocale", "插件不能更改程序的区域设置 (os.setlocale)");
  set_refusal(L, os, "tmpname", "插件不能在数据目录之外建立文件 (os.tmpname)");
  push_with_rights(L, rights, confined_remove, "os", "remove");
  lua_setfield(L, os, "remove");
  push_with_rights(L, rights, confined_rename, "os", "rename");
  lua_setfield(L, os, "rename");
  lua_setfield(L, env, "os");

  // io: files through io.open and io.lines, and the standard streams' write.
  lua_newtable(L);
  const int io = lua_gettop(L);
  for (const char* fn : {"type", "write"}) {
    lua_getglobal(L, "io");
    lua_getfield(L, -1, fn);
    lua_setfield(L, io, fn);
    lua_pop(L, 1);
  }
  lua_getglobal(L, "io");
  lua_getfield(L, -1, "close");
  lua_pushcclosure(L, close_given_file, 1);
  lua_setfield(L, io, "close");
  lua_pop(L, 1);
  push_with_rights(L, rights, confined_open, "io", "open");
  lua_setfield(L, io, "open");
  push_with_rights(L, rights, confined_lines, "io", "lines");
  lua_setfield(L, io, "lines");
  set_refusal(L, io, "popen", "插件不能启动进程 (io.popen)");
  set_refusal(L, io, "tmpfile", "插件不能在数据目录之外建立文件 (io.tmpfile)");
  set_refusal(L, io, "input", "插件只能通过 io.open 打开文件 (io.input)");
  set_refusal(L, io, "output", "插件只能通过 io.open 打开文件 (io.output)");
  lua_setfield(L, env, "io");

  // debug: the traceback only.
  lua_newtable(L);
  lua_getglobal(L, "debug");
  lua_getfield(L, -1, "traceback");
  lua_setfield(L, -3, "traceback");
  lua_pop(L, 1);
  lua_setfield(L, env, "debug");

  // load (text only, this environment by default), no loadfile or dofile.
  lua_getglobal(L, "load");
  lua_pushvalue(L, env);
  lua_pushcclosure(L, env_load, 2);
  lua_setfield(L, env, "load");
  set_refusal(L, env, "loadfile", "插件不能使用 loadfile，请用 require 加载自己目录中的模块");
  set_refusal(L, env, "dofile", "插件不能使用 dofile，请用 require 加载自己目录中的模块");

  // require, with the plug-in's own module table (also package.loaded).
  lua_newtable(L);
  const int cache = lua_gettop(L);
  lua_newtable(L);
  lua_pushvalue(L, cache);
  lua_setfield(L, -2, "loaded");
  lua_setfield(L, env, "package");
  lua_pushlightuserdata(L, const_cast<PluginRights*>(&rights));
  lua_pushvalue(L, cache);
  lua_pushvalue(L, env);
  lua_pushcclosure(L, confined_require, 3);
  lua_setfield(L, env, "require");
  lua_pop(L, 1);  // cache

  lua_pushvalue(L, env);
  lua_setfield(L, env, "_G");
}

bool load_file_in_env(lua_State* L, const char* file, int env_index) {
  env_index = lua_absindex(L, env_index);
  if (luaL_loadfilex(L, file, "t") != LUA_OK) return false;
  lua_pushvalue(L, env_index);
  if (!lua_setupvalue(L, -2, 1)) lua_pop(L, 1);  // a chunk's first upvalue is its _ENV
  return true;
}

void mark_plugin_module(lua_State* L, const std::string& name) {
  lua_getfield(L, LUA_REGISTRYINDEX, kModulesKey);
  lua_pushboolean(L, 1);
  lua_setfield(L, -2, name.c_str());
  lua_pop(L, 1);
}

}  // namespace lua
}  // namespace larkspan::plugin
