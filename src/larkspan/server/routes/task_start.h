// The answer for a task whose worker ended at once.
//
// A worker that refuses its parameters (a PDF that does not open, an output
// folder that is a file, a basket that is no basket) stores its own failure
// and ends within the launcher's start check, which then reports an early
// exit. That is bad input, not a busy or broken worker: the caller gets the
// task's own reason.
#pragma once

#include <exception>
#include <string>

#include "larkspan/server/request_context.h"

namespace larkspan::server::routes {

// When the task's row holds a failure the worker stored itself, answers it
// (400 INVALID_PARAMETER with the task's message; 507 DISK_FULL "磁盘空间不足"
// when the message says the disk is full) and returns true. Returns false,
// answering nothing, when the row holds no refusal of the task's own (the
// launcher's start-up row, the worker's report of a task that threw or ran
// out of time, a missing row, a result that does not parse).
bool answer_task_refusal(RequestContext& ctx, const std::string& task_id);

// Answers a worker that could not start, or ended at once without a refusal
// of its own: the data folder's fault when it is to blame (507 "磁盘空间不足"
// or "数据目录只读", storage_fault.h), else 503 WORKER_BUSY
// "Worker 进程启动失败: <reason>".
void send_worker_start_failure(RequestContext& ctx, const std::exception& e);

}  // namespace larkspan::server::routes
