// Small pure helpers shared by the worker's tasks and the server's routes:
// answer/analysis positions, image relationship ids and plain text of a
// content fragment, temporary Word file names, the knowledge-point name map
// and the blank question template. No state, no database; safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "larkspan/common/json.h"

namespace larkspan::worker::tasks {

// "after"/"题后" -> "after", "end"/"卷末" -> "end" (exact, letter case counts);
// anything else comes back unchanged ("After", "", null, a number).
// The task row's params as a map: "{}" when the row has none, a map taken
// as it is, JSON text parsed. Null, text that is not JSON and JSON that is not
// an object throw ValueError (the worker then stores the task as failed).
Json task_params(const Json& task);

Json normalize_position(const Json& value);
std::string normalize_position(const std::string& value);
std::string normalize_position(const char* value);

// The relationship ids of every r:embed="rIdN" / r:id="rIdN" attribute of
// the fragment (blanks allowed around "="), in document order, repeats kept.
// Empty text gives an empty list.
std::vector<std::string> extract_rids_from_opc(std::string_view opc_xml);

// <temporary folder>/<prefix>_<12 lower-case hex digits>.docx as an absolute
// path; the digits are the first 12 of a new random UUID version 4. The file
// is not created.
std::string make_temp_docx_path(std::string_view prefix);

// The plain text of the fragment's <w:t> elements: joined, stripped of
// Unicode white space at both ends, runs of spaces and tabs made one space,
// three or more line feeds made two. Character references stay as written;
// <m:t> text is left out. Empty text for no w:t at all.
std::string extract_opc_text(std::string_view opc_str);

// Name -> id over a knowledge-point tree (a list of nodes with "name", "id"
// and optional "children"), walked depth first in pre-order: a name that
// occurs twice keeps the id of the node visited last. ValueError for a node
// without a text "name" or without "id".
Json build_kp_name_map(const Json& tree);

// The ten body paragraphs of a new question's template (stem placeholder,
// hints, label lines 【题型】 … 【自定义标签】), joined, without namespace
// declarations or an enclosing body.
std::string build_question_template_xml();

}  // namespace larkspan::worker::tasks
