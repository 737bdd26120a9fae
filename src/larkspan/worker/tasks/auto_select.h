// Task handler of the task type "auto_select".
#pragma once

#include "larkspan/common/json.h"

namespace larkspan::worker::tasks::auto_select {

Json handle(const Json& task);

}  // namespace larkspan::worker::tasks::auto_select
