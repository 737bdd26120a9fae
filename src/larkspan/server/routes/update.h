// GET /api/check-update: compares the release document of the update server
// with this program's version. Every failure is a success envelope with
// has_update false and a short error text.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "larkspan/common/update_doc.h"
#include "larkspan/server/request_context.h"

namespace larkspan::server::routes {

// The address and user agent shared with the desktop program's checker.
inline constexpr const char* kDefaultUpdateUrl = update_doc::DEFAULT_UPDATE_URL;
inline constexpr const char* kHttpUserAgent = update_doc::HTTP_USER_AGENT;
inline constexpr long kTimeout = 8;

namespace detail {
// (major, minor, patch); ValueError for fewer than three parts or a part that
// is not an integer.
std::array<long long, 3> parse_version(const std::string& v);
// 1, -1 or 0; 0 when either version does not parse.
int compare_versions(const std::string& a, const std::string& b);
}  // namespace detail
using update_doc::changelog_lines;
using update_doc::update_url_allowed;

class UpdateRoutes : public RequestContext {
 public:
  using RequestContext::RequestContext;
  void check_update(const RouteArgs& args);
};

}  // namespace larkspan::server::routes
