/*
 * Pure functions over bytes: they keep no state and hand back new values. Case mapping and
 * trimming change ASCII bytes alone, so multi-byte UTF-8 characters pass through intact. Searching
 * and cutting go by exact byte sequences, and join() with the same separator restores what split()
 * took apart.
 */
#include "larkspan/common/strings.h"

#include <cctype>

namespace larkspan::str {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The size test comes first, since the unsigned subtraction would wrap for a suffix longer than s.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool contains(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  // An empty `from` would be found at pos again and again without moving it, so the loop would not
  // end.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t f = s.find(from, pos);
    if (f == std::string_view::npos) break;
    out.append(s.substr(pos, f - pos));
    out.append(to);
    // Goes on behind the match in the source, so inserted text is not searched again: "aaa" with
    // "aa" replaced by "a" gives "aa".
    pos = f + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

// Empty pieces are kept, so n separators give n + 1 pieces: "a,,b" gives "a", "", "b", and an
// empty text gives one empty piece.
std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t pos = 0;
  while (true) {
    size_t f = s.find(sep, pos);
    if (f == std::string_view::npos) {
      out.emplace_back(s.substr(pos));
      break;
    }
    out.emplace_back(s.substr(pos, f - pos));
    pos = f + sep.size();
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string trim_ascii(std::string_view s) {
  size_t b = 0, e = s.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string to_upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) { return to_lower_ascii(a) == to_lower_ascii(b); }

std::string percent_encode(std::string_view s, std::string_view keep) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    // isalnum needs a value in the range of unsigned char; a plain char may be negative for bytes
    // from 0x80 up.
    unsigned char c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
        keep.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += '%';
      // High half first: a blank, 0x20, becomes "%20".
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text, so a "%4" at the end is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = hexval(s[i + 1]);
      int l = hexval(s[i + 2]);
      // Decoded output is not read again: "%2541" gives "%41", not "A".
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace larkspan::str
