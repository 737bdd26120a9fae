#include "larkspan/server/routes/task_start.h"

#include "larkspan/common/errors.h"
#include "larkspan/common/logging.h"
#include "larkspan/common/strings.h"
#include "larkspan/common/value.h"
#include "larkspan/db/tasks.h"

namespace larkspan::server::routes {

bool answer_task_refusal(RequestContext& ctx, const std::string& task_id) {
  std::string message;
  try {
    auto row = db::get_task(task_id);
    if (!row || row->value("status", std::string()) != "error" || !(*row)["result"].is_string()) return false;
    Json result = loads((*row)["result"].get<std::string>());
    if (!result.is_object() || !result.contains("message")) return false;
    message = value::text_of(result["message"]);
  } catch (const std::exception&) {
    return false;
  }
  // The launcher's own rows (the worker died or could not start) are not the
  // task's verdict on its input.
  if (message.empty() || str::starts_with(message, "Worker 进程") || str::starts_with(message, "Worker 启动失败"))
    return false;
  // Nor is the worker's report of a failure of its own (an exception out of
  // the task, a time-out), unless the disk is full.
  const bool full = is_disk_full(Error(message));
  if (!full && (str::starts_with(message, "任务执行失败") || str::starts_with(message, "任务执行超时"))) return false;
  logging::get_logger("larkspan.server")->warn("任务 {} 拒绝了参数: {}", task_id.substr(0, 8), message);
  if (full) {
    ctx.send_error("DISK_FULL", kDiskFullMessage);
  } else {
    ctx.send_error("INVALID_PARAMETER", message, 400);
  }
  return true;
}

void send_worker_start_failure(RequestContext& ctx, const std::exception& e) {
  if (ctx.send_storage_fault(e, /*any_failure=*/true)) return;
  ctx.send_error("WORKER_BUSY", std::string("Worker 进程启动失败: ") + e.what(), 503);
}

}  // namespace larkspan::server::routes
