// A larkspan-server started for a benchmark on a free loopback port with a
// data folder of its own, and a plain HTTP client for it (one connection per
// request, the answer read to its end).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "larkspan/platform/process.h"

namespace larkspan::bench {

// Starts a server process on a port the kernel picked, waits until its health route answers, and
// stops it when the owning object goes away. Requests go over a fresh blocking socket, and a
// failed connect gives -1, which the client turns into an empty reply. The startup wait relies on
// that: an empty reply counts as not ready, so it tries again.
inline int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The whole answer (head and body), empty when nothing answered. An answer
// with a Content-Length ends with its last byte, as a browser reads it.
inline std::string http_request(int port, const std::string& method, const std::string& target,
                                const std::string& body = "") {
  int fd = connect_loopback(port);
  if (fd < 0) return "";
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  std::string buf(1 << 20, '\0');
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The 60,000 ms limit applies to each wait for data, not to the whole answer; on a timeout,
    // whatever has arrived so far is returned.
    if (::poll(&p, 1, 60000) <= 0) break;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got.append(buf.data(), static_cast<size_t>(n));
    const size_t head_end = got.find("\r\n\r\n");
    if (head_end == std::string::npos) continue;
    const size_t at = got.find("Content-Length: ");
    // Without a Content-Length in the head, reading goes on until the peer closes; a match past
    // head_end belongs to the body and is ignored.
    if (at == std::string::npos || at > head_end) continue;
    const size_t length = std::stoul(got.substr(at + 16, 20));
    // The 4 is the blank line's CRLF CRLF: with head_end 100 and length 50, reading stops at 154
    // bytes.
    if (got.size() >= head_end + 4 + length) break;
  }
  ::close(fd);
  return got;
}

// Matches only at position 0, so an empty reply or another HTTP version in the status line gives
// false.
inline bool answered_ok(const std::string& reply) { return reply.rfind("HTTP/1.0 200", 0) == 0; }

inline int free_loopback_port() {
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // sin_port stays 0, so bind picks a free port and getsockname reads it back.
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(probe);
  return ntohs(sa.sin_port);
}

class LoopbackServer {
 public:
  explicit LoopbackServer(std::filesystem::path data_dir) : dir_(std::move(data_dir)), port_(free_loopback_port()) {
    std::filesystem::create_directories(dir_);
    platform::ProcessOptions o;
    o.argv = {std::string(LARKSPAN_BIN_DIR) + "/larkspan-server", "--port", std::to_string(port_), "--data-dir",
              dir_.string()};
    o.stdout_mode = platform::StreamMode::Null;
    o.stderr_mode = platform::StreamMode::Null;
    proc_ = platform::Process::spawn(o);
    // Up to 400 tries with 25 ms sleeps, about 10 s plus request time; construction finishes even
    // if none succeeds.
    for (int i = 0; i < 400 && !answered_ok(http_request(port_, "GET", "/health")); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ~LoopbackServer() {
    proc_->terminate();
    // The data folder stays on disk.
    proc_->wait(10.0);
  }
  // A copy would share proc_, and both destructors would stop the same process.
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  int port_;
  std::shared_ptr<platform::Process> proc_;
};

}  // namespace larkspan::bench
