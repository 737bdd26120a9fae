/*
 * Makes foreign text fit for a log record. log_safe_text repairs the UTF-8 first and then hands
 * over line by line to append_log_safe, which decodes without checks and so depends on that
 * repair.
 */
#include "larkspan/plugin/log_text.h"

#include <cstring>

#include "larkspan/common/unicode.h"

namespace larkspan::plugin {

bool log_safe_character(char32_t cp) {
  if (cp == '\t') return true;
  if (cp < 0x20 || cp == 0x7f) return false;
  if (cp < 0x80) return true;
  const char* cat = unicode::category(cp);
  return !(std::strcmp(cat, "Cc") == 0 || std::strcmp(cat, "Cf") == 0 || std::strcmp(cat, "Zl") == 0 ||
           std::strcmp(cat, "Zp") == 0);
}

void append_log_safe(std::string& out, std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += log_safe_character(c) ? static_cast<char>(c) : '?';
      ++i;
      continue;
    }
    // One whole sequence (the text is valid UTF-8).
    const size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    // Keeps the payload bits of the lead byte. For E2 80 AE, n is 3 and cp goes from 0x2 to 0x80
    // to 0x202E, a format control, so one "?" replaces all three bytes.
    char32_t cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < n && i + k < text.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (log_safe_character(cp)) out.append(text.substr(i, n));
    else out += '?';
    i += n;
  }
}

std::string log_safe_text(std::string_view text) {
  std::string clean = unicode::sanitize_utf8(text);
  while (!clean.empty() && (clean.back() == '\n' || clean.back() == '\r' || clean.back() == ' ')) clean.pop_back();
  std::string out;
  out.reserve(clean.size());
  size_t start = 0;
  for (;;) {
    size_t end = clean.find('\n', start);
    std::string_view line = std::string_view(clean).substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Drops the CR of a CRLF pair, which would otherwise show as "?"; a CR inside a line does
    // become "?".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // True for every line after the first, even when the first is empty, as start is then at least
    // 1.
    if (start > 0) out += "\n    ";
    append_log_safe(out, line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace larkspan::plugin
