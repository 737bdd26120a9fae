// The one place where the server touches sockets directly (POSIX; a Windows
// build would use Winsock with WSAPoll and SO_EXCLUSIVEADDRUSE).
#include "larkspan/http/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "larkspan/platform/socket_owner.h"

namespace larkspan::server {

namespace http = boost::beast::http;

namespace {

bool parse_ipv4(const std::string& host, in_addr& out) { return ::inet_pton(AF_INET, host.c_str(), &out) == 1; }

int make_listen_socket(const std::string& host, int port, int& err, int& bound_port) {
  in_addr addr{};
  if (!parse_ipv4(host, addr)) {
    err = EADDRNOTAVAIL;
    return -1;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  int one = 1;
  // Lingering connections must not block a restart; a bound or listening
  // socket still does (Linux SO_REUSEADDR semantics). Never SO_REUSEPORT.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = addr;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    err = errno;
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  bound_port = ntohs(sa.sin_port);
  err = 0;
  return fd;
}

}  // namespace

bool is_loopback_ipv4(const std::string& host) {
  in_addr a{};
  if (!parse_ipv4(host, a)) return false;
  return (ntohl(a.s_addr) >> 24) == 127;
}

namespace {

// The threads connections are served on. Every connection gets a thread of
// its own at once, as before; a thread that has served one waits a short
// while for the next instead of ending, so that a busy page is not paying for
// making a thread (its stack, its allocator caches) on every request. Waiting
// threads are few and end when nothing comes.
class ConnectionThreads {
 public:
  // Runs `job` on a waiting thread or on a new one; throws std::system_error
  // when no thread can be made.
  void run(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        Waiting* w = idle_.back();
        idle_.pop_back();
        w->job = std::move(job);
        w->wake.notify_one();
        return;
      }
    }
    std::thread([this, first = std::move(job)]() mutable { serve(std::move(first)); }).detach();
  }

 private:
  static constexpr size_t kMaxWaiting = 16;
  static constexpr std::chrono::seconds kWait{10};

  struct Waiting {
    std::condition_variable wake;
    std::function<void()> job;
  };

  void serve(std::function<void()> job) {
    Waiting me;
    for (;;) {
      job();
      job = nullptr;
      std::unique_lock<std::mutex> lock(mu_);
      if (idle_.size() >= kMaxWaiting) return;
      idle_.push_back(&me);
      if (!me.wake.wait_for(lock, kWait, [&] { return static_cast<bool>(me.job); })) {
        idle_.erase(std::find(idle_.begin(), idle_.end(), &me));
        return;
      }
      job = std::move(me.job);
      me.job = nullptr;
    }
  }

  std::mutex mu_;
  std::vector<Waiting*> idle_;
};

ConnectionThreads& connection_threads() {
  static auto* threads = new ConnectionThreads();  // never destroyed: its threads may outlive main
  return *threads;
}

}  // namespace

int probe_bind(const std::string& host, int port) {
  int err = 0, bound = 0;
  int fd = make_listen_socket(host, port, err, bound);
  if (fd >= 0) ::close(fd);
  return err;
}

// ---- HttpConnection ----

HttpConnection::HttpConnection(int fd, std::string peer_ip, std::chrono::milliseconds read_timeout, int peer_port)
    : fd_(fd), peer_ip_(std::move(peer_ip)), peer_port_(peer_port), read_timeout_(read_timeout) {}

bool peer_is_current_user(const HttpConnection& conn) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(conn.fd_, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET)
    return false;
  char ip[INET_ADDRSTRLEN] = {0};
  ::inet_ntop(AF_INET, &local.sin_addr, ip, sizeof ip);
  return platform::connection_peer_owner({ip, ntohs(local.sin_port)}, {conn.peer_ip(), conn.peer_port()}) ==
         platform::SocketOwner::CurrentUser;
}

void refuse_other_user(HttpConnection& conn) {
  static const std::string body = "403 Forbidden: 只为本机当前用户的程序提供服务\n";
  try {
    conn.write_all("HTTP/1.0 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  } catch (...) {
  }
}

HttpConnection::~HttpConnection() {
  if (!finished_) finish();
}

size_t HttpConnection::read_some(char* buf, size_t n) {
  if (n == 0) return 0;
  if (!pending_.empty()) {
    size_t k = std::min(n, pending_.size());
    std::memcpy(buf, pending_.data(), k);
    pending_.erase(0, k);
    return k;
  }
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(read_timeout_.count()));
    if (r < 0) {
      if (errno == EINTR) continue;
      throw OSError(std::string("poll: ") + std::strerror(errno));
    }
    if (r == 0) throw TimeoutError("timed out");
    ssize_t got = ::recv(fd_, buf, n, 0);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == ECONNRESET) return 0;
      throw OSError(std::string("recv: ") + std::strerror(errno));
    }
    return static_cast<size_t>(got);
  }
}

