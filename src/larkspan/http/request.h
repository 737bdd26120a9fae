// One HTTP request as a handler sees it: the method, the still-encoded
// target, the headers in order, the peer's address, and a reader for the
// body that is left on the connection. Every program that serves loopback
// HTTP (the API server, the plug-in worker, the desktop page server, the
// watchdog's status endpoint) reads its requests as this.
//
// A Request borrows the connection for the length of one request and is used
// on that connection's thread only. The body is read at most once: a second
// read gives no bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "larkspan/common/errors.h"
#include "larkspan/http/http_server.h"

namespace larkspan::server {

// A body longer than the reader's limit; nothing past the limit was kept.
class BodyTooLarge : public Error {
 public:
  explicit BodyTooLarge(std::uint64_t limit)
      : Error("request body over " + std::to_string(limit) + " bytes"), limit(limit) {}
  std::uint64_t limit;
};

// The refusal of a body that ended before its declared end.
inline constexpr std::string_view kBodyEndedEarly = "请求体不完整：连接在请求体读完之前关闭";

class Request {
 public:
  // Bodies are read up to `max_body_bytes`, and must arrive whole within
  // `body_deadline` of the start of their read.
  Request(HttpConnection& conn, RequestHead head, std::uint64_t max_body_bytes = ConnectionLimits{}.max_body_bytes,
          std::chrono::milliseconds body_deadline = ConnectionLimits{}.body_deadline)
      : conn_(&conn), head_(std::move(head)), max_body_bytes_(max_body_bytes), body_deadline_(body_deadline) {}

  const std::string& method() const { return head_.method; }
  // The request target exactly as received (path and query, still encoded).
  const std::string& target() const { return head_.target; }
  const std::string& request_line() const { return head_.request_line; }
  const RequestHead& head() const { return head_; }
  const std::string& client_ip() const { return conn_->peer_ip(); }
  HttpConnection& connection() const { return *conn_; }

  // A header, looked up without regard to case (the first of its name).
  std::optional<std::string> header(std::string_view name) const;
  // How many headers of that name the request holds.
  size_t header_count(std::string_view name) const;

  // The declared Content-Length (the head parser has checked it); no value
  // when there is none.
  std::optional<std::uint64_t> content_length() const { return head_.content_length; }
  // True when the request carries a body: a length above 0, or chunks.
  bool has_body() const { return head_.chunked || (head_.content_length && *head_.content_length > 0); }

  // The body as the client sent it, its chunks joined when it came chunked;
  // fewer bytes when the client closed early (body_complete() is then
  // false). No value when there is no body, it holds no byte, or it was read
  // already. The buffer grows as bytes arrive: a declared length reserves
  // nothing by itself. Throws BodyTooLarge past the limit, ValueError
  // "读取请求体超时" when the body does not arrive in time and ValueError for
  // chunks that break their framing.
  std::optional<std::string> read_body();
  // The same, kept in pieces (see body_buffer.h).
  std::optional<BodyBuffer> read_body_buffer();
  // True when the body was read to its end (at once for a request without one).
  bool body_complete() const { return conn_->body_complete(); }
  // What became of a body the server read ahead of the handler.
  BodyState body_state() const { return conn_->body_state(); }
  // The largest body read_body gives.
  std::uint64_t max_body_bytes() const { return max_body_bytes_; }

 private:
  HttpConnection* conn_;
  RequestHead head_;
  std::uint64_t max_body_bytes_;
  std::chrono::milliseconds body_deadline_;
  bool body_consumed_ = false;
};

}  // namespace larkspan::server
