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
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "larkspan/common/strings.h"
#include "larkspan/http/request.h"
#include "larkspan/platform/open_files.h"
#include "larkspan/platform/paths.h"

namespace larkspan::server {

namespace http = boost::beast::http;
using Clock = HttpConnection::Clock;
using std::chrono::milliseconds;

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

// Milliseconds from now until `t`, rounded up, at least 0.
int ms_until(Clock::time_point t, Clock::time_point now) {
  if (t <= now) return 0;
  auto d = std::chrono::ceil<milliseconds>(t - now).count();
  return static_cast<int>(std::min<long long>(d, std::numeric_limits<int>::max()));
}

// A positive whole number from the environment; none when unset or not one.
std::optional<std::uint64_t> env_count(const char* name) {
  auto v = platform::getenv_str(name);
  if (!v || v->empty() || v->find_first_not_of("0123456789") != std::string::npos || v->size() > 18)
    return std::nullopt;
  std::uint64_t n = std::stoull(*v);
  if (n == 0) return std::nullopt;
  return n;
}

}  // namespace

bool is_loopback_ipv4(const std::string& host) {
  in_addr a{};
  if (!parse_ipv4(host, a)) return false;
  return (ntohl(a.s_addr) >> 24) == 127;
}

int probe_bind(const std::string& host, int port) {
  int err = 0, bound = 0;
  int fd = make_listen_socket(host, port, err, bound);
  if (fd >= 0) ::close(fd);
  return err;
}

// ---- limits ----

ConnectionLimits ConnectionLimits::from_environment() {
  ConnectionLimits l;
  if (auto v = env_count("LARKSPAN_HTTP_HEAD_DEADLINE_MS")) l.head_deadline = milliseconds(*v);
  if (auto v = env_count("LARKSPAN_HTTP_BODY_DEADLINE_MS")) l.body_deadline = milliseconds(*v);
  if (auto v = env_count("LARKSPAN_HTTP_IO_TIMEOUT_MS")) l.io_timeout = milliseconds(*v);
  if (auto v = env_count("LARKSPAN_HTTP_MAX_THREADS")) l.max_threads = static_cast<size_t>(*v);
  if (auto v = env_count("LARKSPAN_HTTP_MAX_CONNECTIONS")) l.max_connections = static_cast<size_t>(*v);
  return l;
}

size_t effective_max_connections(const ConnectionLimits& limits) {
  // Descriptors kept free for what the program opens besides connections.
  constexpr size_t kReserve = 256;
  constexpr size_t kFloor = 16;
  const size_t fds = platform::open_file_limit();
  const size_t room = fds > kReserve + kFloor ? fds - kReserve : kFloor;
  return std::max<size_t>(1, std::min(limits.max_connections, room));
}

// ---- HttpConnection ----

struct HttpConnection::Parser {
  http::request_parser<http::buffer_body> p;
  bool head_done = false;
  Parser() {
    p.header_limit(static_cast<std::uint32_t>(kMaxRequestHeadBytes));
    // The body's size is the request's concern (Request::read_body), not the
    // parser's 1 MiB default. (A numeric maximum, not boost::none: this Beast
    // compares the length with the empty optional and would refuse every body.)
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    p.eager(false);  // stop right after the head
  }
};

HttpConnection::HttpConnection(int fd, std::string peer_ip, milliseconds io_timeout)
    : fd_(fd), peer_ip_(std::move(peer_ip)), io_timeout_(io_timeout) {}

HttpConnection::~HttpConnection() {
  if (!finished_) ::close(fd_);
}

void HttpConnection::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t w = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (w >= 0) {
      bytes.remove_prefix(static_cast<size_t>(w));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The client reads slowly: wait for room, but not for ever.
      pollfd p{fd_, POLLOUT, 0};
      int r = ::poll(&p, 1, static_cast<int>(io_timeout_.count()));
      if (r == 0) {
        broken_ = true;
        throw TimeoutError("send timed out");
      }
      if (r < 0 && errno != EINTR) {
        broken_ = true;
        throw OSError(std::string("poll: ") + std::strerror(errno));
      }
      continue;
    }
    broken_ = true;
    throw OSError(std::string("send: ") + std::strerror(errno));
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
  auto deadline = Clock::now() + milliseconds(500);
  while (drained < (4u << 20) && !peer_closed_) {
    int left = ms_until(deadline, Clock::now());
    if (left <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (got <= 0) break;
    drained += static_cast<size_t>(got);
  }
  ::close(fd_);
}

