// Version constraints of plug-in manifests.
//
// A version text reads as one number per dot-separated part: the leading
// decimal digits of the part (0 when it starts with anything else); the rest
// of a part is ignored. Versions compare as those number lists,
// lexicographically, the shorter list being the smaller when it is a prefix of
// the longer (1.0 < 1.0.0; they are not equal).
//
// A constraint is clauses joined by ",": each an operator (>=, <=, ==, >, <)
// and a version, blanks around both ignored; a clause without an operator is a
// minimum (>=). A constraint holds when every clause holds; the empty
// constraint always holds. Nothing here fails: every text has an answer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace larkspan::plugin {

// One number per part, as decimal digit text without leading zeros ("0" for
// zero), so parts of any length compare exactly.
using VersionTuple = std::vector<std::string>;

VersionTuple parse_version(std::string_view ver);
bool compare_versions(std::string_view op, std::string_view current, std::string_view target);
bool check_version_compat(std::string_view required, std::string_view current);

}  // namespace larkspan::plugin
