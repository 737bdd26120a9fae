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

#include <cstddef>
#include <nlohmann/json.hpp>
#include <istream>
#include <optional>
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

// The deepest nesting of arrays and objects that the readers below accept.
// Every walker of a parsed value (copy, dump, path checks, Lua tables) may
// then recurse without running out of stack; real documents of ours nest a
// handful of levels.
inline constexpr std::size_t kMaxJsonDepth = 512;

// True when no array or object of the JSON text `text` nests deeper than
// kMaxJsonDepth. Brackets inside strings do not count. One pass, no
// allocation; for text that is not JSON the answer means nothing (the parser
// refuses it anyway).
bool json_depth_within_limit(std::string_view text);

// The message for text nested past kMaxJsonDepth: "JSON 嵌套层数超过 512 层".
std::string json_too_deep_message();

// json_depth_within_limit over text that comes in pieces: feed() each piece
// in order; within_limit() answers for what was fed so far.
class JsonDepthScan {
 public:
  void feed(std::string_view piece);
  bool within_limit() const { return within_; }

 private:
  std::size_t depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  bool within_ = true;
};

// Parses the JSON text that `in` gives to its end, as Json::parse does (the
// same values, the same failures: Json::parse_error, Json::out_of_range),
// but moves each string and key into its place instead of copying it, so
// that a text of large strings is held once as it is parsed.
Json parse_json_moving(std::istream& in);

// The text of the member `key` of the JSON object written in `object_text`
// (a member of the outermost object; keys compared as they are written, so
// `key` must need no escape), or no value when the text is not an object
// whose members can be walked or has no such member. The walk matches
// strings and brackets (a `{` closed by `}`, a `[` by `]`, nesting up to
// kMaxJsonDepth, no raw control character inside a string) but does not
// check numbers and literals: it is meant for text this system wrote.
std::optional<std::string_view> json_member_text(std::string_view object_text, std::string_view key);

// JSON text of the ASCII-only form (dumps_ascii) rewritten as the UTF-8 form
// (dumps_utf8) of the same value: each \uXXXX escape of a character from
// U+007F up becomes that character's UTF-8 bytes (a surrogate pair joined
// into one character); every other byte and escape stays. Meant for text
// that is JSON: a backslash is taken to start an escape wherever it is.
std::string ascii_json_to_utf8(std::string_view text);
// The same, appended to `out`.
void append_ascii_json_as_utf8(std::string& out, std::string_view text);

// Parses JSON text; throws ValueError with a Chinese message on bad input
// (text nested past kMaxJsonDepth included).
Json loads(std::string_view text);

// Parses JSON text; returns a discarded value (is_discarded()) on bad input
// and on text nested past kMaxJsonDepth.
Json loads_or_discarded(std::string_view text);

}  // namespace larkspan
