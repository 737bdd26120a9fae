// Forwarding of /__plugin__/<path> to the plug-in worker. The decoded path is
// percent-encoded again for the worker's request line; only Content-Type
// crosses in either direction, and the answer carries the server's own CORS
// headers. A path with a "." or ".." segment is refused: it would reach
// another path than the one a plug-in page's policy let through.
#include <cctype>

#include "larkspan/common/logging.h"
#include "larkspan/common/strings.h"
#include "larkspan/db/data_dir.h"
#include "larkspan/plugin/proxy.h"
#include "larkspan/server/plugin_supervisor.h"
#include "larkspan/server/routes/plugins.h"

namespace larkspan::server::routes {

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get_logger("larkspan.server"); }

bool kept_as_is(unsigned char c) {
  if (std::isalnum(c)) return true;
  static const std::string allowed = "-._~!$&'()*+,;=:@/";
  return c < 0x80 && allowed.find(static_cast<char>(c)) != std::string::npos;
}

bool has_dot_segment(const std::string& path) {
  for (const auto& seg : str::split(path, "/"))
    if (seg == "." || seg == "..") return true;
  return false;
}

}  // namespace

std::string encode_forward_path(const std::string& decoded) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(decoded.size());
  for (unsigned char c : decoded) {
    if (kept_as_is(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

std::optional<std::string> forwarded_worker_path(const std::string& proxy_path) {
  if (has_dot_segment(proxy_path)) return std::nullopt;
  return "/" + encode_forward_path(proxy_path);
}

void PluginHostRoutes::plugin_proxy_handler(const RouteArgs& args) {
  const std::string proxy_path = args.text("proxy_path");
  const auto worker_path = forwarded_worker_path(proxy_path);
  if (!worker_path) return send_error("INVALID_PARAMETER", "插件路径无效：不能含有 \".\" 或 \"..\" 段", 400);
  auto proxy = plugin::get_plugin_proxy();
  // A worker that answers its health probe late (busy on a loaded machine)
  // is served all the same: only one that is not there is down.
  if (!proxy || !proxy->is_serving()) {
    // A port that another data folder's plug-in worker (or another program)
    // holds is no worker that a restart would bring back: say who holds it.
    if (auto why = plugin_worker_port_problem(db::get_data_dir())) return send_error("PLUGIN_WORKER_DOWN", *why, 503);
    return send_error("PLUGIN_WORKER_DOWN", "Plugin Worker 未运行，请尝试重启澜岫题库", 503);
  }
  // Read before forwarding: a body that is too large or ended early is the
  // server's refusal, not a forwarding failure.
  auto body = try_read_body_raw();
  try {
    std::string type = header("Content-Type").value_or("application/json");
    // A HEAD is answered as its GET (the writer leaves the body out).
    const std::string method = request().method() == "HEAD" ? std::string("GET") : request().method();
    auto answer = proxy->forward(method, *worker_path, body, {{"Content-Type", type}});
    ResponseWriter& res = response();
    res.start(static_cast<int>(answer.status));  // the CORS headers follow the status line
    res.header("Content-Type", answer.header("Content-Type").value_or("application/json; charset=utf-8"));
    res.header("Content-Length", std::to_string(answer.body.size()));
    res.end_headers();
    res.body(answer.body);
  } catch (const std::exception& e) {
    response().discard();
    log()->error("Plugin proxy forward failed for {} {}: {}", request().method(), proxy_path, e.what());
    send_error("PLUGIN_PROXY_ERROR", std::string("代理转发失败: ") + e.what(), 502);
  }
}

}  // namespace larkspan::server::routes
