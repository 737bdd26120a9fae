// Task handler of the task type "parse_docx_preview".
#pragma once

#include "larkspan/common/json.h"

namespace larkspan::worker::tasks::parse_docx_preview {

Json handle(const Json& task);

}  // namespace larkspan::worker::tasks::parse_docx_preview
