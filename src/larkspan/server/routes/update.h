// GET /api/check-update: compares the release document of the update server
// with this program's version. Every failure is a success envelope with
// has_update false and a short error text.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "larkspan/server/request_context.h"

namespace larkspan::server::routes {

// No update server is configured in this build: the check is off until
// LARKSPAN_UPDATE_URL (or this default) names an https address.
inline constexpr const char* kDefaultUpdateUrl = "";
inline constexpr const char* kHttpUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/126.0.0.0 Safari/537.36";
inline constexpr long kTimeout = 8;

// (major, minor, patch); ValueError for fewer than three parts or a part that
// is not an integer.
std::array<long long, 3> _parse_version(const std::string& v);
// 1, -1 or 0; 0 when either version does not parse.
int _compare_versions(const std::string& a, const std::string& b);
// The changelog's lines without blank lines, hyphens and blanks trimmed.
std::vector<std::string> changelog_lines(const std::string& changelog);
// True for an address the check may fetch: https, or http to a loopback host.
bool update_url_allowed(const std::string& url);

class UpdateRoutes : public RequestContext {
 public:
  using RequestContext::RequestContext;
  void check_update(const RouteArgs& args);
};

}  // namespace larkspan::server::routes
