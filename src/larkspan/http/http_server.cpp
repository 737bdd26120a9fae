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
#include <utility>
#include <vector>

#include "larkspan/common/strings.h"
#include "larkspan/http/request.h"
#include "larkspan/platform/memory.h"
#include "larkspan/platform/open_files.h"
#include "larkspan/platform/paths.h"
#include "larkspan/platform/socket_owner.h"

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

// ---- the bytes in flight ----

// What the bodies being read ahead may hold together: a share for large
// bodies and one for small ones. A connection takes what its body may grow
// to before its bytes are read, and gives it back when its request is done.
struct BodyBudget {
  std::mutex mu;
  std::uint64_t large_free = 0, small_free = 0;
  // Wakes the serving loop, where connections wait for room.
  std::function<void()> on_release;

  static bool is_small(std::uint64_t need) { return need <= kSmallBodyBytes; }

  bool try_take(std::uint64_t need) {
    std::lock_guard<std::mutex> lock(mu);
    std::uint64_t& pool = is_small(need) ? small_free : large_free;
    if (pool < need) return false;
    pool -= need;
    return true;
  }
  void give_back(std::uint64_t bytes) {
    {
      std::lock_guard<std::mutex> lock(mu);
      (is_small(bytes) ? small_free : large_free) += bytes;
    }
    if (on_release) on_release();
  }
};

struct HttpConnection::BodyGrant {
  std::shared_ptr<BodyBudget> budget;
  std::uint64_t bytes = 0;
  BodyGrant(std::shared_ptr<BodyBudget> b, std::uint64_t n) : budget(std::move(b)), bytes(n) {}
  ~BodyGrant() { budget->give_back(bytes); }
  BodyGrant(const BodyGrant&) = delete;
  BodyGrant& operator=(const BodyGrant&) = delete;
};

void HttpConnection::hold_grant(std::unique_ptr<BodyGrant> grant) { grant_ = std::move(grant); }

