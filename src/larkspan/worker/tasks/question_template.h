// The worker's template task: a parse_questions task whose params carry
// "action": "generate_template" writes the blank question template (the
// same document the synchronous template route gives).
#pragma once

#include <string>

#include "larkspan/common/json.h"

namespace larkspan::worker::tasks {

// The result of a template task: {"status": "done", "message": "模板已生成",
// "docx_path": <path>}, or {"status": "error", "message": "生成模板文件失败: "
// + reason}. Never throws. The params (db_path, question_type, difficulty)
// do not change the blank template.
Json generate_question_template_task(const Json& params);

}  // namespace larkspan::worker::tasks
