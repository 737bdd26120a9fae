#include "larkspan/plugin/lua_runtime.h"

#include <lua.hpp>

#include <cmath>
#include <map>
#include <set>

#include "larkspan/common/errors.h"
#include "larkspan/plugin/common/dialogs.h"
#include "larkspan/plugin/common/helpers.h"
#include "larkspan/plugin/common/icons.h"
#include "larkspan/plugin/lua_confinement.h"

namespace larkspan::plugin {
namespace {

// Addresses used as unique keys and sentinels.
char kNullSentinel;
const char* kArrayMeta = "larkspan.array";
const char* kRegistryMeta = "larkspan.PluginRegistry";
const char* kSettingsMeta = "larkspan.PluginSettingsStore";
std::string g_last_trace;  // written by the message handler, read under the lock

constexpr int kMaxDepth = 200;

// ---- error handling ----

int message_handler(lua_State* L) {
  const char* msg = lua_tostring(L, 1);
  std::string text;
  if (msg) {
    text = msg;
  } else if (luaL_callmeta(L, 1, "__tostring") && lua_type(L, -1) == LUA_TSTRING) {
    text = lua_tostring(L, -1);
    lua_pop(L, 1);
  } else {
    text = std::string("(error object is a ") + luaL_typename(L, 1) + " value)";
  }
  luaL_traceback(L, L, nullptr, 1);
  g_last_trace = lua_tostring(L, -1);
  lua_pop(L, 1);
  lua_pushstring(L, text.c_str());
  return 1;
}

// Calls the function below `nargs` arguments on the stack with the traceback
// handler; on failure throws PluginCodeError.
void protected_call(lua_State* L, int nargs, int nresults) {
  int base = lua_gettop(L) - nargs;
  lua_pushcfunction(L, message_handler);
  lua_insert(L, base);
  g_last_trace.clear();
  int rc = lua_pcall(L, nargs, nresults, base);
  lua_remove(L, base);
  if (rc != LUA_OK) {
    std::string msg = lua_tostring(L, -1) ? lua_tostring(L, -1) : "未知错误";
    lua_pop(L, 1);
    if (lua::DeadlineScope::expired()) throw PluginDeadlineError(lua::DeadlineScope::message(), g_last_trace);
    throw PluginCodeError(msg, g_last_trace);
  }
}

// Raises a Lua error with exactly this text (no position prefix).
[[noreturn]] int raise_text(lua_State* L, const std::string& text) {
  lua_pushlstring(L, text.data(), text.size());
  lua_error(L);
  std::abort();  // not reached
}

// Runs C++ code that may throw and turns the exception into a Lua error.
template <typename F>
int guarded(lua_State* L, F&& f) {
  std::string err;
  try {
    return f();
  } catch (const std::exception& e) {
    err = e.what();
  }
  return raise_text(L, err);
}

// ---- JSON <-> Lua ----

bool is_array_table(lua_State* L, int index) {
  if (!lua_getmetatable(L, index)) return false;
  luaL_getmetatable(L, kArrayMeta);
  bool same = lua_rawequal(L, -1, -2);
  lua_pop(L, 2);
  return same;
}

void push_json_depth(lua_State* L, const Json& v, int depth) {
  if (depth > kMaxDepth) {
    lua_pushlightuserdata(L, &kNullSentinel);
    return;
  }
  luaL_checkstack(L, 4, "JSON 嵌套过深");
  switch (v.type()) {
    case Json::value_t::null: lua_pushlightuserdata(L, &kNullSentinel); break;
    case Json::value_t::boolean: lua_pushboolean(L, v.get<bool>()); break;
    case Json::value_t::number_integer: lua_pushinteger(L, static_cast<lua_Integer>(v.get<int64_t>())); break;
    case Json::value_t::number_unsigned: lua_pushinteger(L, static_cast<lua_Integer>(v.get<uint64_t>())); break;
    case Json::value_t::number_float: lua_pushnumber(L, v.get<double>()); break;
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      lua_pushlstring(L, s.data(), s.size());
      break;
    }
    case Json::value_t::array: {
      lua_createtable(L, static_cast<int>(v.size()), 0);
      lua_Integer i = 1;
      for (const auto& e : v) {
        push_json_depth(L, e, depth + 1);
        lua_rawseti(L, -2, i++);
      }
      luaL_setmetatable(L, kArrayMeta);
      break;
    }
    case Json::value_t::object: {
      lua_createtable(L, 0, static_cast<int>(v.size()));
      for (auto it = v.begin(); it != v.end(); ++it) {
        lua_pushlstring(L, it.key().data(), it.key().size());
        push_json_depth(L, it.value(), depth + 1);
        lua_rawset(L, -3);
      }
      break;
    }
    default: lua_pushlightuserdata(L, &kNullSentinel); break;
  }
}

Json to_json_depth(lua_State* L, int index, int depth) {
  index = lua_absindex(L, index);
  if (depth > kMaxDepth) throw ValueError("JSON 嵌套过深");
  switch (lua_type(L, index)) {
    case LUA_TNIL: return nullptr;
    case LUA_TBOOLEAN: return static_cast<bool>(lua_toboolean(L, index));
    case LUA_TNUMBER:
      if (lua_isinteger(L, index)) return static_cast<int64_t>(lua_tointeger(L, index));
      return lua_tonumber(L, index);
    case LUA_TSTRING: {
      size_t len = 0;
      const char* s = lua_tolstring(L, index, &len);
      return std::string(s, len);
    }
    case LUA_TLIGHTUSERDATA:
      if (lua_touserdata(L, index) == &kNullSentinel) return nullptr;
      return nullptr;
    case LUA_TTABLE: {
      luaL_checkstack(L, 4, "JSON 嵌套过深");
      lua_Integer n = static_cast<lua_Integer>(lua_rawlen(L, index));
      bool marked = is_array_table(L, index);
      // A plain table is an array when its keys are exactly 1..n (n > 0).
      bool sequence = n > 0;
      if (!marked && sequence) {
        lua_Integer count = 0;
        lua_pushnil(L);
        while (lua_next(L, index)) {
          ++count;
          if (!lua_isinteger(L, -2)) sequence = false;
          lua_pop(L, 1);
        }
        if (count != n) sequence = false;
      }
      if (marked || sequence) {
        Json arr = Json::array();
        for (lua_Integer i = 1; i <= n; ++i) {
          lua_rawgeti(L, index, i);
          arr.push_back(to_json_depth(L, -1, depth + 1));
          lua_pop(L, 1);
        }
        return arr;
      }
      // Lua tables have no key order: keys are written sorted, so answers
      // built by plug-in code are the same from run to run.
      std::map<std::string, Json> sorted;
      lua_pushnil(L);
      while (lua_next(L, index)) {
        std::string key;
        if (lua_type(L, -2) == LUA_TSTRING) {
          size_t len = 0;
          const char* k = lua_tolstring(L, -2, &len);
          key.assign(k, len);
        } else if (lua_isinteger(L, -2)) {
          key = std::to_string(lua_tointeger(L, -2));
        } else if (lua_type(L, -2) == LUA_TNUMBER) {
          key = Json(lua_tonumber(L, -2)).dump();
        } else {
          lua_pop(L, 1);
          continue;
        }
        sorted[key] = to_json_depth(L, -1, depth + 1);
        lua_pop(L, 1);
      }
      Json obj = Json::object();
      for (auto& [k, v] : sorted) obj[k] = std::move(v);
      return obj;
    }
    default: return nullptr;  // functions, userdata, threads have no JSON form
  }
}

// ---- function references ----

// A Lua value kept in the registry table; released under the lock.
class LuaRef {
 public:
  LuaRef(lua_State* L, int index) {
    lua_pushvalue(L, index);
    ref_ = luaL_ref(L, LUA_REGISTRYINDEX);
  }
  ~LuaRef() {
    auto& rt = LuaRuntime::instance();
    auto lk = rt.lock();
    luaL_unref(rt.state(), LUA_REGISTRYINDEX, ref_);
  }
  void push(lua_State* L) const { lua_rawgeti(L, LUA_REGISTRYINDEX, ref_); }

