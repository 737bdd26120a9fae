// Task handler of the task type "extract_opc_media".
#pragma once

#include "larkspan/common/json.h"

namespace larkspan::worker::tasks::extract_opc_media {

Json handle(const Json& task);

}  // namespace larkspan::worker::tasks::extract_opc_media
