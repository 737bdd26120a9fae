#include "larkspan/plugin/lua_confinement.h"

#include <lua.hpp>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>
#include <vector>

#include "larkspan/common/logging.h"
#include "larkspan/common/strings.h"
#include "larkspan/common/unicode.h"
#include "larkspan/db/data_dir.h"
#include "larkspan/db/settings.h"
#include "larkspan/platform/paths.h"
#include "larkspan/plugin/log_text.h"
#include "larkspan/plugin/lua_bridge.h"
#include "larkspan/plugin/lua_patterns.h"
#include "larkspan/plugin/lua_state.h"
#include "larkspan/plugin/manifest.h"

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
  if (area.empty()) return false;  // no folder: nothing lies in it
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

// ---- limits ----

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

std::atomic<const Deadlines*>& deadlines_in_force() {
  static std::atomic<const Deadlines*> d{nullptr};
  return d;
}

}  // namespace

const Deadlines& deadlines() {
  if (const Deadlines* d = deadlines_in_force().load(std::memory_order_acquire)) return *d;
  static const Deadlines d = read_deadlines();
  return d;
}

namespace detail {

ScopedDeadlines::ScopedDeadlines(const Deadlines& d)
    : d_(d), before_(deadlines_in_force().exchange(&d_, std::memory_order_acq_rel)) {}

ScopedDeadlines::~ScopedDeadlines() { deadlines_in_force().store(before_, std::memory_order_release); }

}  // namespace detail

size_t plugin_memory_limit() {
  constexpr size_t kMiB = size_t(1) << 20;
  std::optional<std::string> text;
  try {
    text = db::get_setting("plugin_memory_limit_mb");
  } catch (const std::exception&) {
    // an unreadable setting leaves the default
  }
  if (text) {
    std::string t = str::trim_ascii(*text);
    if (!t.empty() && t.size() <= 7 && t.find_first_not_of("0123456789") == std::string::npos) {
      size_t mib = std::stoul(t);
      if (mib >= 8) return mib * kMiB;
    }
  }
  return kDefaultPluginMemoryMiB * kMiB;
}

// ---- the environment ----

