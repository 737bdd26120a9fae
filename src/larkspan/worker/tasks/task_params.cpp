/*
 * Narrows a task row's params step by step to a JSON object, so callers can look up keys without
 * checking its type.
 */
#include "larkspan/worker/tasks/task_params.h"

#include "larkspan/common/errors.h"

namespace larkspan::worker::tasks {

Json task_params(const Json& task) {
  // The const lookup below needs the key to exist; a key holding null passes here and throws
  // later.
  if (!task.is_object() || !task.contains("params")) return Json::object();
  const Json& p = task["params"];
  if (p.is_object()) return p;
  if (!p.is_string()) throw ValueError("任务参数必须是 JSON 文本");
  Json parsed = loads(p.get<std::string>());
  if (!parsed.is_object()) throw ValueError("任务参数必须是 JSON 对象");
  return parsed;
}

}  // namespace larkspan::worker::tasks
