// Test helper: one client of a loopback server.
//   http_call <port> <request>   sends the request text as it is to
//                                 127.0.0.1:<port> and prints the whole answer
//   http_call hold <port>        connects, prints "connected <its own port>",
//                                 and keeps the connection open
// Exits 1 when the connection cannot be made.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/loopback_listener.h"

using larkspan::test::connect_loopback;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  if (std::strcmp(argv[1], "hold") == 0) {
    int fd = connect_loopback(std::atoi(argv[2]));
    if (fd < 0) return 1;
    sockaddr_in me{};
    socklen_t len = sizeof me;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len);
    std::printf("connected %d\n", ntohs(me.sin_port));
    std::fflush(stdout);
    for (;;) ::pause();
  }
  int fd = connect_loopback(std::atoi(argv[1]));
  if (fd < 0) return 1;
  std::string req = argv[2];
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    std::fwrite(buf, 1, static_cast<size_t>(n), stdout);
  }
  std::fflush(stdout);
  ::close(fd);
  return 0;
}
