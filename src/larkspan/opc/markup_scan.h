// Markup read as text, for readers that follow tags without parsing them.
#pragma once

#include <cstddef>
#include <string_view>

namespace larkspan::opc {

// The position of the '>' that ends the tag opening at s[lt] ('<'), quoted
// attribute values stepped over; npos when the text ends first.
inline size_t markup_tag_end(std::string_view s, size_t lt) {
  char quote = 0;
  for (size_t i = lt + 1; i < s.size(); ++i) {
    const char c = s[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace larkspan::opc
