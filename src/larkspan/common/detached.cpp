// Detached threads whose failures are logged.
#include "larkspan/common/detached.h"

#include <thread>

#include "larkspan/common/logging.h"

namespace larkspan {

// The thread owns `fn` but keeps only the pointers `logger` and `what`, so both texts must outlive
// it, as string literals do.
void run_detached(const char* logger, const char* what, std::function<void()> fn) {
  std::thread([logger, what, fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      logging::get_logger(logger)->error("{} 异常: {}", what, e.what());
    } catch (...) {
      logging::get_logger(logger)->error("{} 异常", what);
    }
  }).detach();
}

}  // namespace larkspan
