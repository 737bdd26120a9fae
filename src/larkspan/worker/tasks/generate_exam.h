// Task handlers of the exam papers: "generate_exam" (from the basket as it
// is) and "auto_exam" (automatic selection into the basket, then the paper).
#pragma once

#include "larkspan/common/json.h"

namespace larkspan::worker::tasks::generate_exam {

Json handle(const Json& task);
Json handle_auto_exam(const Json& task);

}  // namespace larkspan::worker::tasks::generate_exam
