// Plug-in management, plug-in front-end files, plug-in worker control and the
// forwarding of /__plugin__/ requests.
//
// Handlers are methods `void name(const RouteArgs& args);`, bound in their
// rows of the route table.
//
// plugins.cpp: the list, the dependency graph, plug-in worker start and stop.
// plugin_files.cpp: front-end files and root aliases.
// plugin_proxy.cpp: forwarding to the plug-in worker.
// plugin_manage.cpp: enable, disable, uninstall and install.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include <utility>

#include "larkspan/common/json.h"
#include "larkspan/plugin/registry.h"
#include "larkspan/server/request_context.h"

namespace larkspan::server::routes {

class PluginHostRoutes : public RequestContext {
 public:
  using RequestContext::RequestContext;
  void plugins_list(const RouteArgs& args);
  void plugins_dependencies(const RouteArgs& args);
  void plugin_worker_start(const RouteArgs& args);
  void plugin_worker_stop(const RouteArgs& args);
  void serve_plugin_file(const RouteArgs& args);           // reads name, subpath
  void serve_plugin_root_resource(const RouteArgs& args);  // reads alias, subpath
  void plugin_proxy_handler(const RouteArgs& args);        // reads proxy_path
  void plugins_enable(const RouteArgs& args);     // reads name
  void plugins_disable(const RouteArgs& args);    // reads name
  void plugins_uninstall(const RouteArgs& args);  // reads name
  void plugins_install(const RouteArgs& args);

 private:
  // Sends a found file with its type and its plug-in's page policy: .js and
  // .css with the no-cache headers, a page with its token and never cached.
  void send_plugin_file(const std::filesystem::path& file, const char* read_warning,
                        const std::string& plugin);
};

// The Content-Security-Policy of plug-in `name`'s front-end files, served
// from `origin` ("http://127.0.0.1:9274"): its page loads only its own files
// (its frontend folder and its root aliases `aliases`, those that
// plugin::acceptable_root_alias admits), fetches those and reaches only its
// own routes under /__plugin__/: the paths under its own name
// (/__plugin__/api/plugins/<name>/, /__plugin__/api/<name>/,
// /__plugin__/<name>/) and `route_sources`, the worker paths its rows answer
// (plugin_route_sources); a reserved name (plugin::is_reserved_plugin_name)
// owns no path there. It opens no pop-up and may be framed by its own
// origin only. It runs sandboxed in an opaque origin, apart from the
// storage of the pages of the server's origin (plugin_page_access.h). The
// server's API stays out of its reach; the add-in's own pages keep it.
std::string plugin_page_policy(const std::string& origin, const std::string& name,
                               const std::vector<std::string>& aliases,
                               const std::vector<std::string>& route_sources = {});

// The worker paths plug-in `name`'s rows in `registry` may answer, as policy
// sources (plugin::pattern_source_path; an exact path also with "/" after
// it): what lies under another installed plug-in's name, which its rows
// never answer, left out; in row order, each once. Percent-encoded where a
// policy source could not carry the character as it is.
std::vector<std::string> plugin_route_sources(const plugin::PluginRegistry& registry, const std::string& name);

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
// keeps a contested alias (a warning is logged when `warn`); an alias that
// plugin::acceptable_root_alias refuses is no one's.
std::map<std::string, std::pair<std::string, std::string>> get_root_alias_map(
    const std::vector<plugin::PluginInfo>& plugins, bool warn = true);

// The decoded path made safe for a request line: every byte outside the
// unreserved, sub-delimiter, ":", "@" and "/" characters is percent-encoded
// (controls, blanks, "?", "#", "%", bytes outside ASCII).
std::string encode_forward_path(const std::string& decoded);

// The path a request to /__plugin__/<proxy_path> reaches in the plug-in
// worker ("/" and the path encoded again), or none for a path with a "." or
// ".." segment, which is refused: it would reach another path than the one
// a plug-in page's token was judged for.
std::optional<std::string> forwarded_worker_path(const std::string& proxy_path);

}  // namespace larkspan::server::routes
