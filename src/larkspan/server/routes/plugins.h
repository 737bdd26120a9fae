// Plug-in management, plug-in front-end files, plug-in worker control and the
// forwarding of /__plugin__/ requests.
//
// Handlers are added here as methods `void _name(const RouteArgs& kw);` and
// named once in register_handlers() in plugins.cpp. Until a route table row's
// handler is registered, the row answers 501 NOT_IMPLEMENTED.
//
// plugins.cpp: the list, the dependency graph, plug-in worker start and stop.
// plugin_files.cpp: front-end files and root aliases.
// plugin_proxy.cpp: forwarding to the plug-in worker.
// plugin_manage.cpp: enable, disable, uninstall and install.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "larkspan/common/json.h"
#include "larkspan/plugin/registry.h"
#include "larkspan/server/handler.h"

namespace larkspan::server::routes {

class PluginHostRoutes : public virtual HandlerCore {
 public:
  static void register_handlers(HandlerRegistry& r);

  void _plugins_list(const RouteArgs& kw);
  void _plugins_dependencies(const RouteArgs& kw);
  void _plugin_worker_start(const RouteArgs& kw);
  void _plugin_worker_stop(const RouteArgs& kw);
  void _serve_plugin_file(const RouteArgs& kw);           // declares name, subpath
  void _serve_plugin_root_resource(const RouteArgs& kw);  // declares alias, subpath
  void _plugin_proxy_handler(const RouteArgs& kw);        // declares proxy_path
  void _plugins_enable(const RouteArgs& kw);              // declares name
  void _plugins_disable(const RouteArgs& kw);             // declares name
  void _plugins_uninstall(const RouteArgs& kw);           // declares name
  void _plugins_install(const RouteArgs& kw);

 private:
  // Sends a found file with its type; `no_cache_html` adds the no-cache
  // headers for .html/.htm as well as .js/.css.
  void send_plugin_file(const std::filesystem::path& file, bool no_cache_html, const char* read_warning);
};

// "user" when `plugin_dir` lies inside `user_dir` by path components (a
// folder beside it whose name merely starts alike does not), else "builtin".
std::string plugin_type(const std::string& plugin_dir, const std::string& user_dir);

// The data of GET /api/plugins and GET /api/plugins/dependencies for a list
// of plug-ins (`user_dir`: the user plug-in folder, "" for none).
Json plugins_list_data(const std::vector<plugin::PluginInfo>& plugins, const std::string& user_dir);
Json plugins_dependencies_data(const std::vector<plugin::PluginInfo>& plugins);

// Content-Type of a plug-in file by its suffix (the last dot on, lower case,
// none when that dot is the name's first or last character).
std::string plugin_file_type(const std::filesystem::path& file);

// alias -> (plug-in name, plug-in folder); the first plug-in in list order
// keeps a contested alias (a warning is logged).
std::map<std::string, std::pair<std::string, std::string>> _get_root_alias_map(
    const std::vector<plugin::PluginInfo>& plugins);

// The decoded path made safe for a request line: every byte outside the
// unreserved, sub-delimiter, ":", "@" and "/" characters is percent-encoded
// (controls, blanks, "?", "#", "%", bytes outside ASCII).
std::string encode_forward_path(const std::string& decoded);

}  // namespace larkspan::server::routes
