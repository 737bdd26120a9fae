// A thread of its own for work nobody waits for: a failure inside it is
// logged and never ends the process.
#pragma once

#include <functional>

namespace larkspan {

// Runs fn on a detached thread; an exception is logged to `logger` as
// "<what> 异常: <text>" and goes no further.
void run_detached(const char* logger, const char* what, std::function<void()> fn);

}  // namespace larkspan
