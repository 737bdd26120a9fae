#include "larkspan/plugin/lua_runtime.h"

#include <lua.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <map>
#include <set>

#include "larkspan/common/errors.h"
#include "larkspan/common/regex.h"
#include "larkspan/common/unicode.h"
#include "larkspan/plugin/common/dialogs.h"
#include "larkspan/plugin/common/helpers.h"
#include "larkspan/plugin/common/icons.h"
#include "larkspan/plugin/lua_confinement.h"
#include "larkspan/plugin/lua_state.h"

namespace larkspan::plugin {
namespace {

// Addresses used as unique keys and sentinels.
char kNullSentinel;
const char* kRegistryMeta = "larkspan.PluginRegistry";
const char* kSettingsMeta = "larkspan.PluginSettingsStore";
// Written by the message handler on the thread that runs the call.
thread_local std::string t_last_trace;

constexpr int kMaxDepth = 200;

// ---- calling into a state ----

// Lua values are kept across calls as references of their state's
// registry; the owner lets go of them from any thread (release_later).
struct StateRef {
  std::shared_ptr<PluginState> state;
  int ref = LUA_NOREF;
  StateRef(std::shared_ptr<PluginState> s, lua_State* L, int index) : state(std::move(s)) {
    lua_pushvalue(L, index);
    ref = luaL_ref(L, LUA_REGISTRYINDEX);
  }
  ~StateRef() { state->release_later(ref); }
  void push(lua_State* L) const { lua_rawgeti(L, LUA_REGISTRYINDEX, ref); }
};

// The traceback handler. An error object that is not text is shown through
// its __tostring, except once the deadline has stopped the code (Lua calls
// this handler with hooks off then, so plug-in code must not run).
int message_handler(lua_State* L) {
  const char* msg = lua_tostring(L, 1);
  if (!msg && !PluginState::of(L).deadline_expired() && luaL_callmeta(L, 1, "__tostring") &&
      lua_type(L, -1) == LUA_TSTRING) {
    msg = lua_tostring(L, -1);
  } else if (!msg) {
    msg = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
  }
  luaL_traceback(L, L, nullptr, 1);
  t_last_trace = lua_tostring(L, -1);
  lua_pop(L, 1);
  lua_pushstring(L, msg);
  return 1;
}

// One call into plug-in code: `prepare` pushes the function and its
// arguments (returning their number), `finish` reads the results. Both run
// inside the protected call, so that a Lua error on the way (memory, the
// deadline) never escapes into the program; a C++ failure in `finish`
// becomes the call's error.
struct Call {
  std::function<int(lua_State*)> prepare;
  std::function<void(lua_State*)> finish;
  int nresults = 1;
  std::string error;
};

int call_body(lua_State* L) {
  Call* c = static_cast<Call*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  int nargs = 0;
  try {
    nargs = c->prepare(L);
  } catch (const std::exception& e) {
    c->error = e.what();
  }
  if (c->error.empty()) {
    lua_call(L, nargs, c->nresults);
    if (c->finish) {
      try {
        c->finish(L);
      } catch (const std::exception& e) {
        c->error = e.what();
      }
    }
  }
  if (!c->error.empty()) {
    lua_pushlstring(L, c->error.data(), c->error.size());
    return lua_error(L);
  }
  return 0;
}

// Runs the call on the state (whose lock the caller holds) under a deadline
// of `seconds`. Throws PluginDeadlineError when the deadline stopped it,
// PluginCodeError for any other failure.
void invoke(PluginState& st, Call& c, double seconds) {
  lua_State* L = st.L();
  const int top = lua_gettop(L);
  if (!lua_checkstack(L, 4)) throw PluginCodeError("not enough memory", "");
  lua_pushcfunction(L, message_handler);
  lua_pushcfunction(L, call_body);
  lua_pushlightuserdata(L, &c);
  t_last_trace.clear();
  int rc;
  std::string stopped;  // the deadline's message when it stopped the call
  {
    DeadlineScope deadline(st, seconds);
    rc = lua_pcall(L, 1, 0, top + 1);
    if (st.deadline_expired()) stopped = st.deadline_message();
  }
  if (rc == LUA_OK) {
    lua_settop(L, top);
    return;
  }
  std::string msg = rc == LUA_ERRMEM ? "not enough memory" : lua_tostring(L, -1) ? lua_tostring(L, -1) : "未知错误";
  lua_settop(L, top);
  if (!stopped.empty()) throw PluginDeadlineError(stopped, t_last_trace);
  throw PluginCodeError(msg, t_last_trace);
}

// Takes the state's lock within `seconds`, or fails as busy.
PluginState::Lock enter(PluginState& st, double seconds) {
  auto lk = st.try_lock_for(seconds);
  if (!lk.owns_lock())
    throw PluginBusyError("插件 " + st.name() + " 正忙：它的上一个调用仍在运行，请稍后重试", "");
  return lk;
}

// Raises a Lua error with exactly this text (no position prefix).
[[noreturn]] int raise_text(lua_State* L, const char* text) {
  lua_pushstring(L, text);
  lua_error(L);
  std::abort();  // not reached
}

// Runs C++ code that may throw and turns the exception into a Lua error,
// raised once the exception's text is on the Lua stack and nothing of C++
// is left to destroy (a Lua error unwinds without running destructors).
template <typename F>
int guarded(lua_State* L, F&& f) {
  {
    std::string err;
    try {
      return f();
    } catch (const std::exception& e) {
      err = e.what();
    }
    lua_pushlstring(L, err.data(), err.size());
  }
  return lua_error(L);
}

// ---- JSON <-> Lua ----

const char* kTooLarge = "插件返回的数据过大（超过插件的内存上限）";
const char* kNoMemory = "not enough memory";  // Lua's own words

// Memory the host takes outside Lua for plug-in code (a conversion's JSON
// value and its text), counted as the plug-in's own while it lives
// (PluginState::reserve): a conversion never takes the program past what
// the plug-in may hold.
class MemoryCharge {
 public:
  MemoryCharge(lua_State* L, const char* refusal) : st_(PluginState::of(L)), refusal_(refusal) {}
  ~MemoryCharge() { st_.unreserve(held_); }
  MemoryCharge(const MemoryCharge&) = delete;
  MemoryCharge& operator=(const MemoryCharge&) = delete;
  void add(size_t bytes) {
    if (!st_.reserve(bytes)) throw ValueError(refusal_);
    held_ += bytes;
  }
  size_t held() const { return held_; }
  // Keeps only `bytes` of the charge (what is still held).
  void keep(size_t bytes) {
    if (bytes >= held_) return;
    st_.unreserve(held_ - bytes);
    held_ = bytes;
  }
  // Long conversions stop at the deadline too (their loops run in C).
  void look() {
    if (++steps_ % 1024 != 0) return;
    if (st_.stop_requested() || st_.deadline_expired()) {
      st_.mark_expired();
      throw ValueError(st_.deadline_message());
    }
  }