size_t HttpConnection::recv_some(char* buf, size_t n, Clock::time_point deadline) {
  if (peer_closed_) return 0;
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) throw TimeoutError("timed out");
    int wait = std::min(ms_until(deadline, now), static_cast<int>(io_timeout_.count()));
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      broken_ = true;
      throw OSError(std::string("poll: ") + std::strerror(errno));
    }
    if (r == 0) {
      if (Clock::now() < deadline && wait < io_timeout_.count()) continue;  // woke a little early
      throw TimeoutError("timed out");
    }
    ssize_t got = ::recv(fd_, buf, n, 0);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) {
      peer_closed_ = true;
      return 0;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    peer_closed_ = true;
    broken_ = true;
    if (errno == ECONNRESET) return 0;
    throw OSError(std::string("recv: ") + std::strerror(errno));
  }
}

void HttpConnection::drop_consumed_input() {
  if (in_off_ == 0) return;
  in_.erase(0, in_off_);
  in_off_ = 0;
}

void HttpConnection::begin_head() {
  drop_consumed_input();
  parser_ = std::make_unique<Parser>();
}

HttpConnection::HeadProgress HttpConnection::parse_head(RequestHead& head, HeadError& error) {
  auto& p = parser_->p;
  while (!p.is_header_done()) {
    if (in_off_ >= in_.size()) return HeadProgress::NeedMore;
    boost::beast::error_code ec;
    size_t used = p.put(boost::asio::buffer(in_.data() + in_off_, in_.size() - in_off_), ec);
    in_off_ += used;
    if (ec == http::error::need_more) return HeadProgress::NeedMore;
    if (ec) {
      broken_ = true;
      error.what = ec.message();
      if (ec == http::error::header_limit) error.kind = HeadError::Kind::TooLarge;
      else if (ec == http::error::bad_content_length) error.kind = HeadError::Kind::BadContentLength;
      else if (ec == http::error::bad_transfer_encoding) error.kind = HeadError::Kind::BadTransferEncoding;
      else error.kind = HeadError::Kind::Malformed;
      return HeadProgress::Failed;
    }
    if (used == 0) return HeadProgress::NeedMore;
  }
  auto& req = p.get();
  head.method = std::string(req.method_string());
  head.target = std::string(req.target());
  head.version = req.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  head.request_line = head.method + " " + head.target + " " + head.version;
  head.headers.clear();
  for (const auto& f : req) head.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  // Only chunked framing is read: any other coding (alone, or after chunked,
  // or under chunked) leaves the body's end or content unknown.
  auto te = req.find(http::field::transfer_encoding);
  if (te != req.end() && !str::iequals_ascii(str::trim_ascii(std::string(te->value())), "chunked")) {
    broken_ = true;
    error.kind = HeadError::Kind::BadTransferEncoding;
    error.what = "unsupported Transfer-Encoding: " + std::string(te->value());
    return HeadProgress::Failed;
  }
  head.chunked = p.chunked();
  head.content_length.reset();
  if (auto len = p.content_length()) head.content_length = *len;
  parser_->head_done = true;
  p.eager(true);  // from here on, as much of the body as the buffer takes
  return HeadProgress::Done;
}

HttpConnection::HeadProgress HttpConnection::read_head(RequestHead& head, HeadError& error) {
  // Whatever the socket holds now, but no more than a head's worth per call:
  // the loop serves every other connection meanwhile.
  char buf[16384];
  size_t taken = 0;
  while (!peer_closed_ && taken < kMaxRequestHeadBytes) {
    ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got > 0) {
      in_.append(buf, static_cast<size_t>(got));
      taken += static_cast<size_t>(got);
      if (static_cast<size_t>(got) < sizeof buf) break;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    peer_closed_ = true;  // closed (0) or reset
    if (got < 0) broken_ = true;
  }
  HeadProgress r = parse_head(head, error);
  if (r == HeadProgress::NeedMore && peer_closed_) return HeadProgress::Closed;
  return r;
}

