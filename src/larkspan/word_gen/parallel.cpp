/*
 * Shares out indexed work through one atomic counter from which each thread draws its next index,
 * so slow items do not hold up the rest. The calling thread works too and joins its helpers before
 * rethrowing.
 */
#include "larkspan/word_gen/parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace larkspan::word_gen {

// The processor count may be reported as 0 when unknown; the clamp makes that 1.
unsigned paper_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 4u); }

void run_parallel(size_t count, unsigned threads, const std::function<void(size_t)>& fn) {
  std::atomic<size_t> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  auto work = [&] {
    for (size_t k = next++; k < count; k = next++) {
      try {
        fn(k);
      } catch (...) {
        std::lock_guard<std::mutex> lock(failure_mutex);
        if (!failure) failure = std::current_exception();
        next = count;
      }
    }
  };
  // The caller counts as one thread: 3 items and 4 threads give min(3, 2) = 2 helpers.
  const size_t helpers = count < 2 ? 0 : std::min<size_t>(threads > 1 ? threads - 1 : 0, count - 1);
  std::vector<std::thread> pool;
  pool.reserve(helpers);
  try {
    for (size_t t = 0; t < helpers; ++t) pool.emplace_back(work);
  } catch (...) {
    // No more threads: the ones started and this one do the work.
  }
  work();
  for (std::thread& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace larkspan::word_gen
