#include "larkspan/plugin/worker/request_handler.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>

#include "larkspan/common/crypto.h"
#include "larkspan/common/errors.h"
#include "larkspan/common/logging.h"
#include "larkspan/common/strings.h"
#include "larkspan/db/data_dir.h"
#include "larkspan/launcher/plugin_worker_key.h"
#include "larkspan/plugin/log_text.h"
#include "larkspan/plugin/lua_runtime.h"
#include "larkspan/plugin/worker/settings_routes.h"
#include "larkspan/http/envelope.h"

namespace larkspan::plugin_worker {

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get_logger("larkspan.plugin.worker"); }

// Host must name this worker: 127.0.0.1 or localhost with its port. A
// request without Host (an HTTP/1.0 client) passes; browsers always send one.
bool host_allowed(const std::optional<std::string>& host, int port) {
  if (!host) return true;
  std::string h = str::to_lower_ascii(str::trim_ascii(*host));
  std::string p = std::to_string(port);
  if (h == "127.0.0.1:" + p || h == "localhost:" + p) return true;
  return port == 80 && (h == "127.0.0.1" || h == "localhost");
}

// The health answer: the program's state.
void handle_health(PluginRequest& req) {
  const WorkerContext& ctx = req.context();
  Json body = Json::object();
  body["status"] = "ok";
  body["pid"] = static_cast<int64_t>(::getpid());
  body["mode"] = "commander";
  Json types = Json::array();
  if (ctx.registry)
    for (const auto& t : ctx.registry->list_task_types()) types.push_back(t);
  body["registered_tasks"] = types;
  body["active_tasks"] = ctx.active_tasks ? ctx.active_tasks() : 0;
  body["max_concurrent"] = ctx.max_concurrent;
  // Whose worker this is: a server or window uses and ends only the plug-in
  // worker of its own data folder.
  body["data_dir"] = db::get_data_dir().string();
  req.send_json(200, body);
}

// The preflight. No Access-Control-Allow-Origin: browser pages are not
// admitted at all.
void handle_options(PluginRequest& req) {
  req.send_answer(204,
                  {{"Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS"},
                   {"Access-Control-Allow-Headers", "Content-Type"}},
                  "");
}

// Runs a plug-in mixin's handler: the request as plug-in code sees it (the
// forwarder's key left out), and its answer sent.
void call_mixin(const plugin::RouteMixin& mixin, const std::string& name, PluginRequest& req,
                const RouteGroups& groups) {
  Json headers = Json::object();
  for (const auto& [k, v] : req.head().headers)
    if (!str::iequals_ascii(k, launcher::kForwarderKeyHeader)) headers[k] = v;
  Json request = {{"method", req.method()},
                  {"path", req.target()},
                  {"headers", headers},
                  {"client_address", req.client_ip()},
                  {"body", req.raw_body()}};
  Json args = Json::object();
  for (const auto& [k, v] : groups) args[k] = v;
  Json answer = mixin.call(name, request, args);
  if (answer.is_null()) {
    // The handler sent nothing: end the connection rather than leave the
    // client waiting for an answer that never comes.
    req.close_after();
    return;
  }
  // HTTP's final statuses only: an informational one would leave the
  // client waiting for a protocol switch, and one past 599 (or past what
  // an int holds) is no answer a client can take.
  long long status = 200;
  if (auto it = answer.find("status"); it != answer.end() && it->is_number_integer())
    status = it->is_number_unsigned() ? static_cast<long long>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 1000))
                                      : it->get<long long>();
  if (status < 200 || status > 599) {
    log()->error("插件 {} 的路由 {} 返回了无效的 HTTP 状态码 {}", plugin::log_safe_text(mixin.owner()),
                 plugin::log_safe_text(name), status);
    req.send_json(502, Json{{"error", "插件路由返回了无效的 HTTP 状态码（" + std::to_string(status) + "）"}});
    return;
  }
  static const Json kNoBody;
  req.send_json(static_cast<int>(status), answer.contains("body") ? answer["body"] : kNoBody);  // the body itself, not a copy
}

// Whether the request carries this worker's forwarder key.
bool from_forwarder(const PluginRequest& req) {
  const WorkerContext& ctx = req.context();
  if (ctx.forwarder_key.empty() || req.header_count(launcher::kForwarderKeyHeader) != 1) return false;
  return constant_time_equal(str::trim_ascii(*req.header(launcher::kForwarderKeyHeader)), ctx.forwarder_key);
}

}  // namespace

// ---- PluginRequest ----

PluginRequest::PluginRequest(server::Request& request, server::ResponseWriter& response, const WorkerContext& ctx)
    : request_(request), response_(response), ctx_(ctx) {
  auto connection = header("Connection");
  std::string c = connection ? str::to_lower_ascii(str::trim_ascii(*connection)) : "";
  if (head().version == "HTTP/1.0") keep_alive_ = c == "keep-alive";
  else keep_alive_ = c != "close";
  response_.on_status([this](server::ResponseWriter&, int status) {
    log()->debug("{} - \"{}\" {} -", client_ip(), request_.request_line(), status);
  });
  response_.on_headers_done([this](server::ResponseWriter& res) {
    if (!keep_alive()) res.header("Connection", "close");
    else if (head().version == "HTTP/1.0") res.header("Connection", "keep-alive");
  });
}

