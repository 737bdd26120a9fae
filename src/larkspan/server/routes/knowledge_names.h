// Knowledge-point names in a question text, matched to their ids.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "larkspan/common/json.h"

namespace larkspan::server::routes {

// Knowledge-point ids for a names text through a name map (name -> id, in
// the tree's pre-order): the text is split at ASCII or full-width commas and
// semicolons (with the white space after them); each trimmed part takes the
// id of its exact name, else of the first name that contains it or that it
// contains; parts matching nothing give nothing. Repeats are kept.
std::vector<std::string> match_knowledge_names(const Json& name_map, const std::string& text);

// The same matching part by part: each trimmed, non-empty part of the text
// with its id, or no id when it matches nothing.
std::vector<std::pair<std::string, std::optional<std::string>>> match_knowledge_parts(const Json& name_map,
                                                                                      const std::string& text);

}  // namespace larkspan::server::routes
