/*
 * Turns JSON values into text, truth values and numbers by the rules of a dynamic language.
 * display_text prints scalars itself and hands arrays and objects to repr, which quotes strings
 * and calls display_text for the other scalars inside. try_int and try_float return no value when
 * a conversion fails; to_int and to_float wrap them and throw ValueError with the value's display
 * text. get_string combines get_or, which finds a member, with text_of, which turns it into text.
 */
#include "larkspan/common/value.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "larkspan/common/errors.h"
#include "larkspan/common/unicode.h"

namespace larkspan::value {
namespace {

std::string repr_string(const std::string& s) {
  bool has_single = s.find('\'') != std::string::npos;
  bool has_double = s.find('"') != std::string::npos;
  // Double quotes are used only when the text holds a single quote and no double one: it's becomes
  // "it's". With both kinds present, single quotes enclose the text and the inner single ones are
  // escaped.
  char q = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, q);
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c == q) {
          out += '\\';
          out += c;
        } else {
          out += c;
        }
    }
  }
  out += q;
  return out;
}

std::string float_text(double d) {
  // JSON has no NaN or infinity and dump() would write null for them, so they are handled first.
  // For finite values dump() keeps the fraction, so 1.0 gives "1.0".
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  return Json(d).dump();
}

// Recurses once per nesting level. Strings are quoted here but not in display_text, so "a" alone
// prints as a, and inside a list as ['a'].
std::string repr(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return repr_string(v.get_ref<const std::string&>());
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        out += repr(e);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += repr_string(it.key()) + ": " + repr(it.value());
      }
      return out + "}";
    }
    default: return display_text(v);
  }
}

// Reads an optional sign and ASCII decimal digits after stripping white space; text that is empty,
// malformed or outside int64_t gives no value.
std::optional<int64_t> parse_int_text(const std::string& raw) {
  std::string s = unicode::strip(raw);
  if (s.empty()) return std::nullopt;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i >= s.size()) return std::nullopt;
  // Accumulated as an unsigned magnitude, so the most negative value fits.
  const uint64_t limit = neg ? static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
                             : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t v = 0;
  bool prev_digit = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    // An underscore counts only between two digits: "1_000" is 1000, while "_1", "1_" and "1__0"
    // fall through to the digit check and are rejected.
    if (c == '_' && prev_digit && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') {
      prev_digit = false;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v never passes the limit. For positive text, 922337203685477580
    // followed by 7 fits exactly; followed by 8, the right side drops to 922337203685477579 and
    // the text is rejected.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
    prev_digit = true;
  }
  // The magnitude of the minimum does not fit in int64_t, so it cannot be cast and negated like
  // the others.
  if (neg) return v == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

std::optional<double> parse_float_text(const std::string& raw) {
  std::string s = unicode::strip(raw);
  if (s.empty()) return std::nullopt;
  std::string lower;
  for (char c : s) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string body = lower;
  double sign = 1.0;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    sign = body[0] == '-' ? -1.0 : 1.0;
    body = body.substr(1);
  }
  // These words must be matched before the character filter, which would reject their letters. The
  // sign matters for infinity but is dropped for NaN.
  if (body == "nan") return std::numeric_limits<double>::quiet_NaN();
  if (body == "inf" || body == "infinity") return sign * std::numeric_limits<double>::infinity();
  // Only decimal forms: digits, one point, an exponent.
  for (char c : body) {
    // strtod would also accept hexadecimal forms such as "0x10"; this filter keeps them out.
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == '+' || c == '-')) return std::nullopt;
  }
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  // The filter checks characters, not their order, so strtod must also consume the whole text:
  // "1.2.3" stops at the second point and "--1" does not start.
  if (end == s.c_str() || *end != '\0') return std::nullopt;
  return d;
}

}  // namespace

bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<int64_t>() != 0;
    case Json::value_t::number_unsigned: return v.get<uint64_t>() != 0;
    // NaN differs from 0.0, so it counts as true.
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    // Only the length matters: "0" and "false" are true.
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    default: return false;
  }
}

std::string display_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "None";
    case Json::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case Json::value_t::number_float: return float_text(v.get<double>());
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::array:
    case Json::value_t::object: return repr(v);
    default: return "";
  }
}

std::optional<int64_t> try_int(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean: return v.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer: return v.get<int64_t>();
    case Json::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return static_cast<int64_t>(u);
    }
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // Casting NaN, infinity or an out-of-range double to int64_t is undefined. The bound lies
      // just under 2^63, about 9.223e18, so what passes can be cast; -2.7 gives -2.
      if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
      return static_cast<int64_t>(d);  // truncates toward zero
    }
    case Json::value_t::string: return parse_int_text(v.get_ref<const std::string&>());
    default: return std::nullopt;
  }
}

std::optional<double> try_float(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean: return v.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::number_integer: return static_cast<double>(v.get<int64_t>());
    // Integers beyond 2^53 may be rounded, as a double cannot hold them all exactly.
    case Json::value_t::number_unsigned: return static_cast<double>(v.get<uint64_t>());
    case Json::value_t::number_float: return v.get<double>();
    case Json::value_t::string: return parse_float_text(v.get_ref<const std::string&>());
    default: return std::nullopt;
  }
}

int64_t to_int(const Json& v, std::string_view what) {
  // Tests whether a value is present, not what it is, so a converted 0 is returned normally.
  if (auto r = try_int(v)) return *r;
  throw ValueError(std::string(what) + "必须是整数: " + display_text(v));
}

double to_float(const Json& v, std::string_view what) {
  if (auto r = try_float(v)) return *r;
  throw ValueError(std::string(what) + "必须是数字: " + display_text(v));
}

std::string text_of(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return display_text(v);
}

// Returns a reference into obj or to fallback itself, so both must outlive its use; a temporary
// passed as fallback would leave it dangling.
const Json& get_or(const Json& obj, std::string_view key, const Json& fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return fallback;
  return *it;
}

std::string get_string(const Json& obj, std::string_view key, std::string_view fallback) {
  // Static so that the reference get_or may return stays valid. A present empty string is not null
  // and is returned as "", not replaced by the fallback.
  static const Json kNull;
  const Json& v = get_or(obj, key, kNull);
  if (v.is_null()) return std::string(fallback);
  return text_of(v);
}

}  // namespace larkspan::value