size_t HttpConnection::read_body_some(char* buf, size_t n, Clock::time_point deadline) {
  if (n == 0 || !parser_ || !parser_->head_done) return 0;
  auto& p = parser_->p;
  while (!p.is_done()) {
    if (in_off_ < in_.size()) {
      auto& body = p.get().body();
      body.data = buf;
      body.size = n;
      boost::beast::error_code ec;
      size_t used = p.put(boost::asio::buffer(in_.data() + in_off_, in_.size() - in_off_), ec);
      in_off_ += used;
      const size_t got = n - body.size;
      body.data = nullptr;
      body.size = 0;
      if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
      if (ec) {
        broken_ = true;
        throw ValueError("请求体的分块格式错误: " + ec.message());
      }
      if (got > 0) return got;
      if (used > 0) continue;  // a chunk's size line or the trailer, no data yet
    }
    // A chunk's size line longer than any head: not a body we can read.
    if (in_.size() - in_off_ > kMaxRequestHeadBytes) {
      broken_ = true;
      throw ValueError("请求体的分块格式错误: chunk header too long");
    }
    drop_consumed_input();
    char raw[65536];
    size_t k = recv_some(raw, sizeof raw, deadline);
    if (k == 0) return 0;  // the client closed before the body's end
    in_.append(raw, k);
  }
  return 0;
}

bool HttpConnection::body_complete() const {
  if (!parser_ || !parser_->head_done) return true;
  return parser_->p.is_done();
}

bool HttpConnection::reusable() const { return !broken_ && !peer_closed_ && !finished_ && body_complete(); }

// ---- the pool and the serving loop ----

struct ThreadedHTTPServer::Shared {
  RequestHandler on_request;
  BadHeadHandler on_bad_head;
  ConnectionLimits limits;
  int wake[2] = {-1, -1};

  // A connection whose head has arrived (or failed), waiting for a thread.
  struct Job {
    std::unique_ptr<HttpConnection> conn;
    std::optional<RequestHead> head;
    HeadError error;
  };

  std::mutex mu;
  std::condition_variable work;
  std::deque<Job> queue;
  size_t threads = 0;
  size_t idle = 0;
  bool stopped = false;
  std::vector<std::unique_ptr<HttpConnection>> returned;  // kept alive, back to the loop
  std::atomic<size_t> in_pool{0};                         // queued or being answered

  // Threads left waiting for work after a request, and how long they wait:
  // a busy page does not pay for a new thread on every request.
  static constexpr size_t kMaxIdle = 16;
  static constexpr std::chrono::seconds kIdleWait{10};

  ~Shared() {
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
  }

  void wake_loop() {
    char c = 1;
    [[maybe_unused]] auto r = ::write(wake[1], &c, 1);  // a full pipe wakes the loop as well
  }

  // Queues the job and makes sure a thread will take it.
  static void submit(const std::shared_ptr<Shared>& self, Job job) {
    Shared& s = *self;
    std::unique_lock<std::mutex> lock(s.mu);
    if (s.stopped) return;  // the connection closes with the job
    s.queue.push_back(std::move(job));
    s.in_pool.fetch_add(1);
    s.work.notify_one();
    if (s.queue.size() <= s.idle || s.threads >= std::max<size_t>(1, s.limits.max_threads)) return;
    ++s.threads;
    try {
      std::thread([self] { self->run(); }).detach();
    } catch (const std::system_error&) {
      --s.threads;
      if (s.threads == 0) {
        // No thread at all to take it: drop this request, keep serving.
        s.queue.pop_back();
        s.in_pool.fetch_sub(1);
      }
    }
  }

