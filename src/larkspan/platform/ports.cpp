// Linux: a non-blocking connect, waited for with poll().
#include "larkspan/platform/ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace larkspan::platform {

bool loopback_port_accepts(int port, double timeout_seconds) {
  // Non-blocking, so connect returns at once and poll sets the limit on the wait instead of the
  // kernel's much longer connect timeout.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    // poll counts in whole milliseconds: 0.25 seconds becomes 250.
    if (::poll(&p, 1, static_cast<int>(timeout_seconds * 1000)) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      // Writable only means that the attempt has finished; SO_ERROR holds its outcome, for example
      // ECONNREFUSED when nothing listens.
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace larkspan::platform