 private:
  int ref_ = LUA_NOREF;
};

// ---- route mixins written in Lua ----

class LuaRouteMixin : public RouteMixin {
 public:
  LuaRouteMixin(lua_State* L, int index) : ref_(std::make_shared<LuaRef>(L, index)) {
    index = lua_absindex(L, index);
    lua_getfield(L, index, "__name");
    name_ = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "table";
    lua_pop(L, 1);
    lua_getfield(L, index, "routes");
    has_routes_ = !lua_isnil(L, -1);
    if (lua_istable(L, -1)) {
      lua_Integer n = static_cast<lua_Integer>(lua_rawlen(L, -1));
      for (lua_Integer i = 1; i <= n; ++i) {
        lua_rawgeti(L, -1, i);
        // A row is a list of exactly three texts; anything else is passed over.
        if (lua_istable(L, -1) && lua_rawlen(L, -1) == 3) {
          RouteEntry e;
          bool ok = true;
          for (int k = 1; k <= 3; ++k) {
            lua_rawgeti(L, -1, k);
            if (lua_type(L, -1) != LUA_TSTRING) ok = false;
            else (k == 1 ? e.method : k == 2 ? e.pattern : e.handler) = lua_tostring(L, -1);
            lua_pop(L, 1);
          }
          if (ok) rows_.push_back(e);
        }
        lua_pop(L, 1);
      }
    }
    lua_pop(L, 1);
  }