void PluginRequest::send_answer(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                                std::string_view body) {
  response_.start(status);
  for (const auto& [k, v] : headers) response_.header(k, v);
  response_.end_headers();
  response_.body(body);
  try {
    response_.flush();
  } catch (...) {
    must_close_ = true;
    throw;
  }
}

void PluginRequest::send_json(int status_code, const Json& body) {
  std::string payload = dumps_utf8(body);  // before anything is written
  send_answer(status_code,
              {{"Content-Type", server::kJsonContentType}, {"Content-Length", std::to_string(payload.size())}},
              payload);
}

void PluginRequest::send_success(Json data, std::string_view message) {
  send_json(200, server::success(std::move(data), message));
}

void PluginRequest::send_error(std::string_view error_code, std::string_view message, int http_status) {
  send_json(http_status ? http_status : 400, server::error(error_code, message));
}

void PluginRequest::send_plain(int status, const std::string& text) {
  must_close_ = true;
  std::string body = text + "\n";
  send_answer(status,
              {{"Content-Type", "text/plain; charset=utf-8"}, {"Content-Length", std::to_string(body.size())}},
              body);
}

bool PluginRequest::expects_continue() const {
  auto e = header("Expect");
  return e && head().version == "HTTP/1.1" && str::iequals_ascii(str::trim_ascii(*e), "100-continue");
}

const std::string& PluginRequest::raw_body() {
  if (body_) return *body_;
  body_.emplace();
  if (!request_.has_body()) return *body_;
  // A client that waits for leave to send its body gets it just before the read.
  if (expects_continue() && !answered()) response_.interim(100);
  std::optional<std::string> got;
  try {
    got = request_.read_body();
  } catch (const server::BodyTooLarge&) {
    must_close_ = true;
    throw;
  } catch (const ValueError&) {
    must_close_ = true;
    throw TimeoutError("timed out");  // a body that stops coming, or broken chunks
  }
  if (!request_.body_complete()) {
    must_close_ = true;
    throw OSError("连接在请求体读完之前关闭");
  }
  if (got) *body_ = std::move(*got);
  return *body_;
}

Json PluginRequest::read_json_body() {
  const std::string& raw = raw_body();
  if (raw.empty()) return Json::object();
  return loads(raw);  // ValueError with the parser's description
}

void PluginRequest::finish_body() {
  if (must_close_) return;
  if (!body_ && expects_continue()) {
    // Answered without the body: the client may never send it.
    must_close_ = true;
    return;
  }
  try {
    raw_body();
  } catch (...) {
    must_close_ = true;
  }
}

// ---- dispatch ----

std::string dispatch_path(const std::string& target) { return plugin::route_path(target); }

PluginAPIHandler::PluginAPIHandler(const plugin::PluginRegistry& registry)
    : mixins_(registry.get_route_mixins()),
      installed_(plugin::installed_plugin_names(registry)),
      settings_(make_settings_routes()) {}

namespace {

// Logs a row passed over for its pattern the first time it happens: one
// that does not compile (the registry refuses those; one that got in anyway)
// and one whose match fails (PCRE2's match limit, its depth limit).
void note_failed_pattern(plugin::PatternFault fault, const std::string& plugin, const std::string& pattern,
                         const char* what) {
  static std::mutex mu;
  static std::set<std::string> seen;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!seen.insert(std::to_string(static_cast<int>(fault)) + '\n' + plugin + '\n' + pattern).second) return;
  }
  if (fault == plugin::PatternFault::DoesNotCompile)
    log()->error("插件路由模式无效，已跳过: '{}'（{}）", plugin::log_safe_text(pattern), plugin::log_safe_text(what));
  else
    log()->error("插件 {} 的路由模式匹配失败，已跳过该路由: '{}'（{}）", plugin, plugin::log_safe_text(pattern),
                 plugin::log_safe_text(what));
}

}  // namespace