namespace {

const char* kEnvKey = "larkspan.plugin_env";        // registry: the plug-in's globals
const char* kFinalizedKey = "larkspan.finalized";   // registry: object -> its finalizer's sentinel (weak keys)
const char* kSentinelMeta = "larkspan.finalizer";   // metatable of the sentinels

// Pushes the real path that the string at `index` names when the plug-in's
// rights open it for `access`, or the refusal's text. No C++ value outlives
// this call, so the caller may raise afterwards (a Lua error unwinds without
// running C++ destructors).
bool push_confined(lua_State* L, int index, Access access) {
  size_t n = 0;
  const char* s = lua_tolstring(L, index, &n);
  std::string err;
  try {
    fs::path real = confined_path(PluginState::of(L).rights(), std::string(s, n), access);
    lua_pushstring(L, real.c_str());
    return true;
  } catch (const std::exception& e) {
    err = e.what();
  }
  lua_pushlstring(L, err.data(), err.size());
  return false;
}

// Calls the original function (upvalue 1) with the arguments on the stack.
int call_original(lua_State* L) {
  lua_pushvalue(L, lua_upvalueindex(1));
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
  return call_original(L);
}

// A function plug-in code may not use: an error naming what it tried.
int refused(lua_State* L) { return luaL_error(L, "%s", lua_tostring(L, lua_upvalueindex(1))); }

void set_refusal(lua_State* L, int table, const char* name, const char* message) {
  lua_pushstring(L, message);
  lua_pushcclosure(L, refused, 1);
  lua_setfield(L, table, name);
}

// Puts `f` over the field `name` of the table at `table`, the old value as its upvalue.
void wrap_field(lua_State* L, int table, const char* name, lua_CFunction f) {
  table = lua_absindex(L, table);
  lua_getfield(L, table, name);
  lua_pushcclosure(L, f, 1);
  lua_setfield(L, table, name);
}

// ---- deadlines that cannot be swallowed ----

// pcall and xpcall that do not swallow the deadline: the continuation looks
// again once the protected call has returned.
int finish_pcall(lua_State* L, int status, lua_KContext extra) {
  if (PluginState::of(L).deadline_expired()) lua::raise_deadline(L);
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

// The message handler of an xpcall: the plug-in's own handler, except once
// the deadline has stopped the code. Lua calls a message handler for an
// error the count hook raised while hooks are off, so a handler that loops
// would never be stopped; it is not called at all then.
int guarded_message_handler(lua_State* L) {
  if (PluginState::of(L).deadline_expired()) return 1;  // the message as it is
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, 1);
  return 1;
}

int deadline_xpcall(lua_State* L) {
  int n = lua_gettop(L);
  luaL_checktype(L, 2, LUA_TFUNCTION);
  lua_pushvalue(L, 2);
  lua_pushcclosure(L, guarded_message_handler, 1);
  lua_replace(L, 2);
  lua_pushboolean(L, 1);
  lua_pushvalue(L, 1);
  lua_rotate(L, 3, 2);  // handler, true, f, args...
  int status = lua_pcallk(L, n - 2, LUA_MULTRET, 2, 2, finish_pcall);
  return finish_pcall(L, status, 2);
}

// coroutine.resume and coroutine.close: the original (upvalue 1), with the
// coroutine known to the watch while it runs, then the same look as pcall's.
int watched_coroutine_call(lua_State* L) {
  int n = lua_gettop(L);
  lua_State* co = lua_tothread(L, 1);
  PluginState& st = PluginState::of(L);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  if (co) st.track_thread(co);
  int rc = lua_pcall(L, n, LUA_MULTRET, 0);
  if (co) st.untrack_thread();
  if (st.deadline_expired()) lua::raise_deadline(L);
  if (rc != LUA_OK) return lua_error(L);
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

// ---- finalizers ----
//
// Lua runs a __gc metamethod with hooks switched off, so a finalizer that
// loops would never stop. Plug-in objects are therefore never marked for
// finalization by Lua itself: setmetatable hides the __gc field while it
// sets the metatable, and a sentinel (a userdata of the host, held only
// through a weak-keyed table by the object) is finalized in the object's
// place, when the object is unreachable. It runs the object's __gc, as Lua
// would, in a coroutine of its own (where hooks work) under a deadline.

int sentinel_gc(lua_State* L) {
  PluginState& st = PluginState::of(L);
  if (st.closing()) return 0;  // nothing of the plug-in runs once its state goes
  lua_getiuservalue(L, 1, 1);  // the object
  if (!lua_istable(L, -1) || !lua_getmetatable(L, -1)) return 0;
  lua_pushliteral(L, "__gc");
  if (lua_rawget(L, -2) == LUA_TNIL) return 0;
  lua_State* co = lua_newthread(L);  // a memory error here stays inside the collector's protected call
  lua_pushvalue(L, -2);  // __gc
  lua_pushvalue(L, -5);  // the object
  lua_xmove(L, co, 2);
  {
    DeadlineScope deadline(st, deadlines().code);
    st.track_thread(co);
    int nres = 0;
    lua_resume(co, L, 1, &nres);  // an error ends the finalizer only, as Lua's own would
    st.untrack_thread();
  }
  return 0;
}

// Makes sure the object at `obj` has its sentinel.
void watch_for_collection(lua_State* L, int obj) {
  obj = lua_absindex(L, obj);
  lua_getfield(L, LUA_REGISTRYINDEX, kFinalizedKey);
  lua_pushvalue(L, obj);
  if (lua_rawget(L, -2) != LUA_TNIL) {
    lua_pop(L, 2);
    return;
  }
  lua_pop(L, 1);
  lua_pushvalue(L, obj);
  lua_newuserdatauv(L, 0, 1);
  lua_pushvalue(L, obj);
  lua_setiuservalue(L, -2, 1);
  luaL_setmetatable(L, kSentinelMeta);
  lua_rawset(L, -3);  // finalized[obj] = sentinel
  lua_pop(L, 1);
}

// setmetatable(t, mt) as the base library's, whose __gc runs through a sentinel.
int guarded_setmetatable(lua_State* L) {
  int t = lua_type(L, 2);
  luaL_checktype(L, 1, LUA_TTABLE);
  luaL_argexpected(L, t == LUA_TNIL || t == LUA_TTABLE, 2, "nil or table");
  if (luaL_getmetafield(L, 1, "__metatable") != LUA_TNIL) return luaL_error(L, "cannot change a protected metatable");
  lua_settop(L, 2);
  lua_pushliteral(L, "__gc");  // 3: the key, reused below without a new string
  bool finalized = t == LUA_TTABLE && (lua_pushvalue(L, 3), lua_rawget(L, 2) != LUA_TNIL);
  if (!finalized) {
    lua_settop(L, 2);
    lua_setmetatable(L, 1);
    return 1;
  }
  // 4: the __gc value; the metatable is set while it lacks the field.
  lua_pushvalue(L, 3);
  lua_pushnil(L);
  lua_rawset(L, 2);
  lua_pushvalue(L, 2);
  lua_setmetatable(L, 1);
  lua_pushvalue(L, 3);
  lua_pushvalue(L, 4);
  lua_rawset(L, 2);
  watch_for_collection(L, 1);
  lua_settop(L, 1);
  return 1;
}

// collectgarbage: the questions and the collection, not switching it off.
int limited_collectgarbage(lua_State* L) {
  const char* opt = luaL_optstring(L, 1, "collect");
  bool allowed = false;
  for (const char* ok : {"collect", "count", "step", "isrunning"}) allowed = allowed || std::strcmp(opt, ok) == 0;
  if (!allowed) return luaL_error(L, "插件不能使用 collectgarbage(\"%s\")", opt);
  return call_original(L);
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

// ---- string and table functions that loop in C ----

// string.rep: the library's copies an empty text once per repetition, so
// ("").rep("", 2^62) would never end; an empty result is given at once.
int guarded_rep(lua_State* L) {
  size_t l = 0, lsep = 0;
  luaL_checklstring(L, 1, &l);
  lua_Integer n = luaL_checkinteger(L, 2);
  luaL_optlstring(L, 3, "", &lsep);
  if (n <= 0 || (l == 0 && (lsep == 0 || n == 1))) {
    lua_pushliteral(L, "");
    return 1;
  }
  return call_original(L);
}

constexpr int kTabR = 1, kTabW = 2, kTabL = 4;

bool has_field(lua_State* L, const char* key, int n) {
  lua_pushstring(L, key);
  return lua_rawget(L, -n) != LUA_TNIL;
}

// A table, or a value whose metatable gives what the function uses.
void check_table(lua_State* L, int arg, int what) {
  if (lua_type(L, arg) == LUA_TTABLE) return;
  int n = 1;
  if (lua_getmetatable(L, arg) && (!(what & kTabR) || has_field(L, "__index", ++n)) &&
      (!(what & kTabW) || has_field(L, "__newindex", ++n)) && (!(what & kTabL) || has_field(L, "__len", ++n))) {
    lua_pop(L, n);
  } else {
    luaL_checktype(L, arg, LUA_TTABLE);  // the error
  }
}

lua_Integer length_of(lua_State* L, int arg, int what) {
  check_table(L, arg, what | kTabL);
  return luaL_len(L, arg);
}

// table.insert, table.remove, table.move and table.sort as the library's,
// looking at the deadline while they shift elements (a __len may claim any
// length, and the library's loops never return to Lua code).
int guarded_insert(lua_State* L) {
  lua_Integer e = length_of(L, 1, kTabR | kTabW);
  e = static_cast<lua_Integer>(static_cast<lua_Unsigned>(e) + 1u);  // first empty element
  lua_Integer pos;
  switch (lua_gettop(L)) {
    case 2: pos = e; break;
    case 3: {
      pos = luaL_checkinteger(L, 2);
      luaL_argcheck(L, static_cast<lua_Unsigned>(pos) - 1u < static_cast<lua_Unsigned>(e), 2, "position out of bounds");
      lua::StepBudget budget{L};
      for (lua_Integer i = e; i > pos; i--) {  // move up elements
        budget.step();
        lua_geti(L, 1, i - 1);
        lua_seti(L, 1, i);
      }
      break;
    }
    default: return luaL_error(L, "wrong number of arguments to 'insert'");
  }
  lua_seti(L, 1, pos);
  return 0;
}

int guarded_remove(lua_State* L) {
  lua_Integer size = length_of(L, 1, kTabR | kTabW);
  lua_Integer pos = luaL_optinteger(L, 2, size);
  if (pos != size)
    luaL_argcheck(L, static_cast<lua_Unsigned>(pos) - 1u <= static_cast<lua_Unsigned>(size), 2,
                  "position out of bounds");
  lua_geti(L, 1, pos);  // the result
  lua::StepBudget budget{L};
  for (; pos < size; pos++) {
    budget.step();
    lua_geti(L, 1, pos + 1);
    lua_seti(L, 1, pos);
  }
  lua_pushnil(L);
  lua_seti(L, 1, pos);
  return 1;
}

int guarded_move(lua_State* L) {
  lua_Integer f = luaL_checkinteger(L, 2);
  lua_Integer e = luaL_checkinteger(L, 3);
  lua_Integer t = luaL_checkinteger(L, 4);
  int tt = !lua_isnoneornil(L, 5) ? 5 : 1;  // destination table
  check_table(L, 1, kTabR);
  check_table(L, tt, kTabW);
  if (e >= f) {
    luaL_argcheck(L, f > 0 || e < LUA_MAXINTEGER + f, 3, "too many elements to move");
    lua_Integer n = e - f + 1;
    luaL_argcheck(L, t <= LUA_MAXINTEGER - n + 1, 4, "destination wrap around");
    lua::StepBudget budget{L};
    if (t > e || t <= f || (tt != 1 && !lua_compare(L, 1, tt, LUA_OPEQ))) {
      for (lua_Integer i = 0; i < n; i++) {
        budget.step();
        lua_geti(L, 1, f + i);
        lua_seti(L, tt, t + i);
      }
    } else {
      for (lua_Integer i = n - 1; i >= 0; i--) {
        budget.step();
        lua_geti(L, 1, f + i);
        lua_seti(L, tt, t + i);
      }
    }
  }
  lua_pushvalue(L, tt);
  return 1;
}

// table.concat and table.unpack: an __index that answers in C (a library
// function) never returns to Lua code, where the hook would stop it.
int guarded_concat(lua_State* L) {
  lua_Integer last = length_of(L, 1, kTabR);
  size_t lsep = 0;
  const char* sep = luaL_optlstring(L, 2, "", &lsep);
  lua_Integer i = luaL_optinteger(L, 3, 1);
  last = luaL_optinteger(L, 4, last);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  lua::StepBudget budget{L};
  for (; i <= last; i++) {
    budget.step();
    lua_geti(L, 1, i);
    if (!lua_isstring(L, -1)) return luaL_error(L, "invalid value (at index %I) in table for 'concat'", i);
    luaL_addvalue(&b);
    if (i == last) break;  // no wrap past the largest integer
    luaL_addlstring(&b, sep, lsep);
  }
  luaL_pushresult(&b);
  return 1;
}

int guarded_unpack(lua_State* L) {
  lua_Integer i = luaL_optinteger(L, 2, 1);
  lua_Integer e = lua_isnoneornil(L, 3) ? luaL_len(L, 1) : luaL_checkinteger(L, 3);
  if (i > e) return 0;
  lua_Unsigned n = static_cast<lua_Unsigned>(e) - static_cast<lua_Unsigned>(i);  // elements minus 1
  if (n >= static_cast<unsigned>(INT_MAX) || !lua_checkstack(L, static_cast<int>(++n)))
    return luaL_error(L, "too many results to unpack");
  lua::StepBudget budget{L};
  for (; i < e; i++) {
    budget.step();
    lua_geti(L, 1, i);
  }
  lua_geti(L, 1, e);
  return static_cast<int>(n);
}

// The sort: the library's quicksort, the comparison counted as a step.
using SortIdx = unsigned int;

bool sort_less(lua_State* L, lua::StepBudget* budget, int a, int b) {
  budget->step();
  if (lua_isnil(L, 2)) return lua_compare(L, a, b, LUA_OPLT);  // no function: a < b
  lua_pushvalue(L, 2);
  lua_pushvalue(L, a - 1);  // -1 to compensate the function
  lua_pushvalue(L, b - 2);  // -2 to compensate the function and 'a'
  lua_call(L, 2, 1);
  bool res = lua_toboolean(L, -1);
  lua_pop(L, 1);
  return res;
}

void set2(lua_State* L, SortIdx i, SortIdx j) {
  lua_seti(L, 1, i);
  lua_seti(L, 1, j);
}

SortIdx partition(lua_State* L, lua::StepBudget* budget, SortIdx lo, SortIdx up) {
  SortIdx i = lo;      // incremented before first use
  SortIdx j = up - 1;  // decremented before first use
  for (;;) {
    while (lua_geti(L, 1, ++i), sort_less(L, budget, -1, -2)) {
      if (i == up - 1) luaL_error(L, "invalid order function for sorting");
      lua_pop(L, 1);
    }
    while (lua_geti(L, 1, --j), sort_less(L, budget, -3, -1)) {
      if (j < i) luaL_error(L, "invalid order function for sorting");
      lua_pop(L, 1);
    }
    if (j < i) {
      lua_pop(L, 1);
      set2(L, up - 1, i);
      return i;
    }
    set2(L, i, j);
  }
}

SortIdx choose_pivot(SortIdx lo, SortIdx up, unsigned rnd) {
  SortIdx r4 = (up - lo) / 4;
  return rnd % (r4 * 2) + (lo + r4);
}

void auxsort(lua_State* L, lua::StepBudget* budget, SortIdx lo, SortIdx up, unsigned rnd) {
  while (lo < up) {
    lua_geti(L, 1, lo);
    lua_geti(L, 1, up);
    if (sort_less(L, budget, -1, -2)) set2(L, lo, up);
    else lua_pop(L, 2);
    if (up - lo == 1) break;
    SortIdx p = (up - lo < 100u || rnd == 0) ? (lo + up) / 2 : choose_pivot(lo, up, rnd);
    lua_geti(L, 1, p);
    lua_geti(L, 1, lo);
    if (sort_less(L, budget, -2, -1)) {
      set2(L, p, lo);
    } else {
      lua_pop(L, 1);
      lua_geti(L, 1, up);
      if (sort_less(L, budget, -1, -2)) set2(L, p, up);
      else lua_pop(L, 2);
    }
    if (up - lo == 2) break;
    lua_geti(L, 1, p);  // the pivot
    lua_pushvalue(L, -1);
    lua_geti(L, 1, up - 1);
    set2(L, p, up - 1);
    p = partition(L, budget, lo, up);
    SortIdx n;
    if (p - lo < up - p) {
      auxsort(L, budget, lo, p - 1, rnd);
      n = p - lo;
      lo = p + 1;
    } else {
      auxsort(L, budget, p + 1, up, rnd);
      n = up - p;
      up = p - 1;
    }
    if ((up - lo) / 128 > n) rnd = static_cast<unsigned>(std::clock()) + static_cast<unsigned>(std::time(nullptr));
  }
}

int guarded_sort(lua_State* L) {
  lua_Integer n = length_of(L, 1, kTabR | kTabW);
  if (n > 1) {
    luaL_argcheck(L, n < INT_MAX, 1, "array too big");
    if (!lua_isnoneornil(L, 2)) luaL_checktype(L, 2, LUA_TFUNCTION);
    lua_settop(L, 2);
    lua::StepBudget budget{L};
    auxsort(L, &budget, 1, static_cast<SortIdx>(n), 0);
  }
  return 0;
}

// ---- output ----

std::shared_ptr<spdlog::logger> output_logger() {
  static auto log = logging::get_logger("larkspan.plugin");
  return log;
}

constexpr size_t kMaxOutputLine = 8192;

// Logs the plug-in's text, one record per line. Only what a record shows is
// copied (at most kMaxOutputLine bytes of each line), so that a text as large
// as the plug-in's memory allows costs the host no more than one line. The
// loop over the lines stops once the deadline has passed: false then, and
// the caller raises the deadline's error (no C++ value is alive by then).
bool emit_output(lua_State* L, logging::Level level, const char* text, size_t len) {
  PluginState& st = PluginState::of(L);
  const std::string_view all(text, len);
  unsigned steps = 0;
  size_t start = 0;
  for (;;) {
    if (++steps % lua::StepBudget::kStepsPerLook == 0 && (st.stop_requested() || st.deadline_expired())) {
      st.mark_expired();
      return false;
    }
    const size_t end = all.find('\n', start);
    std::string_view line = all.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const bool cut = line.size() > kMaxOutputLine;
    if (cut) {
      // Back to the start of a character, so the cut does not make a U+FFFD.
      size_t at = kMaxOutputLine;
      while (at > kMaxOutputLine - 4 && (static_cast<unsigned char>(line[at]) & 0xC0) == 0x80) --at;
      line = line.substr(0, at);
    }
    std::string shown;
    append_log_safe(shown, unicode::sanitize_utf8(line));
    if (cut || shown.size() > kMaxOutputLine) shown = unicode::truncate(shown, kMaxOutputLine / 3) + "…";
    if (level == logging::Level::Warning) output_logger()->warn("[插件 {}] {}", st.name(), shown);
    else output_logger()->info("[插件 {}] {}", st.name(), shown);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

int plugin_print(lua_State* L) {
  int n = lua_gettop(L);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  for (int i = 1; i <= n; i++) {
    if (i > 1) luaL_addchar(&b, '\t');
    luaL_tolstring(L, i, nullptr);
    luaL_addvalue(&b);
  }
  luaL_pushresult(&b);
  size_t len = 0;
  const char* text = lua_tolstring(L, -1, &len);
  if (!emit_output(L, logging::Level::Info, text, len)) lua::raise_deadline(L);
  return 0;
}

// io.write(...): strings and numbers; returns a writer for chained calls.
int plugin_write(lua_State* L) {
  int first = lua_istable(L, 1) && lua_rawequal(L, 1, lua_upvalueindex(1)) ? 2 : 1;  // writer:write(...)
  int n = lua_gettop(L);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  for (int i = first; i <= n; i++) {
    luaL_checklstring(L, i, nullptr);  // numbers are turned into text in place
    lua_pushvalue(L, i);
    luaL_addvalue(&b);
  }
  luaL_pushresult(&b);
  size_t len = 0;
  const char* text = lua_tolstring(L, -1, &len);
  if (len > 0 && !emit_output(L, logging::Level::Info, text, len)) lua::raise_deadline(L);
  lua_pushvalue(L, lua_upvalueindex(1));
  return 1;
}

int writer_flush(lua_State* L) {
  lua_pushvalue(L, lua_upvalueindex(1));
  return 1;
}

// warn(msg, ...): a warning line; control messages ("@on", "@off") do nothing.
int plugin_warn(lua_State* L) {
  int n = lua_gettop(L);
  luaL_checkstring(L, 1);
  for (int i = 2; i <= n; i++) luaL_checkstring(L, i);
  if (n == 1 && lua_tostring(L, 1)[0] == '@') return 0;
  lua_concat(L, n);
  size_t len = 0;
  const char* text = lua_tolstring(L, -1, &len);
  if (!emit_output(L, logging::Level::Warning, text, len)) lua::raise_deadline(L);
  return 0;
}

// ---- require ----

// Pushes the file of module `name` in the plug-in's own folder:
// <own>/<a/b>.lua or <own>/<a/b>/init.lua, or the same found below its
// search folder (<search>/<a/b>/__init__.lua, <search>/<a/b>.lua) as long as
// that file lies in its own folder. Pushes the refusal's text instead.
bool push_module_file(lua_State* L, const char* module) {
  const PluginRights& rights = PluginState::of(L).rights();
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

// Pushes the read-only module of dependency `name`, or the refusal's text
// when `name` is another plug-in this one has not declared (loaded or not,
// whatever the order they load in), or a declared one whose code did not
// load; pushes nothing and answers 0 when `name` is no plug-in.
int push_dependency(lua_State* L, const char* name) {
  PluginState& st = PluginState::of(L);
  std::string message;
  {
    std::string wanted = name;
    if (wanted == st.name() || !is_valid_plugin_name(wanted)) return 0;
    std::error_code ec;
    const bool loaded = lua::plugin_loaded(wanted);
    const bool installed = fs::is_regular_file(st.rights().own_dir.parent_path() / wanted / "manifest.json", ec);
    if (!loaded && !installed) return 0;
    bool declared = false;
    for (const auto& d : st.dependencies()) declared = declared || d == wanted;
    if (!declared) {
      message = "插件 " + st.name() + " 没有在 manifest.json 的 requires.plugins 中声明依赖 '" + wanted +
                "'，不能加载它的模块";
    } else if (!loaded) {
      message = "插件 " + st.name() + " 依赖的插件 '" + wanted + "' 未能加载，不能使用它的模块";
    }
  }
  if (!message.empty()) {
    lua_pushlstring(L, message.data(), message.size());
    return -1;
  }
  return lua::push_plugin_module(L, name) ? 1 : 0;
}

// require(name) inside a plug-in (upvalues: its module table, its env).
int confined_require(lua_State* L) {
  size_t len = 0;
  const char* name = luaL_checklstring(L, 1, &len);
  lua_settop(L, 1);
  const int cache = lua_upvalueindex(1), env = lua_upvalueindex(2);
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
      const PluginRights& rights = PluginState::of(L).rights();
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
  // Its own files first, then a dependency's code, read-only.
  if (!push_module_file(L, name)) {
    switch (push_dependency(L, name)) {
      case 1:
        lua_pushvalue(L, -1);
        lua_setfield(L, cache, name);
        return 1;
      case -1: return lua_error(L);
      default: return lua_error(L);  // the file search's refusal, still on top
    }
  }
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

// Builds the plug-in's environment and keeps it in the registry.
void make_env(lua_State* L) {
  lua_newtable(L);
  const int env = lua_gettop(L);
  for (const char* name : {"assert", "error", "ipairs", "next", "pairs", "rawequal", "rawget", "rawlen", "rawset",
                           "select", "getmetatable", "tonumber", "tostring", "type", "_VERSION"}) {
    lua_getglobal(L, name);
    lua_setfield(L, env, name);
  }
  lua_pushcfunction(L, guarded_setmetatable);
  lua_setfield(L, env, "setmetatable");
  lua_pushcfunction(L, deadline_pcall);
  lua_setfield(L, env, "pcall");
  lua_pushcfunction(L, deadline_xpcall);
  lua_setfield(L, env, "xpcall");
  lua_pushcfunction(L, plugin_print);
  lua_setfield(L, env, "print");
  lua_pushcfunction(L, plugin_warn);
  lua_setfield(L, env, "warn");
  lua_getglobal(L, "collectgarbage");
  lua_pushcclosure(L, limited_collectgarbage, 1);
  lua_setfield(L, env, "collectgarbage");
  for (const char* lib : {"string", "table", "math", "utf8", "coroutine"}) copy_library(L, env, lib);
  lua_getfield(L, env, "coroutine");
  const int co = lua_gettop(L);
  wrap_field(L, co, "resume", watched_coroutine_call);
  wrap_field(L, co, "close", watched_coroutine_call);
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
  lua_getglobal(L, "os");
  lua_getfield(L, -1, "remove");
  lua_pushcclosure(L, confined_remove, 1);
  lua_setfield(L, os, "remove");
  lua_getfield(L, -1, "rename");
  lua_pushcclosure(L, confined_rename, 1);
  lua_setfield(L, os, "rename");
  lua_pop(L, 1);
  lua_setfield(L, env, "os");

  // io: files through io.open and io.lines; io.write goes to the log.
  lua_newtable(L);
  const int io = lua_gettop(L);
  lua_getglobal(L, "io");
  lua_getfield(L, -1, "type");
  lua_setfield(L, io, "type");
  lua_getfield(L, -1, "close");
  lua_pushcclosure(L, close_given_file, 1);
  lua_setfield(L, io, "close");
  lua_getfield(L, -1, "open");
  lua_pushcclosure(L, confined_open, 1);
  lua_setfield(L, io, "open");
  lua_getfield(L, -1, "lines");
  lua_pushcclosure(L, confined_lines, 1);
  lua_setfield(L, io, "lines");
  lua_pop(L, 1);
  lua_newtable(L);  // the writer io.write returns
  const int writer = lua_gettop(L);
  lua_pushvalue(L, writer);
  lua_pushcclosure(L, plugin_write, 1);
  lua_pushvalue(L, -1);
  lua_setfield(L, writer, "write");
  lua_setfield(L, io, "write");
  lua_pushvalue(L, writer);
  lua_pushcclosure(L, writer_flush, 1);
  lua_setfield(L, writer, "flush");
  lua_pop(L, 1);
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
  lua_pushvalue(L, cache);
  lua_pushvalue(L, env);
  lua_pushcclosure(L, confined_require, 2);
  lua_setfield(L, env, "require");
  lua_pop(L, 1);  // cache

  lua_pushvalue(L, env);
  lua_setfield(L, env, "_G");
  lua_setfield(L, LUA_REGISTRYINDEX, kEnvKey);
}

// Every metatable the host and the libraries made (luaL_newmetatable keeps
// them in the registry under their __name: file handles, arrays, the
// registry and settings handles, views, sentinels) answers getmetatable with
// false: plug-in code can neither read nor change one. A __gc or __index put
// there would run for every value of that kind, a finalizer with hooks off,
// where no deadline reaches it.
void hide_host_metatables(lua_State* L) {
  lua_pushnil(L);
  while (lua_next(L, LUA_REGISTRYINDEX)) {
    if (lua_type(L, -2) == LUA_TSTRING && lua_istable(L, -1)) {
      lua_pushliteral(L, "__name");
      lua_rawget(L, -2);
      const bool named = lua_rawequal(L, -1, -3);
      lua_pop(L, 1);
      lua_pushliteral(L, "__metatable");
      if (named && lua_rawget(L, -2) == LUA_TNIL) {
        lua_pushliteral(L, "__metatable");
        lua_pushboolean(L, 0);
        lua_rawset(L, -4);
      }
      lua_pop(L, 1);
    }
    lua_pop(L, 1);
  }
}

}  // namespace

namespace lua {

void prepare_plugin_state(lua_State* L) {
  // The library functions that loop in C, replaced where the string
  // metatable finds them too.
  lua_getglobal(L, "string");
  install_pattern_functions(L, -1);
  wrap_field(L, -1, "rep", guarded_rep);
  lua_pop(L, 1);
  lua_getglobal(L, "table");
  lua_pushcfunction(L, guarded_insert);
  lua_setfield(L, -2, "insert");
  lua_pushcfunction(L, guarded_remove);
  lua_setfield(L, -2, "remove");
  lua_pushcfunction(L, guarded_move);
  lua_setfield(L, -2, "move");
  lua_pushcfunction(L, guarded_sort);
  lua_setfield(L, -2, "sort");
  lua_pushcfunction(L, guarded_concat);
  lua_setfield(L, -2, "concat");
  lua_pushcfunction(L, guarded_unpack);
  lua_setfield(L, -2, "unpack");
  lua_pop(L, 1);
  // The string metatable holds the state's own string library: hidden.
  lua_pushliteral(L, "");
  if (lua_getmetatable(L, -1)) {
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "__metatable");
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  // Finalizers through sentinels.
  push_weak_table(L, "k");
  lua_setfield(L, LUA_REGISTRYINDEX, kFinalizedKey);
  luaL_newmetatable(L, kSentinelMeta);
  lua_pushcfunction(L, sentinel_gc);
  lua_setfield(L, -2, "__gc");
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "__metatable");
  lua_pop(L, 1);
  prepare_bridge(L);
  make_env(L);
  hide_host_metatables(L);
}

void push_plugin_env(lua_State* L) { lua_getfield(L, LUA_REGISTRYINDEX, kEnvKey); }

bool load_file_in_env(lua_State* L, const char* file, int env_index) {
  env_index = lua_absindex(L, env_index);
  if (luaL_loadfilex(L, file, "t") != LUA_OK) return false;
  lua_pushvalue(L, env_index);
  if (!lua_setupvalue(L, -2, 1)) lua_pop(L, 1);  // a chunk's first upvalue is its _ENV
  return true;
}

}  // namespace lua
}  // namespace larkspan::plugin