  std::string class_name() const override { return name_; }
  bool has_routes() const override { return has_routes_; }
  std::vector<RouteEntry> routes() const override { return rows_; }

  bool has_handler(const std::string& handler) const override {
    auto& rt = LuaRuntime::instance();
    auto lk = rt.lock();
    lua_State* L = rt.state();
    int top = lua_gettop(L);
    bool found = push_method(L, handler);
    lua_settop(L, top);
    return found;
  }

  Json call(const std::string& handler, const Json& request, const Json& groups) const override {
    auto& rt = LuaRuntime::instance();
    auto lk = rt.lock();
    lua_State* L = rt.state();
    int top = lua_gettop(L);
    if (!push_method(L, handler)) {
      lua_settop(L, top);
      throw RuntimeError("路由处理方法不存在: " + handler);
    }
    ref_->push(L);  // function, self
    // The request table, with req:_send_json(status, data) recording the answer.
    push_json(L, request);
    Json answer;  // filled by _send_json
    lua_pushlightuserdata(L, &answer);
    lua_pushcclosure(
        L,
        [](lua_State* Ls) -> int {
          Json* out = static_cast<Json*>(lua_touserdata(Ls, lua_upvalueindex(1)));
          lua_Integer status = luaL_checkinteger(Ls, 2);
          Json body = lua_gettop(Ls) >= 3 ? lua_to_json(Ls, 3) : Json();
          *out = Json{{"status", status}, {"body", body}, {"headers", Json::object()}};
          return 0;
        },
        1);
    lua_setfield(L, -2, "_send_json");
    // req:_send_success(data, message) and req:_send_error(code, message, status)
    // record the envelope answers.
    lua_pushlightuserdata(L, &answer);
    lua_pushcclosure(
        L,
        [](lua_State* Ls) -> int {
          // Lua checks first (they may raise), C++ values only inside guarded.
          Json* out = static_cast<Json*>(lua_touserdata(Ls, lua_upvalueindex(1)));
          const char* message = luaL_optstring(Ls, 3, "操作成功");
          return guarded(Ls, [&] {
            Json data = lua_gettop(Ls) >= 2 ? lua_to_json(Ls, 2) : Json();
            Json body = Json{{"success", true}, {"data", data}, {"message", message}};
            *out = Json{{"status", 200}, {"body", body}, {"headers", Json::object()}};
            return 0;
          });
        },
        1);
    lua_setfield(L, -2, "_send_success");
    lua_pushlightuserdata(L, &answer);
    lua_pushcclosure(
        L,
        [](lua_State* Ls) -> int {
          Json* out = static_cast<Json*>(lua_touserdata(Ls, lua_upvalueindex(1)));
          const char* code = luaL_checkstring(Ls, 2);
          const char* message = luaL_checkstring(Ls, 3);
          lua_Integer status = luaL_optinteger(Ls, 4, 0);
          return guarded(Ls, [&] {
            Json body = Json{{"success", false}, {"error", code}, {"message", message}};
            *out = Json{{"status", status ? status : 400}, {"body", body}, {"headers", Json::object()}};
            return 0;
          });
        },
        1);
    lua_setfield(L, -2, "_send_error");
    // req:_read_body(): the body parsed as JSON, {} for none; a body that is
    // not JSON raises an error with the parser's description.
    lua_pushcfunction(L, [](lua_State* Ls) -> int {
      luaL_checktype(Ls, 1, LUA_TTABLE);
      lua_getfield(Ls, 1, "body");  // stays on the stack while `raw` is read
      size_t n = 0;
      const char* raw = lua_type(Ls, -1) == LUA_TSTRING ? lua_tolstring(Ls, -1, &n) : nullptr;
      if (!raw || n == 0) {
        lua_newtable(Ls);
        return 1;
      }
      return guarded(Ls, [&] {
        push_json(Ls, loads(std::string_view(raw, n)));
        return 1;
      });
    });
    lua_setfield(L, -2, "_read_body");
    push_json(L, groups);
    try {
      lua::DeadlineScope deadline(deadlines().route);
      protected_call(L, 3, 1);
    } catch (...) {
      lua_settop(L, top);
      throw;
    }
    if (answer.is_null() && !lua_isnil(L, -1)) {
      answer = Json{{"status", 200}, {"body", lua_to_json(L, -1)}, {"headers", Json::object()}};
    }
    lua_settop(L, top);
    return answer;
  }

