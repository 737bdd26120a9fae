// The few threads the paper writer spreads independent work over (parsing
// the questions' fragments, deflating the parts of the archive).
#pragma once

#include <cstddef>
#include <functional>

namespace larkspan::word_gen {

// How many threads a paper uses at most: the processors, up to four (the
// machine is shared with the server and the teacher's office suite).
unsigned paper_threads();

// Runs fn(0) … fn(count - 1) on this thread and up to threads - 1 others,
// each index once; the first exception is rethrown once every thread has
// stopped (the indices not yet started are skipped).
void run_parallel(size_t count, unsigned threads, const std::function<void(size_t)>& fn);

}  // namespace larkspan::word_gen
