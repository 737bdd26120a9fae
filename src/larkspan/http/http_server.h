// The threaded HTTP server: one listening IPv4 socket on a loopback address,
// request heads awaited together on the serving loop's own thread, and each
// request whose head has arrived whole answered on a thread of a bounded
// pool.
//
// A connection holds no thread while it is idle or its head trickles in: the
// serving loop watches it and hands it to a pool thread whenever bytes
// arrive; the thread reads them and answers the request once its head is
// whole, else gives the connection back at once. A connection whose head has
// not arrived whole within the head deadline (a slow or silent client) is
// closed. Connections beyond the pool's size wait in a queue for the next
// free thread.
// Connections held open are bounded too; past the bound the connection that
// has waited longest for its head is closed to make room. The request head
// is parsed with Boost.Beast. A server with a body plan (set_body_plan) has
// each body read into memory the way heads are, a thread taking only the
// bytes that have arrived, up to the limit the plan gives its request and
// within a deadline of its own, and the handler runs once the body is whole
// (or has failed); the bytes of all bodies being read together are bounded
// too, and a body past the bound waits unread until others are done.
// Without a plan the body is left on the connection for the handler to read
// (or not), within its deadline. The listening
// socket allows a quick restart over lingering (TIME_WAIT) connections but
// never shares a port that another socket holds (no SO_REUSEPORT).
//
// Only processes of the server's own user are served: before anything is
// read, the owner of the client's socket is looked up in the kernel's socket
// tables, and a connection of another user (or of an owner that cannot be
// told) gets the refusal answer and nothing else.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "larkspan/common/errors.h"
#include "larkspan/http/body_buffer.h"

namespace larkspan::server {

class Request;

// Raised when the listening socket cannot be bound; `code` is the errno value.
class BindError : public OSError {
 public:
  BindError(const std::string& what, int code) : OSError(what), code(code) {}
  int code;
};

// The request line and headers together may hold this many bytes.
inline constexpr size_t kMaxRequestHeadBytes = 64 * 1024;

// What one server allows a connection. The defaults hold for every program;
// the environment may shorten or widen them (tests do):
//   LARKSPAN_HTTP_HEAD_DEADLINE_MS, LARKSPAN_HTTP_BODY_DEADLINE_MS,
//   LARKSPAN_HTTP_IO_TIMEOUT_MS, LARKSPAN_HTTP_MAX_THREADS,
//   LARKSPAN_HTTP_MAX_CONNECTIONS.
struct ConnectionLimits {
  // Requests answered at once, each on a thread of its own; more wait.
  size_t max_threads = 128;
  // Connections held open, idle ones included; the descriptor limit of the
  // process lowers it further (see effective_max_connections).
  size_t max_connections = 4096;
  // A request head arrives whole within this from the moment the connection
  // starts waiting for it (accepted, or done with its previous request).
  std::chrono::milliseconds head_deadline{30000};
  // A request body arrives whole within this from the start of its read.
  std::chrono::milliseconds body_deadline{60000};
  // One wait for bytes to read or room to write lasts at most this.
  std::chrono::milliseconds io_timeout{30000};
  // The largest body Request::read_body gives (BodyTooLarge past it).
  std::uint64_t max_body_bytes = std::uint64_t{256} << 20;
  // Bodies read ahead (set_body_plan) hold at most this many bytes together,
  // counted by what each may grow to; a body of at most kSmallBodyBytes
  // counts against a share of its own, so that small requests never wait
  // behind large uploads. Never less than max_body_bytes.
  std::uint64_t body_bytes_in_flight = std::uint64_t{256} << 20;

