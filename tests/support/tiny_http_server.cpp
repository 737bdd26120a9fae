/*
 * One background thread takes connections one after another: it reads a request, records it, asks
 * the handler for the answer, sends that and closes. The handler therefore runs on the server's
 * thread, not the test's. Only the recorded requests are shared under mu_; requests() hands out a
 * copy.
 */
#include "support/tiny_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace larkspan::test {

// Both sides are lowercased, values included. The leading line feed ties the match to the start of
// a line, so "type: text" does not match inside "content-type: text/plain".
bool RecordedRequest::has_header(const std::string& prefix) const {
  std::string lower = headers_text;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string p = prefix;
  std::transform(p.begin(), p.end(), p.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("\n" + p) != std::string::npos;
}

TinyHttpServer::TinyHttpServer(std::function<CannedResponse(const RecordedRequest&)> handler)
    : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, when the socket listens and every member serve() uses has been constructed.
  thread_ = std::thread([this] { serve(); });
}

TinyHttpServer::~TinyHttpServer() {
  // Set before the socket is shut down, so that the loop sees it once poll wakes.
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  if (thread_.joinable()) thread_.join();
}

std::vector<RecordedRequest> TinyHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void TinyHttpServer::serve() {
  while (!stop_) {
    pollfd pfd{listen_fd_, POLLIN, 0};
    // The 100 ms limit brings the loop back to stop_ even when nobody connects.
    if (::poll(&pfd, 1, 100) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string data;
    char buf[4096];
    size_t header_end = std::string::npos;
    size_t content_length = 0;
    while (true) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
      if (header_end == std::string::npos) {
        header_end = data.find("\r\n\r\n");
        if (header_end != std::string::npos) {
          std::string lower = data.substr(0, header_end);
          std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
          auto pos = lower.find("content-length:");
          if (pos != std::string::npos) content_length = std::stoul(lower.substr(pos + 15));
        }
      }
      // The 4 is the blank line's CRLF CRLF. With header_end 60 and a content length of 5, reading
      // ends at 69 bytes; without that header the length counts as 0.
      if (header_end != std::string::npos && data.size() >= header_end + 4 + content_length) break;
    }
    RecordedRequest req;
    // A peer that closes before the blank line leaves req empty, yet it is still recorded and
    // answered.
    if (header_end != std::string::npos) {
      std::string head = data.substr(0, header_end);
      size_t line_end = head.find("\r\n");
      std::string first = head.substr(0, line_end);
      size_t s1 = first.find(' '), s2 = first.rfind(' ');
      req.method = first.substr(0, s1);
      // For "GET /a HTTP/1.1" s1 is 3 and s2 is 6, which gives two characters from index 4: "/a".
      req.target = first.substr(s1 + 1, s2 - s1 - 1);
      // Keeps the line end before the first header, which has_header needs to match that header
      // too.
      req.headers_text = line_end == std::string::npos ? "" : head.substr(line_end);
      for (auto& c : req.headers_text)
        if (c == '\r') c = '\n';
      req.body = data.substr(header_end + 4);
    }
    {
      // Recorded before the answer goes out, so a client that has its response finds its request
      // here. The lock ends before the handler runs, which may then call requests() itself.
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(req);
    }
    CannedResponse r = handler_(req);
    std::string out = "HTTP/1.0 " + std::to_string(r.status) + " " + r.reason + "\r\n";
    for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" + r.body;
    ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }
}

}  // namespace larkspan::test
