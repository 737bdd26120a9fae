#include "larkspan/server/api_handler.h"

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>

#include "larkspan/common/errors.h"
#include "larkspan/common/logging.h"
#include "larkspan/common/strings.h"
#include "larkspan/common/unicode.h"
#include "larkspan/platform/paths.h"
#include "larkspan/server/envelope.h"
#include "larkspan/server/neighbours.h"
#include "larkspan/server/path_guard.h"
#include "larkspan/server/route_table.h"
#include "larkspan/server/server_state.h"
#include "larkspan/version.h"

namespace larkspan::server {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get_logger("larkspan.server"); }

bool is_json_content_type(const std::string& value) {
  std::string media = str::to_lower_ascii(str::trim_ascii(value.substr(0, value.find(';'))));
  return media == "application/json";
}

// Host must name this server on a loopback name: 127.0.0.1 or localhost with
// the bound port (a rebound DNS name never passes).
bool host_allowed(const std::optional<std::string>& host) {
  if (!host) return true;  // HTTP/1.0 clients may send none; browsers always do
  std::string h = str::to_lower_ascii(str::trim_ascii(*host));
  std::string port = std::to_string(bound_port());
  if (h == "127.0.0.1:" + port || h == "localhost:" + port) return true;
  if (bound_port() == 80 && (h == "127.0.0.1" || h == "localhost")) return true;
  return false;
}

size_t header_count(const HandlerCore& h, std::string_view name) {
  size_t n = 0;
  for (const auto& [k, v] : h.head().headers) n += str::iequals_ascii(k, name) ? 1 : 0;
  return n;
}

// No Origin (our programs, the office suite's add-in host, curl) or exactly
// one admitted loopback origin.
bool origin_admitted(const HandlerCore& h) {
  size_t n = header_count(h, "Origin");
  if (n == 0) return true;
  if (n > 1) return false;
  return _cors_ok(*h.header("Origin"));
}

// A declared body longer than the server's limit is refused before any
// handler reads it. An unreadable length is left to the body readers.
bool body_over_limit(const std::optional<std::string>& content_length) {
  if (!content_length) return false;
  std::string t = str::trim_ascii(*content_length);
  if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos) return false;
  size_t digits = t.size() - std::min(t.find_first_not_of('0'), t.size());
  return digits > 18 || std::stoull(t) > max_body_bytes();
}

void send_plain(HttpConnection& conn, int status, const std::string& reason, const std::string& text,
                const std::string& request_line) {
  std::string body = text + "\n";
  std::string out = "HTTP/1.0 " + std::to_string(status) + " " + reason + "\r\n" +
                    "Connection: close\r\nContent-Type: text/plain; charset=utf-8\r\n" +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  log()->info("{} - code {}, message {}", conn.peer_ip(), status, text);
  if (!request_line.empty()) log()->info("{} - \"{}\" {} -", conn.peer_ip(), request_line, status);
  try {
    conn.write_all(out);
  } catch (...) {
  }
}

}  // namespace

// ---- target and query ----

std::string unquote(const std::string& s) {
  if (s.find('%') == std::string::npos) return s;
  return unicode::sanitize_utf8(str::percent_decode(s));
}

std::pair<std::string, std::string> split_target(const std::string& target) {
  std::string rest = target;
  if (auto h = rest.find('#'); h != std::string::npos) rest.erase(h);
  // scheme
  size_t colon = rest.find(':');
  if (colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    bool scheme = true;
    for (size_t i = 0; i < colon; ++i) {
      char c = rest[i];
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) scheme = false;
    }
    if (scheme) rest.erase(0, colon + 1);
  }
  if (rest.rfind("//", 0) == 0) {
    size_t end = rest.find_first_of("/?", 2);
    rest = end == std::string::npos ? std::string() : rest.substr(end);
  }
  std::string path = rest, query;
  if (auto q = rest.find('?'); q != std::string::npos) {
    path = rest.substr(0, q);
    query = rest.substr(q + 1);
  }
  size_t last_slash = path.rfind('/');
  size_t semi = path.find(';', last_slash == std::string::npos ? 0 : last_slash);
  if (semi != std::string::npos) path.erase(semi);
  return {path, query};
}

std::map<std::string, std::string> parse_query(const std::string& query) {
  std::map<std::string, std::string> out;
  for (const auto& pair : str::split(query, "&")) {
    size_t eq = pair.find('=');
    if (eq == std::string::npos) continue;
    std::string k = unquote(str::replace_all(pair.substr(0, eq), "+", " "));
    std::string v = unquote(str::replace_all(pair.substr(eq + 1), "+", " "));
    if (v.empty()) continue;
    out.emplace(k, v);  // the first value of a key counts
  }
  out.erase("_t");
  return out;
}

