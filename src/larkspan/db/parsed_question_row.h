// A question split from a Word document, as the store's argument record.
#pragma once

#include <string>

#include "larkspan/db/questions.h"
#include "larkspan/opc/parsed_question.h"

namespace larkspan::db {

// The record add_question takes for `q`: the whole block (tag lines
// included) as content, else the stem; the plain texts of stem, answer and
// analysis; the answer and analysis fragments when not empty; type and
// difficulty when not empty; the custom tags when there are any.
NewQuestion new_question_from(const opc::ParsedQuestion& q, const std::string& changed_by = "parser");

}  // namespace larkspan::db