void PluginAPIHandler::dispatch(PluginRequest& req, const std::string& method) const {
  std::string path = dispatch_path(req.target());
  if (method == "GET" && path == "/__health") return handle_health(req);

  std::optional<plugin::RouteChoice> choice;
  bool none = false;
  try {
    choice = plugin::choose_route(mixins_, installed_, method, path, note_failed_pattern);
    none = !choice;
    if (none) return req.send_json(404, Json{{"error", "请求的插件资源不存在"}});
    const std::string& name = choice->row.handler;
    if (!choice->host_handler) call_mixin(*choice->mixin, name, req, choice->groups);
    else if (name == "_handle_health") handle_health(req);
    else settings_->call(name, req, choice->groups);
  } catch (const std::exception& e) {
    if (none) throw;  // the 404 could not be sent: the request guard's matter
    std::string details = e.what();
    if (auto* pe = dynamic_cast<const plugin::PluginCodeError*>(&e)) details += "\n" + pe->trace();
    const std::string handler = choice ? choice->row.handler : "(查找处理方法) " + path;
    log()->error("插件路由 {} 执行异常: {}", plugin::log_safe_text(handler), plugin::log_safe_text(details));
    if (req.answered()) {
      req.close_after();  // an answer was begun: a second one would garble the stream
      return;
    }
    // A route stopped at its deadline: this request fails, the next ones
    // find the plug-in code free again.
    if (dynamic_cast<const plugin::PluginDeadlineError*>(&e))
      return req.send_json(502, Json{{"error", "插件路由运行超过时限，已被中止"}});
    if (dynamic_cast<const plugin::PluginBusyError*>(&e))
      return req.send_json(502, Json{{"error", "插件正忙：它的上一个请求仍在运行，请稍后重试"}});
    req.send_json(500, Json{{"error", "插件服务内部错误，请稍后重试"}});
  }
}

std::shared_ptr<const PluginAPIHandler> build_plugin_handler(const plugin::PluginRegistry& registry) {
  return std::make_shared<const PluginAPIHandler>(registry);
}

void PluginAPIHandler::handle(PluginRequest& req) const {
  const std::string& method = req.method();
  try {
    dispatch(req, method);
  } catch (const std::exception& e) {
    log()->error("Plugin Worker 请求处理异常 ({} {}): {}", method, plugin::log_safe_text(req.target()),
                 plugin::log_safe_text(e.what()));
    if (req.answered()) {
      req.close_after();
      return;
    }
    try {
      req.send_json(500, Json{{"error", "内部服务器错误"}});
    } catch (...) {
      req.close_after();
    }
  }
}

// ---- connection ----

namespace {

// The layer's answer to a head it cannot parse; the connection ends after it.
void send_bad_request(HttpConnection& conn, const std::string& what) {
  std::string body = "Bad request (" + what + ")\n";
  server::ResponseWriter res(conn, "HTTP/1.1");
  res.send_closing(400, "text/plain; charset=utf-8", body);
  try {
    res.flush();
  } catch (...) {
  }
}

}  // namespace

void refuse_connection(HttpConnection& conn) {
  log()->warn("拒绝另一位用户的程序的连接 ({}:{})", conn.peer_ip(), conn.peer_port());
  server::ResponseWriter res(conn, "HTTP/1.1");
  res.send_closing(403, "application/json; charset=utf-8",
                   dumps_utf8(Json{{"error", "拒绝访问：Plugin Worker 只接受本机当前用户的程序连接"}}));
  try {
    res.flush();
  } catch (...) {
  }
}

void send_bad_head(HttpConnection& conn, const server::HeadError& fault) {
  send_bad_request(conn, fault.what);
  log()->debug("{} - code 400, message {}", conn.peer_ip(), fault.what);
}

bool serve_request(server::Request& request, const PluginAPIHandler& handler, const WorkerContext& ctx) {
  server::ResponseWriter response(request.connection(), "HTTP/1.1");
  PluginRequest req(request, response, ctx);
  try {
    const std::string& method = req.method();
    if (auto origin = req.header("Origin")) {
      req.send_json(403, Json{{"error", "拒绝访问：插件服务不接受来自网页的请求"}});
    } else if (!host_allowed(req.header("Host"), ctx.port.load())) {
      req.send_json(403, Json{{"error", "拒绝访问：请求的 Host 不是本机服务地址"}});
    } else if (method == "OPTIONS") {
      handle_options(req);
    } else if (method == "GET" || method == "POST" || method == "PUT" || method == "DELETE") {
      if ((method == "GET" && dispatch_path(req.target()) == "/__health") || from_forwarder(req)) {
        handler.handle(req);
      } else {
        // Not from this worker's server (a page's <img> or <script>, another
        // program): no route runs. The marker tells the server's forwarder
        // to look for the key again, which no plug-in answer can send.
        const std::string body = dumps_utf8(Json{{"error", "拒绝访问：插件路由只回应本数据目录的 Server 转发的请求"}});
        req.send_answer(403,
                        {{"Content-Type", server::kJsonContentType},
                         {"Content-Length", std::to_string(body.size())},
                         {launcher::kForwarderKeyHeader, "refused"}},
                        body);
      }
    } else {
      req.send_plain(501, "Unsupported method ('" + method + "')");
    }
    req.finish_body();
  } catch (const std::exception& e) {
    log()->error("Plugin Worker 请求处理崩溃: {}", e.what());
    if (!req.answered()) {
      try {
        req.close_after();
        req.send_json(500, Json{{"error", "内部服务器错误"}});
      } catch (...) {
      }
    }
    return false;
  }
  return req.keep_alive();
}

}  // namespace larkspan::plugin_worker
