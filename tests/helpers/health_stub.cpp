// Test helper: a stand-in for a program that answers health checks. Listens
// on 127.0.0.1:<port> (argv[1], or the value after "--port" among the
// arguments, as the plug-in worker is called), prints "listening" and answers every
// request with status 200 and a small JSON body, closing each connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* port = argv[1];
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--port") == 0) port = argv[i + 1];
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) return 1;
  std::printf("listening\n");
  std::fflush(stdout);
  const char* reply = "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n{\"status\":\"ok\"}";
  for (;;) {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) continue;
    char buf[4096];
    ssize_t got = ::recv(c, buf, sizeof buf, 0);
    if (got > 0) ::send(c, reply, std::strlen(reply), MSG_NOSIGNAL);
    ::close(c);
  }
}
