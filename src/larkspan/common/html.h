// HTML text helpers.
//
// html_unescape decodes character references by the HTML5 rules: every named
// reference of the HTML5 table (including the legacy names that may omit the
// semicolon, longest prefix first), decimal and hexadecimal references, with
// the standard's replacements (0 and surrogates and out-of-range values become
// U+FFFD, 0x80-0x9F map through windows-1252, noncharacters are dropped).
// Text that is not a reference is left as it is.
#pragma once

#include <string>
#include <string_view>

namespace larkspan {

std::string html_unescape(std::string_view s);

}  // namespace larkspan
