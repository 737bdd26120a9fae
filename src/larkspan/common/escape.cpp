#include "larkspan/common/escape.h"

namespace larkspan {

namespace {

// The reference for byte `c` under `rules`, or null when it is copied.
const char* reference(char c, const EscapeRules& rules) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return rules.gt ? "&gt;" : nullptr;
    case '"': return rules.quote ? "&quot;" : nullptr;
    case '\'': return rules.apostrophe ? "&#x27;" : nullptr;
    case '\r': return rules.controls ? "&#13;" : nullptr;
    case '\n': return rules.controls ? "&#10;" : nullptr;
    case '\t': return rules.controls ? (rules.padded_tab ? "&#09;" : "&#9;") : nullptr;
    default: return nullptr;
  }
}

}  // namespace

void escape_into(std::string& out, std::string_view s, const EscapeRules& rules) {
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size(); ++i) {
    const char* ref = reference(s[i], rules);
    if (!ref) continue;
    out.append(s.data() + run, i - run);
    out += ref;
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
}

std::string escaped(std::string_view s, const EscapeRules& rules) {
  std::string out;
  out.reserve(s.size() + 16);
  escape_into(out, s, rules);
  return out;
}

}  // namespace larkspan
