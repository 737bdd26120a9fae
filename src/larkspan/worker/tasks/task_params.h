// The params of a task row, read the same way by every task.
#pragma once

#include "larkspan/common/json.h"

namespace larkspan::worker::tasks {

// The task row's params as a map: "{}" when the row has none, a map taken
// as it is, JSON text parsed. Null, text that is not JSON and JSON that is not
// an object throw ValueError (the worker then stores the task as failed).
Json task_params(const Json& task);

}  // namespace larkspan::worker::tasks
