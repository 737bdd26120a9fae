/*
 * Raises the process's soft limit on open files to its hard limit and reports the soft limit as a
 * count, with 1024 as the answer when it cannot be read.
 */
#include "larkspan/platform/open_files.h"

#include <sys/resource.h>

#include <limits>

namespace larkspan::platform {

namespace {

size_t as_count(rlim_t v) {
  if (v == RLIM_INFINITY || v > std::numeric_limits<size_t>::max()) return std::numeric_limits<size_t>::max();
  return static_cast<size_t>(v);
}

}  // namespace

size_t raise_open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return open_file_limit();
  if (lim.rlim_cur != lim.rlim_max) {
    rlimit want = lim;
    want.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &want);
  }
  // Read back from the system, so a refused raise reports the old limit.
  return open_file_limit();
}

size_t open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  return as_count(lim.rlim_cur);
}

}  // namespace larkspan::platform
