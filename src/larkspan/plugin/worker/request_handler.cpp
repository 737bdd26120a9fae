#include "larkspan/plugin/worker/request_handler.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>

#include "larkspan/common/errors.h"
#include "larkspan/common/logging.h"
#include "larkspan/common/regex.h"
#include "larkspan/common/strings.h"
#include "larkspan/db/data_dir.h"
#include "larkspan/plugin/log_text.h"
#include "larkspan/plugin/lua_runtime.h"
#include "larkspan/plugin/worker/settings_routes.h"
#include "larkspan/http/envelope.h"

namespace larkspan::plugin_worker {

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get_logger("larkspan.plugin.worker"); }

// Compiled patterns, shared by all request threads (patterns never change
// while the program runs). A pattern that does not compile gives none (the
// registry refuses such rows; one that got in anyway is passed over, and
// logged once).
const Regex* compiled(const std::string& pattern) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<Regex>> cache;
  std::lock_guard<std::mutex> lock(mu);
  auto it = cache.find(pattern);
  if (it != cache.end()) return it->second.get();
  std::unique_ptr<Regex> re;
  try {
    re = std::make_unique<Regex>(pattern);
  } catch (const std::exception& e) {
    log()->error("插件路由模式无效，已跳过: '{}'（{}）", plugin::log_safe_text(pattern), e.what());
  }
  return (cache[pattern] = std::move(re)).get();
}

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

// A plug-in route mixin at its place in the search order.
class MixinSource : public RouteSource {
 public:
  explicit MixinSource(plugin::RouteMixinPtr mixin) : mixin_(std::move(mixin)) {}
  std::optional<std::string> plugin() const override { return mixin_->owner(); }
  std::vector<plugin::RouteEntry> routes() const override { return mixin_->routes(); }
  bool has_handler(const std::string& name) const override { return mixin_->has_handler(name); }
  void call(const std::string& name, PluginRequest& req, const RouteGroups& groups) const override {
    Json headers = Json::object();
    for (const auto& [k, v] : req.head().headers) headers[k] = v;
    Json request = {{"method", req.method()},
                    {"path", req.target()},
                    {"headers", headers},
                    {"client_address", req.client_ip()},
                    {"body", req.raw_body()}};
    Json args = Json::object();
    for (const auto& [k, v] : groups) args[k] = v;
    Json answer = mixin_->call(name, request, args);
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
      log()->error("插件 {} 的路由 {} 返回了无效的 HTTP 状态码 {}", plugin::log_safe_text(mixin_->owner()),
                   plugin::log_safe_text(name), status);
      req.send_json(502, Json{{"error", "插件路由返回了无效的 HTTP 状态码（" + std::to_string(status) + "）"}});
      return;
    }
    static const Json kNoBody;
    req.send_json(static_cast<int>(status), answer.contains("body") ? answer["body"] : kNoBody);  // the body itself, not a copy
  }

 private:
  plugin::RouteMixinPtr mixin_;
};

// The base type: it declares no routes; its own operation a row may name is
// the health answer (by the name plug-in rows use for it).
class BaseSource : public RouteSource {
 public:
  std::vector<plugin::RouteEntry> routes() const override { return {}; }
  bool has_handler(const std::string& name) const override { return name == "_handle_health"; }
  void call(const std::string&, PluginRequest& req, const RouteGroups&) const override { handle_health(req); }
};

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

std::string dispatch_path(const std::string& target) {
  std::string rest = target;
  if (auto h = rest.find('#'); h != std::string::npos) rest.erase(h);
  if (auto q = rest.find('?'); q != std::string::npos) rest.erase(q);
  // An absolute form ("http://host/path") or a network path ("//host/path").
  size_t colon = rest.find(':');
  if (colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    bool scheme = true;
    for (size_t i = 0; i < colon; ++i) {
      char c = rest[i];
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') scheme = false;
    }
    if (scheme) rest.erase(0, colon + 1);
  }
  if (rest.rfind("//", 0) == 0) {
    size_t slash = rest.find('/', 2);
    rest = slash == std::string::npos ? std::string() : rest.substr(slash);
  }
  size_t last = rest.rfind('/');
  size_t semi = rest.find(';', last == std::string::npos ? 0 : last);
  if (semi != std::string::npos) rest.erase(semi);
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  return rest;
}

