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

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "larkspan/http/http_server.h"

namespace larkspan::server {

class Request {
 public:
  Request(HttpConnection& conn, RequestHead head) : conn_(&conn), head_(std::move(head)) {}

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

  // The declared Content-Length; no value when absent. ValueError for a
  // length that is not a whole number or is negative.
  std::optional<long long> content_length() const;
  // Exactly Content-Length bytes (fewer when the client closes early); no
  // value when the length is 0 or absent, or the body was read already.
  // ValueError "读取请求体超时" when the client stops sending.
  std::optional<std::string> read_body();

 private:
  HttpConnection* conn_;
  RequestHead head_;
  bool body_consumed_ = false;
};

// Reads the next request on `conn`. No value when the peer closed before
// sending anything or the head did not arrive in time (nothing is answered
// then), nor when the head is malformed: `bad_head` answers that one.
std::optional<Request> read_request(HttpConnection& conn, const std::function<void()>& bad_head);

}  // namespace larkspan::server
