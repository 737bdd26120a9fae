#include "larkspan/server/api_handler.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "larkspan/common/errors.h"
#include "larkspan/common/logging.h"
#include "larkspan/common/strings.h"
#include "larkspan/http/envelope.h"
#include "larkspan/server/request_admission.h"
#include "larkspan/server/request_context.h"
#include "larkspan/server/route_table.h"
#include "larkspan/server/server_state.h"
#include "larkspan/server/storage_fault.h"

namespace larkspan::server {

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get_logger("larkspan.server"); }

bool is_json_content_type(const std::string& value) {
  std::string media = str::to_lower_ascii(str::trim_ascii(value.substr(0, value.find(';'))));
  return media == "application/json";
}

// Every answer carries the CORS headers right after its status line, and
// one access line "<client ip> - "<request line>" <status> -" at INFO. The
// request's Origin is echoed only when it is one of our own pages.
void on_status(const Request& req, ResponseWriter& res, int status, bool origin_ok) {
  log()->info("{} - \"{}\" {} -", req.client_ip(), req.request_line(), status);
  auto origin = req.header("Origin");
  log()->debug("_set_cors: Origin={}, path={}", origin ? *origin : std::string("None"), req.target());
  if (origin_ok) {
    res.header("Access-Control-Allow-Origin", *origin);
  } else {
    // An origin that is not admitted is never echoed.
    res.header("Access-Control-Allow-Origin", "null");
    log()->debug("_set_cors: set Access-Control-Allow-Origin: null (origin={})",
                 origin ? *origin : std::string("None"));
  }
  res.header("Access-Control-Allow-Methods", kCorsAllowMethods);
  res.header("Access-Control-Allow-Headers", kCorsAllowHeaders);
  res.header("Access-Control-Max-Age", kCorsMaxAge);
}

void send_not_implemented(ResponseWriter& res) { res.send_error("NOT_IMPLEMENTED", "该功能尚未提供", 501); }

// A body longer than its route's limit, refused in the envelope: a declared
// length before any of it is read, a chunked one once it grows past.
void send_too_large(ResponseWriter& res, std::uint64_t limit) {
  res.send_error("PAYLOAD_TOO_LARGE",
                 "请求体过大：超过服务器允许的上限 " + std::to_string(std::max<std::uint64_t>(1, limit >> 20)) + " MiB",
                 413);
}

// A body that failed on its way in: the request is refused and nothing runs.
std::optional<std::string> body_fault(const Request& request) {
  switch (request.body_state()) {
    case BodyState::Truncated:
      return std::string(kBodyEndedEarly);
    case BodyState::TimedOut:
      return std::string("读取请求体超时");
    case BodyState::Broken:
      return std::string("请求体的分块格式错误");
    default:
      return std::nullopt;
  }
}

// The layer's plain-text answer (no envelope, no CORS); the connection ends.
void send_plain(HttpConnection& conn, int status, const std::string& text, const std::string& request_line) {
  std::string body = text + "\n";
  ResponseWriter res(conn);
  res.send_closing(status, "text/plain; charset=utf-8", body);
  log()->info("{} - code {}, message {}", conn.peer_ip(), status, text);
  if (!request_line.empty()) log()->info("{} - \"{}\" {} -", conn.peer_ip(), request_line, status);
  try {
    res.flush();
  } catch (...) {
  }
}

}  // namespace

// ---- dispatch ----

void dispatch(Request& request, ResponseWriter& response) {
  // A HEAD request is answered as its GET, without the body.
  const std::string method = request.method() == "HEAD" ? std::string("GET") : request.method();
  auto match = resolve_route(method, request.target());
  if (!match) return response.send_json(404, error("NOT_FOUND", "请求的资源不存在"));
  const Route& route = *match->route;
  const std::string& name = route.name;
  if (!route.handler) {
    // A row of the table whose handler is not part of this build yet.
    log()->warn("Route matched '{}' but handler not built yet", name);
    return send_not_implemented(response);
  }
  // A request with a body to a state-changing route must be JSON, so that
  // a cross-site form post (a "simple" request) can never reach it.
  if (method != "GET") {
    auto len = request.header("Content-Length");
    bool has_body = (len && str::trim_ascii(*len) != "0") || request.header("Transfer-Encoding").has_value();
    auto ctype = request.header("Content-Type");
    if (has_body && !route.any_body && !(ctype && is_json_content_type(*ctype)))
      return response.send_error("UNSUPPORTED_MEDIA_TYPE", "请求体必须以 Content-Type: application/json 发送", 415);
  }
  RequestContext ctx(request, response);
  const RouteArgs args(std::move(match->values));
  try {
    route.handler(ctx, args);
  } catch (const BodyTooLarge& e) {
    response.discard();
    send_too_large(response, e.limit);
  } catch (const ValueError& e) {
    response.discard();
    response.send_error("INVALID_PARAMETER", e.what());
  } catch (const IntegrityError& e) {
    response.discard();
    // A reference to a row the bank does not hold comes from the request
    // (an unknown knowledge point, chapter or question id).
    if (str::contains(e.what(), "FOREIGN KEY constraint failed")) {
      log()->warn("Handler {} refused a reference: {}", name, e.what());
      response.send_error("INVALID_PARAMETER", "引用的知识点、章节或题目不存在");
    } else {
      log()->error("Handler {} failed: {}", name, e.what());
      response.send_error("DATABASE_ERROR", "服务器内部错误，请重试", 500);
    }
  } catch (const Json::type_error& e) {
    // A member of the request of another JSON type than the route reads.
    response.discard();
    log()->warn("Handler {} got a value of the wrong type: {}", name, e.what());
    response.send_error("INVALID_PARAMETER", "请求参数的类型不正确");
  } catch (const std::exception& e) {
    response.discard();
    log()->error("Handler {} failed: {}", name, e.what());
    // A full disk or a data folder that cannot be written is the user's to
    // fix, and says so.
    if (auto fault = storage_fault(e)) return response.send_error(fault->code, fault->message);
    response.send_error("DATABASE_ERROR", "服务器内部错误，请重试", 500);
  }
}

