/*
 * Hands the buffer to write(2) piece by piece until nothing is left, stopping at the first error
 * other than EINTR.
 */
#include "larkspan/platform/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace larkspan::platform {

int write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace larkspan::platform
