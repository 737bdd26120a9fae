// Finding and loading plug-ins.
//
// load_plugins(registry) scans the two search folders (the user folder
// `plugins` in the data directory first, then the built-in folder), applies
// the enabled list (setting "enabled_plugins") and its cascade to dependants,
// lists disabled plug-ins from their manifests, orders the enabled ones by
// their dependencies and loads them one by one. It returns nothing: the
// outcome is in the registry (manifests, folders, one error text per name)
// and in the log (logger "larkspan.plugin.loader").
//
// Plug-in code is Lua: the entry file `__init__.lua` of the plug-in folder is
// loaded once per process as the module named after the plug-in, and its
// register(registry) is called with each registry it is loaded into. Runs of
// the loader must not overlap within a process.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "larkspan/common/json.h"
#include "larkspan/plugin/registry.h"

namespace larkspan::plugin {

// The entry file's name in a plug-in folder.
inline constexpr const char* kEntryFile = "__init__.lua";

// User plug-in folder, then built-in plug-in folder (existing or not).
std::vector<std::filesystem::path> get_plugin_search_dirs();

void load_plugins(PluginRegistry& registry);
// The same run over given search folders and enabled-list text (tests, and
// hosts that resolved them already). `enabled_setting` is the stored text of
// "enabled_plugins"; no value: absent.
void load_plugins(PluginRegistry& registry, const std::vector<std::filesystem::path>& search_dirs,
                  const std::optional<std::string>& enabled_setting, bool setting_read_failed = false);

// The licence ids the licence note knows.
const std::vector<std::string>& known_licenses();

}  // namespace larkspan::plugin