void HttpConnection::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t w = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw OSError(std::string("send: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(w));
  }
}

void HttpConnection::finish() {
  if (finished_) return;
  finished_ = true;
  // Half-close, then drain what the client still sends (an unread body) for a
  // short while, so that closing does not reset the connection before the
  // client has read the answer.
  ::shutdown(fd_, SHUT_WR);
  char buf[16384];
  size_t drained = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (drained < (4u << 20)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r <= 0) break;
    ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got <= 0) break;
    drained += static_cast<size_t>(got);
  }
  ::close(fd_);
}

// ---- request head ----

bool read_request_head(HttpConnection& conn, RequestHead& head) {
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kMaxRequestHeadBytes);
  // The body stays on the connection: its size is the request handler's
  // concern (the server's configured limit), not the parser's 1 MiB default.
  // (A numeric maximum, not boost::none: this Beast compares the length with
  // the empty optional and would refuse every body.)
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  parser.eager(false);
  std::string buf;
  char chunk[8192];
  bool any = false;
  while (!parser.is_header_done()) {
    size_t got = conn.read_some(chunk, sizeof chunk);
    if (got == 0) {
      if (!any) return false;
      throw ValueError("request head cut short");
    }
    any = true;
    buf.append(chunk, got);
    boost::beast::error_code ec;
    size_t used = parser.put(boost::asio::buffer(buf.data(), buf.size()), ec);
    buf.erase(0, used);
    if (ec == http::error::need_more) continue;
    if (ec == http::error::header_limit) throw RequestHeadTooLarge(ec.message());
    if (ec) throw ValueError(ec.message());
  }
  auto& req = parser.get();
  head.method = std::string(req.method_string());
  head.target = std::string(req.target());
  head.version = req.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  head.request_line = head.method + " " + head.target + " " + head.version;
  head.headers.clear();
  for (const auto& f : req) head.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  if (!buf.empty()) conn.push_back_input(std::move(buf));
  return true;
}

// ---- ThreadedHTTPServer ----

ThreadedHTTPServer::ThreadedHTTPServer(const std::string& host, int port, ConnectionHandler handler,
                                       std::chrono::milliseconds read_timeout)
    : host_(host), handler_(std::move(handler)), read_timeout_(read_timeout) {
  int err = 0;
  listen_fd_ = make_listen_socket(host, port, err, port_);
  if (listen_fd_ < 0) throw BindError(std::string("bind ") + host + ":" + std::to_string(port) + ": " +
                                          std::strerror(err), err);
  if (::listen(listen_fd_, 128) != 0) {
    int e = errno;
    ::close(listen_fd_);
    throw BindError(std::string("listen: ") + std::strerror(e), e);
  }
  if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    int e = errno;
    ::close(listen_fd_);
    throw OSError(std::string("pipe: ") + std::strerror(e));
  }
}

ThreadedHTTPServer::~ThreadedHTTPServer() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_pipe_[0] >= 0) ::close(wake_pipe_[0]);
  if (wake_pipe_[1] >= 0) ::close(wake_pipe_[1]);
}

void ThreadedHTTPServer::shutdown() {
  stop_ = true;
  char c = 1;
  [[maybe_unused]] auto r = ::write(wake_pipe_[1], &c, 1);
}

void ThreadedHTTPServer::serve_forever() {
  while (!stop_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    int r = ::poll(fds, 2, static_cast<int>(accept_timeout_.count()));
    if (r < 0) {
      if (errno == EINTR) continue;
      throw OSError(std::string("poll: ") + std::strerror(errno));
    }
    if (stop_) break;
    if (r == 0 || !(fds[0].revents & POLLIN)) continue;  // accept time-out: go on serving
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      throw OSError(std::string("accept: ") + std::strerror(errno));
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char ip[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    auto handler = handler_;
    auto refuse = refuse_;
    auto timeout = read_timeout_;
    std::string peer_ip = ip;
    int peer_port = ntohs(peer.sin_port);
    try {
      connection_threads().run([fd, peer_ip, peer_port, handler, refuse, timeout]() {
        HttpConnection conn(fd, peer_ip, timeout, peer_port);
        try {
          // Another user's process gets the refusal and nothing else.
          if (!peer_is_current_user(conn)) {
            refuse ? refuse(conn) : refuse_other_user(conn);
          } else {
            handler(conn);
          }
        } catch (...) {
        }
        conn.finish();
      });
    } catch (const std::system_error&) {
      ::close(fd);  // no thread could be made: drop this connection, keep serving
    }
  }
}

}  // namespace larkspan::server
