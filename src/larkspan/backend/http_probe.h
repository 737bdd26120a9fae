// Small loopback HTTP requests and TCP probes of the back-end control.
//
// http_request sends one request and reports the final status, or why there
// was none; it never throws. port_accepts tries one TCP connection. A program
// found on a port is used only when it runs as the current user: the port
// owner checks ask the socket tables.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace larkspan::backend {

struct HttpResult {
  long status = 0;          // final HTTP status; 0 when no answer came
  std::string error_type;   // set when the request failed: "TimeoutError", "ConnectionError", ...
  std::string error_text;
  std::string body;         // only when asked for

  bool failed() const { return !error_type.empty(); }
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::optional<std::string> json_body;  // sent with Content-Type: application/json
  std::vector<std::string> headers;      // "Name: value"
  double timeout = 2.0;                   // connecting and the whole exchange
  bool follow_redirects = true;
  bool keep_body = false;
  // For the update check: the time-out applies to connecting and to each
  // read (a stalled answer), instead of the whole exchange.
  bool per_read_timeout = false;
  std::string user_agent;
  // Only these schemes (and, on redirects, only https beyond the first).
  std::string protocols = "http";
};

HttpResult http_request(const HttpRequest& request);

// GET url; true exactly for status 200 within `timeout` seconds.
bool get_is_200(const std::string& url, double timeout);

// True when a TCP connection to 127.0.0.1:port succeeds within `timeout`.
bool port_accepts(int port, double timeout);

// What listens on the loopback port is a program of the current user's, or
// of another user's (neither when nothing listens there).
bool port_is_current_users(int port);
bool port_is_other_users(int port);

// The window's plain words for a port that another user's program holds.
std::string other_user_port_message(int port);
// ... and for a port where a server of another data folder answers.
std::string other_data_dir_port_message(int port, const std::string& theirs, const std::string& ours);
// ... and for a port that a program of this user holds that is no server of
// ours (another application's web server).
std::string foreign_program_port_message(int port);

}  // namespace larkspan::backend
