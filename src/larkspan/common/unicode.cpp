/*
 * Walks UTF-8 text one code point at a time to convert, clean, trim, count, slice, change case and
 * classify it. The walkers go through decode_at, which moves the caller's byte index past what it
 * read, so their loops always end and their cuts fall between characters. Functions that rebuild
 * text (sanitize_utf8, lower, upper) write U+FFFD in place of invalid bytes, whereas those that
 * slice (strip, truncate, substr) keep the original bytes. There is no shared state.
 */
#include "larkspan/common/unicode.h"

#include <utf8proc.h>

#include <cstdlib>

namespace larkspan::unicode {
namespace {

// Decodes one code point at s[i]; invalid bytes give U+FFFD and advance by one.
char32_t decode_at(std::string_view s, size_t& i) {
  // The caller must keep i below s.size().
  utf8proc_int32_t cp = 0;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                        static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) {
    ++i;
    return 0xFFFD;
  }
  i += static_cast<size_t>(n);
  return static_cast<char32_t>(cp);
}

}  // namespace

// A value that utf8proc cannot encode, such as one above U+10FFFF, is written as the three bytes
// of U+FFFD, so the call appends something in either case.
void append_utf8(std::string& out, char32_t cp) {
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  if (n <= 0) {
    out += "\xEF\xBF\xBD";
    return;
  }
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  // The byte count is an upper bound, since a code point takes at least one byte.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) out += decode_at(s, i);
  return out;
}

std::string from_u32(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : s) append_utf8(out, cp);
  return out;
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Calls utf8proc directly because decode_at returns U+FFFD both for a bad byte and for a real
    // U+FFFD in the text, and the latter is valid.
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                          static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

std::string sanitize_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  // The round trip replaces byte by byte: a three-byte character cut after two bytes becomes two
  // U+FFFD.
  return from_u32(to_u32(s));
}

std::string nfkc(std::string_view s) {
  // utf8proc_map fails on invalid UTF-8, so the text is cleaned first; if mapping still fails, the
  // cleaned text is returned without normalization.
  std::string clean = sanitize_utf8(s);
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(clean.data()),
                                    static_cast<utf8proc_ssize_t>(clean.size()), &out,
                                    static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE |
                                                                   UTF8PROC_COMPAT));
  if (n < 0 || !out) {
    std::free(out);
    return clean;
  }
  std::string result(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  // utf8proc allocates the result with malloc, so it must be released with free once copied.
  std::free(out);
  return result;
}

bool is_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view lstrip_view(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // j reads ahead and i follows only past white space, so the first other character stays in the
    // view.
    size_t j = i;
    if (!is_space(decode_at(s, j))) break;
    i = j;
  }
  return s.substr(i);
}

std::string lstrip(std::string_view s) { return std::string(lstrip_view(s)); }

std::string rstrip(std::string_view s) {
  // Walk forward, remembering where the last non-space character ends.
  size_t i = 0, keep = 0;
  while (i < s.size()) {
    char32_t cp = decode_at(s, i);
    // For "a b  " keep ends at 3, so the inner blank survives; text of white space alone leaves
    // keep at 0 and gives "".
    if (!is_space(cp)) keep = i;
  }
  return std::string(s.substr(0, keep));
}

std::string strip(std::string_view s) { return rstrip(lstrip(s)); }

size_t length(std::string_view s) {
  size_t n = 0, i = 0;
  while (i < s.size()) {
    decode_at(s, i);
    ++n;
  }
  return n;
}

std::string truncate(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    decode_at(s, i);
    ++count;
  }
  // n counts characters but the cut is in bytes: "中文ab" with n = 2 keeps 6 bytes.
  return std::string(s.substr(0, i));
}

std::string substr(std::string_view s, size_t start, size_t count) {
  size_t i = 0, c = 0;
  while (i < s.size() && c < start) {
    decode_at(s, i);
    ++c;
  }
  size_t begin = i;
  c = 0;
  // Counting from zero again avoids computing start + count, which could overflow. A start past
  // the end leaves nothing to read and gives "".
  while (i < s.size() && (count == std::string_view::npos || c < count)) {
    decode_at(s, i);
    ++c;
  }
  return std::string(s.substr(begin, i - begin));
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte characters lie outside A-Z, so they pass unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp = decode_at(s, i);
    // The mapped character may need a different number of bytes, so the result is built anew
    // rather than changed in place.
    append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
  }
  return out;
}

std::string upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp = decode_at(s, i);
    append_utf8(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp))));
  }
  return out;
}

const char* category(char32_t cp) {
  // The string is static data of utf8proc and must not be freed.
  return utf8proc_category_string(static_cast<utf8proc_int32_t>(cp));
}

bool is_digit(char32_t cp) {
  // Accepts decimal digits of other scripts too, so a true result does not mean '0' to '9'.
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_ND;
}

bool is_alnum(char32_t cp) {
  auto c = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  // Relies on the order of utf8proc's category enum: LU to LO are the letters, ND to NO the
  // numbers, with the combining marks between them left out.
  return (c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_LO) ||
         (c >= UTF8PROC_CATEGORY_ND && c <= UTF8PROC_CATEGORY_NO);
}

}  // namespace larkspan::unicode