 private:
  // Pushes the mixin's function `name` and answers true, or pushes nothing
  // and answers false. The lookup may run plug-in code (an __index of the
  // mixin's metatable), so it runs protected and under a deadline: a failing
  // lookup is a missing handler, never the end of the program.
  bool push_method(lua_State* L, const std::string& name) const {
    lua_pushcfunction(L, [](lua_State* Ls) -> int {
      lua_gettable(Ls, 1);
      return 1;
    });
    ref_->push(L);
    lua_pushlstring(L, name.data(), name.size());
    int rc;
    {
      lua::DeadlineScope deadline(deadlines().code);
      rc = lua_pcall(L, 2, 1, 0);
    }
    if (rc != LUA_OK || !lua_isfunction(L, -1)) {
      lua_pop(L, 1);
      return false;
    }
    return true;
  }

  std::shared_ptr<LuaRef> ref_;
  std::string name_;
  bool has_routes_ = false;
  std::vector<RouteEntry> rows_;
};

// ---- the registry and settings handles seen by plug-in code ----

struct RegistryHandle {
  PluginRegistry* registry;
  std::weak_ptr<void> alive;
};

PluginRegistry& check_registry(lua_State* L) {
  auto* h = static_cast<RegistryHandle*>(luaL_checkudata(L, 1, kRegistryMeta));
  if (h->alive.expired()) raise_text(L, "插件注册表已失效");
  return *h->registry;
}

void push_registry(lua_State* L, PluginRegistry& registry) {
  void* mem = lua_newuserdatauv(L, sizeof(RegistryHandle), 0);
  new (mem) RegistryHandle{&registry, registry.alive_token()};
  luaL_setmetatable(L, kRegistryMeta);
}

TaskHandler make_task_handler(lua_State* L, int index) {
  auto ref = std::make_shared<LuaRef>(L, index);
  return [ref](const Json& task) -> Json {
    auto& rt = LuaRuntime::instance();
    auto lk = rt.lock();
    lua_State* Ls = rt.state();
    int top = lua_gettop(Ls);
    ref->push(Ls);
    push_json(Ls, task);
    try {
      lua::DeadlineScope deadline(deadlines().task);
      protected_call(Ls, 1, 1);
    } catch (...) {
      lua_settop(Ls, top);
      throw;
    }
    Json result = lua_to_json(Ls, -1);
    lua_settop(Ls, top);
    return result;
  };
}

HookHandler make_hook_handler(lua_State* L, int index) {
  auto ref = std::make_shared<LuaRef>(L, index);
  return [ref](const Json& args) {
    auto& rt = LuaRuntime::instance();
    auto lk = rt.lock();
    lua_State* Ls = rt.state();
    int top = lua_gettop(Ls);
    ref->push(Ls);
    int n = 0;
    if (args.is_array()) {
      for (const auto& a : args) {
        push_json(Ls, a);
        ++n;
      }
    }
    try {
      lua::DeadlineScope deadline(deadlines().code);
      protected_call(Ls, n, 0);
    } catch (...) {
      lua_settop(Ls, top);
      throw;
    }
    lua_settop(Ls, top);
  };
}

std::shared_ptr<PluginSettingsStore>& check_settings(lua_State* L) {
  return *static_cast<std::shared_ptr<PluginSettingsStore>*>(luaL_checkudata(L, 1, kSettingsMeta));
}

void push_settings(lua_State* L, std::shared_ptr<PluginSettingsStore> store) {
  void* mem = lua_newuserdatauv(L, sizeof(std::shared_ptr<PluginSettingsStore>), 0);
  new (mem) std::shared_ptr<PluginSettingsStore>(std::move(store));
  luaL_setmetatable(L, kSettingsMeta);
}

std::string check_string(lua_State* L, int index) {
  size_t len = 0;
  const char* s = luaL_checklstring(L, index, &len);
  return std::string(s, len);
}

void push_string(lua_State* L, const std::string& s) { lua_pushlstring(L, s.data(), s.size()); }

void push_optional(lua_State* L, const std::optional<std::string>& s) {
  if (s) push_string(L, *s);
  else lua_pushnil(L);
}

template <void (PluginRegistry::*Hook)(HookHandler)>
int reg_hook(lua_State* L) {
  PluginRegistry& r = check_registry(L);
  luaL_checktype(L, 2, LUA_TFUNCTION);
  return guarded(L, [&] {
    (r.*Hook)(make_hook_handler(L, 2));
    return 0;
  });
}

const luaL_Reg kRegistryMethods[] = {
    {"register_task",
     [](lua_State* L) -> int {
       PluginRegistry& r = check_registry(L);
       std::string name = check_string(L, 2);
       luaL_checktype(L, 3, LUA_TFUNCTION);
       return guarded(L, [&] {
         r.register_task(name, make_task_handler(L, 3));
         return 0;
       });
     }},
    {"register_routes",
     [](lua_State* L) -> int {
       PluginRegistry& r = check_registry(L);
       luaL_checktype(L, 2, LUA_TTABLE);
       return guarded(L, [&] {
         r.register_routes(std::make_shared<LuaRouteMixin>(L, 2));
         return 0;
       });
     }},
    {"on_enable", reg_hook<&PluginRegistry::on_enable>},
    {"on_disable", reg_hook<&PluginRegistry::on_disable>},
    {"on_unload", reg_hook<&PluginRegistry::on_unload>},
    {"on_bank_change", reg_hook<&PluginRegistry::on_bank_change>},
    {"get_settings",
     [](lua_State* L) -> int {
       PluginRegistry& r = check_registry(L);
       std::optional<std::string> name;
       if (lua_type(L, 2) == LUA_TSTRING) name = check_string(L, 2);
       return guarded(L, [&] {
         push_settings(L, r.get_settings(name));
         return 1;
       });
     }},
    {"list_task_types",
     [](lua_State* L) -> int {
       push_json(L, Json(check_registry(L).list_task_types()));
       return 1;
     }},
    {"get_plugin_name_for_task",
     [](lua_State* L) -> int {
       push_optional(L, check_registry(L).get_plugin_name_for_task(check_string(L, 2)));
       return 1;
     }},
    {"get_plugin_dir",
     [](lua_State* L) -> int {
       push_optional(L, check_registry(L).get_plugin_dir(check_string(L, 2)));
       return 1;
     }},
    {"get_all_plugin_dirs",
     [](lua_State* L) -> int {
       Json j = Json::object();
       for (const auto& [k, v] : check_registry(L).get_all_plugin_dirs()) j[k] = v;
       push_json(L, j);
       return 1;
     }},
    {"get_plugins",
     [](lua_State* L) -> int {
       Json arr = Json::array();
       for (const auto& info : check_registry(L).get_plugins()) arr.push_back(info.to_json());
       push_json(L, arr);
       return 1;
     }},
    {nullptr, nullptr},
};

const luaL_Reg kSettingsMethods[] = {
    {"get",
     [](lua_State* L) -> int {
       auto& s = check_settings(L);
       std::string key = check_string(L, 2);
       return guarded(L, [&] {
         auto v = s->get(key);
         if (v) push_string(L, *v);
         else lua_pushvalue(L, 3);  // the default (nil when not given)
         return 1;
       });
     }},
    {"set",
     [](lua_State* L) -> int {
       auto& s = check_settings(L);
       std::string key = check_string(L, 2);
       std::string value = check_string(L, 3);
       return guarded(L, [&] {
         s->set(key, value);
         return 0;
       });
     }},
    {"get_all",
     [](lua_State* L) -> int {
       auto& s = check_settings(L);
       return guarded(L, [&] {
         Json j = Json::object();
         for (const auto& [k, v] : s->get_all()) j[k] = v;
         push_json(L, j);
         return 1;
       });
     }},
    {"delete",
     [](lua_State* L) -> int {
       auto& s = check_settings(L);
       std::string key = check_string(L, 2);
       return guarded(L, [&] {
         s->delete_(key);
         return 0;
       });
     }},
    {"clear",
     [](lua_State* L) -> int {
       auto& s = check_settings(L);
       return guarded(L, [&] {
         s->clear();
         return 0;
       });
     }},
    {nullptr, nullptr},
};

// ---- preloaded modules ----

int open_larkspan(lua_State* L) {
  lua_newtable(L);
  lua_pushlightuserdata(L, &kNullSentinel);
  lua_setfield(L, -2, "null");
  lua_pushcfunction(L, [](lua_State* Ls) -> int {
    if (lua_isnoneornil(Ls, 1)) lua_newtable(Ls);
    luaL_checktype(Ls, 1, LUA_TTABLE);
    lua_settop(Ls, 1);
    luaL_setmetatable(Ls, kArrayMeta);
    return 1;
  });
  lua_setfield(L, -2, "array");
  lua_pushcfunction(L, [](lua_State* Ls) -> int {
    lua_pushboolean(Ls, lua_istable(Ls, 1) && is_array_table(Ls, 1));
    return 1;
  });
  lua_setfield(L, -2, "is_array");
  lua_pushcfunction(L, [](lua_State* Ls) -> int {
    return guarded(Ls, [&] {
      std::string s = dumps_utf8(lua_to_json(Ls, 1));
      lua_pushlstring(Ls, s.data(), s.size());
      return 1;
    });
  });
  lua_setfield(L, -2, "json_encode");
  lua_pushcfunction(L, [](lua_State* Ls) -> int {
    std::string text = check_string(Ls, 1);
    return guarded(Ls, [&] {
      push_json(Ls, loads(text));
      return 1;
    });
  });
  lua_setfield(L, -2, "json_decode");
  return 1;
}

int open_author_library(lua_State* L) {
  lua_newtable(L);
  lua_pushcfunction(L, [](lua_State* Ls) -> int {
    Json data = lua_isnoneornil(Ls, 1) ? Json() : lua_to_json(Ls, 1);
    std::string message = lua_isnoneornil(Ls, 2) ? "ok" : check_string(Ls, 2);
    Json extra = lua_isnoneornil(Ls, 3) ? Json() : lua_to_json(Ls, 3);
    push_json(Ls, common::make_success_response(data, message, extra));
    return 1;
  });
  lua_setfield(L, -2, "make_success_response");
  lua_pushcfunction(L, [](lua_State* Ls) -> int {
    std::string message = check_string(Ls, 1);
    std::string code = lua_isnoneornil(Ls, 2) ? "UNKNOWN_ERROR" : check_string(Ls, 2);
    std::optional<Json> details;
    if (lua_gettop(Ls) >= 3 && !lua_isnil(Ls, 3)) details = lua_to_json(Ls, 3);
    push_json(Ls, common::make_error_response(message, code, details));
    return 1;
  });
  lua_setfield(L, -2, "make_error_response");
  lua_pushcfunction(L, [](lua_State* Ls) -> int {
    Json list = lua_to_json(Ls, 1);
    lua_Integer size = luaL_checkinteger(Ls, 2);
    return guarded(Ls, [&] {
      Json chunks = Json::array();
      for (auto& c : common::chunked(list, size)) chunks.push_back(std::move(c));
      push_json(Ls, chunks);
      return 1;
    });
  });
  lua_setfield(L, -2, "chunked");
  lua_pushcfunction(L, [](lua_State* Ls) -> int {
    push_string(Ls, common::sanitize_filename(check_string(Ls, 1)));
    return 1;
  });
  lua_setfield(L, -2, "sanitize_filename");
  lua_pushcfunction(L, [](lua_State* Ls) -> int {
    Json fallback = lua_isnoneornil(Ls, 2) ? Json() : lua_to_json(Ls, 2);
    if (lua_type(Ls, 1) != LUA_TSTRING) {
      lua_settop(Ls, 2);
      return 1;  // not text: the default, as given
    }
    Json j = loads_or_discarded(check_string(Ls, 1));
    if (j.is_discarded()) {
      lua_settop(Ls, 2);
      return 1;
    }
    push_json(Ls, j);
    (void)fallback;
    return 1;
  });
  lua_setfield(L, -2, "safe_json_loads");
  lua_newtable(L);
  for (const auto& [key, svg] : common::PLUGIN_ICONS()) {
    push_string(L, svg);
    lua_setfield(L, -2, key.c_str());
  }
  lua_setfield(L, -2, "PLUGIN_ICONS");
  return 1;
}

// Searcher for Lua files on package.path that loads text chunks only.
int text_only_searcher(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "path");
  const char* path = lua_tostring(L, -1);
  if (!path) return 0;
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "searchpath");
  lua_pushstring(L, name);
  lua_pushstring(L, path);
  lua_call(L, 2, 2);
  if (lua_isnil(L, -2)) return 1;  // the error message of searchpath
  const char* file = lua_tostring(L, -2);
  std::string filename = file ? file : "";
  if (luaL_loadfilex(L, filename.c_str(), "t") != LUA_OK) {
    return luaL_error(L, "error loading module '%s' from file '%s':\n\t%s", name, filename.c_str(),
                      lua_tostring(L, -1));
  }
  lua_pushstring(L, filename.c_str());
  return 2;
}

