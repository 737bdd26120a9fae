// Work over the parts of one document spread over a few threads: the
// elements of a body and the question ranges are read independently of one
// another (a parsed tree is only read, never changed, while they run).
//
// for_each_index(n, fn) calls fn(i) once for every i in [0, n): in order on
// the calling thread when n is below two threads' worth (min_per_thread
// each) or the machine has one core, otherwise
// in contiguous blocks, one per thread (at most kMaxThreads, the caller's
// thread taking the first). It returns when every call has returned. When
// calls throw, the exception of the lowest failing block is rethrown (the
// one a loop in order would have met first, as each block stops at its first
// failure); fn must write only to its own slot of the output.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace larkspan::opc {

inline constexpr size_t kMaxThreads = 4;
inline constexpr size_t kMinPerThread = 64;  // below this a thread costs more than it saves

template <class Fn>
void for_each_index(size_t n, Fn&& fn, size_t min_per_thread = kMinPerThread) {
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t blocks = std::min({cores, kMaxThreads, n / std::max<size_t>(1, min_per_thread)});
  if (blocks <= 1) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  std::vector<std::exception_ptr> failures(blocks);
  auto run_block = [&](size_t b) {
    const size_t begin = n * b / blocks, end = n * (b + 1) / blocks;
    try {
      for (size_t i = begin; i < end; ++i) fn(i);
    } catch (...) {
      failures[b] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(blocks - 1);
  size_t started = 1;
  for (; started < blocks; ++started) {
    try {
      threads.emplace_back(run_block, started);
    } catch (...) {
      break;  // no thread to be had: the rest runs here
    }
  }
  run_block(0);
  for (size_t b = started; b < blocks; ++b) run_block(b);
  for (auto& t : threads) t.join();
  for (auto& f : failures)
    if (f) std::rethrow_exception(f);
}

}  // namespace larkspan::opc