  // The defaults with the environment's overrides applied.
  static ConnectionLimits from_environment();
};

// Bodies up to this size count against the small bodies' share of the bytes
// in flight (kSmallBodyShare bytes), never against the large ones'.
inline constexpr std::uint64_t kSmallBodyBytes = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kSmallBodyShare = std::uint64_t{64} << 20;

// max_connections, lowered so that descriptors stay free for the files,
// databases and child processes of the program: the soft descriptor limit
// less a reserve, never below a small floor.
size_t effective_max_connections(const ConnectionLimits& limits);

// A request head as received.
struct RequestHead {
  std::string method;        // exactly as sent (case kept)
  std::string target;        // still percent-encoded
  std::string version;       // "HTTP/1.1", "HTTP/1.0"
  std::string request_line;  // "GET /health HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  // The body's framing, as the parser read it: a declared length, or chunks.
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
};

// A head the server could not take. `what` is the parser's description.
struct HeadError {
  enum class Kind {
    Malformed,            // not an HTTP request head
    TooLarge,             // longer than kMaxRequestHeadBytes
    BadContentLength,     // not a number, negative, or two that differ
    BadTransferEncoding,  // a coding other than chunked, or chunked twice or beside a length
  };
  Kind kind = Kind::Malformed;
  std::string what;
};

// What became of a body read ahead of its request's handler.
enum class BodyState {
  NotReadAhead,  // left on the connection for the handler (or no body)
  Reading,       // still arriving
  Complete,      // whole, held by the connection
  Truncated,     // the client closed before its end
  TooLarge,      // over the request's limit; the rest was not read
  TimedOut,      // not whole within the body deadline
  Broken,        // chunks that break their framing
};

// One accepted connection. Used by one thread at a time: the serving loop
// while it waits for bytes, then the pool thread reading and answering.
class HttpConnection {
 public:
  using Clock = std::chrono::steady_clock;

  HttpConnection(int fd, std::string peer_ip, std::chrono::milliseconds io_timeout, int peer_port = 0);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  const std::string& peer_ip() const { return peer_ip_; }
  int peer_port() const { return peer_port_; }

  // Writes everything; throws OSError when the peer is gone and
  // TimeoutError when it takes no bytes within the I/O time-out.
  void write_all(std::string_view bytes);
  // Ends the connection: no more writes, unread input drained briefly, closed.
  void finish();

  // Up to `n` bytes of the current request's body, decoded from its chunks
  // when it came chunked; 0 at the body's end, and when the client closed
  // before it (body_complete() then stays false). Throws TimeoutError when
  // `deadline` passes or no byte arrives within the I/O time-out, and
  // ValueError for a chunked body that breaks its framing.
  size_t read_body_some(char* buf, size_t n, Clock::time_point deadline);
  // True once the current request's body has been read to its end (at once
  // for a request without a body).
  bool body_complete() const;

  // ---- a body read ahead of its handler ----
  BodyState body_state() const { return body_state_; }
  // The limit the body was read against (0 when not read ahead).
  std::uint64_t body_limit() const { return body_limit_; }
  // The body read ahead, once (empty when there was none or it failed).
  BodyBuffer take_body();

  // ---- the serving loop's side ----
  enum class HeadProgress { NeedMore, Done, Closed, Failed };
  // Starts waiting for the next request's head (bytes already read past the
  // previous request count as its first bytes); its deadline counts from now.
  void begin_head();
  Clock::time_point head_since() const { return head_since_; }
  // Reads what the socket holds without waiting and parses it. Done: `head`
  // is filled. Failed: `error` says why. Closed: the peer went away.
  HeadProgress read_head(RequestHead& head, HeadError& error);
  // The same over the bytes already read, without touching the socket.
  HeadProgress parse_head(RequestHead& head, HeadError& error);
  // True once a byte of the awaited head has been read.
  bool head_started() const;
  // Waits at most `timeout` for bytes to read; true when some are there (or
  // the peer closed).
  bool wait_readable(std::chrono::milliseconds timeout);
  // True when the connection can carry the next request: the current one's
  // body was read to its end and nothing failed.
  bool reusable() const;
  int fd() const { return fd_; }

  // Starts reading the body of the request whose head `head` just arrived,
  // up to `limit` bytes, whole by `deadline`; the head is held until the
  // body is done. A declared length over the limit ends it at once
  // (TooLarge).
  void begin_body(RequestHead head, std::uint64_t limit, Clock::time_point deadline);
  // Bytes the body may still grow to (the declared length, else the limit):
  // what it holds of the bytes in flight.
  std::uint64_t body_need() const;
  Clock::time_point body_deadline() const { return body_deadline_; }
  // A body that waited for room among the bytes in flight is given its
  // whole time from when it has some.
  void restart_body_deadline(Clock::time_point deadline) { body_deadline_ = deadline; }
  // Reads what the socket holds without waiting (and what comes within
  // `linger` after it) into the body; the body's state afterwards.
  BodyState read_body_ahead(std::chrono::milliseconds linger);
  // The body did not arrive in time.
  void expire_body();
  // The head held while the body was read.
  RequestHead take_head() { return std::move(held_head_); }

