// What plug-in code may do: the rules every program that runs plug-in code
// applies, and the Lua environment each plug-in's code runs in.
//
// Files: a plug-in reads only inside its own folder and its data folder
// (<data dir>/plugin_data/<name>, made when its code is loaded) and writes,
// renames and removes only inside its data folder. Paths are resolved with
// their links before the test, a relative path counts from the plug-in's
// folder, and a refusal is a Lua error with a Chinese message, never a quiet
// nil. There is no way to start a process, end the program, read the
// environment, change the locale, load native code or byte code; `require`
// finds files only inside the plug-in's own folder, the host's modules, and
// the modules of the plug-ins its manifest declares as dependencies, which
// it gets read-only (lua_bridge.h).
//
// Each plug-in's code runs in a Lua state of its own (lua_state.h), with an
// environment of its own holding copies of the safe standard functions.
//
// Deadlines that cannot be escaped: pcall, xpcall (and its message handler),
// coroutines (resumed, wrapped or closed), __gc finalizers and __close and
// __tostring metamethods all run where the deadline's hook reaches; Lua's
// pattern functions are replaced by ones with a step budget (lua_patterns.h)
// and the table and string functions that loop in C over a length the
// plug-in chooses (table.insert, remove, move, sort, concat and unpack,
// string.rep) by ones that look at the deadline as they go. Every metatable
// of the host (strings, file handles, arrays, the host's handles) is hidden
// from getmetatable, so no plug-in code becomes a finalizer Lua would run
// with hooks off.
//
// Output: print, io.write and warn go to the program's log through the
// logger "larkspan.plugin", each line as its own record prefixed with
// "[插件 <name>] ", at INFO (WARNING for warn), so that nothing a plug-in
// writes can pass for one of the program's own lines.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "larkspan/common/errors.h"

struct lua_State;

namespace larkspan::plugin {

// Where one plug-in's code may reach, as resolved real paths.
struct PluginRights {
  std::string name;
  std::filesystem::path own_dir;   // the plug-in's folder: read
  std::filesystem::path data_dir;  // its data folder: read and write
};

// The data folder of plug-in `name` in this process's data directory.
std::filesystem::path plugin_data_dir(const std::string& name);
// The rights of a plug-in whose code lies in `own_dir`; makes its data folder.
PluginRights rights_for(const std::string& name, const std::filesystem::path& own_dir);

enum class Access { Read, Write };
// The real path that `path` names when `rights` open it for `access`; throws
// PermissionError with the Chinese reason otherwise.
std::filesystem::path confined_path(const PluginRights& rights, const std::string& path, Access access);

// Time limits in seconds.
struct Deadlines {
  double route = 20;   // one plug-in route (the server waits 30 s for the plug-in worker)
  double task = 280;   // one plug-in task (its worker is killed at 300 s)
  double code = 10;    // loading a plug-in's code, its register, its hooks, a finalizer
};
// The defaults, or what LARKSPAN_PLUGIN_DEADLINES ("route=1,task=2,code=1")
// sets for this process (tests shorten them; entries that do not parse are
// left at their defaults).
const Deadlines& deadlines();

namespace detail {
// Puts `d` in force for this process instead, until the scope ends; for
// tests whose case must not depend on how fast the machine runs plug-in
// code. Made and ended while no plug-in code runs.
class ScopedDeadlines {
 public:
  explicit ScopedDeadlines(const Deadlines& d);
  ~ScopedDeadlines();
  ScopedDeadlines(const ScopedDeadlines&) = delete;
  ScopedDeadlines& operator=(const ScopedDeadlines&) = delete;

 private:
  Deadlines d_;
  const Deadlines* before_;
};
}  // namespace detail

// The memory one plug-in's Lua state may hold, in bytes: the setting
// "plugin_memory_limit_mb" of the user configuration (whole MiB, at least 8),
// else 256 MiB. Read each time a plug-in's code is loaded.
inline constexpr size_t kDefaultPluginMemoryMiB = 256;
size_t plugin_memory_limit();

namespace lua {

// Prepares a plug-in's fresh state: the host's libraries and modules, the
// guarded functions, and the plug-in's environment (kept in the state's
// registry, pushed by push_plugin_env).
void prepare_plugin_state(lua_State* L);

// Pushes the environment (globals) of the plug-in's code.
void push_plugin_env(lua_State* L);

// Loads `file` as text with `env` (at `env_index`) as its globals; pushes the
// chunk, or returns false with the error message pushed.
bool load_file_in_env(lua_State* L, const char* file, int env_index);

}  // namespace lua
}  // namespace larkspan::plugin
