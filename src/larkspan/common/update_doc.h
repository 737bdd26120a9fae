// What the server's update route and the desktop program's update checker
// share about the release document and its address.
#pragma once

#include <string>
#include <vector>

namespace larkspan::update_doc {

// No update server is configured in this build: the check stays off until
// LARKSPAN_UPDATE_URL (or a packaged build's value here) names an address.
inline constexpr const char* DEFAULT_UPDATE_URL = "";

inline constexpr const char* HTTP_USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/126.0.0.0 Safari/537.36";

// The changelog's lines without blank lines, hyphens and blanks trimmed.
std::vector<std::string> changelog_lines(const std::string& changelog);

// One dot-separated part of a version number as an integer (blanks around it
// and one sign allowed); ValueError for anything else.
long long version_part(const std::string& part);

// True for an address the check may fetch: https, or http to a loopback host.
bool update_url_allowed(const std::string& url);

}  // namespace larkspan::update_doc
