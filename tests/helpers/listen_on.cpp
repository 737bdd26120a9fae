// Test helper: a program that holds a listening socket. Listens on
// <address>:<port> (argv[1], argv[2]; an IPv6 address listens on IPv6 alone),
// prints "listening <port>", and never accepts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  int port = std::atoi(argv[2]);
  bool v6 = std::strchr(argv[1], ':') != nullptr;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Large enough and suitably aligned for either family; len records the size of the address
  // actually filled in, which bind needs.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, argv[1], &a->sin6_addr) != 1) return 2;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, argv[1], &a->sin_addr) != 1) return 2;
    len = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 16) != 0) return 1;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  // The port is read back from the socket rather than from the argument, so a request for port 0
  // reports the port the kernel picked, not 0.
  int bound = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  std::printf("listening %d\n", bound);
  std::fflush(stdout);
  for (;;) ::pause();
}
