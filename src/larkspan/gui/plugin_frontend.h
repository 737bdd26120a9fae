// Plug-in front ends: the style sheets and scripts that enabled plug-ins
// bring for the desktop window's page, and the small script that hands a
// plug-in's settings to the page (the manifest's frontend.config_inject).
//
// No plug-in code is loaded: the scan reads manifests and the *.css / *.js
// files directly in each plug-in's frontend/ folder. Everything is read
// afresh on each call; nothing is kept.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "larkspan/common/json.h"

namespace larkspan::gui {

// Where plug-ins and their settings are found.
struct PluginSources {
  std::vector<std::filesystem::path> search_dirs;  // priority order; missing ones are skipped
  std::filesystem::path config_db;                  // the user-configuration database
};

// The search folders of this process and <data dir>/data/user_config.db.
PluginSources default_plugin_sources(const std::filesystem::path& data_dir);

// (styles, scripts): each the parts joined with one line feed. A style part
// is "/* === Plugin: <name> === */\n<file text>", a script part
// "// === Plugin: <name> ===\n<file text>", preceded for a plug-in with a
// usable config_inject by its config part. Failures of single files are
// warnings; others propagate.
std::pair<std::string, std::string> read_plugin_frontend(const PluginSources& sources);

// A manifest member: obj[key], or an empty object when it is missing or empty
// (null, false, 0, "", [], {}). Throws ValueError when `obj` is not an object.
Json manifest_member(const Json& obj, const char* key);

// Entries of `dir` ordered by their paths compared without letter case.
std::vector<std::filesystem::path> sorted_entries(const std::filesystem::path& dir);

}  // namespace larkspan::gui