std::uint64_t HttpConnection::release_grant() {
  if (!grant_) return 0;
  const std::uint64_t bytes = grant_->bytes;
  grant_.reset();
  return bytes;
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

HttpConnection::HttpConnection(int fd, std::string peer_ip, milliseconds io_timeout, int peer_port)
    : fd_(fd), peer_ip_(std::move(peer_ip)), peer_port_(peer_port), io_timeout_(io_timeout) {}

bool peer_is_current_user(const HttpConnection& conn) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(conn.fd(), reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET)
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
  head_since_ = Clock::now();
  body_state_ = BodyState::NotReadAhead;
  body_limit_ = 0;
  body_.clear();
  held_head_ = RequestHead{};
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

void HttpConnection::begin_body(RequestHead head, std::uint64_t limit, Clock::time_point deadline) {
  held_head_ = std::move(head);
  body_limit_ = limit;
  body_deadline_ = deadline;
  body_.clear();
  body_state_ = BodyState::Reading;
  if (held_head_.content_length && *held_head_.content_length > limit) {
    broken_ = true;  // the rest is never read
    body_state_ = BodyState::TooLarge;
  }
}

std::uint64_t HttpConnection::body_need() const {
  if (held_head_.content_length) return std::min(*held_head_.content_length, body_limit_);
  return body_limit_;
}

BodyState HttpConnection::read_body_ahead(milliseconds linger) {
  if (body_state_ != BodyState::Reading || !parser_ || !parser_->head_done) return body_state_;
  // At most this much per turn: the other connections get theirs.
  constexpr size_t kTurnBytes = size_t{8} << 20;
  auto& p = parser_->p;
  char out[65536];
  size_t turn = 0;
  auto fail = [&](BodyState why) {
    broken_ = true;
    body_.clear();
    return body_state_ = why;
  };
  for (;;) {
    // What has arrived, decoded from its chunks when it came chunked.
    while (!p.is_done() && in_off_ < in_.size()) {
      auto& b = p.get().body();
      b.data = out;
      b.size = sizeof out;
      boost::beast::error_code ec;
      size_t used = p.put(boost::asio::buffer(in_.data() + in_off_, in_.size() - in_off_), ec);
      in_off_ += used;
      const size_t got = sizeof out - b.size;
      b.data = nullptr;
      b.size = 0;
      if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
      if (ec) return fail(BodyState::Broken);
      if (got > 0) {
        if (body_.size() + got > body_limit_) return fail(BodyState::TooLarge);
        // The buffer grows in pieces as bytes arrive, never copying them.
        body_.append(std::string_view(out, got));
      }
      if (used == 0 && got == 0) break;
    }
    if (p.is_done()) return body_state_ = BodyState::Complete;
    // A chunk's size line longer than any head: not a body we can read.
    if (in_.size() - in_off_ > kMaxRequestHeadBytes) return fail(BodyState::Broken);
    drop_consumed_input();
    if (peer_closed_) {
      broken_ = true;
      return body_state_ = BodyState::Truncated;
    }
    if (turn >= kTurnBytes) return body_state_;
    char raw[65536];
    ssize_t got = ::recv(fd_, raw, sizeof raw, 0);
    if (got > 0) {
      in_.append(raw, static_cast<size_t>(got));
      turn += static_cast<size_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Nothing more for now: worth a moment's wait while the body streams
      // in, none while it trickles.
      if (linger.count() > 0 && wait_readable(linger)) continue;
      return body_state_;
    }
    peer_closed_ = true;  // closed (0) or reset
  }
}

void HttpConnection::expire_body() {
  if (body_state_ != BodyState::Reading) return;
  broken_ = true;
  body_.clear();
  body_state_ = BodyState::TimedOut;
}

BodyBuffer HttpConnection::take_body() { return std::move(body_); }

bool HttpConnection::head_started() const { return in_off_ < in_.size(); }

bool HttpConnection::wait_readable(milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

bool HttpConnection::reusable() const { return !broken_ && !peer_closed_ && !finished_ && body_complete(); }

// ---- the pool and the serving loop ----

struct ThreadedHTTPServer::Shared {
  RequestHandler on_request;
  BadHeadHandler on_bad_head;
  RefusalHandler refuse;
  BodyPlan body_plan;
  ConnectionLimits limits;
  int wake[2] = {-1, -1};
  std::shared_ptr<BodyBudget> budget = std::make_shared<BodyBudget>();
  // Connections the loop holds that wait for room among the bytes in
  // flight; while there are any, a thread takes no room for a new body
  // before them.
  std::atomic<size_t> grant_waiters[2] = {0, 0};  // large bodies, small ones

  // A connection on its way to a thread: one accepted a moment ago (its
  // descriptor and peer; the thread makes the connection object, so that
  // what a connection allocates is made and freed on pool threads), or one
  // that waited in the loop.
  struct Handoff {
    std::unique_ptr<HttpConnection> conn;
    int fd = -1;
    sockaddr_in peer_addr{};
    Handoff() = default;
    explicit Handoff(std::unique_ptr<HttpConnection> c) : conn(std::move(c)) {}
    Handoff(int fd, const sockaddr_in& peer) : fd(fd), peer_addr(peer) {}
    Handoff(Handoff&& o) noexcept : conn(std::move(o.conn)), fd(std::exchange(o.fd, -1)), peer_addr(o.peer_addr) {}
    Handoff& operator=(Handoff&& o) noexcept {
      if (this != &o) {
        drop();
        conn = std::move(o.conn);
        fd = std::exchange(o.fd, -1);
        peer_addr = o.peer_addr;
      }
      return *this;
    }
    ~Handoff() { drop(); }
    explicit operator bool() const { return conn || fd >= 0; }
    void drop() {
      conn.reset();
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  };

  // A thread with nothing to do, waiting for a connection handed to it.
  struct Idle {
    std::condition_variable wake;
    Handoff next;
  };

  std::mutex mu;
  std::vector<Idle*> idle;                            // the latest to finish last
  std::deque<Handoff> queue;  // waiting for a thread
  size_t threads = 0;
  bool stopped = false;
  std::vector<std::unique_ptr<HttpConnection>> returned;  // waiting for bytes again, back to the loop
  std::atomic<bool> any_returned{false};
  // Open connections the loop does not hold: queued, on a thread, or on
  // their way back.
  std::atomic<size_t> away{0};

  // Threads left waiting for work after a request, and how long they wait:
  // a busy page does not pay for a new thread on every request.
  static constexpr size_t kMaxIdle = 64;
  static constexpr std::chrono::seconds kIdleWait{10};
  // How long a thread waits for the first bytes of a head before it gives the
  // connection back to the loop: a silent connection costs a thread this
  // long once, never longer.
  static constexpr milliseconds kFirstBytesWait{20};
  // How long a thread waits for more of a body that has stopped arriving
  // before it gives the connection back to the loop: a body that streams is
  // read in one go, one that trickles costs a thread this long per piece.
  static constexpr milliseconds kBodyLinger{2};
  // A request that held more of the bytes in flight than this gives the
  // freed memory back to the system when done.
  static constexpr std::uint64_t kReleaseAfterBytes = std::uint64_t{16} << 20;

  // Room among the bytes in flight for the body `conn` reads; false when
  // there is none yet (or others wait for it first, unless `first`).
  bool take_grant(HttpConnection& conn, bool first) {
    if (conn.has_grant()) return true;
    const std::uint64_t need = conn.body_need();
    if (!first && grant_waiters[BodyBudget::is_small(need)].load() > 0) return false;
    if (!budget->try_take(need)) return false;
    conn.hold_grant(std::make_unique<HttpConnection::BodyGrant>(budget, need));
    // The time it waited for room was spent on others' bodies, not its own.
    conn.restart_body_deadline(Clock::now() + limits.body_deadline);
    return true;
  }

  // Gives a connection that waits for bytes (or room) back to the loop;
  // false when serving has stopped (the connection is then closed).
  bool give_back(std::unique_ptr<HttpConnection>& conn) {
    std::lock_guard<std::mutex> lock(mu);
    if (stopped) {
      away.fetch_sub(1);
      conn.reset();
      return false;
    }
    returned.push_back(std::move(conn));
    any_returned = true;
    wake_loop();
    return true;
  }

  // Runs the handler for one request; true when the connection is to carry
  // another one.
  bool answer(HttpConnection& conn, RequestHead head, std::uint64_t max_body) {
    bool keep = false;
    {
      Request request(conn, std::move(head), max_body, limits.body_deadline);
      try {
        keep = on_request(request);
      } catch (...) {
        keep = false;
      }
    }
    if (conn.release_grant() > kReleaseAfterBytes) platform::release_free_memory();
    return keep && conn.reusable();
  }

  ~Shared() {
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
  }

  void wake_loop() {
    char c = 1;
    [[maybe_unused]] auto r = ::write(wake[1], &c, 1);  // a full pipe wakes the loop as well
  }

  // Hands a connection that has bytes to read (or was just accepted) to a
  // waiting thread, else to a new one while the pool has room, else queues
  // it for the next thread to finish.
  static void submit(const std::shared_ptr<Shared>& self, Handoff h) {
    Shared& s = *self;
    std::unique_lock<std::mutex> lock(s.mu);
    if (s.stopped) return;  // closed with `h`
    s.away.fetch_add(1);
    if (!s.idle.empty()) {
      Idle* t = s.idle.back();
      s.idle.pop_back();
      t->next = std::move(h);
      t->wake.notify_one();
      return;
    }
    if (s.threads >= std::max<size_t>(1, s.limits.max_threads)) {
      s.queue.push_back(std::move(h));
      return;
    }
    ++s.threads;
    try {
      auto first = std::make_shared<Handoff>(std::move(h));
      std::thread([self, first] { self->run(std::move(*first)); }).detach();
    } catch (const std::system_error&) {
      --s.threads;
      s.away.fetch_sub(1);  // no thread could be made: drop this connection, keep serving
    }
  }

  void run(Handoff h) {
    Idle me;
    for (;;) {
      serve(std::move(h));
      std::unique_lock<std::mutex> lock(mu);
      if (!queue.empty()) {
        h = std::move(queue.front());
        queue.pop_front();
        continue;
      }
      if (stopped || idle.size() >= kMaxIdle) break;
      idle.push_back(&me);
      if (!me.wake.wait_for(lock, kIdleWait, [&] { return static_cast<bool>(me.next) || stopped; }) || !me.next) {
        idle.erase(std::find(idle.begin(), idle.end(), &me));  // waited long enough, or stopped
        break;
      }
      h = std::move(me.next);
    }
    std::lock_guard<std::mutex> lock(mu);
    --threads;
  }

  // Ends the threads waiting for work (on stop).
  void wake_idle() {
    std::lock_guard<std::mutex> lock(mu);
    for (Idle* t : idle) t->wake.notify_one();
  }

  // Reads what the connection holds and answers every request it holds
  // whole; a connection whose next head is not there yet goes back to the
  // loop, which holds no thread for it while it waits.
  void serve(Handoff h) {
    if (!h.conn) {
      int one = 1;
      ::setsockopt(h.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      char ip[INET_ADDRSTRLEN] = {0};
      ::inet_ntop(AF_INET, &h.peer_addr.sin_addr, ip, sizeof ip);
      h.conn = std::make_unique<HttpConnection>(std::exchange(h.fd, -1), ip, limits.io_timeout,
                                                ntohs(h.peer_addr.sin_port));
      // Another user's process gets the refusal and nothing else.
      if (!peer_is_current_user(*h.conn)) {
        try {
          refuse ? refuse(*h.conn) : refuse_other_user(*h.conn);
        } catch (...) {
        }
        h.conn->finish();
        h.conn.reset();
        away.fetch_sub(1);
        return;
      }
      h.conn->begin_head();
    }
    std::unique_ptr<HttpConnection> conn = std::move(h.conn);
    for (;;) {
      if (conn->body_state() == BodyState::Reading) {
        // A body read ahead: what has arrived, if there is room for it.
        if (!take_grant(*conn, false) || conn->read_body_ahead(kBodyLinger) == BodyState::Reading) {
          give_back(conn);
          return;
        }
      }
      if (conn->body_state() != BodyState::NotReadAhead) {
        const std::uint64_t limit = conn->body_limit();
        if (!answer(*conn, conn->take_head(), limit)) {
          conn->finish();
          break;
        }
        conn->begin_head();
        continue;
      }
      RequestHead head;
      HeadError error;
      auto progress = conn->read_head(head, error);
      // A client sends its request right after it connects (or after the
      // previous answer): its first bytes are worth a short wait here, where
      // they wake this thread at once, rather than a round through the loop.
      if (progress == HttpConnection::HeadProgress::NeedMore && !conn->head_started() &&
          conn->wait_readable(kFirstBytesWait))
        progress = conn->read_head(head, error);
      if (progress == HttpConnection::HeadProgress::NeedMore) {
        give_back(conn);
        return;
      }
      if (progress == HttpConnection::HeadProgress::Closed) break;
      if (progress == HttpConnection::HeadProgress::Failed) {
        try {
          on_bad_head(*conn, error);
        } catch (...) {
        }
        conn->finish();
        break;
      }
      const bool has_body = head.chunked || (head.content_length && *head.content_length > 0);
      if (body_plan && has_body) {
        std::uint64_t limit = limits.max_body_bytes;
        try {
          limit = std::min(limit, body_plan(head));
        } catch (...) {
        }
        conn->begin_body(std::move(head), limit, Clock::now() + limits.body_deadline);
        continue;
      }
      if (!answer(*conn, std::move(head), limits.max_body_bytes)) {
        conn->finish();
        break;
      }
      conn->begin_head();
    }
    conn.reset();
    away.fetch_sub(1);
  }
};

const ConnectionLimits& ThreadedHTTPServer::limits() const { return shared_->limits; }

void ThreadedHTTPServer::set_refusal(RefusalHandler refuse) { shared_->refuse = std::move(refuse); }

void ThreadedHTTPServer::set_body_plan(BodyPlan plan) { shared_->body_plan = std::move(plan); }

ThreadedHTTPServer::ThreadedHTTPServer(const std::string& host, int port, RequestHandler on_request,
                                       BadHeadHandler on_bad_head, ConnectionLimits limits)
    : host_(host), shared_(std::make_shared<Shared>()) {
  shared_->on_request = std::move(on_request);
  shared_->on_bad_head = std::move(on_bad_head);
  shared_->limits = limits;
  {
    BodyBudget& b = *shared_->budget;
    b.large_free = std::max(limits.body_bytes_in_flight, limits.max_body_bytes);
    b.small_free = kSmallBodyShare;
    std::weak_ptr<Shared> weak = shared_;
    b.on_release = [weak] {
      if (auto s = weak.lock(); s && s->grant_waiters[0].load() + s->grant_waiters[1].load() > 0) s->wake_loop();
    };
  }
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
  shared_->wake_idle();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void ThreadedHTTPServer::shutdown() {
  stop_ = true;
  shared_->wake_loop();
}

void ThreadedHTTPServer::serve_forever() {
  const std::shared_ptr<Shared> shared = shared_;
  Shared& s = *shared;
  const size_t max_open = effective_max_connections(s.limits);
  // Connections waiting for bytes of their next head, oldest first.
  std::vector<std::unique_ptr<HttpConnection>> waiting, still;
  std::vector<pollfd> fds;
  Clock::time_point accept_paused_until{};
  auto open_count = [&] { return waiting.size() + s.away.load(); };
  auto reading_body = [](const HttpConnection& c) { return c.body_state() == BodyState::Reading; };
  // A body waiting for room is not late: it waits behind the bodies that hold
  // the room, each of them bound by its own deadline.
  auto waits_for_room = [&](const HttpConnection& c) { return reading_body(c) && !c.has_grant(); };
  // When a connection stops waiting: its head's deadline, or its body's.
  auto deadline_of = [&](const HttpConnection& c) {
    return reading_body(c) ? c.body_deadline() : c.head_since() + s.limits.head_deadline;
  };
  // Makes room for one more connection by closing the one that has waited
  // longest for its head; false when every open connection is being read
  // or answered. A request whose body is being read is never dropped.
  auto evict_oldest = [&]() {
    auto it = std::find_if(waiting.begin(), waiting.end(), [&](const auto& w) { return !reading_body(*w); });
    if (it == waiting.end()) return false;
    waiting.erase(it);
    return true;
  };

  while (!stop_) {
    if (s.any_returned.exchange(false)) {
      std::vector<std::unique_ptr<HttpConnection>> back;
      {
        std::lock_guard<std::mutex> lock(s.mu);
        back.swap(s.returned);
        s.away.fetch_sub(back.size());
      }
      for (auto& conn : back) {
        // Kept in order of waiting: a connection back from a thread started
        // waiting at its own time, and lands among the others there.
        auto at = std::upper_bound(waiting.begin(), waiting.end(), conn->head_since(),
                                   [](Clock::time_point t, const auto& w) { return t < w->head_since(); });
        waiting.insert(at, std::move(conn));
      }
    }

    // Bodies waiting for room among the bytes in flight get it in the order
    // they came, as others give theirs back.
    size_t waiting_for_room[2] = {0, 0};
    for (auto& w : waiting) {
      if (!reading_body(*w) || w->has_grant()) continue;
      const bool small = BodyBudget::is_small(w->body_need());
      if (waiting_for_room[small] == 0 && s.take_grant(*w, true)) continue;
      ++waiting_for_room[small];
    }
    s.grant_waiters[0] = waiting_for_room[0];
    s.grant_waiters[1] = waiting_for_room[1];

    auto now = Clock::now();
    // New connections wait in the backlog while every open one is being read
    // or answered and the bound is reached.
    const bool room = open_count() < max_open || !waiting.empty();
    const bool accepting = room && now >= accept_paused_until;
    fds.clear();
    fds.push_back({accepting ? listen_fd_ : -1, POLLIN, 0});
    fds.push_back({s.wake[0], POLLIN, 0});
    int timeout = static_cast<int>(accept_timeout_.count());
    for (const auto& w : waiting) {
      // A body without room is not read until it has some.
      const bool watched = !reading_body(*w) || w->has_grant();
      fds.push_back({watched ? w->fd() : -1, POLLIN, 0});
      if (!waits_for_room(*w)) timeout = std::min(timeout, ms_until(deadline_of(*w), now));
    }
    if (!room) timeout = std::min(timeout, 20);  // until a thread is done with one
    else if (!accepting) timeout = std::min(timeout, ms_until(accept_paused_until, now));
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

    // Bytes arrived: a thread reads them. Past the deadline: a head is
    // closed, a body answered as late.
    now = Clock::now();
    still.clear();
    for (size_t i = 0; i < waiting.size(); ++i) {
      if (!waits_for_room(*waiting[i]) && now >= deadline_of(*waiting[i])) {
        if (!reading_body(*waiting[i])) continue;  // too slow, or silent: closed below
        waiting[i]->expire_body();
        Shared::submit(shared, Shared::Handoff(std::move(waiting[i])));
      } else if (fds[i + 2].revents) {
        Shared::submit(shared, Shared::Handoff(std::move(waiting[i])));
      } else {
        still.push_back(std::move(waiting[i]));
      }
    }
    waiting.swap(still);
    still.clear();

    // New connections, a bounded batch per round, each straight to a thread
    // (a client usually sends its request with the connection).
    if (!accepting || !(fds[0].revents & POLLIN)) continue;
    for (int n = 0; n < 64; ++n) {
      if (open_count() >= max_open && !evict_oldest()) break;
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
      Shared::submit(shared, Shared::Handoff(fd, peer));
    }
  }

  // Stopped: connections not yet being answered are closed.
  waiting.clear();
  std::deque<Shared::Handoff> dropped;
  std::vector<std::unique_ptr<HttpConnection>> back;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.stopped = true;
    dropped.swap(s.queue);
    back.swap(s.returned);
    s.away.fetch_sub(dropped.size() + back.size());
  }
  s.wake_idle();
}

}  // namespace larkspan::server
