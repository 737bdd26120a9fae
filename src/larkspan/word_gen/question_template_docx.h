// Temporary Word files: their names, and the blank question template
// written as one. Shared by the template routes and the worker's tasks.
#pragma once

#include <string>
#include <string_view>

namespace larkspan::word_gen {

// <temporary folder>/<prefix>_<12 lower-case hex digits>.docx as an absolute
// path; the digits are the first 12 of a new random UUID version 4. The file
// is not created.
std::string make_temp_docx_path(std::string_view prefix);

// Writes the blank question template to a new temporary file
// (<temp>/lp_q_tpl_<12 hex digits>.docx) and returns its path. Raises when
// the package cannot be written.
std::string write_blank_question_template();

}  // namespace larkspan::word_gen