// ---- add-in files ----

const std::map<std::string, std::string>& _ADDIN_MIME_TYPES() {
  static const std::map<std::string, std::string> t = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "application/javascript; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".eot", "application/vnd.ms-fontobject"},
      {".xml", "application/xml; charset=utf-8"},
  };
  return t;
}

fs::path _get_addin_dir() {
  fs::path folder;
  try {
    if (nb::is_frozen()) {
      folder = platform::invocation_path().parent_path();
      if (folder.empty()) folder = fs::current_path();
      if (str::to_lower_ascii(folder.filename().string()) == "server") folder = folder.parent_path();
      return folder / "wps_addin";
    }
    if (auto env = platform::getenv_str("LARKSPAN_ADDIN_DIR"); env && !env->empty()) return resolve_path(*env);
    folder = platform::executable_path().parent_path();
  } catch (...) {
  }
  return resolve_path(folder / "wps_addin");
}

void _BaseAPIHandler::_wps_addin(const RouteArgs& kw) {
  std::string subpath = arg(kw, "subpath");
  if (subpath.empty()) subpath = "index.html";
  if (subpath.find('\0') != std::string::npos)
    return _send_error("INVALID_PARAMETER", "无效的文件路径", 403);
  _serve_static_file(resolve_path(_get_addin_dir() / subpath));
}

void _BaseAPIHandler::_serve_static_file(const fs::path& file_path) {
  if (!path_within(file_path, _get_addin_dir())) return _send_error("INVALID_PARAMETER", "无效的文件路径", 403);
  std::error_code ec;
  if (!fs::is_regular_file(file_path, ec))
    return _send_error("FILE_NOT_FOUND", "文件不存在: " + file_path.filename().string(), 404);
  std::string suffix = str::to_lower_ascii(file_path.extension().string());
  std::string type;
  if (auto it = _ADDIN_MIME_TYPES().find(suffix); it != _ADDIN_MIME_TYPES().end()) type = it->second;
  if (type.empty()) type = routes::guess_media_type(file_path);
  if (type.empty()) type = "application/octet-stream";
  std::string bytes;
  {
    std::ifstream in(file_path, std::ios::binary);
    std::stringstream ss;
    if (in) ss << in.rdbuf();
    if (!in || in.bad()) {
      log()->warn("Failed to read static file {}: {}", file_path.string(), "read error");
      return _send_error("FILE_NOT_FOUND", "无法读取文件", 404);
    }
    bytes = ss.str();
  }
  send_response(200);
  _set_cors();
  send_header("Content-Type", type);
  send_header("Content-Length", std::to_string(bytes.size()));
  if (suffix == ".html" || suffix == ".htm" || suffix == ".js" || suffix == ".css") {
    send_header("Cache-Control", "no-cache, no-store, must-revalidate");
    send_header("Pragma", "no-cache");
    send_header("Expires", "0");
  }
  end_headers();
  write_body(bytes);
}

// ---- dispatch ----

const HandlerRegistry& _BaseAPIHandler::registry() {
  static const HandlerRegistry reg = [] {
    HandlerRegistry r;
    r.add(&_BaseAPIHandler::_wps_addin, "_wps_addin", {"subpath"});
    routes::HealthRoutes::register_handlers(r);
    routes::QuestionRoutes::register_handlers(r);
    routes::KnowledgePointRoutes::register_handlers(r);
    routes::BankRoutes::register_handlers(r);
    routes::BasketRoutes::register_handlers(r);
    routes::ExamRoutes::register_handlers(r);
    routes::PdfRoutes::register_handlers(r);
    routes::SystemRoutes::register_handlers(r);
    routes::MetadataRoutes::register_handlers(r);
    routes::AssetRoutes::register_handlers(r);
    routes::UpdateRoutes::register_handlers(r);
    routes::PluginHostRoutes::register_handlers(r);
    return r;
  }();
  return reg;
}

std::optional<RouteMatch> resolve_route(const std::string& method, const std::string& target) {
  auto [path, query] = split_target(target);
  while (!path.empty() && path.back() == '/') path.pop_back();
  auto params = parse_query(query);
  for (const auto& route : compiled_routes()) {
    if (route.entry.method != method) continue;
    auto m = route.regex.match(path);
    if (!m) continue;
    RouteMatch out;
    out.handler = route.entry.handler;
    for (const auto& name : route.group_names) {
      int idx = route.regex.group_index(name);
      if (idx >= 0 && m->matched(static_cast<size_t>(idx))) out.args[name] = unquote(std::string(m->group(name)));
    }
    for (const auto& [k, v] : params) out.args[k] = v;
    return out;
  }
  return std::nullopt;
}

