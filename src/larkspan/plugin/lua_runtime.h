// The embedded Lua 5.4 runtime that runs plug-in code.
//
// Each plug-in's code is loaded into a Lua state of its own (lua_state.h):
// its own interpreter, memory limit and lock, so plug-ins never share a
// value, a metatable or a wait. Calls into a state (loading, register,
// hooks, routes, tasks) take its lock, waiting at most as long as their
// deadline, and run confined (lua_confinement.h): each plug-in's code has
// globals of its own, reaches files only in its own folder and its data
// folder, has no means to start processes, end the program, read the
// environment or load native code or bytecode, and stops at its deadline
// with PluginDeadlineError. A plug-in that declared another as a dependency
// requires a read-only view of that one's module (lua_bridge.h).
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
// The registry a plug-in's register gets answers for that plug-in only: its
// settings store (get_settings refuses another plug-in's name), its hooks
// (only during its own register), its route mixins (bound to it).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

// The plug-in's state stayed busy with another call for as long as this
// call's deadline allowed; nothing of the plug-in ran for this one.
class PluginBusyError : public PluginCodeError {
 public:
  using PluginCodeError::PluginCodeError;
};

// The metatable that marks a Lua table as a JSON array, in every state.
inline constexpr const char* kArrayMetaName = "larkspan.array";

class PluginState;
struct PluginRights;

class LuaRuntime {
 public:
  static LuaRuntime& instance();

  // Puts a folder at the front of the plug-in code search path, once.
  void add_search_dir(const std::filesystem::path& dir);
  bool has_search_dir(const std::filesystem::path& dir) const;

  // Loads the plug-in's entry file as the module `name` into a state of its
  // own, once per process: a name already loaded is reused and its files are
  // not read again; a load that fails is not kept (its state is closed).
  // `dependencies` are the plug-ins whose modules it may require. Throws
  // PluginCodeError.
  void load_module(const std::string& name, const std::filesystem::path& entry_file,
                   std::vector<std::string> dependencies = {});
  bool is_loaded(const std::string& name);

  // Whether the loaded module has a callable register.
  bool has_register(const std::string& name);
  // Calls module.register(registry). Throws PluginCodeError.
  void call_register(const std::string& name, PluginRegistry& registry);

  // Forgets the plug-in's loaded code, so that a later load reads its files
  // again; its state closes once no registry holds a handler of it.
  void unload(const std::string& name);

  // Runs a chunk of Lua text in the host's own scratch state (tests and tools).
  // Throws PluginCodeError.
  Json run_string(const std::string& code, const std::string& chunk_name = "=chunk");
  // Runs a chunk in loaded plug-in `name`'s state with that state's own
  // globals (where package.loaded[name] is the plug-in's module), under a
  // deadline of `seconds` (tests, tools, the benchmark). Throws
  // PluginCodeError, ValueError when no such plug-in is loaded.
  Json run_in(const std::string& name, const std::string& code, double seconds);

  // The state of loaded plug-in `name`, or none.
  std::shared_ptr<PluginState> find_loaded(const std::string& name);
  // The owning pointer of a state this runtime made (none once it is gone).
  std::shared_ptr<PluginState> shared_state(const PluginState& state);

 private:
  LuaRuntime() = default;
  struct Entry {
    std::shared_ptr<PluginState> state;
    bool loaded = false;
  };
  std::shared_ptr<PluginState> make_state(const std::string& name, PluginRights rights);
  std::shared_ptr<PluginState> entry_state(const std::string& name, bool loaded_only);
  std::shared_ptr<PluginState> scratch();

  mutable std::mutex mu_;
  std::vector<std::string> search_dirs_;
  std::map<std::string, Entry> states_;
  std::shared_ptr<PluginState> scratch_;
};

// Conversions (the caller holds the state's lock). push_json throws
// ValueError ("not enough memory") when the value does not fit in what the
// state may still hold. lua_to_json makes an answer: the value and the
// copies of its text the worker sends count as the state's memory while
// they are made, and it refuses (ValueError) what does not fit in what the
// state may still hold, or stops (ValueError with the deadline's message)
// at the deadline.
void push_json(lua_State* L, const Json& value);
Json lua_to_json(lua_State* L, int index);
// Whether the table at `index` carries the array marker (kArrayMetaName).
bool is_json_array(lua_State* L, int index);

}  // namespace larkspan::plugin