  void run() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      if (queue.empty()) {
        if (stopped || idle >= kMaxIdle) break;
        ++idle;
        bool got = work.wait_for(lock, kIdleWait, [&] { return !queue.empty() || stopped; });
        --idle;
        if (!got || queue.empty()) break;
      }
      Job job = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      serve(std::move(job));
      lock.lock();
    }
    --threads;
  }

  // Answers the job's request, and every further one the connection already
  // holds whole; hands a kept-alive connection back to the loop to wait for
  // its next head.
  void serve(Job job) {
    std::unique_ptr<HttpConnection> conn = std::move(job.conn);
    for (;;) {
      bool keep = false;
      if (job.head) {
        Request request(*conn, std::move(*job.head), limits.max_body_bytes, limits.body_deadline);
        try {
          keep = on_request(request);
        } catch (...) {
          keep = false;
        }
        keep = keep && conn->reusable();
      } else {
        try {
          on_bad_head(*conn, job.error);
        } catch (...) {
        }
      }
      if (!keep) break;
      conn->begin_head();
      RequestHead next;
      HeadError error;
      auto progress = conn->parse_head(next, error);
      if (progress == HttpConnection::HeadProgress::NeedMore) {
        std::lock_guard<std::mutex> lock(mu);
        in_pool.fetch_sub(1);
        if (stopped) return;  // closed with `conn`
        returned.push_back(std::move(conn));
        wake_loop();
        return;
      }
      job.head.reset();
      if (progress == HttpConnection::HeadProgress::Done) job.head = std::move(next);
      else if (progress == HttpConnection::HeadProgress::Failed) job.error = error;
      else break;
    }
    conn->finish();
    in_pool.fetch_sub(1);
  }
};

const ConnectionLimits& ThreadedHTTPServer::limits() const { return shared_->limits; }