// load() restricted to text chunks; the original load is its upvalue.
int text_only_load(lua_State* L) {
  int n = lua_gettop(L);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_pushvalue(L, 1);
  if (n >= 2) lua_pushvalue(L, 2);
  else lua_pushnil(L);
  lua_pushstring(L, "t");
  int nargs = 3;
  if (n >= 4) {
    lua_pushvalue(L, 4);
    nargs = 4;
  }
  lua_call(L, nargs, LUA_MULTRET);
  return lua_gettop(L) - n;
}

// getmetatable() on such a value answers false: plug-in code could
// otherwise call __gc itself and use the handle after it was destroyed.
void hide_metatable(lua_State* L) {
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "__metatable");
}

void sandbox(lua_State* L) {
  // No processes, no native code.
  lua_getglobal(L, "os");
  lua_pushnil(L);
  lua_setfield(L, -2, "execute");
  lua_pop(L, 1);
  lua_getglobal(L, "io");
  lua_pushnil(L);
  lua_setfield(L, -2, "popen");
  lua_pop(L, 1);
  lua_getglobal(L, "package");
  lua_pushnil(L);
  lua_setfield(L, -2, "loadlib");
  lua_pushstring(L, "");
  lua_setfield(L, -2, "cpath");
  lua_pushstring(L, "");
  lua_setfield(L, -2, "path");
  // Searchers: preload, then Lua text files; no C searchers.
  lua_getfield(L, -1, "searchers");
  lua_rawgeti(L, -1, 1);  // the preload searcher
  lua_newtable(L);
  lua_insert(L, -2);
  lua_rawseti(L, -2, 1);
  lua_pushcfunction(L, text_only_searcher);
  lua_rawseti(L, -2, 2);
  lua_setfield(L, -3, "searchers");
  lua_pop(L, 1);  // old searchers
  // Preloaded modules.
  lua_getfield(L, -1, "preload");
  lua_pushcfunction(L, open_larkspan);
  lua_setfield(L, -2, "larkspan");
  lua_pushcfunction(L, open_author_library);
  lua_setfield(L, -2, "larkspan.plugin.common");
  lua_pop(L, 2);  // preload, package
  // Text-only load/loadfile/dofile.
  lua_getglobal(L, "load");
  lua_pushcclosure(L, text_only_load, 1);
  lua_setglobal(L, "load");
  // debug could reach the original load through its upvalue: keep only traceback.
  lua_getglobal(L, "debug");
  lua_newtable(L);
  lua_getfield(L, -2, "traceback");
  lua_setfield(L, -2, "traceback");
  lua_setglobal(L, "debug");
  lua_pop(L, 1);
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "loaded");
  lua_getglobal(L, "debug");
  lua_setfield(L, -2, "debug");
  lua_pop(L, 2);
  lua_pushnil(L);
  lua_setglobal(L, "loadfile");
  lua_pushnil(L);
  lua_setglobal(L, "dofile");
}

}  // namespace

