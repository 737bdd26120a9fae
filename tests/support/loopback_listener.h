// Loopback sockets for tests: a listening socket on 127.0.0.1 for the life
// of the object, standing for a server of this test's own user (a page
// server, a supervised server), and a client connection to a port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace larkspan::test {

// A connection to 127.0.0.1:`port`, or -1.
inline int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
  ::close(fd);
  return -1;
}

// Accepts only when asked.
class LoopbackListener {
 public:
  // `want` 0: a port the system picks.
  explicit LoopbackListener(int want = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(want));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 16);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~LoopbackListener() { ::close(fd_); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const { return port_; }

  struct Accepted {
    int fd = -1;
    std::pair<std::string, int> local, peer;  // numeric address and port of each end
  };
  // Waits for one connection.
  Accepted accept_one() const {
    Accepted a;
    sockaddr_in peer{}, local{};
    socklen_t len = sizeof peer;
    a.fd = ::accept(fd_, reinterpret_cast<sockaddr*>(&peer), &len);
    len = sizeof local;
    ::getsockname(a.fd, reinterpret_cast<sockaddr*>(&local), &len);
    char l[INET_ADDRSTRLEN] = {0}, p[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &local.sin_addr, l, sizeof l);
    ::inet_ntop(AF_INET, &peer.sin_addr, p, sizeof p);
    a.local = {l, ntohs(local.sin_port)};
    a.peer = {p, ntohs(peer.sin_port)};
    return a;
  }

 private:
  int fd_;
  int port_ = 0;
};

}  // namespace larkspan::test
