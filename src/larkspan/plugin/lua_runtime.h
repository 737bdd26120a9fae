// The embedded Lua 5.4 runtime that runs plug-in code.
//
// One Lua state per process, used only under its lock (task handlers, route
// handlers and hooks run on other threads than the loader). Plug-in code runs
// confined (lua_confinement.h): each plug-in's code has globals of its own,
// reaches files only in its own folder and its data folder, has no means to
// start processes, end the program, read the environment or load native code
// or bytecode, and every call into it (loading, register, hooks, routes,
// tasks) stops at a deadline with PluginDeadlineError. The state's own
// globals (run_string) are the host's.
//
// Plug-in code gets besides the safe standard functions
//   require("larkspan").plugin_dir / .data_dir -> its folder and its data folder
// JSON crosses as Lua values: objects as tables, arrays as tables marked with
// the larkspan.array metatable (so [] survives), null as the sentinel
// larkspan.null (so "data": null survives). Plug-in code gets
//   require("larkspan")                -> {null, array(t), is_array(t), json_encode, json_decode}
//   require("larkspan.plugin.common")  -> the author library
// A route handler is called as handler(mixin, req, groups): `groups` maps the
// pattern's named groups that took part in the match to their undecoded text;
// `req` holds method, path (raw target), headers, client_address and body, and
// answers through req:_send_json(status, data), req:_send_success(data,
// message), req:_send_error(code, message, status) or by returning a value
// (200 with that value); req:_read_body() parses the body ({} for none).
// The state is never closed: handlers may be called until the process ends.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "larkspan/common/errors.h"
#include "larkspan/common/json.h"
#include "larkspan/plugin/registry.h"

struct lua_State;

namespace larkspan::plugin {

// A failure inside plug-in code: its message and a Lua traceback.
class PluginCodeError : public Error {
 public:
  PluginCodeError(const std::string& message, std::string trace)
      : Error(message), trace_(std::move(trace)) {}
  const std::string& trace() const { return trace_; }

 private:
  std::string trace_;
};

// Plug-in code stopped at its deadline.
class PluginDeadlineError : public PluginCodeError {
 public:
  using PluginCodeError::PluginCodeError;
};

struct PluginRights;

class LuaRuntime {
 public:
  static LuaRuntime& instance();

  std::unique_lock<std::recursive_mutex> lock() { return std::unique_lock<std::recursive_mutex>(mu_); }

  // Puts a folder at the front of the plug-in code search path, once.
  void add_search_dir(const std::filesystem::path& dir);
  bool has_search_dir(const std::filesystem::path& dir) const;

  // Loads the plug-in's entry file as the module `name`, once per process: a
  // name already loaded is reused and its files are not read again; a load
  // that fails is not kept. Throws PluginCodeError.
  void load_module(const std::string& name, const std::filesystem::path& entry_file);
  bool is_loaded(const std::string& name);

  // Whether the loaded module has a callable register.
  bool has_register(const std::string& name);
  // Calls module.register(registry). Throws PluginCodeError.
  void call_register(const std::string& name, PluginRegistry& registry);

  // Runs a chunk of Lua text (tests and tools). Throws PluginCodeError.
  Json run_string(const std::string& code, const std::string& chunk_name = "=chunk");

  lua_State* state() { return L_; }

 private:
  LuaRuntime();
  lua_State* L_ = nullptr;
  std::recursive_mutex mu_;
  std::vector<std::string> search_dirs_;
  // Per plug-in name, kept for the life of the state: its code's functions
  // point at them.
  std::map<std::string, std::unique_ptr<PluginRights>> rights_;
};

// Conversions (the caller holds the runtime lock).
void push_json(lua_State* L, const Json& value);
Json lua_to_json(lua_State* L, int index);

}  // namespace larkspan::plugin