 private:
  PluginState& st_;
  const char* refusal_;
  size_t held_ = 0;
  unsigned steps_ = 0;
};

// What a value costs as a Json (nlohmann's ordered_json) with malloc's
// headers: the value in its array or object, the heap block behind a
// string or container, an object member's entry (and its node in the map
// that sorts the keys), the text of a number.
constexpr size_t kValueCost = 16;
constexpr size_t kBlockCost = 64;
constexpr size_t kMemberCost = 160;
constexpr size_t kNumberText = 24;

// The size of `s` as a JSON string written by dumps_utf8: quotes, escapes
// (a control character as \u00XX), a byte that is not UTF-8 as U+FFFD.
size_t escaped_size(const char* s, size_t n) {
  const bool valid = unicode::is_valid_utf8(std::string_view(s, n));
  size_t out = 2;
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) out += 6;
    else if (c == '"' || c == '\\') out += 2;
    else if (c >= 0x80 && !valid) out += 3;
    else out += 1;
  }
  return out;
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
      lua_createtable(L, static_cast<int>(std::min<size_t>(v.size(), INT_MAX)), 0);
      lua_Integer i = 1;
      for (const auto& e : v) {
        push_json_depth(L, e, depth + 1);
        lua_rawseti(L, -2, i++);
      }
      luaL_setmetatable(L, kArrayMetaName);
      break;
    }
    case Json::value_t::object: {
      lua_createtable(L, 0, static_cast<int>(std::min<size_t>(v.size(), INT_MAX)));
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

int push_json_body(lua_State* L) {
  const Json* v = static_cast<const Json*>(lua_touserdata(L, 1));
  lua_pop(L, 1);
  push_json_depth(L, *v, 0);
  return 1;
}

int push_text_body(lua_State* L) {
  const auto* s = static_cast<const std::string*>(lua_touserdata(L, 1));
  lua_pushlstring(L, s->data(), s->size());
  return 1;
}

// Runs `body` with `what` inside a protected call, which pushes one value: a
// memory error on the way ends the push, not the caller's C++ frames (whose
// values would never be freed); it comes back as ValueError.
void push_protected(lua_State* L, lua_CFunction body, const void* what) {
  if (!lua_checkstack(L, 3)) throw ValueError(kNoMemory);
  lua_pushcfunction(L, body);
  lua_pushlightuserdata(L, const_cast<void*>(what));
  if (lua_pcall(L, 1, 1, 0) == LUA_OK) return;
  std::string err = lua_tostring(L, -1) ? lua_tostring(L, -1) : kNoMemory;
  lua_pop(L, 1);
  throw ValueError(err);
}

void push_text(lua_State* L, const std::string& s) { push_protected(L, push_text_body, &s); }

// Builds the value of a JSON text for plug-in code: each value's cost is
// charged as it is made and the deadline looked at as it goes. Members are
// appended as they come: the ordered map's search for each key would take
// quadratic time (a repeated key's last value still wins once in Lua).
class ChargedBuilder {
 public:
  explicit ChargedBuilder(MemoryCharge& charge) : charge_(charge) {}
  Json root;

  bool null() { return put(Json(nullptr), 0); }
  bool boolean(bool v) { return put(Json(v), 0); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v), 0); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v), 0); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v), 0); }
  bool string(std::string& v) {
    const size_t n = v.size();
    return put(Json(std::move(v)), kBlockCost + n);
  }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(std::string& k) {
    charge_.add(kMemberCost + 2 * k.size());
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // The new value's place: the root, the open array's end, or the member
  // named by the last key of the open object. Only the innermost open
  // container grows, so the places of those around it stay put.
  Json* place(Json v) {
    if (open_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json* top = open_.back();
    if (top->is_array()) {
      auto& items = top->get_ref<Json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    auto& members = static_cast<Json::object_t::Container&>(top->get_ref<Json::object_t&>());
    members.emplace_back(std::move(key_), std::move(v));
    return &members.back().second;
  }
  bool put(Json v, size_t extra) {
    charge_.look();
    charge_.add(2 * kValueCost + extra);  // an array's slots grow by doubling
    place(std::move(v));
    return true;
  }
  bool open(Json v) {
    charge_.look();
    charge_.add(2 * kValueCost + kBlockCost);
    open_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  MemoryCharge& charge_;
  std::vector<Json*> open_;
  std::string key_;
};

// Parses `text` for plug-in code, the value's cost charged as it grows
// (ValueError with `charge`'s refusal past the plug-in's limit, with the
// deadline's message once it passed); a discarded value for text that is
// not JSON.
Json parse_charged(std::string_view text, MemoryCharge& charge) {
  if (!json_depth_within_limit(text)) return Json(Json::value_t::discarded);
  ChargedBuilder builder(charge);
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) return Json(Json::value_t::discarded);
  return std::move(builder.root);
}

Json decode_charged(std::string_view text, MemoryCharge& charge) {
  if (!json_depth_within_limit(text)) throw ValueError(json_too_deep_message());
  Json j = parse_charged(text, charge);
  if (j.is_discarded()) throw ValueError("JSON 格式错误");
  return j;
}

// What a conversion from Lua charges: the value, and `texts` copies of its
// JSON text (an answer's text and the copy the HTTP writer sends).
struct ToJson {
  MemoryCharge& charge;
  int texts;
  void add(size_t value, size_t text) { charge.add(value + static_cast<size_t>(texts) * text); }
};

Json to_json_depth(lua_State* L, int index, int depth, ToJson& out) {
  index = lua_absindex(L, index);
  if (depth > kMaxDepth) throw ValueError("JSON 嵌套过深");
  out.charge.look();
  switch (lua_type(L, index)) {
    case LUA_TNIL: out.add(kValueCost, 4); return nullptr;
    case LUA_TBOOLEAN: out.add(kValueCost, 5); return static_cast<bool>(lua_toboolean(L, index));
    case LUA_TNUMBER:
      out.add(kValueCost, kNumberText);
      if (lua_isinteger(L, index)) return static_cast<int64_t>(lua_tointeger(L, index));
      return lua_tonumber(L, index);
    case LUA_TSTRING: {
      size_t len = 0;
      const char* s = lua_tolstring(L, index, &len);
      out.add(kValueCost + kBlockCost + len, escaped_size(s, len));
      return std::string(s, len);
    }
    case LUA_TLIGHTUSERDATA: out.add(kValueCost, 4); return nullptr;  // the null sentinel (or another host sentinel)
    case LUA_TTABLE: {
      if (!lua_checkstack(L, 4)) throw ValueError("JSON 嵌套过深");
      out.add(kValueCost + kBlockCost, 2);
      lua_Integer n = static_cast<lua_Integer>(lua_rawlen(L, index));
      bool marked = is_json_array(L, index);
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
        arr.get_ref<Json::array_t&>().reserve(static_cast<size_t>(n));
        for (lua_Integer i = 1; i <= n; ++i) {
          lua_rawgeti(L, index, i);
          out.add(0, 2);  // ", "
          arr.push_back(to_json_depth(L, -1, depth + 1, out));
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
        out.add(kMemberCost + 2 * key.size(), escaped_size(key.data(), key.size()) + 4);
        Json value = to_json_depth(L, -1, depth + 1, out);
        sorted[std::move(key)] = std::move(value);
        lua_pop(L, 1);
      }
      // The keys are distinct: appended as they are, without the ordered
      // map's search for each one.
      Json obj = Json::object();
      auto& members = static_cast<Json::object_t::Container&>(obj.get_ref<Json::object_t&>());
      members.reserve(sorted.size());
      for (auto& [k, v] : sorted) members.emplace_back(k, std::move(v));
      return obj;
    }
    default: out.add(kValueCost, 4); return nullptr;  // functions, userdata, threads have no JSON form
  }
}

// The value at `index` as JSON, charged as `texts` copies of its text too.
Json to_json(lua_State* L, int index, MemoryCharge& charge, int texts) {
  ToJson out{charge, texts};
  return to_json_depth(L, index, 0, out);
}

// A value for the host's own use (the author library's helpers): its cost
// counts for as long as `charge` lives, which the caller keeps until the
// value and every copy made of it are gone.
Json value_of(lua_State* L, int index, MemoryCharge& charge) { return to_json(L, index, charge, 0); }

std::string check_string(lua_State* L, int index) {
  size_t len = 0;
  const char* s = luaL_checklstring(L, index, &len);
  return std::string(s, len);
}

void push_string(lua_State* L, const std::string& s) { lua_pushlstring(L, s.data(), s.size()); }

// ---- route mixins written in Lua ----

// The answer a route handler records through req:_send_json and the others.
struct RecordedAnswer {
  Json answer;
};

// The answer as the worker sends it, `body` moved in rather than copied.
Json answer_of(int64_t status, Json body) {
  Json answer = Json::object();
  answer["status"] = status;
  answer["body"] = std::move(body);
  answer["headers"] = Json::object();
  return answer;
}

int req_send_json(lua_State* L) {
  auto* out = static_cast<RecordedAnswer*>(lua_touserdata(L, lua_upvalueindex(1)));
  lua_Integer status = luaL_checkinteger(L, 2);
  return guarded(L, [&] {
    out->answer = Json();  // an earlier answer makes room for this one
    out->answer = answer_of(status, lua_gettop(L) >= 3 ? lua_to_json(L, 3) : Json());
    return 0;
  });
}

int req_send_success(lua_State* L) {
  auto* out = static_cast<RecordedAnswer*>(lua_touserdata(L, lua_upvalueindex(1)));
  const char* message = luaL_optstring(L, 3, "操作成功");
  return guarded(L, [&] {
    out->answer = Json();
    Json body = Json::object();
    body["success"] = true;
    body["data"] = lua_gettop(L) >= 2 ? lua_to_json(L, 2) : Json();
    body["message"] = message;
    out->answer = answer_of(200, std::move(body));
    return 0;
  });
}

int req_send_error(lua_State* L) {
  auto* out = static_cast<RecordedAnswer*>(lua_touserdata(L, lua_upvalueindex(1)));
  const char* code = luaL_checkstring(L, 2);
  const char* message = luaL_checkstring(L, 3);
  lua_Integer status = luaL_optinteger(L, 4, 0);
  return guarded(L, [&] {
    Json body = Json{{"success", false}, {"error", code}, {"message", message}};
    out->answer = Json{{"status", status ? status : 400}, {"body", body}, {"headers", Json::object()}};
    return 0;
  });
}

// req:_read_body(): the body parsed as JSON, {} for none; a body that is not
// JSON raises an error with the parser's description.
int req_read_body(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  lua_getfield(L, 1, "body");  // stays on the stack while `raw` is read
  size_t n = 0;
  const char* raw = lua_type(L, -1) == LUA_TSTRING ? lua_tolstring(L, -1, &n) : nullptr;
  if (!raw || n == 0) {
    lua_newtable(L);
    return 1;
  }
  return guarded(L, [&] {
    MemoryCharge charge(L, kNoMemory);
    push_json(L, decode_charged(std::string_view(raw, n), charge));
    return 1;
  });
}

// Pushes the request table with its answer functions.
void push_request(lua_State* L, const Json& request, RecordedAnswer* answer) {
  push_json(L, request);
  for (auto [name, fn] : {std::pair<const char*, lua_CFunction>{"_send_json", req_send_json},
                          {"_send_success", req_send_success},
                          {"_send_error", req_send_error}}) {
    lua_pushlightuserdata(L, answer);
    lua_pushcclosure(L, fn, 1);
    lua_setfield(L, -2, name);
  }
  lua_pushcfunction(L, req_read_body);
  lua_setfield(L, -2, "_read_body");
}

// Pushes mixin[name] when it is a function, else nil; looking it up may run
// the mixin's __index (plug-in code), which only ever answers for its own
// plug-in's rows.
int lookup_method(lua_State* L) {
  lua_gettable(L, 1);
  if (!lua_isfunction(L, -1)) lua_pushnil(L);
  return 1;
}

class LuaRouteMixin : public RouteMixin {
 public:
  LuaRouteMixin(std::shared_ptr<PluginState> st, lua_State* L, int index)
      : ref_(std::make_shared<StateRef>(st, L, index)), owner_(st->name()) {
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
  std::string owner() const override { return owner_; }
  bool has_routes() const override { return has_routes_; }
  std::vector<RouteEntry> routes() const override { return rows_; }

  // A lookup that fails (its __index raises) is a missing handler.
  bool has_handler(const std::string& handler) const override {
    PluginState& st = *ref_->state;
    auto lk = enter(st, deadlines().route);
    bool found = false;
    Call c;
    c.prepare = [&](lua_State* L) {
      push_lookup(L, handler);
      return 2;
    };
    c.finish = [&](lua_State* L) { found = !lua_isnil(L, -1); };
    try {
      invoke(st, c, deadlines().route);
    } catch (const PluginDeadlineError&) {
      throw;
    } catch (const PluginCodeError&) {
      return false;
    }
    return found;
  }

  Json call(const std::string& handler, const Json& request, const Json& groups) const override {
    PluginState& st = *ref_->state;
    auto lk = enter(st, deadlines().route);
    RecordedAnswer answer;
    Json returned;
    bool missing = false;
    Call c;
    c.prepare = [&](lua_State* L) {
      push_lookup(L, handler);
      lua_call(L, 2, 1);
      if (lua_isnil(L, -1)) {
        missing = true;
        lua_pop(L, 1);
        lua_pushcfunction(L, [](lua_State*) -> int { return 0; });
      }
      ref_->push(L);  // self
      push_request(L, request, &answer);
      push_json(L, groups);
      return 3;
    };
    c.finish = [&](lua_State* L) {
      if (!lua_isnil(L, -1)) returned = lua_to_json(L, -1);
    };
    invoke(st, c, deadlines().route);
    if (missing) throw RuntimeError("路由处理方法不存在: " + handler);
    if (answer.answer.is_null() && !returned.is_null()) return answer_of(200, std::move(returned));
    return std::move(answer.answer);
  }

 private:
  // Pushes lookup_method with the mixin and the handler's name.
  void push_lookup(lua_State* L, const std::string& handler) const {
    lua_pushcfunction(L, lookup_method);
    ref_->push(L);
    push_string(L, handler);
  }

  std::shared_ptr<StateRef> ref_;
  std::string owner_;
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

// Whether the registry's registration window is the calling plug-in's own.
bool in_own_window(lua_State* L, const PluginRegistry& registry) {
  return detail::RegistryLoading::current_plugin_name(registry) == PluginState::of(L).name();
}

void push_registry(lua_State* L, PluginRegistry& registry) {
  void* mem = lua_newuserdatauv(L, sizeof(RegistryHandle), 0);
  new (mem) RegistryHandle{&registry, registry.alive_token()};
  luaL_setmetatable(L, kRegistryMeta);
}

std::shared_ptr<PluginState> owning_state(lua_State* L) {
  auto st = LuaRuntime::instance().shared_state(PluginState::of(L));
  if (!st) raise_text(L, "插件的代码已卸载");
  return st;
}

TaskHandler make_task_handler(lua_State* L, int index) {
  auto ref = std::make_shared<StateRef>(owning_state(L), L, index);
  return [ref](const Json& task) -> Json {
    PluginState& st = *ref->state;
    auto lk = enter(st, deadlines().task);
    Json result;
    Call c;
    c.prepare = [&](lua_State* Ls) {
      ref->push(Ls);
      push_json(Ls, task);
      return 1;
    };
    c.finish = [&](lua_State* Ls) { result = lua_to_json(Ls, -1); };
    invoke(st, c, deadlines().task);
    return result;
  };
}

HookHandler make_hook_handler(lua_State* L, int index) {
  auto ref = std::make_shared<StateRef>(owning_state(L), L, index);
  return [ref](const Json& args) {
    PluginState& st = *ref->state;
    auto lk = enter(st, deadlines().code);
    Call c;
    c.nresults = 0;
    c.prepare = [&](lua_State* Ls) {
      ref->push(Ls);
      int n = 0;
      if (args.is_array()) {
        for (const auto& a : args) {
          push_json(Ls, a);
          ++n;
        }
      }
      return n;
    };
    invoke(st, c, deadlines().code);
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

void push_optional(lua_State* L, const std::optional<std::string>& s) {
  if (s) push_string(L, *s);
  else lua_pushnil(L);
}

struct HookKind {
  const char* name;
  void (PluginRegistry::*add)(HookHandler);
};
constexpr HookKind kHooks[] = {{"on_enable", &PluginRegistry::on_enable},
                               {"on_disable", &PluginRegistry::on_disable},
                               {"on_unload", &PluginRegistry::on_unload},
                               {"on_bank_change", &PluginRegistry::on_bank_change}};

// Hooks are the calling plug-in's own: taken only during its own register
// (during another plug-in's they are refused as outside any).
template <int Kind>
int reg_hook(lua_State* L) {
  PluginRegistry& r = check_registry(L);
  luaL_checktype(L, 2, LUA_TFUNCTION);
  const bool own = in_own_window(L, r);
  return guarded(L, [&] {
    if (!own) throw RuntimeError(std::string(kHooks[Kind].name) + "() 只能在 register() 调用期间注册");
    (r.*kHooks[Kind].add)(make_hook_handler(L, 2));
    return 0;
  });
}

const luaL_Reg kRegistryMethods[] = {
    // Tasks and routes too are registered only during the plug-in's own
    // register: later (from a route, a task, a hook or a timer of its own)
    // they would bypass what the loader checks and what the programs built
    // from the registry at load.
    {"register_task",
     [](lua_State* L) -> int {
       PluginRegistry& r = check_registry(L);
       std::string name = check_string(L, 2);
       luaL_checktype(L, 3, LUA_TFUNCTION);
       const bool own = in_own_window(L, r);
       return guarded(L, [&] {
         if (!own) throw RuntimeError("register_task() 只能在 register() 调用期间注册");
         r.register_task(name, make_task_handler(L, 3));
         return 0;
       });
     }},
    {"register_routes",
     [](lua_State* L) -> int {
       PluginRegistry& r = check_registry(L);
       luaL_checktype(L, 2, LUA_TTABLE);
       const bool own = in_own_window(L, r);
       return guarded(L, [&] {
         if (!own) throw RuntimeError("register_routes() 只能在 register() 调用期间注册");
         r.register_routes(std::make_shared<LuaRouteMixin>(owning_state(L), L, 2));
         return 0;
       });
     }},
    {"on_enable", reg_hook<0>},
    {"on_disable", reg_hook<1>},
    {"on_unload", reg_hook<2>},
    {"on_bank_change", reg_hook<3>},
    {"get_settings",
     [](lua_State* L) -> int {
       PluginRegistry& r = check_registry(L);
       std::optional<std::string> name;
       if (lua_type(L, 2) == LUA_TSTRING) name = check_string(L, 2);
       const std::string own = PluginState::of(L).name();
       const bool window = in_own_window(L, r);
       return guarded(L, [&] {
         // Only its own store: a plug-in never reads or writes another's settings.
         if (name && !name->empty() && *name != own)
           throw RuntimeError("插件 " + own + " 只能读写自己的设置，不能访问插件 '" + *name + "' 的设置");
         if ((!name || name->empty()) && !window)
           throw RuntimeError("无法确定插件名：未传入 plugin_name 且不在 register() 调用期间");
         push_settings(L, r.get_settings(own));
         return 1;
       });
     }},
    {"list_task_types",
     [](lua_State* L) -> int {
       PluginRegistry& r = check_registry(L);
       return guarded(L, [&] {
         push_json(L, Json(r.list_task_types()));
         return 1;
       });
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
       PluginRegistry& r = check_registry(L);
       return guarded(L, [&] {
         Json j = Json::object();
         for (const auto& [k, v] : r.get_all_plugin_dirs()) j[k] = v;
         push_json(L, j);
         return 1;
       });
     }},
    {"get_plugins",
     [](lua_State* L) -> int {
       PluginRegistry& r = check_registry(L);
       return guarded(L, [&] {
         Json arr = Json::array();
         for (const auto& info : r.get_plugins()) arr.push_back(info.to_json());
         push_json(L, arr);
         return 1;
       });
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
    luaL_setmetatable(Ls, kArrayMetaName);
    return 1;
  });
  lua_setfield(L, -2, "array");
  lua_pushcfunction(L, [](lua_State* Ls) -> int {
    lua_pushboolean(Ls, lua_istable(Ls, 1) && is_json_array(Ls, 1));
    return 1;
  });
  lua_setfield(L, -2, "is_array");
  lua_pushcfunction(L, [](lua_State* Ls) -> int {
    return guarded(Ls, [&] {
      // The value and its text count while they are made, the text while
      // Lua copies it.
      MemoryCharge charge(Ls, kNoMemory);
      std::string s = dumps_utf8(to_json(Ls, 1, charge, 1));
      charge.keep(s.size());
      push_text(Ls, s);
      return 1;
    });
  });
  lua_setfield(L, -2, "json_encode");
  lua_pushcfunction(L, [](lua_State* Ls) -> int {
    size_t n = 0;
    const char* text = luaL_checklstring(Ls, 1, &n);  // stays on the stack
    return guarded(Ls, [&] {
      MemoryCharge charge(Ls, kNoMemory);
      push_json(Ls, decode_charged(std::string_view(text, n), charge));
      return 1;
    });
  });
  lua_setfield(L, -2, "json_decode");
  return 1;
}

int open_author_library(lua_State* L) {
  lua_newtable(L);
  // Each helper charges the plug-in for the values it holds and for the
  // copies it makes of them, until it returns.
  lua_pushcfunction(L, [](lua_State* Ls) -> int {
    std::string message = lua_isnoneornil(Ls, 2) ? "ok" : check_string(Ls, 2);
    return guarded(Ls, [&] {
      MemoryCharge charge(Ls, kNoMemory);
      Json data = lua_isnoneornil(Ls, 1) ? Json() : value_of(Ls, 1, charge);
      Json extra = lua_isnoneornil(Ls, 3) ? Json() : value_of(Ls, 3, charge);
      charge.add(charge.held());  // the answer holds a copy of both
      push_json(Ls, common::make_success_response(data, message, extra));
      return 1;
    });
  });
  lua_setfield(L, -2, "make_success_response");
  lua_pushcfunction(L, [](lua_State* Ls) -> int {
    std::string message = check_string(Ls, 1);
    std::string code = lua_isnoneornil(Ls, 2) ? "UNKNOWN_ERROR" : check_string(Ls, 2);
    return guarded(Ls, [&] {
      MemoryCharge charge(Ls, kNoMemory);
      std::optional<Json> details;
      if (lua_gettop(Ls) >= 3 && !lua_isnil(Ls, 3)) details = value_of(Ls, 3, charge);
      charge.add(charge.held());  // the answer holds a copy
      push_json(Ls, common::make_error_response(message, code, details));
      return 1;
    });
  });
  lua_setfield(L, -2, "make_error_response");
  lua_pushcfunction(L, [](lua_State* Ls) -> int {
    lua_Integer size = luaL_checkinteger(Ls, 2);
    return guarded(Ls, [&] {
      MemoryCharge charge(Ls, kNoMemory);
      Json list = value_of(Ls, 1, charge);
      if (size > 0 && list.is_array()) {
        // The chunks' own places and containers, and the places of the items
        // moved into them (the list's go only at the end).
        const size_t chunks = list.size() / static_cast<size_t>(size) + 1;
        charge.add(chunks * (2 * kValueCost + kBlockCost) + list.size() * kValueCost);
      }
      Json out = Json::array();
      for (auto& c : common::chunked(std::move(list), size)) out.push_back(std::move(c));
      push_json(Ls, out);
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
    if (lua_type(Ls, 1) != LUA_TSTRING) {
      lua_settop(Ls, 2);
      return 1;  // not text: the default, as given
    }
    size_t n = 0;
    const char* text = lua_tolstring(Ls, 1, &n);
    return guarded(Ls, [&] {
      MemoryCharge charge(Ls, kNoMemory);
      Json j = parse_charged(std::string_view(text, n), charge);
      if (j.is_discarded()) {
        lua_settop(Ls, 2);
        return 1;
      }
      push_json(Ls, j);
      return 1;
    });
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
  if (luaL_loadfilex(L, file, "t") != LUA_OK) {
    return luaL_error(L, "error loading module '%s' from file '%s':\n\t%s", name, file, lua_tostring(L, -1));
  }
  lua_pushstring(L, file);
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

// The host's own globals of a state: no processes, no native code.
void sandbox(lua_State* L) {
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

// Sets up a fresh state (inside a protected call: a memory limit too small
// for the libraries is an error, not the end of the program).
int setup_state(lua_State* L) {
  luaL_openlibs(L);
  luaL_newmetatable(L, kArrayMetaName);
  lua_pop(L, 1);
  luaL_newmetatable(L, kRegistryMeta);
  lua_newtable(L);
  luaL_setfuncs(L, kRegistryMethods, 0);
  lua_setfield(L, -2, "__index");
  lua_pushcfunction(L, [](lua_State* Ls) -> int {
    static_cast<RegistryHandle*>(luaL_checkudata(Ls, 1, kRegistryMeta))->~RegistryHandle();
    return 0;
  });
  lua_setfield(L, -2, "__gc");
  hide_metatable(L);
  lua_pop(L, 1);
  luaL_newmetatable(L, kSettingsMeta);
  lua_newtable(L);
  luaL_setfuncs(L, kSettingsMethods, 0);
  lua_setfield(L, -2, "__index");
  lua_pushcfunction(L, [](lua_State* Ls) -> int {
    using Ptr = std::shared_ptr<PluginSettingsStore>;
    static_cast<Ptr*>(luaL_checkudata(Ls, 1, kSettingsMeta))->~Ptr();
    return 0;
  });
  lua_setfield(L, -2, "__gc");
  lua_pushcfunction(L, [](lua_State* Ls) -> int {
    push_string(Ls, check_settings(Ls)->repr());
    return 1;
  });
  lua_setfield(L, -2, "__tostring");
  hide_metatable(L);
  lua_pop(L, 1);
  sandbox(L);
  lua::prepare_plugin_state(L);
  return 0;
}

// Pushes the module's register function (or nil).
int push_register(lua_State* L, const std::string& name) {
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
  return 1;
}

}  // namespace

void push_json(lua_State* L, const Json& value) { push_protected(L, push_json_body, &value); }

bool is_json_array(lua_State* L, int index) {
  if (!lua_getmetatable(L, index)) return false;
  luaL_getmetatable(L, kArrayMetaName);
  bool same = lua_rawequal(L, -1, -2);
  lua_pop(L, 2);
  return same;
}

Json lua_to_json(lua_State* L, int index) {
  MemoryCharge charge(L, kTooLarge);
  return to_json(L, index, charge, 2);
}

LuaRuntime& LuaRuntime::instance() {
  static LuaRuntime* rt = new LuaRuntime();  // never destroyed: handlers may run until exit
  return *rt;
}

std::shared_ptr<PluginState> LuaRuntime::make_state(const std::string& name, PluginRights rights) {
  auto st = std::make_shared<PluginState>(name, std::move(rights), plugin_memory_limit());
  auto lk = st->lock();
  lua_State* L = st->L();
  lua_pushcfunction(L, setup_state);
  int rc = lua_pcall(L, 0, 0, 0);
  if (rc != LUA_OK) {
    std::string msg = rc == LUA_ERRMEM ? "not enough memory" : lua_tostring(L, -1) ? lua_tostring(L, -1) : "?";
    lua_settop(L, 0);
    throw PluginCodeError("无法建立插件的 Lua 运行环境: " + msg, "");
  }
  return st;
}

std::shared_ptr<PluginState> LuaRuntime::scratch() {
  std::lock_guard<std::mutex> lk(mu_);
  // The host's own: no folder of a plug-in to read (its file functions refuse everything).
  if (!scratch_) scratch_ = make_state("larkspan", PluginRights{"larkspan", {}, {}});
  return scratch_;
}

void LuaRuntime::add_search_dir(const std::filesystem::path& dir) {
  std::lock_guard<std::mutex> lk(mu_);
  std::string d = dir.string();
  for (const auto& s : search_dirs_) {
    if (s == d) return;
  }
  search_dirs_.insert(search_dirs_.begin(), d);
}

bool LuaRuntime::has_search_dir(const std::filesystem::path& dir) const {
  std::lock_guard<std::mutex> lk(mu_);
  for (const auto& s : search_dirs_) {
    if (s == dir.string()) return true;
  }
  return false;
}

std::shared_ptr<PluginState> LuaRuntime::entry_state(const std::string& name, bool loaded_only) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = states_.find(name);
  if (it == states_.end() || (loaded_only && !it->second.loaded)) return nullptr;
  return it->second.state;
}

std::shared_ptr<PluginState> LuaRuntime::find_loaded(const std::string& name) { return entry_state(name, true); }

std::shared_ptr<PluginState> LuaRuntime::shared_state(const PluginState& state) {
  std::lock_guard<std::mutex> lk(mu_);
  if (scratch_.get() == &state) return scratch_;
  for (const auto& [n, e] : states_)
    if (e.state.get() == &state) return e.state;
  return nullptr;
}

bool LuaRuntime::is_loaded(const std::string& name) { return find_loaded(name) != nullptr; }

void LuaRuntime::load_module(const std::string& name, const std::filesystem::path& entry_file,
                             std::vector<std::string> dependencies) {
  if (is_loaded(name)) return;
  std::shared_ptr<PluginState> st = make_state(name, rights_for(name, entry_file.parent_path()));
  st->set_dependencies(std::move(dependencies));
  {
    std::lock_guard<std::mutex> lk(mu_);
    states_[name] = Entry{st, false};  // known while it loads, so that its values can cross to its dependencies
  }
  try {
    auto lk = enter(*st, deadlines().code);
    Call c;
    c.prepare = [&](lua_State* L) {
      lua::push_plugin_env(L);
      if (!lua::load_file_in_env(L, entry_file.c_str(), -1)) lua_error(L);
      lua_remove(L, -2);
      push_string(L, name);
      push_string(L, entry_file.string());
      return 2;
    };
    c.finish = [&](lua_State* L) {
      // The module's value: what the chunk returned, else its globals are not
      // a module, so keep true (and it has no register).
      if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        lua_pushboolean(L, 1);
      }
      lua_getglobal(L, "package");
      lua_getfield(L, -1, "loaded");
      lua_pushvalue(L, -3);
      lua_setfield(L, -2, name.c_str());
    };
    invoke(*st, c, deadlines().code);
  } catch (...) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = states_.find(name);
      if (it != states_.end() && it->second.state == st) states_.erase(it);
    }
    st.reset();  // the state closes here unless a dependency still holds a view of it
    throw;
  }
  std::lock_guard<std::mutex> lk(mu_);
  states_[name].loaded = true;
}

void LuaRuntime::unload(const std::string& name) {
  std::shared_ptr<PluginState> gone;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = states_.find(name);
    if (it == states_.end()) return;
    gone = std::move(it->second.state);
    states_.erase(it);
  }
}

bool LuaRuntime::has_register(const std::string& name) {
  auto st = find_loaded(name);
  if (!st) return false;
  auto lk = enter(*st, deadlines().code);
  bool callable = false;
  Call c;
  c.prepare = [&](lua_State* L) {
    lua_pushcfunction(L, [](lua_State* Ls) -> int {
      std::string n = check_string(Ls, 1);
      return push_register(Ls, n);
    });
    push_string(L, name);
    return 1;
  };
  c.finish = [&](lua_State* L) { callable = lua_isfunction(L, -1); };
  invoke(*st, c, deadlines().code);
  return callable;
}

void LuaRuntime::call_register(const std::string& name, PluginRegistry& registry) {
  auto st = find_loaded(name);
  if (!st) throw PluginCodeError("插件 " + name + " 的代码未加载", "");
  auto lk = enter(*st, deadlines().code);
  Call c;
  c.nresults = 0;
  c.prepare = [&](lua_State* L) {
    lua_pushcfunction(L, [](lua_State* Ls) -> int {
      std::string n = check_string(Ls, 1);
      return push_register(Ls, n);
    });
    push_string(L, name);
    lua_call(L, 1, 1);
    push_registry(L, registry);
    return 1;
  };
  invoke(*st, c, deadlines().code);
}

namespace {

Json run_chunk(PluginState& st, const std::string& code, const std::string& chunk_name, double seconds) {
  auto lk = enter(st, seconds);
  Json out;
  Call c;
  c.prepare = [&](lua_State* L) {
    if (luaL_loadbufferx(L, code.data(), code.size(), chunk_name.c_str(), "t") != LUA_OK) lua_error(L);
    return 0;
  };
  c.finish = [&](lua_State* L) { out = lua_to_json(L, -1); };
  invoke(st, c, seconds);
  return out;
}

}  // namespace

Json LuaRuntime::run_string(const std::string& code, const std::string& chunk_name) {
  return run_chunk(*scratch(), code, chunk_name, deadlines().code);
}

Json LuaRuntime::run_in(const std::string& name, const std::string& code, double seconds) {
  auto st = find_loaded(name);
  if (!st) throw ValueError("插件 " + name + " 的代码未加载");
  return run_chunk(*st, code, "=" + name, seconds);
}

}  // namespace larkspan::plugin
