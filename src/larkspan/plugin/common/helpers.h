// Pure helpers for plug-in code.
#pragma once

#include <string>
#include <vector>

#include "larkspan/common/json.h"

namespace larkspan::plugin::common {

// Consecutive slices of `size` elements (the last one may be shorter).
// A size of 0 is a ValueError; a negative size gives no chunk.
std::vector<Json> chunked(Json list, long long size);

// A name safe as a file name: blanks trimmed, < > : " / \ | ? * replaced by
// "_", dots and spaces trimmed, "untitled" when nothing is left, at most 200
// characters (the extension kept when the name is cut).
std::string sanitize_filename(const std::string& filename);

// Parses JSON text; the default for text that is not JSON.
Json safe_json_loads(const std::string& text, const Json& default_value = nullptr);

}  // namespace larkspan::plugin::common