void push_json(lua_State* L, const Json& value) { push_json_depth(L, value, 0); }
Json lua_to_json(lua_State* L, int index) { return to_json_depth(L, index, 0); }

LuaRuntime& LuaRuntime::instance() {
  static LuaRuntime* rt = new LuaRuntime();  // never destroyed: handlers may run until exit
  return *rt;
}

LuaRuntime::LuaRuntime() {
  L_ = luaL_newstate();
  if (!L_) throw Error("无法创建 Lua 运行环境");
  luaL_openlibs(L_);
  luaL_newmetatable(L_, kArrayMeta);
  lua_pop(L_, 1);
  luaL_newmetatable(L_, kRegistryMeta);
  lua_newtable(L_);
  luaL_setfuncs(L_, kRegistryMethods, 0);
  lua_setfield(L_, -2, "__index");
  lua_pushcfunction(L_, [](lua_State* L) -> int {
    static_cast<RegistryHandle*>(luaL_checkudata(L, 1, kRegistryMeta))->~RegistryHandle();
    return 0;
  });
  lua_setfield(L_, -2, "__gc");
  hide_metatable(L_);
  lua_pop(L_, 1);
  luaL_newmetatable(L_, kSettingsMeta);
  lua_newtable(L_);
  luaL_setfuncs(L_, kSettingsMethods, 0);
  lua_setfield(L_, -2, "__index");
  lua_pushcfunction(L_, [](lua_State* L) -> int {
    using Ptr = std::shared_ptr<PluginSettingsStore>;
    static_cast<Ptr*>(luaL_checkudata(L, 1, kSettingsMeta))->~Ptr();
    return 0;
  });
  lua_setfield(L_, -2, "__gc");
  lua_pushcfunction(L_, [](lua_State* L) -> int {
    push_string(L, check_settings(L)->repr());
    return 1;
  });
  lua_setfield(L_, -2, "__tostring");
  hide_metatable(L_);
  lua_pop(L_, 1);
  sandbox(L_);
  lua::confine_state(L_);
}

