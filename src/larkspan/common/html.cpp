/*
 * Decodes HTML character references in one left-to-right pass. Plain bytes are copied, and each
 * '&' takes either the numeric path, which collects digits and passes the code point through
 * remap_numeric, or the named path, which searches the sorted entity table through find_entity.
 * Decoded output is not scanned again, so "&amp;lt;" becomes "&lt;" and not "<". The only shared
 * state is constant tables.
 */
#include "larkspan/common/html.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "larkspan/common/unicode.h"

namespace larkspan {
namespace {

struct Entity {
  const char* name;
  const char* value;
};

// Must stay sorted by name in byte order, since find_entity does a binary search. A name listed
// with ';' and the same name without it are separate entries.
const Entity kEntities[] = {
#include "larkspan/common/html_entities.inc"
};

const Entity* find_entity(std::string_view name) {
  auto begin = std::begin(kEntities), end = std::end(kEntities);
  auto it = std::lower_bound(begin, end, name,
                             [](const Entity& e, std::string_view n) { return std::string_view(e.name) < n; });
  // lower_bound gives the first name not less than the wanted one, so equality still has to be
  // checked.
  if (it != end && std::string_view(it->name) == name) return it;
  return nullptr;
}

// Code points that a numeric reference maps to something else (0x80-0x9F
// through windows-1252, NUL and CR as the standard says).
char32_t remap_numeric(char32_t cp, bool& drop) {
  drop = false;
  static const std::pair<char32_t, char32_t> kMap[] = {
      {0x00, 0xFFFD}, {0x0d, 0x0d},   {0x80, 0x20AC}, {0x81, 0x81},   {0x82, 0x201A}, {0x83, 0x0192},
      {0x84, 0x201E}, {0x85, 0x2026}, {0x86, 0x2020}, {0x87, 0x2021}, {0x88, 0x02C6}, {0x89, 0x2030},
      {0x8A, 0x0160}, {0x8B, 0x2039}, {0x8C, 0x0152}, {0x8D, 0x8D},   {0x8E, 0x017D}, {0x8F, 0x8F},
      {0x90, 0x90},   {0x91, 0x2018}, {0x92, 0x2019}, {0x93, 0x201C}, {0x94, 0x201D}, {0x95, 0x2022},
      {0x96, 0x2013}, {0x97, 0x2014}, {0x98, 0x02DC}, {0x99, 0x2122}, {0x9A, 0x0161}, {0x9B, 0x203A},
      {0x9C, 0x0153}, {0x9D, 0x9D},   {0x9E, 0x017E}, {0x9F, 0x0178},
  };
  // The table goes first: 0x81 maps to itself here and is kept, while the control range below
  // would drop it.
  for (auto& [from, to] : kMap) {
    if (cp == from) return to;
  }
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0xFFFD;
  // Control characters and noncharacters are dropped.
  if ((cp >= 0x1 && cp <= 0x8) || (cp >= 0xE && cp <= 0x1F) || (cp >= 0x7F && cp <= 0x9F) ||
      (cp >= 0xFDD0 && cp <= 0xFDEF) || cp == 0xB || (cp & 0xFFFE) == 0xFFFE) {
    drop = true;
  }
  return cp;
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool is_dec(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string html_unescape(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    size_t j = i + 1;
    if (j < s.size() && s[j] == '#') {
      // Numeric reference: &#123; &#x1F; (the semicolon may be missing).
      size_t k = j + 1;
      bool hex = k < s.size() && (s[k] == 'x' || s[k] == 'X');
      if (hex) ++k;
      size_t digits_start = k;
      while (k < s.size() && (hex ? is_hex(s[k]) : is_dec(s[k]))) ++k;
      // With no digits, as in "&#;" or "&#x;", only the '&' is written and the rest follows as
      // plain text.
      if (k == digits_start) {
        out += s[i++];
        continue;
      }
      std::string_view digits = s.substr(digits_start, k - digits_start);
      char32_t cp = 0;
      bool overflow = false;
      for (char c : digits) {
        unsigned d = is_dec(c) ? static_cast<unsigned>(c - '0')
                               : static_cast<unsigned>(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
        // Checked before multiplying, so cp stays below 0x1100000 and cannot wrap however many
        // digits follow. If the last digit passes the limit, remap_numeric still catches it:
        // "&#x110000;" gives U+FFFD.
        if (cp > 0x10FFFF) {
          overflow = true;
        } else {
          cp = cp * (hex ? 16 : 10) + d;
        }
      }
      if (overflow) cp = 0x110000;
      if (k < s.size() && s[k] == ';') ++k;
      bool drop = false;
      char32_t mapped = remap_numeric(cp, drop);
      if (!drop) unicode::append_utf8(out, mapped);
      i = k;
      continue;
    }
    // Named reference: up to 32 characters that are not \t \n \f space < & # ;
    size_t k = j;
    while (k < s.size() && k - j < 32) {
      char c = s[k];
      if (c == '\t' || c == '\n' || c == '\f' || c == ' ' || c == '<' || c == '&' || c == '#' || c == ';') break;
      ++k;
    }
    bool semicolon = k < s.size() && s[k] == ';';
    std::string_view name = s.substr(j, k - j);
    if (name.empty()) {
      out += s[i++];
      continue;
    }
    // The exact name with ';' is tried before any shorter prefix, so "&notin;" is not read as
    // "&not" followed by "in;".
    if (semicolon) {
      std::string with(name);
      with += ';';
      if (const Entity* e = find_entity(with)) {
        out += e->value;
        i = k + 1;
        continue;
      }
    }
    // Longest legacy name (listed without ';') that prefixes the text.
    bool found = false;
    for (size_t len = name.size(); len > 0; --len) {
      if (const Entity* e = find_entity(name.substr(0, len))) {
        out += e->value;
        // Only the matched prefix is consumed: for "&notit;" a match on "not" leaves "it;" to be
        // copied as text.
        i = j + len;
        found = true;
        break;
      }
    }
    if (!found) {
      // The skipped name holds no '&', so no later reference is missed.
      out += s.substr(i, k - i + (semicolon ? 1 : 0));
      i = k + (semicolon ? 1 : 0);
    }
  }
  return out;
}

}  // namespace larkspan
