// Parsing of file-dialog filter texts.
#include "larkspan/platform/dialog_filter.h"

#include "larkspan/common/regex.h"

namespace larkspan::platform {

namespace {
// Group 1 is the label and group 2 the whole pattern list without its brackets.
const char* kFilterPattern =
    R"(([\w ]+) \((\*(?:\.(?:\w+|\*))*(?:;\*\.\w+)*)\))";
}  // namespace

std::optional<DialogFilter> parse_dialog_filter(std::string_view text) {
  static const Regex re(kFilterPattern);
  auto m = re.fullmatch(text);
  if (!m) return std::nullopt;
  DialogFilter f;
  f.label = std::string(m->group(1));
  std::string pats(m->group(2));
  // For "*.png;*.jpg" the first pass cuts at 5 and stores "*.png", the second starts at 6 and
  // stores the rest. The regex guarantees that no piece is empty.
  size_t start = 0;
  while (true) {
    size_t semi = pats.find(';', start);
    f.patterns.push_back(pats.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return f;
}

}  // namespace larkspan::platform
