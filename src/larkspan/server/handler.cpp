/*
 * An answer is assembled piece by piece in a string buffer, and flush_answer hands it to the
 * connection in one write. JSON answers funnel through _send_json, which fixes the order of status
 * line, CORS headers, content headers and payload. The body readers share one consumed flag, so
 * the body is taken from the socket once and a later reader gets an empty object or no value. A
 * malformed length or a read time-out surfaces as ValueError. The support functions at the end
 * find the bank, basket and settings paths through the nb helpers.
 */
#include "larkspan/server/handler.h"

#include <cstdlib>

#include "larkspan/common/errors.h"
#include "larkspan/common/logging.h"
#include "larkspan/common/strings.h"
#include "larkspan/common/unicode.h"
#include "larkspan/server/envelope.h"
#include "larkspan/server/neighbours.h"
#include "larkspan/server/path_guard.h"

namespace larkspan::server {

namespace {
std::shared_ptr<spdlog::logger> log() { return logging::get_logger("larkspan.server"); }
}  // namespace

// The fallback stands in for a missing name alone: an argument supplied as an empty text comes
// back empty.
std::string arg(const RouteArgs& kw, const std::string& name, std::string_view fallback) {
  auto it = kw.find(name);
  return it == kw.end() ? std::string(fallback) : it->second;
}

void check_name_length(std::string_view text, std::string_view label) {
  // The limit counts characters, not bytes, and is inclusive: 200 characters pass and 201 throw.
  if (unicode::length(text) > kMaxNameLength)
    throw ValueError(std::string(label) + "不能超过 " + std::to_string(kMaxNameLength) + " 个字符");
}

const std::string& HandlerCore::client_ip() const {
  // The function returns a reference, so the empty text for a context without a connection must
  // outlive the call.
  static const std::string none;
  return conn_ ? conn_->peer_ip() : none;
}

std::optional<std::string> HandlerCore::header(std::string_view name) const {
  for (const auto& [k, v] : head_.headers)
    if (str::iequals_ascii(k, name)) return v;
  return std::nullopt;
}

// ---- answers ----

void HandlerCore::send_response(int status) {
  started_ = true;
  std::string reason = reason_phrase(status);
  out_ += "HTTP/1.0 " + std::to_string(status) + (reason.empty() ? "" : " " + reason) + "\r\n";
  // Logged when the answer begins, not when it is sent: an answer that is later discarded has
  // already left its access line.
  log_message("\"" + head_.request_line + "\" " + std::to_string(status) + " -");
}

void HandlerCore::send_header(std::string_view name, std::string_view value) {
  out_.append(name);
  out_ += ": ";
  out_.append(value);
  out_ += "\r\n";
}

void HandlerCore::end_headers() { out_ += "\r\n"; }

void HandlerCore::write_body(std::string_view bytes) { out_.append(bytes); }

void HandlerCore::flush_answer() {
  if (out_.empty() || !conn_) return;
  std::string bytes;
  // The buffer is emptied before the write, so if write_all throws, a second flush does not send
  // the same bytes again.
  bytes.swap(out_);
  conn_->write_all(bytes);
}

void HandlerCore::_set_cors() {
  auto origin = header("Origin");
  log()->debug("_set_cors: Origin={}, path={}", origin ? *origin : std::string("None"), head_.target);
  if (origin && !origin->empty() && _cors_ok(*origin)) {
    send_header("Access-Control-Allow-Origin", *origin);
  } else {
    // An origin that is not admitted is never echoed.
    send_header("Access-Control-Allow-Origin", "null");
    log()->debug("_set_cors: set Access-Control-Allow-Origin: null (origin={})",
                 origin ? *origin : std::string("None"));
  }
  // These go out whether or not the origin was admitted; the verdict changes the Allow-Origin
  // value alone.
  send_header("Access-Control-Allow-Methods", kCorsAllowMethods);
  send_header("Access-Control-Allow-Headers", kCorsAllowHeaders);
  send_header("Access-Control-Max-Age", kCorsMaxAge);
}

void HandlerCore::_send_json(int status_code, const Json& body) {
  std::string payload = dumps_utf8(body);  // built whole before anything is written
  send_response(status_code);
  _set_cors();
  send_header("Content-Type", kJsonContentType);
  // The size in bytes of the encoded payload, which for Chinese text is larger than its number of
  // characters.
  send_header("Content-Length", std::to_string(payload.size()));
  end_headers();
  write_body(payload);
}

void HandlerCore::_send_success(Json data, std::string_view message) {
  _send_json(200, _success(std::move(data), message));
}

void HandlerCore::_send_error(std::string_view error_code, std::string_view message, int http_status) {
  int status = http_status ? http_status : _status_for_error(error_code);
  _send_json(status, _error(error_code, message));
}

void HandlerCore::do_OPTIONS() {
  send_response(204);
  _set_cors();
  end_headers();
}

// ---- body ----

std::optional<long long> HandlerCore::content_length() const {
  auto v = header("Content-Length");
  if (!v) return std::nullopt;
  std::string t = str::trim_ascii(*v);
  // One leading sign is accepted and at least one digit must follow: "+12" gives 12, while "", "+"
  // and "1a" throw. "-5" gets through the digit check and is refused further down as negative.
  size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  bool ok = i < t.size();
  for (size_t k = i; k < t.size(); ++k) ok = ok && t[k] >= '0' && t[k] <= '9';
  // At most 18 characters, sign included, keeps the value below the range limit of long long, so
  // stoll cannot overflow.
  if (!ok || t.size() > 18) throw ValueError("invalid literal for int() with base 10: '" + *v + "'");
  long long n = std::stoll(t);
  if (n < 0) throw ValueError("无效的 Content-Length: " + *v);
  return n;
}

std::string HandlerCore::read_exact(size_t n) {
  // Sized once up front (the length was checked against the server's limit
  // before any handler ran), so a large body is copied once from the socket
  // buffer and never moved while it grows.
  std::string out;
  out.reserve(n);
  char buf[65536];
  while (out.size() < n) {
    // Capped at what is still missing, so nothing past the body is taken. For n = 100000 the first
    // read asks for 65536 bytes and, if that is filled, the next for 34464. A short read just
    // leads to another round.
    size_t want = std::min(sizeof buf, n - out.size());
    size_t got = 0;
    try {
      got = conn_->read_some(buf, want);
    } catch (const TimeoutError&) {
      throw ValueError("读取请求体超时");
    }
    if (got == 0) break;  // the client closed: parse what came
    out.append(buf, got);
  }
  return out;
}

Json HandlerCore::_read_body() {
  Json body = read_body_unchecked();
  check_body_paths(body);  // every path text of every body, in one place
  return body;
}

Json HandlerCore::read_body_unchecked() {
  if (header("Transfer-Encoding")) return Json::object();  // chunked bodies are not read
  auto len = content_length();
  if (!len || *len == 0) return Json::object();
  if (body_consumed_) return Json::object();
  // Set before the read, so a body whose reading fails halfway is not picked up again from the
  // middle by a later reader.
  body_consumed_ = true;
  std::string raw = read_exact(static_cast<size_t>(*len));
  if (raw.empty()) return Json::object();
  return parse_json_body(raw);
}

Json HandlerCore::_read_object_body() {
  Json body = _read_body();
  // A request without a body passes, since the reader gives {} for it; an array, a text or a
  // number is refused.
  if (!body.is_object()) throw ValueError("请求体必须是 JSON 对象");
  return body;
}

Json HandlerCore::_try_read_body() {
  Json v;
  try {
    // The unchecked reader is used because _read_body would throw its path refusal inside this
    // try, where it would be swallowed.
    v = read_body_unchecked();
  } catch (const std::exception&) {
    return Json::object();
  }
  check_body_paths(v);  // a bad path is refused, not read as "no body"
  return v;
}

// Returns the bytes unparsed. A malformed Content-Length still throws here, and after a JSON
// reader has taken the body there is no value left to give.
std::optional<std::string> HandlerCore::_try_read_body_raw() {
  auto len = content_length();
  if (!len || *len == 0 || body_consumed_) return std::nullopt;
  body_consumed_ = true;
  return read_exact(static_cast<size_t>(*len));
}

// ---- support ----

std::optional<std::string> HandlerCore::_get_active_db() {
  auto v = nb::get_setting("last_opened_db");
  // An unset and an empty setting both mean that no bank is active.
  if (!v || v->empty()) return std::nullopt;
  check_path_text(*v, "last_opened_db");
  return v;
}

std::optional<std::string> HandlerCore::_resolve_db_param(const RouteArgs& kw) {
  auto it = kw.find("db_path");
  // A db_path in the request wins; an empty one counts as missing and falls back to the active
  // bank.
  if (it != kw.end() && !it->second.empty()) return it->second;
  return _get_active_db();
}

std::string HandlerCore::_get_active_stl() {
  auto dir = nb::data_dir();
  auto stl = dir / "data" / "default.stl";
  std::error_code ec;
  // With the error code this overload does not throw; a path that cannot be examined reads as
  // absent and goes on to the creation below.
  bool exists = std::filesystem::exists(stl, ec);
  // getenv gives null for an unset variable, so the log call puts a text in its place.
  const char* env = std::getenv("LARKSPAN_DATA_DIR");
  log()->info("[试题篮诊断] data_dir={}, is_frozen={}, LARKSPAN_DATA_DIR={}, stl_path={}, stl_exists={}",
              dir.string(), nb::is_frozen() ? "True" : "False", env ? env : "(not set)", stl.string(),
              exists ? "True" : "False");
  if (!exists) {
    log()->info("[试题篮诊断] stl 不存在，创建新试题篮: {}", stl.string());
    nb::create_basket_db(stl);
  }
  return stl.string();
}

std::string HandlerCore::_get_data_dir() { return nb::data_dir().string(); }

std::string HandlerCore::_get_config_db() { return (nb::data_dir() / "data" / "user_config.db").string(); }

void HandlerCore::log_message(const std::string& text) { log()->info("{} - {}", client_ip(), text); }

// The explicit 501 takes precedence over the status that the error table would give the code.
void send_not_implemented(HandlerCore& h) { h._send_error("NOT_IMPLEMENTED", "该功能尚未提供", 501); }

}  // namespace larkspan::server
