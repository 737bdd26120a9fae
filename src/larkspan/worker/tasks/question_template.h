// The blank question template as a Word document, shared by the synchronous
// template route and the worker's template task (a parse_questions task whose
// params carry "action": "generate_template"). Uses only the worker helpers
// and the package writer, so the worker program can call it.
#pragma once

#include <string>

#include "larkspan/common/json.h"

namespace larkspan::worker::tasks {

// Writes the blank question template to a new temporary file
// (<temp>/lp_q_tpl_<12 hex digits>.docx) and returns its path. Raises when
// the package cannot be written.
std::string write_blank_question_template();

// The result of a template task: {"status": "done", "message": "模板已生成",
// "docx_path": <path>}, or {"status": "error", "message": "生成模板文件失败: "
// + reason}. Never throws. The params (db_path, question_type, difficulty)
// do not change the blank template.
Json generate_question_template_task(const Json& params);

}  // namespace larkspan::worker::tasks
