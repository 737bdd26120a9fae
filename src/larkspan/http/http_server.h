// The threaded HTTP/1.0 server: one listening IPv4 socket on a loopback
// address, one new detached thread per accepted connection, one request per
// connection.
//
// The request head is parsed with Boost.Beast; the body is left on the
// connection for the handler to read (or not). Every wait on a connection is
// bounded by a read time-out, so a silent client ends as a failure instead of
// holding a thread for ever. The listening socket allows a quick restart over
// lingering (TIME_WAIT) connections but never shares a port that another socket
// holds (no SO_REUSEPORT).
//
// Only processes of the server's own user are served: before anything is
// read, the owner of the client's socket is looked up in the kernel's socket
// tables, and a connection of another user (or of an owner that cannot be
// told) gets the refusal answer and nothing else.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "larkspan/common/errors.h"

namespace larkspan::server {

// Raised when the listening socket cannot be bound; `code` is the errno value.
class BindError : public OSError {
 public:
  BindError(const std::string& what, int code) : OSError(what), code(code) {}
  int code;
};

// One accepted connection. Reads wait at most `read_timeout` for data.
class HttpConnection {
 public:
  HttpConnection(int fd, std::string peer_ip, std::chrono::milliseconds read_timeout, int peer_port = 0);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Up to `n` bytes; 0 when the peer closed. Throws TimeoutError when nothing
  // arrives within the read time-out, OSError on a socket failure. Bytes left
  // over from parsing the head are returned first.
  size_t read_some(char* buf, size_t n);
  // Writes everything; throws OSError when the peer is gone.
  void write_all(std::string_view bytes);
  // Ends the connection: no more writes, unread input drained briefly, closed.
  void finish();

  const std::string& peer_ip() const { return peer_ip_; }
  int peer_port() const { return peer_port_; }
  void push_back_input(std::string bytes) { pending_ = std::move(bytes) + pending_; }

 private:
  friend bool peer_is_current_user(const HttpConnection& conn);
  int fd_;
  std::string peer_ip_;
  int peer_port_ = 0;
  std::chrono::milliseconds read_timeout_;
  std::string pending_;
  bool finished_ = false;
};

// True when the client's end of `conn` is a socket of the current user's
// (one lookup in the socket tables). Logs nothing.
bool peer_is_current_user(const HttpConnection& conn);

// A request head as received.
struct RequestHead {
  std::string method;        // exactly as sent (case kept)
  std::string target;        // still percent-encoded
  std::string version;       // "HTTP/1.1", "HTTP/1.0"
  std::string request_line;  // "GET /health HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in order
};

// The request line and headers together may hold this many bytes.
inline constexpr size_t kMaxRequestHeadBytes = 64 * 1024;

// A request head longer than kMaxRequestHeadBytes (a query of 100,000
// characters): the client's fault, told in the server's own answer form.
class RequestHeadTooLarge : public ValueError {
 public:
  using ValueError::ValueError;
};

// Reads and parses a request head. Returns false when the peer closed before
// sending anything. Throws RequestHeadTooLarge for a head past the limit,
// ValueError for another malformed head (`what` names the fault) and
// TimeoutError when the head does not arrive in time.
bool read_request_head(HttpConnection& conn, RequestHead& head);

class ThreadedHTTPServer {
 public:
  // Called on the connection's own thread; it answers and returns.
  using ConnectionHandler = std::function<void(HttpConnection&)>;

  // Binds (host must be a numeric IPv4 address) and listens at once.
  // Throws BindError when the address cannot be bound.
  ThreadedHTTPServer(const std::string& host, int port, ConnectionHandler handler,
                     std::chrono::milliseconds read_timeout = std::chrono::seconds(30));
  ~ThreadedHTTPServer();
  ThreadedHTTPServer(const ThreadedHTTPServer&) = delete;
  ThreadedHTTPServer& operator=(const ThreadedHTTPServer&) = delete;

  // The bound address and port (the real port when 0 was asked for).
  const std::string& host() const { return host_; }
  int port() const { return port_; }

  // Answers a connection of another user's process instead of the handler
  // (default: a plain-text 403), on the connection's thread, before anything
  // of the request is read. Set it before serving.
  void set_refusal(ConnectionHandler refuse) { refuse_ = std::move(refuse); }

  // An accept wait never lasts longer than this; serving simply goes on.
  void set_accept_timeout(std::chrono::milliseconds t) { accept_timeout_ = t; }

  // Accepts connections until shutdown() is called. Request threads are
  // detached and not waited for.
  void serve_forever();
  // Stops serve_forever() from any thread.
  void shutdown();

 private:
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::string host_;
  int port_ = 0;
  ConnectionHandler handler_;
  ConnectionHandler refuse_;
  std::chrono::milliseconds read_timeout_;
  std::chrono::milliseconds accept_timeout_{30000};
  std::atomic<bool> stop_{false};
};

// Binds a throw-away socket to (host, port) with the listening socket's
// options and closes it again; returns 0 on success, else the errno value.
int probe_bind(const std::string& host, int port);

// The plain-text 403 that refuses another user's connection.
void refuse_other_user(HttpConnection& conn);

// True when `host` is a numeric loopback IPv4 address (127.0.0.0/8).
bool is_loopback_ipv4(const std::string& host);

}  // namespace larkspan::server