  // What the connection holds of the bytes in flight; released when the
  // connection is done with its request or closed.
  struct BodyGrant;
  void hold_grant(std::unique_ptr<BodyGrant> grant);
  bool has_grant() const { return grant_ != nullptr; }
  // The bytes given back (0 when it held none).
  std::uint64_t release_grant();

 private:
  struct Parser;
  // Waits until readable (false on time-out) and reads raw bytes; 0 when the
  // peer closed.
  size_t recv_some(char* buf, size_t n, Clock::time_point deadline);
  void drop_consumed_input();

  int fd_;
  std::string peer_ip_;
  int peer_port_ = 0;
  std::chrono::milliseconds io_timeout_;
  std::string in_;     // bytes read and not yet parsed, from in_off_ on
  size_t in_off_ = 0;
  std::unique_ptr<Parser> parser_;
  Clock::time_point head_since_{};
  bool broken_ = false;
  bool peer_closed_ = false;
  bool finished_ = false;
  BodyState body_state_ = BodyState::NotReadAhead;
  std::uint64_t body_limit_ = 0;
  Clock::time_point body_deadline_{};
  BodyBuffer body_;
  RequestHead held_head_;
  std::unique_ptr<BodyGrant> grant_;
};

// True when the client's end of `conn` is a socket of the current user's
// (one lookup in the socket tables). Logs nothing.
bool peer_is_current_user(const HttpConnection& conn);

// The plain-text 403 that refuses another user's connection.
void refuse_other_user(HttpConnection& conn);

class ThreadedHTTPServer {
 public:
  // Called on a pool thread once a request's head has arrived whole. Returns
  // true when the connection is to carry another request (the layer then
  // waits for the next head without holding the thread); false ends it.
  using RequestHandler = std::function<bool(Request&)>;
  // Called on a pool thread for a head the layer refused; the connection
  // ends afterwards. A head that never came gets no answer: it is closed.
  using BadHeadHandler = std::function<void(HttpConnection&, const HeadError&)>;
  // Called on a pool thread for a connection of another user's process,
  // before anything of it is read; the connection ends afterwards.
  using RefusalHandler = std::function<void(HttpConnection&)>;
  // Called on a pool thread for a head that announces a body: the most
  // bytes that request's body may hold (never more than max_body_bytes).
  using BodyPlan = std::function<std::uint64_t(const RequestHead&)>;

  // Binds (host must be a numeric IPv4 address) and listens at once.
  // Throws BindError when the address cannot be bound.
  ThreadedHTTPServer(const std::string& host, int port, RequestHandler on_request, BadHeadHandler on_bad_head,
                     ConnectionLimits limits = ConnectionLimits::from_environment());
  ~ThreadedHTTPServer();
  ThreadedHTTPServer(const ThreadedHTTPServer&) = delete;
  ThreadedHTTPServer& operator=(const ThreadedHTTPServer&) = delete;

  // The bound address and port (the real port when 0 was asked for).
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  const ConnectionLimits& limits() const;

  // Answers a connection of another user's process instead of the handlers
  // (default: refuse_other_user). Set it before serving.
  void set_refusal(RefusalHandler refuse);
  // Reads every body ahead of its handler, up to the limit `plan` gives its
  // request (see the top of this file). Set it before serving.
  void set_body_plan(BodyPlan plan);

  // The serving loop never waits longer than this at once; serving simply
  // goes on.
  void set_accept_timeout(std::chrono::milliseconds t) { accept_timeout_ = t; }

  // Serves until shutdown() is called; then closes the connections that
  // wait for a head or a thread. Requests being answered are not waited for.
  void serve_forever();
  // Stops serve_forever() from any thread.
  void shutdown();

 private:
  struct Shared;
  int listen_fd_ = -1;
  std::string host_;
  int port_ = 0;
  std::shared_ptr<Shared> shared_;
  std::chrono::milliseconds accept_timeout_{30000};
  std::atomic<bool> stop_{false};
};

// Binds a throw-away socket to (host, port) with the listening socket's
// options and closes it again; returns 0 on success, else the errno value.
int probe_bind(const std::string& host, int port);

// True when `host` is a numeric loopback IPv4 address (127.0.0.0/8).
bool is_loopback_ipv4(const std::string& host);

}  // namespace larkspan::server
