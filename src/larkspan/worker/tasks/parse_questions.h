// Task handler of the task type "parse_questions".
#pragma once

#include "larkspan/common/json.h"

namespace larkspan::worker::tasks::parse_questions {

Json handle(const Json& task);

}  // namespace larkspan::worker::tasks::parse_questions
