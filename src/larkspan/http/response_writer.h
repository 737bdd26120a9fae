// The answer to one HTTP request, built in memory and sent whole: a status
// line, headers, a body, plus the envelope writers for JSON answers. Every
// program that serves loopback HTTP writes its answers through it.
//
// Nothing reaches the connection before flush(), so a handler that fails
// half-way can discard() what it began and answer once with an error. The
// writer's owner may set a hook that runs right after every status line (an
// access log line, headers every answer carries such as CORS) and one that
// runs right before the blank line ending the headers (headers every answer
// ends with, such as Connection). Used on the request's own thread only; the
// connection must outlive the writer.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "larkspan/common/json.h"
#include "larkspan/http/http_server.h"

namespace larkspan::server {

class ResponseWriter {
 public:
  // Runs after the status line is written, with the status.
  using StatusHook = std::function<void(ResponseWriter&, int status)>;

  // `version` is the one of the status line ("HTTP/1.0").
  explicit ResponseWriter(HttpConnection& conn, std::string version = "HTTP/1.0")
      : conn_(&conn), version_(std::move(version)) {}

  // Runs before the blank line that ends the headers.
  using HeadersDoneHook = std::function<void(ResponseWriter&)>;

  void on_status(StatusHook hook) { hook_ = std::move(hook); }
  void on_headers_done(HeadersDoneHook hook) { headers_done_hook_ = std::move(hook); }

  // Raw answers: start(), header()..., end_headers(), then body().
  void start(int status);
  void header(std::string_view name, std::string_view value);
  void end_headers();
  void body(std::string_view bytes);

  // A whole JSON answer: Content-Type and Content-Length, the body built in
  // full before anything is written.
  void send_json(int status, const Json& body);
  // The same with the body's JSON text given.
  void send_json_text(int status, std::string_view payload);
  // A whole answer after which the connection ends: Connection: close,
  // Content-Type and Content-Length, then the body.
  void send_closing(int status, std::string_view content_type, std::string_view body);
  // The success envelope {success: true, data, message} with 200.
  void send_success(Json data = nullptr, std::string_view message = "操作成功");
  // The same envelope around data that is JSON text already (as dumps_utf8
  // writes it), for answers written straight from stored rows.
  void send_success_text(std::string_view data_json, std::string_view message = "操作成功");
  // The same envelope with its data appended as JSON text by `write_data`
  // straight into the answer (an answer of megabytes is not copied again).
  void send_success_written(const std::function<void(std::string&)>& write_data,
                            std::string_view message = "操作成功");
  // The error envelope {success: false, error, message}; `status` 0 means the
  // status the error table gives the code.
  void send_error(std::string_view error_code, std::string_view message, int status = 0);

  // Answers a HEAD request: status line and headers as for a GET, no body.
  void head_only() { head_only_ = true; }

  // True once any part of an answer was written.
  bool started() const { return started_; }
  // Drops an answer that was begun but not sent.
  void discard() {
    out_.clear();
    body_.clear();
    started_ = false;
  }
  // Pushes the buffered answer to the connection.
  void flush();
  // Writes an interim answer ("100 Continue") straight to the connection: its
  // status line and the blank line, apart from the buffered answer; no hook
  // runs and started() does not change.
  void interim(int status);

 private:
  HttpConnection* conn_;
  std::string version_;
  StatusHook hook_;
  HeadersDoneHook headers_done_hook_;
  std::string out_;
  std::string body_;  // a body taken over whole, sent after out_
  bool started_ = false;
  bool head_only_ = false;
};

// Adds the two headers that let only pages of the answer's own origin show it
// in a frame: X-Frame-Options: SAMEORIGIN and the frame-ancestors 'self'
// policy (older and newer browsers read one or the other).
void allow_same_origin_frames_only(ResponseWriter& res);

}  // namespace larkspan::server