PluginAPIHandler::PluginAPIHandler(std::vector<std::unique_ptr<RouteSource>> sources) {
  // The worker's own sources first, then the plug-in mixins in their order.
  for (auto& s : sources)
    if (!s->plugin()) sources_.push_back(std::move(s));
  for (auto& s : sources)
    if (s) sources_.push_back(std::move(s));
}

// The row's own mixin first, then the worker's own sources.
const RouteSource* PluginAPIHandler::find_handler(const RouteSource& row_source, const std::string& name) const {
  if (row_source.has_handler(name)) return &row_source;
  for (const auto& s : sources_)
    if (!s->plugin() && s.get() != &row_source && s->has_handler(name)) return s.get();
  return nullptr;
}

std::string path_owner(const std::string& path) {
  auto segment = [&](size_t from) {
    size_t end = path.find('/', from);
    return path.substr(from, end == std::string::npos ? std::string::npos : end - from);
  };
  if (path.rfind("/api/plugins/", 0) == 0) return segment(13);
  if (path.rfind("/api/", 0) == 0) return segment(5);
  if (path.size() > 1 && path[0] == '/') {
    std::string first = segment(1);
    if (first != "api") return first;
  }
  return "";
}

namespace {

// Logs a pattern's failure to match (PCRE2's match limit, its depth limit)
// the first time it happens; the row is passed over every time.
void note_failed_pattern(const std::string& pattern, const std::string& plugin, const char* what) {
  static std::mutex mu;
  static std::set<std::string> seen;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!seen.insert(plugin + '\n' + pattern).second) return;
  }
  log()->error("插件 {} 的路由模式匹配失败，已跳过该路由: '{}'（{}）", plugin, plugin::log_safe_text(pattern),
               plugin::log_safe_text(what));
}

}  // namespace

void PluginAPIHandler::dispatch(PluginRequest& req, const std::string& method) const {
  static const Regex health("^/__health$");
  std::string path = dispatch_path(req.target());
  if (method == "GET" && health.match(path)) return handle_health(req);

  const std::string owner = path_owner(path);
  for (const auto& source : sources_) {
    auto plugin = source->plugin();
    if (plugin && *plugin != owner) continue;  // not under the plug-in's own prefix
    for (const auto& row : source->routes()) {
      if (row.method != method) continue;
      const Regex* re = compiled(row.pattern);
      if (!re) continue;
      std::optional<Match> m;
      try {
        m = re->match(path);
      } catch (const std::exception& e) {
        note_failed_pattern(row.pattern, plugin.value_or(""), e.what());
        continue;
      }
      if (!m) continue;
      try {
        const RouteSource* target = find_handler(*source, row.handler);
        if (!target) continue;
        RouteGroups groups;
        for (const auto& [name, number] : re->named_groups())
          if (m->matched(static_cast<size_t>(number))) groups.emplace_back(name, m->str(static_cast<size_t>(number)));
        if (plugin && target != source.get()) {
          // A plug-in row that names one of the worker's own operations
          // reaches its own plug-in's settings only.
          std::erase_if(groups, [](const auto& g) { return g.first == "name"; });
          groups.emplace_back("name", *plugin);
        }
        target->call(row.handler, req, groups);
      } catch (const std::exception& e) {
        std::string details = e.what();
        if (auto* pe = dynamic_cast<const plugin::PluginCodeError*>(&e)) details += "\n" + pe->trace();
        log()->error("插件路由 {} 执行异常: {}", plugin::log_safe_text(row.handler), plugin::log_safe_text(details));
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
      return;
    }
  }
  req.send_json(404, Json{{"error", "请求的插件资源不存在"}});
}

std::shared_ptr<const PluginAPIHandler> build_plugin_handler(const plugin::PluginRegistry& registry) {
  std::vector<std::unique_ptr<RouteSource>> sources;
  for (const auto& m : registry.get_route_mixins()) sources.push_back(std::make_unique<MixinSource>(m));
  sources.push_back(make_settings_routes());
  sources.push_back(std::make_unique<BaseSource>());
  return std::make_shared<const PluginAPIHandler>(std::move(sources));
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
      handler.handle(req);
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
