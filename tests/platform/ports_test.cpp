// The loopback port probe against a real listener and a closed port.
#include "larkspan/platform/ports.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace larkspan::platform {
namespace {

// The zeroed address asks for port 0, so the kernel picks a free port; getsockname then reads it
// back. The caller owns the returned descriptor.
int listener(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(fd, 16);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

// The same port is probed before and after closing, so the listener alone makes the difference.
// Port 0 must be refused as well.
TEST(LoopbackPort, AcceptsOnlyWhileSomethingListens) {
  int port = 0;
  int fd = listener(port);
  EXPECT_TRUE(loopback_port_accepts(port, 0.5));
  ::close(fd);
  EXPECT_FALSE(loopback_port_accepts(port, 0.5));
  EXPECT_FALSE(loopback_port_accepts(0, 0.5));
}

}  // namespace
}  // namespace larkspan::platform
