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
// finds files only inside the plug-in's own folder (plus the code of other
// plug-ins already loaded, its dependencies, and the built-in modules).
//
// Each plug-in's code has an environment of its own (its globals are its
// own), with copies of the safe standard functions, so one plug-in cannot
// swap a function that another one calls.
//
// Deadlines: every call into plug-in code (loading, register, hooks, a route,
// a task) runs under a time limit. A watch thread sets an instruction-count
// hook once the limit has passed (none before, so code runs at full speed);
// the hook stops the code with an error that pcall, xpcall and coroutines
// inside the plug-in cannot swallow.
#pragma once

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
  double code = 10;    // loading a plug-in's code, its register and its hooks
};
// The defaults, or what LARKSPAN_PLUGIN_DEADLINES ("route=1,task=2,code=1")
// sets for this process (tests shorten them; entries that do not parse are
// left at their defaults).
const Deadlines& deadlines();

namespace lua {

// Starts the deadline watch for the state and locks the metatables that
// plug-in code must not reach.
void confine_state(lua_State* L);

// While alive, plug-in code on this state stops once `seconds` have passed
// (an enclosing, earlier deadline stays). Used under the runtime lock.
class DeadlineScope {
 public:
  explicit DeadlineScope(double seconds);
  ~DeadlineScope();
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;
  // True once the innermost active deadline has passed and stopped code.
  static bool expired();
  // The text of the error that stopped it.
  static std::string message();

 private:
  long long saved_deadline_;
  double saved_seconds_;
  bool saved_expired_;
};

// Pushes a fresh environment for the plug-in's code (see above). The rights
// must stay alive as long as the state.
void push_plugin_env(lua_State* L, const PluginRights& rights);

// Records `name` as a plug-in's loaded code, which other plug-ins may then
// require by that name.
void mark_plugin_module(lua_State* L, const std::string& name);

// Loads `file` as text with `env` (at `env_index`) as its globals; pushes the
// chunk, or returns false with the error message pushed.
bool load_file_in_env(lua_State* L, const char* file, int env_index);

}  // namespace lua
}  // namespace larkspan::plugin
