// Request handling of the plug-in worker: a keep-alive HTTP/1.1 connection
// served request after request (each read as a server::Request and answered
// through a server::ResponseWriter), the JSON answers, the body reader, the
// preflight, the health answer and the dispatcher over the route tables of
// the plug-in route mixins and the built-in settings routes.
//
// The caller builds the handler once (build_plugin_handler) after the
// plug-ins are loaded and hands serve_request to the HTTP server, which calls
// it on a pool thread for each request whose head has arrived. Nothing is kept between
// requests; the registry is only read. Requests that carry an Origin header
// (a browser page) or name another Host than 127.0.0.1/localhost with the
// worker's port are refused with 403 before any route is looked at, and so
// is every request but GET /__health and the preflight that does not carry
// the forwarder's key (launcher/plugin_worker_key.h): only the worker's own
// server reaches its plug-in and settings routes, never a page that made the
// browser send an <img> or <script> request to the port.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "larkspan/common/json.h"
#include "larkspan/plugin/registry.h"
#include "larkspan/plugin/route_choice.h"
#include "larkspan/http/http_server.h"
#include "larkspan/http/request.h"
#include "larkspan/http/response_writer.h"

namespace larkspan::plugin_worker {

using server::HttpConnection;

using plugin::RouteGroups;

// What every request may read of the running program.
struct WorkerContext {
  const plugin::PluginRegistry* registry = nullptr;
  std::string forwarder_key;                 // what the server's requests carry
  std::atomic<int> port{0};                  // the bound port, for the Host check
  std::function<size_t()> active_tasks;      // running task children (under their lock)
  int max_concurrent = 3;
};

// One request on a kept-alive connection as a route handler sees it: the
// request, its answer and what the connection does afterwards. Every answer
// is an HTTP/1.1 one, written whole at once, ending its headers with the
// Connection header the connection calls for, and logged at DEBUG as
// "<client ip> - "<request line>" <status> -". The request and the writer
// must outlive this object.
class PluginRequest {
 public:
  PluginRequest(server::Request& request, server::ResponseWriter& response, const WorkerContext& ctx);
  PluginRequest(const PluginRequest&) = delete;
  PluginRequest& operator=(const PluginRequest&) = delete;

  const std::string& method() const { return request_.method(); }
  // The raw request target (path and query exactly as the client wrote it).
  const std::string& target() const { return request_.target(); }
  const std::string& client_ip() const { return request_.client_ip(); }
  std::optional<std::string> header(std::string_view name) const { return request_.header(name); }
  size_t header_count(std::string_view name) const { return request_.header_count(name); }
  const server::RequestHead& head() const { return request_.head(); }
  const WorkerContext& context() const { return ctx_; }

  // ---- answers (each writes the whole answer at once) ----
  void send_json(int status_code, const Json& body);
  void send_success(Json data = nullptr, std::string_view message = "操作成功");
  // http_status 0 means 400.
  void send_error(std::string_view error_code, std::string_view message, int http_status = 0);
  // An answer with exactly these headers (the Connection header follows them).
  void send_answer(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                   std::string_view body);
  // A plain-text answer of the HTTP layer (501); the connection closes.
  void send_plain(int status, const std::string& text);
  bool answered() const { return response_.started(); }

  // ---- body ----
  // The body parsed as JSON; {} when there is none. ValueError for bytes that
  // are not JSON text (the parser's description).
  Json read_json_body();
  // The body bytes, read once; "" when there is none.
  const std::string& raw_body();

  // Whether the connection may carry another request after this one.
  bool keep_alive() const { return keep_alive_ && !must_close_; }
  void close_after() { must_close_ = true; }
  // Reads what the handler left of the body, so the next request starts clean.
  void finish_body();

 private:
  bool expects_continue() const;

  server::Request& request_;
  server::ResponseWriter& response_;
  const WorkerContext& ctx_;
  std::optional<std::string> body_;
  bool keep_alive_ = true;
  bool must_close_ = false;
};

// The worker's own operations a row may name: the settings handlers.
class RouteSource {
 public:
  virtual ~RouteSource() = default;
  virtual bool has_handler(const std::string& name) const = 0;
  virtual void call(const std::string& name, PluginRequest& req, const RouteGroups& groups) const = 0;
};

// The served handler: the route contract of plugin::choose_route over the
// registry's mixins (the settings routes first, then every plug-in's rows
// in registry order, none answering under another installed plug-in's
// name), run with the chosen row's own handler or the worker's operation it
// names. A row whose pattern does not compile, or fails to match (PCRE2's
// match limit), is passed over and logged once.
class PluginAPIHandler {
 public:
  explicit PluginAPIHandler(const plugin::PluginRegistry& registry);
  // Finds and runs the route for the request, or answers 404; a failure
  // outside a route is logged and answered with 500 when nothing was sent.
  void handle(PluginRequest& req) const;

 private:
  void dispatch(PluginRequest& req, const std::string& method) const;
  std::vector<plugin::RouteMixinPtr> mixins_;
  std::set<std::string> installed_;
  std::unique_ptr<RouteSource> settings_;
};

std::shared_ptr<const PluginAPIHandler> build_plugin_handler(const plugin::PluginRegistry& registry);

// Answers a connection of another user's process: 403 with {"error": ...},
// the connection closed, nothing read and nothing else done.
void refuse_connection(HttpConnection& conn);

// Answers one request of a kept-alive connection; true when the connection
// may carry the next one (the client did not ask to close it and nothing of
// this request is left unread or broken).
bool serve_request(server::Request& request, const PluginAPIHandler& handler, const WorkerContext& ctx);

// The layer's plain 400 "Bad request (...)" for a head it refused; the
// connection ends after it.
void send_bad_head(HttpConnection& conn, const server::HeadError& fault);

// The path a route is matched on: the target's path without query, fragment
// and ";" parameters of the last segment, trailing "/" removed; not decoded.
std::string dispatch_path(const std::string& target);

}  // namespace larkspan::plugin_worker
