// The server's ordered route table: 98 rows of (method, pattern, handler
// name), tried in order; the first row whose method equals the request's and
// whose pattern matches the still-encoded path wins. Constant for the life of
// the process.
#pragma once

#include <string>
#include <vector>

#include "larkspan/common/regex.h"

namespace larkspan::server {

struct RouteEntry {
  std::string method;
  std::string pattern;
  std::string handler;
};

struct CompiledRoute {
  RouteEntry entry;
  Regex regex;
  std::vector<std::string> group_names;  // named groups, in pattern order
};

// The rows as written.
const std::vector<RouteEntry>& route_entries();
// The rows with their patterns compiled (built once, thread-safe).
const std::vector<CompiledRoute>& compiled_routes();

// Names of the named groups "(?P<name>" of a pattern, in order.
std::vector<std::string> pattern_group_names(const std::string& pattern);

// Handlers that take a body other than JSON (uploads, forwarded requests).
// A request with a body to any other POST/PUT/DELETE route must be sent as
// application/json.
bool handler_accepts_non_json_body(const std::string& handler);

}  // namespace larkspan::server