void _BaseAPIHandler::_dispatch(const std::string& method) {
  auto match = resolve_route(method, head_.target);
  if (match) {
    const RouteArgs& args = match->args;
    const std::string& name = match->handler;
    const HandlerRegistry::Entry* entry = registry().find(name);
    if (!entry) {
      // A row of the table whose handler is not part of this build yet.
      log()->warn("Route matched '{}' but handler not built yet", name);
      return send_not_implemented(*this);
    }
    // A request with a body to a state-changing route must be JSON, so that
    // a cross-site form post (a "simple" request) can never reach it.
    if (method != "GET") {
      auto len = header("Content-Length");
      bool has_body = (len && str::trim_ascii(*len) != "0") || header("Transfer-Encoding").has_value();
      auto ctype = header("Content-Type");
      if (has_body && !handler_accepts_non_json_body(name) && !(ctype && is_json_content_type(*ctype)))
        return _send_error("UNSUPPORTED_MEDIA_TYPE", "请求体必须以 Content-Type: application/json 发送", 415);
    }
    RouteArgs call;
    for (const auto& [k, v] : args)
      if (entry->params.count(k)) call[k] = v;
    try {
      for (const auto& [k, v] : call)
        if (is_path_key(k)) check_path_text(v, k);
      entry->invoke(*this, call);
    } catch (const ValueError& e) {
      discard_answer();
      _send_error("INVALID_PARAMETER", e.what());
    } catch (const IntegrityError& e) {
      discard_answer();
      // A reference to a row the bank does not hold comes from the request
      // (an unknown knowledge point, chapter or question id).
      if (str::contains(e.what(), "FOREIGN KEY constraint failed")) {
        log()->warn("Handler {} refused a reference: {}", name, e.what());
        _send_error("INVALID_PARAMETER", "引用的知识点、章节或题目不存在");
      } else {
        log()->error("Handler {} failed: {}", name, e.what());
        _send_error("DATABASE_ERROR", "服务器内部错误，请重试", 500);
      }
    } catch (const Json::type_error& e) {
      // A member of the request of another JSON type than the route reads.
      discard_answer();
      log()->warn("Handler {} got a value of the wrong type: {}", name, e.what());
      _send_error("INVALID_PARAMETER", "请求参数的类型不正确");
    } catch (const NotAvailable& e) {
      discard_answer();
      log()->warn("Handler {} needs a service not built yet: {}", name, e.what());
      send_not_implemented(*this);
    } catch (const std::exception& e) {
      discard_answer();
      log()->error("Handler {} failed: {}", name, e.what());
      _send_error("DATABASE_ERROR", "服务器内部错误，请重试", 500);
    }
    return;
  }
  _send_json(404, _error("NOT_FOUND", "请求的资源不存在"));
}

// ---- connection entry ----

void handle_connection(HttpConnection& conn) {
  RequestHead head;
  try {
    if (!read_request_head(conn, head)) return;
  } catch (const TimeoutError&) {
    send_plain(conn, 408, "Request Timeout", "Request timed out", "");
    return;
  } catch (const std::exception& e) {
    send_plain(conn, 400, "Bad Request", std::string("Bad request (") + e.what() + ")", "");
    return;
  }
  const std::string method = head.method;
  static const std::set<std::string> entries = {"GET", "POST", "PUT", "DELETE", "OPTIONS"};
  if (!entries.count(method)) {
    send_plain(conn, 501, "Not Implemented", "Unsupported method ('" + method + "')", head.request_line);
    return;
  }
  _BaseAPIHandler h(conn, std::move(head));
  try {
    if (header_count(h, "Host") > 1) {
      h._send_error("INVALID_PARAMETER", "请求包含多个 Host 头", 400);
    } else if (!host_allowed(h.header("Host"))) {
      h._send_error("FORBIDDEN", "拒绝访问：请求的 Host 不是本机服务地址", 403);
    } else if (!origin_admitted(h)) {
      // A page of another site: refused before any route runs, whatever the
      // method and body, so it can neither read nor change anything.
      h._send_error("FORBIDDEN", "拒绝来自该来源的请求", 403);
    } else if (body_over_limit(h.header("Content-Length"))) {
      h._send_error("PAYLOAD_TOO_LARGE",
                    "请求体过大：超过服务器允许的上限 " + std::to_string(max_body_mib()) + " MiB", 413);
    } else if (method == "OPTIONS") {
      h.do_OPTIONS();
    } else if (method == "GET") {
      h.do_GET();
    } else if (method == "POST") {
      h.do_POST();
    } else if (method == "PUT") {
      h.do_PUT();
    } else {
      h.do_DELETE();
    }
    h.flush_answer();
  } catch (const std::exception& e) {
    log()->error("Request failed: {}", e.what());
  }
}

}  // namespace larkspan::server
