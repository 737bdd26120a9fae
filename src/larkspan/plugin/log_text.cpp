#include "larkspan/plugin/log_text.h"

#include "larkspan/common/unicode.h"

namespace larkspan::plugin {

std::string log_safe_text(std::string_view text) {
  std::string clean = unicode::sanitize_utf8(text);
  while (!clean.empty() && (clean.back() == '\n' || clean.back() == '\r' || clean.back() == ' ')) clean.pop_back();
  std::string out;
  out.reserve(clean.size());
  for (size_t i = 0; i < clean.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(clean[i]);
    if (c == '\r' && i + 1 < clean.size() && clean[i + 1] == '\n') continue;
    if (c == '\n') out += "\n    ";
    else if ((c < 0x20 && c != '\t') || c == 0x7f) out += '?';
    else out += static_cast<char>(c);
  }
  return out;
}

}  // namespace larkspan::plugin