// ---- connection entry ----

void refuse_connection(HttpConnection& conn) {
  log()->warn("{} - code 403, message 拒绝另一位用户的程序的连接 (端口 {})", conn.peer_ip(), conn.peer_port());
  ResponseWriter res(conn);
  res.send_closing(403, kJsonContentType,
                   dumps_utf8(error("FORBIDDEN", "拒绝访问：本服务只接受本机当前用户的程序连接")));
  try {
    res.flush();
  } catch (...) {
  }
}

void handle_bad_head(HttpConnection& conn, const HeadError& fault) {
  std::string message;
  switch (fault.kind) {
    case HeadError::Kind::TooLarge:
      message = "请求地址或请求头过长（上限 " + std::to_string(kMaxRequestHeadBytes / 1024) + " KB）";
      break;
    case HeadError::Kind::BadContentLength:
      message = "请求头 Content-Length 无效";
      break;
    case HeadError::Kind::BadTransferEncoding:
      message = "请求头 Transfer-Encoding 无效（仅支持 chunked）";
      break;
    case HeadError::Kind::Malformed:
      send_plain(conn, 400, "Bad request (" + fault.what + ")", "");
      return;
  }
  // The page's mistake in how it framed the request: answered as every
  // refused request is, in the envelope (no route ran, so no CORS either).
  log()->info("{} - code 400, message {}", conn.peer_ip(), fault.what);
  ResponseWriter res(conn);
  res.send_closing(400, kJsonContentType, dumps_utf8(error("INVALID_PARAMETER", message)));
  try {
    res.flush();
  } catch (...) {
  }
}

std::uint64_t request_body_limit(const RequestHead& head) {
  const std::uint64_t cap = max_body_bytes();
  auto match = resolve_route(head.method, head.target);
  return match ? route_body_limit(*match->route, cap) : std::min(cap, kSmallBodyBytes);
}

bool handle_request(Request& request) {
  HttpConnection& conn = request.connection();
  const std::string method = request.method();
  static const std::set<std::string> entries = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS"};
  if (!entries.count(method)) {
    send_plain(conn, 501, "Unsupported method ('" + method + "')", request.request_line());
    return false;
  }
  // Host, Origin, the browser's word on the request's source and a plug-in
  // page's token, in one verdict (request_admission.h).
  const Admission admission = admit_request(request);
  const bool origin_ok = admission.trusted_origin;
  ResponseWriter response(conn);
  if (method == "HEAD") response.head_only();
  response.on_status(
      [&request, origin_ok](ResponseWriter& res, int status) { on_status(request, res, status, origin_ok); });
  try {
    if (!admission.admitted) {
      log()->debug("拒绝请求 {}（{}）", request.request_line(), admission.reason);
      response.send_error(admission.code, admission.message, admission.status);
    } else if (request.body_state() == BodyState::TooLarge) {
      send_too_large(response, request.max_body_bytes());
    } else if (auto len = request.content_length(); len && *len > max_body_bytes()) {
      send_too_large(response, max_body_bytes());
    } else if (auto fault = body_fault(request)) {
      response.send_error("INVALID_PARAMETER", *fault, 400);
    } else if (method == "OPTIONS") {
      response.start(204);
      response.end_headers();
    } else {
      dispatch(request, response);
    }
    response.flush();
  } catch (const std::exception& e) {
    log()->error("Request failed: {}", e.what());
  }
  return false;  // one request per connection (HTTP/1.0)
}

}  // namespace larkspan::server
