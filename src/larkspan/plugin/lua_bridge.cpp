#include "larkspan/plugin/lua_bridge.h"

#include <lua.hpp>

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "larkspan/common/errors.h"
#include "larkspan/plugin/lua_runtime.h"
#include "larkspan/plugin/lua_state.h"

namespace larkspan::plugin::lua {
namespace {

const char* kViewMeta = "larkspan.view";         // metatable of the views
const char* kViewCacheKey = "larkspan.views";    // registry: owner -> {identity -> view} (weak values)
constexpr int kMaxDepth = 200;
constexpr size_t kMaxNodes = 1'000'000;

// A value that stays in its own state: a reference in that state's registry.
struct Remote {
  std::shared_ptr<PluginState> owner;
  int ref = LUA_NOREF;
  const void* identity = nullptr;  // the value's address in its state, for the views' cache
  bool is_function = false;
  ~Remote() {
    if (owner && ref != LUA_NOREF) owner->release_later(ref);
  }
};

// One value on its way from one state to another.
struct Carried {
  enum class Kind : std::uint8_t { Nil, Boolean, Integer, Number, String, Light, Table, View };
  Kind kind = Kind::Nil;
  bool boolean = false;
  lua_Integer integer = 0;
  lua_Number number = 0;
  std::string text;
  void* light = nullptr;
  size_t table = 0;  // index into Pack::tables
  std::shared_ptr<Remote> remote;
};

struct CarriedTable {
  std::vector<std::pair<Carried, Carried>> fields;
  bool array = false;
};

// Values carried together, with the tables they share.
struct Pack {
  std::vector<Carried> values;
  std::vector<CarriedTable> tables;
  std::unordered_map<const void*, size_t> seen;  // a source table once carried -> its index
  size_t nodes = 0;
};

class Refused : public Error {
 public:
  using Error::Error;
};

// What the view's userdata holds.
struct ViewHandle {
  std::shared_ptr<Remote> remote;
};

// ---- carrying out of a state (inside a protected call on it) ----

enum class TablesAs { Copies, Views };

void carry(lua_State* L, int idx, TablesAs mode, Pack& pack, Carried& out, int depth);

std::shared_ptr<Remote> make_remote(lua_State* L, int idx) {
  // The reference first: a Lua error there (memory) finds no C++ value alive.
  bool is_function = lua_type(L, idx) == LUA_TFUNCTION;
  const void* identity = lua_topointer(L, idx);
  lua_pushvalue(L, idx);
  int ref = luaL_ref(L, LUA_REGISTRYINDEX);
  // The state stays alive as long as a view of one of its values does.
  auto owner = LuaRuntime::instance().shared_state(PluginState::of(L));
  if (!owner) {
    luaL_unref(L, LUA_REGISTRYINDEX, ref);
    throw Refused("插件的代码已卸载");
  }
  auto r = std::make_shared<Remote>();
  r->owner = std::move(owner);
  r->ref = ref;
  r->identity = identity;
  r->is_function = is_function;
  return r;
}

// Fills the fields in place (no C++ value of this frame outlives a call
// into Lua that may raise); the inner vectors keep their storage when the
// outer one grows, so the references passed down stay valid.
void carry_table(lua_State* L, int idx, Pack& pack, Carried& out, int depth) {
  const void* p = lua_topointer(L, idx);
  out.kind = Carried::Kind::Table;
  if (auto it = pack.seen.find(p); it != pack.seen.end()) {
    out.table = it->second;
    return;
  }
  const size_t index = pack.tables.size();
  pack.tables.emplace_back();
  pack.seen.emplace(p, index);
  out.table = index;
  pack.tables[index].array = is_json_array(L, idx);
  if (!lua_checkstack(L, 3)) throw Refused("在插件之间传递的数据嵌套过深");
  lua_pushnil(L);
  while (lua_next(L, idx)) {
    auto& fields = pack.tables[index].fields;
    const size_t at = fields.size();
    fields.emplace_back();
    carry(L, -2, TablesAs::Copies, pack, pack.tables[index].fields[at].first, depth + 1);
    carry(L, -1, TablesAs::Copies, pack, pack.tables[index].fields[at].second, depth + 1);
    lua_pop(L, 1);
  }
}

void carry(lua_State* L, int idx, TablesAs mode, Pack& pack, Carried& out, int depth) {
  idx = lua_absindex(L, idx);
  if (depth > kMaxDepth) throw Refused("在插件之间传递的数据嵌套过深");
  if (++pack.nodes > kMaxNodes) throw Refused("在插件之间传递的数据过大");
  switch (lua_type(L, idx)) {
    case LUA_TNIL: out.kind = Carried::Kind::Nil; return;
    case LUA_TBOOLEAN:
      out.kind = Carried::Kind::Boolean;
      out.boolean = lua_toboolean(L, idx);
      return;
    case LUA_TNUMBER:
      if (lua_isinteger(L, idx)) {
        out.kind = Carried::Kind::Integer;
        out.integer = lua_tointeger(L, idx);
      } else {
        out.kind = Carried::Kind::Number;
        out.number = lua_tonumber(L, idx);
      }
      return;
    case LUA_TSTRING: {
      size_t n = 0;
      const char* s = lua_tolstring(L, idx, &n);
      out.kind = Carried::Kind::String;
      out.text.assign(s, n);
      return;
    }
    case LUA_TLIGHTUSERDATA:  // the host's sentinels (null)
      out.kind = Carried::Kind::Light;
      out.light = lua_touserdata(L, idx);
      return;
    case LUA_TFUNCTION:
      out.kind = Carried::Kind::View;
      out.remote = make_remote(L, idx);
      return;
    case LUA_TTABLE:
      if (mode == TablesAs::Views) {
        out.kind = Carried::Kind::View;
        out.remote = make_remote(L, idx);
        return;
      }
      carry_table(L, idx, pack, out, depth);
      return;
    case LUA_TUSERDATA:
      // A view of a third plug-in's value passes on as that view.
      if (auto* h = static_cast<ViewHandle*>(luaL_testudata(L, idx, kViewMeta))) {
        out.kind = Carried::Kind::View;
        out.remote = h->remote;
        return;
      }
      [[fallthrough]];
    default:
      throw Refused(std::string("插件之间只能传递数据和函数，不能传递 ") + luaL_typename(L, idx));
  }
}

// ---- putting into a state (inside a protected call on it) ----

void push_view(lua_State* L, const std::shared_ptr<Remote>& r) {
  if (r->owner.get() == &PluginState::of(L)) {  // back home: the value itself
    lua_rawgeti(L, LUA_REGISTRYINDEX, r->ref);
    return;
  }
  // One view per value and owner while it lives, so views compare equal.
  lua_getfield(L, LUA_REGISTRYINDEX, kViewCacheKey);
  lua_pushlightuserdata(L, r->owner.get());
  if (lua_rawget(L, -2) != LUA_TTABLE) {
    lua_pop(L, 1);
    push_weak_table(L, "v");
    lua_pushlightuserdata(L, r->owner.get());
    lua_pushvalue(L, -2);
    lua_rawset(L, -4);
  }
  lua_pushlightuserdata(L, const_cast<void*>(r->identity));
  if (lua_rawget(L, -2) == LUA_TUSERDATA) {
    lua_replace(L, -3);
    lua_pop(L, 1);
    return;
  }
  lua_pop(L, 1);
  void* mem = lua_newuserdatauv(L, sizeof(ViewHandle), 0);
  new (mem) ViewHandle{r};
  luaL_setmetatable(L, kViewMeta);
  lua_pushlightuserdata(L, const_cast<void*>(r->identity));
  lua_pushvalue(L, -2);
  lua_rawset(L, -4);
  lua_replace(L, -3);
  lua_pop(L, 1);
}

void put(lua_State* L, const Carried& v, int tables_at);

// Pushes every table of the pack (empty) at once, so shared and cyclic
// parts come out as such; returns the index of the first.
int push_tables(lua_State* L, const Pack& pack) {
  if (!lua_checkstack(L, static_cast<int>(pack.tables.size()) + 8)) throw Refused("在插件之间传递的数据过大");
  int first = lua_gettop(L) + 1;
  for (const auto& t : pack.tables) {
    lua_createtable(L, 0, static_cast<int>(std::min<size_t>(t.fields.size(), 1u << 20)));
    if (t.array) luaL_setmetatable(L, kArrayMetaName);
  }
  for (size_t i = 0; i < pack.tables.size(); ++i) {
    int at = first + static_cast<int>(i);
    for (const auto& [k, val] : pack.tables[i].fields) {
      put(L, k, first);
      put(L, val, first);
      if (lua_isnil(L, -2) || (lua_type(L, -2) == LUA_TNUMBER && lua_tonumber(L, -2) != lua_tonumber(L, -2))) {
        lua_pop(L, 2);  // not a key
        continue;
      }
      lua_rawset(L, at);
    }
  }
  return first;
}

void put(lua_State* L, const Carried& v, int tables_at) {
  switch (v.kind) {
    case Carried::Kind::Nil: lua_pushnil(L); break;
    case Carried::Kind::Boolean: lua_pushboolean(L, v.boolean); break;
    case Carried::Kind::Integer: lua_pushinteger(L, v.integer); break;
    case Carried::Kind::Number: lua_pushnumber(L, v.number); break;
    case Carried::Kind::String: lua_pushlstring(L, v.text.data(), v.text.size()); break;
    case Carried::Kind::Light: lua_pushlightuserdata(L, v.light); break;
    case Carried::Kind::Table: lua_pushvalue(L, tables_at + static_cast<int>(v.table)); break;
    case Carried::Kind::View: push_view(L, v.remote); break;
  }
}

// ---- protected steps ----

// What one crossing needs; the steps below run inside lua_pcall on the
// state they touch, with this as their only argument, so that a Lua error
// there (memory) stays in that state and C++ failures become Lua errors
// only once nothing of C++ is left in the step's frame.
struct Crossing {
  Pack in;   // carried into the target
  Pack out;  // carried back
  std::shared_ptr<Remote> target;
  enum class Op { Call, Index, Len, Pairs, Module } op = Op::Call;
  std::string module_name;
  double seconds = 0;
  int first = 0, count = 0;  // stack slots of the values to carry out
  std::string error;
};

Crossing& crossing_of(lua_State* L) { return *static_cast<Crossing*>(lua_touserdata(L, 1)); }

int fail_with(lua_State* L, Crossing& c) {
  lua_pushlstring(L, c.error.data(), c.error.size());
  return lua_error(L);
}

// Carries the step's arguments 2.. into c.in.
int step_carry_in(lua_State* L) {
  Crossing& c = crossing_of(L);
  try {
    for (int i = 2; i <= lua_gettop(L); ++i) {
      c.in.values.emplace_back();
      carry(L, i, TablesAs::Copies, c.in, c.in.values.back(), 0);
    }
  } catch (const std::exception& e) {
    c.error = e.what();
  }
  if (!c.error.empty()) return fail_with(L, c);
  return 0;
}

// Pushes the values of c.out.
int step_put_out(lua_State* L) {
  Crossing& c = crossing_of(L);
  const int base = lua_gettop(L);
  try {
    if (!lua_checkstack(L, static_cast<int>(c.out.values.size()) + 4)) throw Refused("在插件之间传递的数据过大");
    const int tables = push_tables(L, c.out);
    for (const auto& v : c.out.values) put(L, v, tables);
    // The values below the tables, then the tables off the stack.
    const int n = static_cast<int>(c.out.values.size());
    lua_rotate(L, tables, n);
    lua_settop(L, tables + n - 1);
  } catch (const std::exception& e) {
    c.error = e.what();
  }
  if (!c.error.empty()) return fail_with(L, c);
  return lua_gettop(L) - base;
}

// The text of the error on top of the stack.
std::string error_text(lua_State* L) {
  PluginState& st = PluginState::of(L);
  if (st.deadline_expired()) return st.deadline_message();
  if (const char* s = lua_tostring(L, -1)) return s;
  return std::string("(error object is a ") + luaL_typename(L, -1) + " value)";
}

int target_gettable(lua_State* L) {
  lua_gettable(L, 1);
  return 1;
}

int target_len(lua_State* L) {
  lua_len(L, 1);
  return 1;
}

// A snapshot of a table: key, value, key, value, ...
int target_snapshot(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  lua_newtable(L);
  lua_Integer i = 0;
  lua_pushnil(L);
  while (lua_next(L, 1)) {
    lua_pushvalue(L, -2);
    lua_rawseti(L, 2, ++i);
    lua_rawseti(L, 2, ++i);
  }
  return 1;
}

// In the target's state: does the operation and carries the results into
// c.out. Only the call itself runs under the deadline, so that no Lua error
// of this step unwinds past the deadline's scope.
int step_in_target(lua_State* L) {
  Crossing& c = crossing_of(L);
  PluginState& st = PluginState::of(L);
  lua_settop(L, 1);
  try {
    if (c.op == Crossing::Op::Module) {
      lua_getglobal(L, "package");
      lua_getfield(L, -1, "loaded");
      lua_getfield(L, -1, c.module_name.c_str());
      c.out.values.emplace_back();
      carry(L, -1, TablesAs::Views, c.out, c.out.values.back(), 0);
      lua_settop(L, 1);
    } else {
      lua_rawgeti(L, LUA_REGISTRYINDEX, c.target->ref);  // 2: the value
      int nargs = 1;
      switch (c.op) {
        case Crossing::Op::Call: {
          if (!lua_checkstack(L, static_cast<int>(c.in.values.size()) + 8)) throw Refused("参数过多");
          const int tables = push_tables(L, c.in);
          lua_pushvalue(L, 2);
          for (const auto& v : c.in.values) put(L, v, tables);
          nargs = static_cast<int>(c.in.values.size());
          break;
        }
        case Crossing::Op::Index: {
          const int tables = push_tables(L, c.in);
          lua_pushcfunction(L, target_gettable);
          lua_pushvalue(L, 2);
          put(L, c.in.values.at(0), tables);
          nargs = 2;
          break;
        }
        case Crossing::Op::Len:
          lua_pushcfunction(L, target_len);
          lua_pushvalue(L, 2);
          break;
        default:
          lua_pushcfunction(L, target_snapshot);
          lua_pushvalue(L, 2);
          break;
      }
      const int fn = lua_gettop(L) - nargs;
      int rc;
      std::string stopped;  // the deadline's message when it stopped the call
      {
        DeadlineScope deadline(st, c.seconds);
        rc = lua_pcall(L, nargs, c.op == Crossing::Op::Call ? LUA_MULTRET : 1, 0);
        if (st.deadline_expired()) stopped = st.deadline_message();
      }
      if (rc != LUA_OK) {
        c.error = "插件 " + st.name() + " 的代码出错: " +
                  (!stopped.empty() ? stopped : rc == LUA_ERRMEM ? std::string("not enough memory") : error_text(L));
      } else if (c.op == Crossing::Op::Call) {
        for (int i = fn; i <= lua_gettop(L); ++i) {
          c.out.values.emplace_back();
          carry(L, i, TablesAs::Copies, c.out, c.out.values.back(), 0);
        }
      } else if (c.op == Crossing::Op::Pairs) {
        const lua_Integer n = static_cast<lua_Integer>(lua_rawlen(L, -1));
        for (lua_Integer i = 1; i <= n; ++i) {
          lua_rawgeti(L, -1, i);
          c.out.values.emplace_back();
          carry(L, -1, TablesAs::Views, c.out, c.out.values.back(), 0);
          lua_pop(L, 1);
        }
      } else {
        c.out.values.emplace_back();
        carry(L, -1, TablesAs::Views, c.out, c.out.values.back(), 0);
      }
      lua_settop(L, 1);
    }
  } catch (const std::exception& e) {
    c.error = e.what();
  }
  if (!c.error.empty()) return fail_with(L, c);
  return 0;
}

// Runs `step` on L with the crossing and the values at [c.first, c.first +
// c.count) as arguments; false with c.error set when it failed.
bool run_step(lua_State* L, lua_CFunction step, Crossing& c, int* results = nullptr) {
  if (!lua_checkstack(L, c.count + 4)) {
    c.error = "栈空间不足";
    return false;
  }
  int base = lua_gettop(L);
  lua_pushcfunction(L, step);
  lua_pushlightuserdata(L, &c);
  for (int i = 0; i < c.count; ++i) lua_pushvalue(L, c.first + i);
  int rc = lua_pcall(L, c.count + 1, LUA_MULTRET, 0);
  if (rc != LUA_OK) {
    if (c.error.empty()) c.error = rc == LUA_ERRMEM ? "not enough memory" : error_text(L);
    lua_settop(L, base);
    return false;
  }
  if (results) *results = lua_gettop(L) - base;
  return true;
}

// The whole crossing from the calling state L: carry in, run in the
// target's state, put the results. Returns the number of results pushed,
// or -1 with the error's text pushed.
int cross(lua_State* L, Crossing& c, int first_arg, int nargs) {
  PluginState& me = PluginState::of(L);
  c.first = first_arg;
  c.count = nargs;
  if (nargs > 0 && !run_step(L, step_carry_in, c)) return -1;
  {
    PluginState& owner = *c.target->owner;
    c.seconds = me.seconds_left().value_or(deadlines().code);
    auto lk = owner.try_lock_for(c.seconds);
    if (!lk.owns_lock()) {
      c.error = "插件 " + owner.name() + " 正忙，调用超时";
    } else {
      Crossing* cp = &c;
      c.first = 0;
      c.count = 0;
      lua_State* T = owner.L();
      if (lua_checkstack(T, 4)) {
        int base = lua_gettop(T);
        lua_pushcfunction(T, step_in_target);
        lua_pushlightuserdata(T, cp);
        int rc = lua_pcall(T, 1, 0, 0);
        if (rc != LUA_OK && c.error.empty()) c.error = rc == LUA_ERRMEM ? "not enough memory" : error_text(T);
        lua_settop(T, base);
      } else {
        c.error = "栈空间不足";
      }
    }
  }
  if (!c.error.empty()) {
    lua_pushlstring(L, c.error.data(), c.error.size());
    return -1;
  }
  c.count = 0;
  int n = 0;
  if (!run_step(L, step_put_out, c, &n)) {
    lua_pushlstring(L, c.error.data(), c.error.size());
    return -1;
  }
  return n;
}

ViewHandle& check_view(lua_State* L) { return *static_cast<ViewHandle*>(luaL_checkudata(L, 1, kViewMeta)); }

int view_call_impl(lua_State* L) {
  Crossing c;
  c.target = check_view(L).remote;
  c.op = Crossing::Op::Call;
  return cross(L, c, 2, lua_gettop(L) - 1);
}

int view_index_impl(lua_State* L) {
  Crossing c;
  c.target = check_view(L).remote;
  c.op = Crossing::Op::Index;
  lua_settop(L, 2);
  return cross(L, c, 2, 1);
}

int view_len_impl(lua_State* L) {
  Crossing c;
  c.target = check_view(L).remote;
  c.op = Crossing::Op::Len;
  return cross(L, c, 0, 0);
}

int view_pairs_impl(lua_State* L) {
  Crossing c;
  c.target = check_view(L).remote;
  c.op = Crossing::Op::Pairs;
  int base = lua_gettop(L);
  int n = cross(L, c, 0, 0);
  if (n < 0) return -1;
  // key, value, ... -> a plain table walked by next
  lua_createtable(L, 0, n / 2);
  int snap = lua_gettop(L);
  for (int i = base + 1; i + 1 < snap; i += 2) {
    if (lua_isnil(L, i)) continue;
    lua_pushvalue(L, i);
    lua_pushvalue(L, i + 1);
    lua_rawset(L, snap);
  }
  lua_getglobal(L, "next");
  lua_pushvalue(L, snap);
  lua_pushnil(L);
  return 3;
}

// The C functions Lua calls: the work above, then the error raised with no
// C++ value left alive.
template <int (*Impl)(lua_State*)>
int raising(lua_State* L) {
  int n = Impl(L);
  if (n < 0) return lua_error(L);
  return n;
}

int view_newindex(lua_State* L) {
  ViewHandle& h = check_view(L);
  lua_pushfstring(L, "插件 %s 的模块是只读的，不能修改", h.remote->owner->name().c_str());
  return lua_error(L);
}

int view_tostring(lua_State* L) {
  ViewHandle& h = check_view(L);
  lua_pushfstring(L, "插件 %s 的%s: %p", h.remote->owner->name().c_str(), h.remote->is_function ? "函数" : "表",
                  h.remote->identity);
  return 1;
}

int view_gc(lua_State* L) {
  static_cast<ViewHandle*>(luaL_checkudata(L, 1, kViewMeta))->~ViewHandle();
  return 0;
}

}  // namespace

void prepare_bridge(lua_State* L) {
  luaL_newmetatable(L, kViewMeta);
  const luaL_Reg methods[] = {{"__index", raising<view_index_impl>},
                              {"__call", raising<view_call_impl>},
                              {"__len", raising<view_len_impl>},
                              {"__pairs", raising<view_pairs_impl>},
                              {"__newindex", view_newindex},
                              {"__tostring", view_tostring},
                              {"__gc", view_gc},
                              {nullptr, nullptr}};
  luaL_setfuncs(L, methods, 0);
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "__metatable");
  lua_pop(L, 1);
  lua_newtable(L);
  lua_setfield(L, LUA_REGISTRYINDEX, kViewCacheKey);
}

bool plugin_loaded(const std::string& name) { return LuaRuntime::instance().find_loaded(name) != nullptr; }

bool push_plugin_module(lua_State* L, const char* name) {
  int n;
  {
    auto owner = LuaRuntime::instance().find_loaded(name);
    if (!owner) return false;
    Crossing c;
    c.target = std::make_shared<Remote>();
    c.target->owner = owner;
    c.op = Crossing::Op::Module;
    c.module_name = name;
    n = cross(L, c, 0, 0);
  }
  if (n < 0) lua_error(L);
  if (n > 1) lua_pop(L, n - 1);
  return true;
}

}  // namespace larkspan::plugin::lua
