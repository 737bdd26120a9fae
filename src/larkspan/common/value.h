// Conversions of dynamic (JSON) values, decided once for every route and task.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "larkspan/common/json.h"

namespace larkspan::value {

// Truthiness: null, false, 0, 0.0, "", [] and {} are false; all else true.
bool truthy(const Json& v);

// Display text of a value the way a dynamic language prints it:
// null -> "None", true -> "True", 1 -> "1", 1.0 -> "1.0", "a" -> "a",
// lists and maps as their repr (['a', 1], {'k': None}).
std::string display_text(const Json& v);

// Lenient integer: an integer, a whole float, a bool, or text holding an
// integer (surrounding blanks allowed). Throws ValueError naming `what` otherwise.
int64_t to_int(const Json& v, std::string_view what = "参数");
// Lenient float: a number or text holding one (blanks allowed; "nan"/"inf" accepted).
double to_float(const Json& v, std::string_view what = "参数");
// Same, but no value instead of an error.
std::optional<int64_t> try_int(const Json& v);
std::optional<double> try_float(const Json& v);

// A value's text when it is a string, its display text otherwise ("" for null).
std::string text_of(const Json& v);

// Member of an object, or the fallback when absent or null.
const Json& get_or(const Json& obj, std::string_view key, const Json& fallback);
std::string get_string(const Json& obj, std::string_view key, std::string_view fallback = "");

}  // namespace larkspan::value
