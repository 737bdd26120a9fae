// Which row of the plug-in route tables answers a request to the plug-in
// worker: the plug-in route contract.
//
// The host's own settings rows come first (GET, PUT and DELETE under
// /api/plugins/<name>/settings), then every plug-in's rows in registry
// order. A row is a method, a pattern matched from the start of the path
// and a handler name; the first row whose method equals the request's,
// whose pattern matches and whose handler exists answers. A plug-in's row
// may answer any path except one under another installed plug-in's name
// (/api/plugins/<name>/..., /api/<name>/..., /<name>/...; see path_owner),
// and its handler is its own mixin's or one of the host's operations, which
// then serve that plug-in's own settings only.
//
// The plug-in worker runs the row choose_route picks. The server, which
// loads the same plug-ins into a registry of its own, asks the same
// question to tell which plug-in a request to /__plugin__/ would reach, so
// that a plug-in page's token opens exactly what that plug-in's rows answer
// and two plug-ins' pages never reach the same path.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "larkspan/plugin/registry.h"

namespace larkspan::plugin {

// Names the path forms make ambiguous: "api" would own /api/..., every
// plug-in's /api/<name>/... included, and "plugins" would own
// /api/plugins/..., every plug-in's settings. Such a plug-in is refused at
// install and at load, and owns no path.
bool is_reserved_plugin_name(std::string_view name);
// The refusal, in the words the install route and the plug-in list give.
std::string reserved_plugin_name_text(const std::string& name);

// The path a route is matched on: the target's path without query,
// fragment and the ";" parameters of the last segment, every trailing "/"
// removed ("/" becomes ""); not percent-decoded.
std::string route_path(const std::string& target);

// The plug-in name a path lies under: <a> of /api/plugins/<a>[/...], else
// <b> of /api/<b>[/...], else <c> of /<c>[/...]; "" for a reserved name, a
// name outside the plug-in name rule, "/api" and "".
std::string path_owner(const std::string& path);

// The host's settings rows, in their order.
const std::vector<RouteEntry>& settings_routes();
// The host operations a plug-in's row may name: the settings handlers and
// "_handle_health".
bool is_host_operation(const std::string& handler);

// Named groups that took part in a match, in the pattern's group order.
using RouteGroups = std::vector<std::pair<std::string, std::string>>;

struct RouteChoice {
  RouteEntry row;
  RouteMixinPtr mixin;        // the plug-in mixin of the row; none for a settings row
  bool host_handler = false;  // the row is answered by a host operation
  RouteGroups groups;         // for a plug-in row naming a host operation, "name" is its own plug-in's
  std::string plugin;         // whose the answer is: the row's plug-in, or a settings row's name
};

enum class PatternFault {
  DoesNotCompile,  // passed over for good (the registry refuses such rows)
  MatchFailed,     // PCRE2's match or depth limit on this path
};
// Told of a row that is passed over for its pattern: the row's plug-in (""
// for the host's), the pattern and the reason.
using PatternFaultReport =
    std::function<void(PatternFault fault, const std::string& plugin, const std::string& pattern, const char* what)>;

// The row that answers `method` and `path` (a route_path), or none (404).
// `installed`: the names of the installed plug-ins (installed_plugin_names).
// A mixin's handler lookup may run plug-in code and may throw
// (PluginDeadlineError and the like); that reaches the caller.
std::optional<RouteChoice> choose_route(const std::vector<RouteMixinPtr>& mixins,
                                        const std::set<std::string>& installed, const std::string& method,
                                        const std::string& path, const PatternFaultReport& report = nullptr);

// The plug-ins a registry lists (loaded, failed or disabled), reserved
// names left out: the names under which no other plug-in's row answers.
std::set<std::string> installed_plugin_names(const PluginRegistry& registry);

// A Content-Security-Policy source path (relative to the worker's root)
// that covers every path `pattern` can match: the pattern's literal
// beginning up to its last "/" (a prefix, ending in "/"), or the whole
// pattern when it is literal and ends in "$" (an exact path). A pattern that
// begins otherwise than with a literal "/" gives "/".
std::string pattern_source_path(const std::string& pattern);

}  // namespace larkspan::plugin
