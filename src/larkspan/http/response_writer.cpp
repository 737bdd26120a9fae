/*
 * Builds an answer in two strings that flush() writes out in order: out_ takes the status line,
 * the headers and most bodies, body_ a payload moved in whole by send_success_written(). Each step
 * just appends text, so start(), header(), end_headers() and body() must come in that order. The
 * hooks run inside start() and end_headers() and add headers through the same writer. interim()
 * bypasses both strings.
 */
#include "larkspan/http/response_writer.h"

#include "larkspan/http/envelope.h"

namespace larkspan::server {

namespace {

std::string status_line(const std::string& version, int status) {
  std::string reason = reason_phrase(status);
  // An empty reason drops its leading space too: "HTTP/1.0 299", with no blank before the line
  // end.
  return version + " " + std::to_string(status) + (reason.empty() ? "" : " " + reason) + "\r\n";
}

}  // namespace

void ResponseWriter::start(int status) {
  started_ = true;
  out_ += status_line(version_, status);
  // The status line is already in out_, so headers the hook adds stand ahead of the caller's own.
  if (hook_) hook_(*this, status);
}

void ResponseWriter::interim(int status) { conn_->write_all(status_line(version_, status) + "\r\n"); }

void ResponseWriter::header(std::string_view name, std::string_view value) {
  out_.append(name);
  out_ += ": ";
  out_.append(value);
  out_ += "\r\n";
}

void ResponseWriter::end_headers() {
  if (headers_done_hook_) headers_done_hook_(*this);
  out_ += "\r\n";
}

void ResponseWriter::body(std::string_view bytes) {
  if (head_only_) return;
  // Once body_ holds bytes, later ones must follow them there: flush() sends out_ first, so adding
  // to out_ would put them in front.
  if (body_.empty()) out_.append(bytes);
  else body_.append(bytes);
}

void ResponseWriter::send_json(int status, const Json& body_value) {
  send_json_text(status, dumps_utf8(body_value));  // built whole before anything is written
}

void ResponseWriter::send_json_text(int status, std::string_view payload) {
  start(status);
  header("Content-Type", kJsonContentType);
  // The full payload's length is announced for a HEAD request too; body() then drops the bytes.
  header("Content-Length", std::to_string(payload.size()));
  end_headers();
  body(payload);
}

void ResponseWriter::send_closing(int status, std::string_view content_type, std::string_view bytes) {
  start(status);
  header("Connection", "close");
  header("Content-Type", content_type);
  header("Content-Length", std::to_string(bytes.size()));
  end_headers();
  body(bytes);
}

void ResponseWriter::send_success(Json data, std::string_view message) {
  send_json(200, success(std::move(data), message));
}

void ResponseWriter::send_success_text(std::string_view data_json, std::string_view message) {
  send_success_written([&](std::string& out) { out += data_json; }, message);
}

void ResponseWriter::send_success_written(const std::function<void(std::string&)>& write_data,
                                          std::string_view message) {
  std::string payload = "{\"success\": true, \"data\": ";
  // write_data must append exactly one JSON value and leave the text before it alone; nothing here
  // parses the result.
  write_data(payload);
  payload += ", \"message\": ";
  append_json_string(payload, message, false);
  payload += '}';
  start(200);
  header("Content-Type", kJsonContentType);
  header("Content-Length", std::to_string(payload.size()));
  end_headers();
  if (head_only_) return;
  if (body_.empty() && !payload.empty()) {
    // The length header was written above, before this move empties payload.
    body_ = std::move(payload);
  } else {
    body(payload);
  }
}

void ResponseWriter::send_error(std::string_view error_code, std::string_view message, int status) {
  send_json(status ? status : status_for_error(error_code), error(error_code, message));
}

void ResponseWriter::flush() {
  std::string head, whole;
  // Both members are emptied before the first write, so a write that throws leaves nothing for a
  // later flush() to send twice.
  head.swap(out_);
  whole.swap(body_);
  if (!head.empty()) conn_->write_all(head);
  if (!whole.empty()) conn_->write_all(whole);
}

void allow_same_origin_frames_only(ResponseWriter& res) {
  res.header("X-Frame-Options", "SAMEORIGIN");
  res.header("Content-Security-Policy", "frame-ancestors 'self'");
}

}  // namespace larkspan::server
