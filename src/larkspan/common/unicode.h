// Unicode helpers over UTF-8 text (utf8proc underneath).
//
// "Character" always means a code point. Invalid UTF-8 never throws here:
// functions treat each invalid byte as U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace larkspan::unicode {

// NFKC normal form (full-width letters become ASCII, etc.).
std::string nfkc(std::string_view s);

// Replaces invalid UTF-8 bytes with U+FFFD.
std::string sanitize_utf8(std::string_view s);
bool is_valid_utf8(std::string_view s);

std::u32string to_u32(std::string_view s);
std::string from_u32(std::u32string_view s);
void append_utf8(std::string& out, char32_t cp);

// The white-space set of a standard str.isspace(): \t \n \v \f \r, \x1c-\x1f,
// space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000.
bool is_space(char32_t cp);

// Unicode-aware strip of that white-space set from both ends / one end.
std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
// The part of `s` after its leading white space (a view into `s`, nothing copied).
std::string_view lstrip_view(std::string_view s);
std::string rstrip(std::string_view s);

// Number of characters.
size_t length(std::string_view s);
// The first `n` characters (the whole text when shorter).
std::string truncate(std::string_view s, size_t n);
// Characters [start, start + count) (count npos: to the end).
std::string substr(std::string_view s, size_t start, size_t count = std::string_view::npos);

// Lower-casing of ASCII letters only (the database's LIKE rule).
std::string ascii_lower(std::string_view s);
// Full Unicode lower-case (simple case mapping per character).
std::string lower(std::string_view s);
std::string upper(std::string_view s);

// General category of a code point as its two-letter name ("Lu", "Nd", "Zs", ...).
const char* category(char32_t cp);
bool is_digit(char32_t cp);  // category Nd
bool is_alnum(char32_t cp);  // letters and numbers (L*, N*)

}  // namespace larkspan::unicode
