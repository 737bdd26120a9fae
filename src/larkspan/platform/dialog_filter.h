// The filter texts a file dialog accepts: "<label> (<patterns>)".
//
// The label is one or more letters (any script), digits, underscores or
// blanks. The first pattern is "*" followed by any number of ".<word>" or
// ".*" parts ("*", "*.*", "*.txt", "*.tar.gz"); every further pattern is
// ";*.<word>". Anything else (a hyphen in the label, a blank inside the
// brackets, "*.*" after another pattern) is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspan::platform {

struct DialogFilter {
  std::string label;
  std::vector<std::string> patterns;
};

// The parsed filter, or none when the text is not of the form above.
std::optional<DialogFilter> parse_dialog_filter(std::string_view text);

}  // namespace larkspan::platform