ThreadedHTTPServer::ThreadedHTTPServer(const std::string& host, int port, RequestHandler on_request,
                                       BadHeadHandler on_bad_head, ConnectionLimits limits)
    : host_(host), shared_(std::make_shared<Shared>()) {
  shared_->on_request = std::move(on_request);
  shared_->on_bad_head = std::move(on_bad_head);
  shared_->limits = limits;
  int err = 0;
  listen_fd_ = make_listen_socket(host, port, err, port_);
  if (listen_fd_ < 0) throw BindError(std::string("bind ") + host + ":" + std::to_string(port) + ": " +
                                          std::strerror(err), err);
  if (::listen(listen_fd_, 1024) != 0) {
    int e = errno;
    ::close(listen_fd_);
    throw BindError(std::string("listen: ") + std::strerror(e), e);
  }
  ::fcntl(listen_fd_, F_SETFL, ::fcntl(listen_fd_, F_GETFL) | O_NONBLOCK);
  if (::pipe2(shared_->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    int e = errno;
    ::close(listen_fd_);
    throw OSError(std::string("pipe: ") + std::strerror(e));
  }
}

ThreadedHTTPServer::~ThreadedHTTPServer() {
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->stopped = true;
  }
  shared_->work.notify_all();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void ThreadedHTTPServer::shutdown() {
  stop_ = true;
  shared_->wake_loop();
}

namespace {

// A connection waiting for its head, since when.
struct Waiting {
  std::unique_ptr<HttpConnection> conn;
  Clock::time_point since;
};

}  // namespace

void ThreadedHTTPServer::serve_forever() {
  const std::shared_ptr<Shared> shared = shared_;
  Shared& s = *shared;
  const size_t max_open = effective_max_connections(s.limits);
  std::vector<Waiting> waiting;  // oldest first
  std::vector<Waiting> still;
  std::vector<pollfd> fds;
  Clock::time_point accept_paused_until{};

  // A connection whose head is read whole goes to a thread; one still
  // waiting stays; one that closed or failed to be read goes away.
  auto take = [&](std::unique_ptr<HttpConnection> conn, HttpConnection::HeadProgress progress, RequestHead& head,
                  HeadError& error, Clock::time_point since, std::vector<Waiting>& into) {
    switch (progress) {
      case HttpConnection::HeadProgress::Done:
        Shared::submit(shared, Shared::Job{std::move(conn), std::move(head), {}});
        break;
      case HttpConnection::HeadProgress::Failed:
        Shared::submit(shared, Shared::Job{std::move(conn), std::nullopt, error});
        break;
      case HttpConnection::HeadProgress::NeedMore:
        into.push_back(Waiting{std::move(conn), since});
        break;
      case HttpConnection::HeadProgress::Closed:
        break;
    }
  };
  // Makes room for one more connection by closing the one that has waited
  // longest for its head; false when every open connection is being answered.
  auto evict_oldest = [&]() {
    if (waiting.empty()) return false;
    waiting.erase(waiting.begin());
    return true;
  };

  while (!stop_) {
    // Connections back from their threads wait for their next head.
    std::vector<std::unique_ptr<HttpConnection>> back;
    {
      std::lock_guard<std::mutex> lock(s.mu);
      back.swap(s.returned);
    }
    for (auto& conn : back) {
      RequestHead head;
      HeadError error;
      auto progress = conn->parse_head(head, error);
      take(std::move(conn), progress, head, error, Clock::now(), waiting);
    }

    auto now = Clock::now();
    const bool accepting = now >= accept_paused_until;
    fds.clear();
    fds.push_back({accepting ? listen_fd_ : -1, POLLIN, 0});
    fds.push_back({s.wake[0], POLLIN, 0});
    for (const auto& w : waiting) fds.push_back({w.conn->fd(), POLLIN, 0});
    int timeout = static_cast<int>(accept_timeout_.count());
    if (!waiting.empty()) timeout = std::min(timeout, ms_until(waiting.front().since + s.limits.head_deadline, now));
    if (!accepting) timeout = std::min(timeout, ms_until(accept_paused_until, now));
    int r = ::poll(fds.data(), fds.size(), timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw OSError(std::string("poll: ") + std::strerror(errno));
    }
    if (stop_) break;
    if (fds[1].revents & POLLIN) {
      char drain[256];
      while (::read(s.wake[0], drain, sizeof drain) > 0) {
      }
    }

    // Heads: read what arrived; close what has waited past its deadline.
    now = Clock::now();
    still.clear();
    for (size_t i = 0; i < waiting.size(); ++i) {
      Waiting& w = waiting[i];
      if (fds[i + 2].revents) {
        RequestHead head;
        HeadError error;
        auto progress = w.conn->read_head(head, error);
        if (progress == HttpConnection::HeadProgress::NeedMore && now >= w.since + s.limits.head_deadline) {
          w.conn.reset();  // too slow: closed
          continue;
        }
        take(std::move(w.conn), progress, head, error, w.since, still);
      } else if (now < w.since + s.limits.head_deadline) {
        still.push_back(std::move(w));
      } else {
        w.conn.reset();  // nothing within the deadline: closed
      }
    }
    waiting.swap(still);

    // New connections, a bounded batch per round.
    if (!accepting || !(fds[0].revents & POLLIN)) continue;
    for (int n = 0; n < 64; ++n) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: free one held by an idle connection, else
          // leave new connections in the backlog for a moment.
          if (evict_oldest()) continue;
          accept_paused_until = Clock::now() + milliseconds(100);
          break;
        }
        throw OSError(std::string("accept: ") + std::strerror(errno));
      }
      if (waiting.size() + s.in_pool.load() >= max_open && !evict_oldest()) {
        ::close(fd);  // every open connection is being answered: no room
        continue;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      char ip[INET_ADDRSTRLEN] = {0};
      ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
      auto conn = std::make_unique<HttpConnection>(fd, ip, s.limits.io_timeout);
      conn->begin_head();
      // A client usually sends its request with the connection: read it now.
      RequestHead head;
      HeadError error;
      auto progress = conn->read_head(head, error);
      take(std::move(conn), progress, head, error, Clock::now(), waiting);
    }
  }

  // Stopped: connections not yet being answered are closed.
  waiting.clear();
  std::deque<Shared::Job> dropped;
  std::vector<std::unique_ptr<HttpConnection>> back;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.stopped = true;
    dropped.swap(s.queue);
    back.swap(s.returned);
    s.in_pool.fetch_sub(dropped.size());
  }
  s.work.notify_all();
}

}  // namespace larkspan::server
