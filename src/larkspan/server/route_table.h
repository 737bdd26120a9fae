// The server's ordered route table: 98 rows of (method, pattern, handler),
// tried in order; the first row whose method equals the request's and whose
// pattern matches the still-encoded path wins. Each row holds the handler it
// runs, bound at build time, and the size of body it takes; the name beside
// it is for logs and tests. A row whose handler is not part of this build
// holds none and answers 501.
// Constant for the life of the process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "larkspan/common/regex.h"
#include "larkspan/server/request_context.h"

namespace larkspan::server {

// The size of request body a route takes (route_body_limit gives the
// bytes). It has no default: every row names its own, so that a new row
// cannot be given one by leaving it out.
struct BodyLimit {
  enum class Size {
    Small,  // 1 MiB
    List,   // 16 MiB
    Whole,  // the server's configured limit
  };
  constexpr explicit BodyLimit(Size s) : size(s) {}
  Size size;
};

struct Route {
  std::string method;
  std::string pattern;
  std::string name;
  RouteHandler handler = nullptr;
  BodyLimit body;
  // Takes a body other than JSON (uploads, forwarded requests). A request
  // with a body to any other POST/PUT/DELETE row must be application/json.
  bool any_body = false;
};

struct CompiledRoute {
  Route route;
  Regex regex;
  std::vector<std::string> group_names;  // named groups, in pattern order
};

// The most bytes a request body to `route` may hold: what its row's
// BodyLimit names, never more than `cap` (the server's configured limit).
std::uint64_t route_body_limit(const Route& route, std::uint64_t cap);

// The rows as written.
const std::vector<Route>& route_entries();
// The rows with their patterns compiled (built once, thread-safe).
const std::vector<CompiledRoute>& compiled_routes();

// Names of the named groups "(?P<name>" of a pattern, in order.
std::vector<std::string> pattern_group_names(const std::string& pattern);

// The first row that takes (method, target), and the route values: the
// decoded groups, then the query parameters (which win over a group).
struct RouteMatch {
  const Route* route;
  RouteValues values;
};
std::optional<RouteMatch> resolve_route(const std::string& method, const std::string& target);

// The path and query of a request target as a URL reference: the scheme and
// host of an absolute target are ignored, the fragment and the last segment's
// ";" parameters dropped. The path stays percent-encoded.
std::pair<std::string, std::string> split_target(const std::string& target);
// Query pairs: "+" is a blank, escapes decoded as UTF-8 (invalid -> U+FFFD);
// pairs without a value are dropped; the first value of a key counts.
RouteValues parse_query(const std::string& query);
// Percent-decoding as UTF-8 with U+FFFD for invalid sequences; "+" stays.
std::string unquote(const std::string& s);

}  // namespace larkspan::server
