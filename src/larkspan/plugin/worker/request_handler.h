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
// worker's port are refused with 403 before any route is looked at.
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
#include "larkspan/http/http_server.h"
#include "larkspan/http/request.h"
#include "larkspan/http/response_writer.h"

namespace larkspan::plugin_worker {

using server::HttpConnection;

// Named groups that took part in a match, in the pattern's group order.
using RouteGroups = std::vector<std::pair<std::string, std::string>>;

// What every request may read of the running program.
struct WorkerContext {
  const plugin::PluginRegistry* registry = nullptr;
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

// One type of the handler's search order: a route table and the handler
// operations it supplies.
class RouteSource {
 public:
  virtual ~RouteSource() = default;
  // The plug-in whose mixin this is; none for the worker's own sources
  // (the settings routes, the base), whose handlers any row may name.
  virtual std::optional<std::string> plugin() const { return std::nullopt; }
  // The rows that the type declares itself (malformed rows left out).
  virtual std::vector<plugin::RouteEntry> routes() const = 0;
  virtual bool has_handler(const std::string& name) const = 0;
  virtual void call(const std::string& name, PluginRequest& req, const RouteGroups& groups) const = 0;
};

// The served handler: the worker's own sources (the settings routes, the
// base) first, then the plug-in mixins in registry order.
//
// A plug-in's rows are tried only for paths under its own prefixes
// (/api/plugins/<name>/..., /api/<name>/..., /<name>/...; see path_owner),
// after the worker's own rows, so no plug-in answers another's paths or the
// settings routes. A row is answered by its own mixin's handler, or by one
// of the worker's own operations (which then serve its own plug-in only);
// never by another plug-in's mixin. A row whose pattern does not compile, or
// fails to match (PCRE2's match limit), is passed over.
class PluginAPIHandler {
 public:
  explicit PluginAPIHandler(std::vector<std::unique_ptr<RouteSource>> sources);
  // Finds and runs the route for the request, or answers 404; a failure
  // outside a route is logged and answered with 500 when nothing was sent.
  void handle(PluginRequest& req) const;

 private:
  void dispatch(PluginRequest& req, const std::string& method) const;
  const RouteSource* find_handler(const RouteSource& row_source, const std::string& name) const;
  std::vector<std::unique_ptr<RouteSource>> sources_;
};

// The plug-in a path belongs to: <a> of /api/plugins/<a>/..., else <b> of
// /api/<b>/..., else <c> of /<c>/... (c not "api"); "" for "/api" and "".
std::string path_owner(const std::string& path);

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
