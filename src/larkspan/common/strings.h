// Small byte-string helpers (ASCII semantics; see unicode.h for characters).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace larkspan::str {

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view needle);
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string trim_ascii(std::string_view s);  // blanks, tabs, CR, LF
std::string to_lower_ascii(std::string_view s);
std::string to_upper_ascii(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
// Percent-encoding of everything but unreserved characters (A-Z a-z 0-9 - . _ ~).
std::string percent_encode(std::string_view s, std::string_view keep = "");
// Percent-decoding ('+' stays '+'); malformed escapes are kept as they are.
std::string percent_decode(std::string_view s);

}  // namespace larkspan::str