void LuaRuntime::add_search_dir(const std::filesystem::path& dir) {
  auto lk = lock();
  std::string d = dir.string();
  for (const auto& s : search_dirs_) {
    if (s == d) return;
  }
  search_dirs_.insert(search_dirs_.begin(), d);
  std::string path;
  for (const auto& s : search_dirs_) {
    if (!path.empty()) path += ";";
    path += s + "/?/__init__.lua;" + s + "/?.lua";
  }
  lua_getglobal(L_, "package");
  push_string(L_, path);
  lua_setfield(L_, -2, "path");
  lua_pop(L_, 1);
}

bool LuaRuntime::has_search_dir(const std::filesystem::path& dir) const {
  for (const auto& s : search_dirs_) {
    if (s == dir.string()) return true;
  }
  return false;
}

bool LuaRuntime::is_loaded(const std::string& name) {
  auto lk = lock();
  lua_getglobal(L_, "package");
  lua_getfield(L_, -1, "loaded");
  lua_getfield(L_, -1, name.c_str());
  bool loaded = !lua_isnil(L_, -1);
  lua_pop(L_, 3);
  return loaded;
}

void LuaRuntime::load_module(const std::string& name, const std::filesystem::path& entry_file) {
  auto lk = lock();
  if (is_loaded(name)) return;
  int top = lua_gettop(L_);
  PluginRights fresh = rights_for(name, entry_file.parent_path());
  auto& rights = rights_[name];
  if (!rights) rights = std::make_unique<PluginRights>(fresh);
  else *rights = fresh;  // a load that failed before: the same record, its functions may still hold it
  lua::push_plugin_env(L_, *rights);
  if (!lua::load_file_in_env(L_, entry_file.c_str(), -1)) {
    std::string msg = lua_tostring(L_, -1) ? lua_tostring(L_, -1) : "无法读取插件代码";
    lua_settop(L_, top);
    throw PluginCodeError(msg, "");
  }
  push_string(L_, name);
  push_string(L_, entry_file.string());
  try {
    lua::DeadlineScope deadline(deadlines().code);
    protected_call(L_, 2, 1);
  } catch (...) {
    lua_settop(L_, top);
    throw;
  }
  // The module's value: what the chunk returned, else its globals are not a
  // module, so keep true (register is then looked up as a global).
  if (lua_isnil(L_, -1)) {
    lua_pop(L_, 1);
    lua_pushboolean(L_, 1);
  }
  lua_getglobal(L_, "package");
  lua_getfield(L_, -1, "loaded");
  lua_pushvalue(L_, -3);
  lua_setfield(L_, -2, name.c_str());
  lua::mark_plugin_module(L_, name);
  lua_settop(L_, top);
}

