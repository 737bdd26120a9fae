// The body of a new question's Word template, as a content fragment.
#pragma once

#include <string>

namespace larkspan::opc {

// The ten body paragraphs of a new question's template (stem placeholder,
// hints, label lines 【题型】 … 【自定义标签】), joined, without namespace
// declarations or an enclosing body.
std::string build_question_template_xml();

}  // namespace larkspan::opc
