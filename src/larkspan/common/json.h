// JSON values and the exact text forms the system writes.
//
// Json is nlohmann's ordered_json: key order is kept, because key order is
// part of every answer and of every JSON text stored in a database row.
//
// dumps() writes the same text as a standard JSON writer configured with
// ", " between items and ": " after keys:
//  - ensure_ascii = true  (the stored form, dumps_ascii): every character
//    outside printable ASCII becomes \uXXXX with four lower-case hex digits,
//    characters beyond U+FFFF as a surrogate pair;
//  - ensure_ascii = false (dumps_utf8): non-ASCII characters as they are;
//    control characters are still escaped.
// Invalid UTF-8 inside a string is written as U+FFFD. Non-finite numbers are
// written as NaN / Infinity / -Infinity. With indent >= 0 items go on their own
// lines and the item separator loses its trailing blank.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace larkspan {

using Json = nlohmann::ordered_json;

struct DumpOptions {
  bool ensure_ascii = true;
  int indent = -1;  // < 0: everything on one line
  std::string_view item_separator = ", ";
  std::string_view key_separator = ": ";
};

std::string dumps(const Json& value, const DumpOptions& options = {});

// The ASCII-only one-line form kept inside database rows.
std::string dumps_ascii(const Json& value);

// UTF-8 one-line form with ", " and ": " (HTTP answers).
std::string dumps_utf8(const Json& value);

// Pieces of the same text forms, appended to `out`, for writers that build
// JSON text from values that are not held as Json: a string literal (escaped
// as dumps escapes it) and a real number (as dumps writes it: 5.0, 2.5, NaN).
void append_json_string(std::string& out, std::string_view s, bool ensure_ascii);
void append_json_float(std::string& out, double d);

// Parses JSON text; throws ValueError with a Chinese message on bad input.
Json loads(std::string_view text);

// Parses JSON text; returns a discarded value (is_discarded()) on bad input.
Json loads_or_discarded(std::string_view text);

}  // namespace larkspan