namespace {

// Pushes the module's register function (or nil).
void push_register(lua_State* L, const std::string& name) {
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "loaded");
  lua_getfield(L, -1, name.c_str());
  if (lua_istable(L, -1)) {
    lua_getfield(L, -1, "register");
  } else {
    lua_pushnil(L);
  }
  lua_replace(L, -4);
  lua_pop(L, 2);
}

}  // namespace

bool LuaRuntime::has_register(const std::string& name) {
  auto lk = lock();
  push_register(L_, name);
  bool callable = lua_isfunction(L_, -1);
  lua_pop(L_, 1);
  return callable;
}

void LuaRuntime::call_register(const std::string& name, PluginRegistry& registry) {
  auto lk = lock();
  int top = lua_gettop(L_);
  push_register(L_, name);
  push_registry(L_, registry);
  try {
    lua::DeadlineScope deadline(deadlines().code);
    protected_call(L_, 1, 0);
  } catch (...) {
    lua_settop(L_, top);
    throw;
  }
  lua_settop(L_, top);
}

Json LuaRuntime::run_string(const std::string& code, const std::string& chunk_name) {
  auto lk = lock();
  int top = lua_gettop(L_);
  if (luaL_loadbufferx(L_, code.data(), code.size(), chunk_name.c_str(), "t") != LUA_OK) {
    std::string msg = lua_tostring(L_, -1) ? lua_tostring(L_, -1) : "语法错误";
    lua_settop(L_, top);
    throw PluginCodeError(msg, "");
  }
  try {
    protected_call(L_, 0, 1);
  } catch (...) {
    lua_settop(L_, top);
    throw;
  }
  Json out = lua_to_json(L_, -1);
  lua_settop(L_, top);
  return out;
}

}  // namespace larkspan::plugin
