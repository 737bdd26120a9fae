// The request context and the support operations that every route handler
// shares: the answer writers (envelope, CORS, raw files), the body readers,
// the active bank and basket, the data-directory paths and the access log.
//
// One HandlerCore lives for one request on that request's thread. Route
// mixins derive from it virtually, so that the one handler class that
// combines them (APIRequestHandler) has a single context.
//
// Adding a route handler: write the method in its mixin
// (src/larkspan/server/routes/<name>.{h,cpp}) with the signature
//   void _name(const RouteArgs& kw);
// and name it once in that mixin's register_handlers():
//   r.add(&QuestionRoutes::_name, "_name", {"id", "db_path"});
// listing the parameter names it declares. The dispatcher passes only those.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "larkspan/common/json.h"
#include "larkspan/server/http_server.h"

namespace larkspan::server {

// Route arguments: decoded path groups and query parameters by name.
using RouteArgs = std::map<std::string, std::string>;

// The argument `name`, or `fallback` when the request did not supply it.
std::string arg(const RouteArgs& kw, const std::string& name, std::string_view fallback = "");

// The longest bank name and exam title a request may give, in characters.
inline constexpr size_t kMaxNameLength = 200;
// ValueError "<label>不能超过 200 个字符" for a longer text; checked before
// any file is made from it.
void check_name_length(std::string_view text, std::string_view label);

class HandlerCore {
 public:
  virtual ~HandlerCore() = default;

  // ---- request context ----
  const std::string& command() const { return head_.method; }
  // The request target exactly as received (path and query, still encoded).
  const std::string& path() const { return head_.target; }
  const std::string& client_ip() const;
  // A request header, looked up without regard to case (the first of its name).
  std::optional<std::string> header(std::string_view name) const;
  const RequestHead& head() const { return head_; }

  // ---- answers ----
  void _set_cors();
  void _send_json(int status_code, const Json& body);
  void _send_success(Json data = nullptr, std::string_view message = "操作成功");
  // http_status 0 means: the status the error table gives the code.
  void _send_error(std::string_view error_code, std::string_view message, int http_status = 0);
  void do_OPTIONS();
  // Raw answers (files): status line, then _set_cors(), own headers, body.
  void send_response(int status);
  void send_header(std::string_view name, std::string_view value);
  void end_headers();
  void write_body(std::string_view bytes);
  // True once any part of an answer was written.
  bool answer_started() const { return started_; }
  // Drops an answer that was begun but not yet sent (answers are buffered
  // until the handler returns), so a failing handler never yields two answers.
  void discard_answer() {
    out_.clear();
    started_ = false;
  }

  // ---- body readers ----
  // The body parsed as JSON; {} for no body. ValueError for bad JSON and for
  // a path text holding a control character (check_body_paths).
  Json _read_body();
  // The body as a JSON object; ValueError for any other JSON value.
  Json _read_object_body();
  // The body as _read_body gives it, {} when reading or parsing fails (a
  // path text with a control character is still refused).
  Json _try_read_body();
  // Exactly Content-Length bytes; no value when the length is 0 or absent.
  std::optional<std::string> _try_read_body_raw();

  // ---- shared support ----
  std::optional<std::string> _get_active_db();
  std::optional<std::string> _resolve_db_param(const RouteArgs& kw);
  std::string _get_active_stl();
  std::string _get_data_dir();
  std::string _get_config_db();
  // One access line "<client ip> - <text>" at INFO on larkspan.server.
  void log_message(const std::string& text);

  // Pushes the buffered answer to the connection.
  void flush_answer();

 protected:
  HandlerCore() = default;
  void init_context(HttpConnection* conn, RequestHead head) {
    conn_ = conn;
    head_ = std::move(head);
  }
  HttpConnection* conn_ = nullptr;
  RequestHead head_;

 private:
  std::string read_exact(size_t n);
  Json read_body_unchecked();
  std::optional<long long> content_length() const;
  std::string out_;
  bool started_ = false;
  bool body_consumed_ = false;
};

// Name -> handler method, with the parameter names it declares.
class HandlerRegistry {
 public:
  using Invoker = std::function<void(HandlerCore&, const RouteArgs&)>;
  struct Entry {
    Invoker invoke;
    std::set<std::string> params;
  };

  template <class Mixin>
  void add(void (Mixin::*method)(const RouteArgs&), const std::string& name,
           std::vector<std::string> params = {}) {
    Entry e;
    e.invoke = [method](HandlerCore& h, const RouteArgs& kw) { (dynamic_cast<Mixin&>(h).*method)(kw); };
    e.params = std::set<std::string>(params.begin(), params.end());
    entries_[name] = std::move(e);
  }
  const Entry* find(const std::string& name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, Entry> entries_;
};

// The answer of a route whose handler has not been built yet:
// 501 NOT_IMPLEMENTED "该功能尚未提供".
void send_not_implemented(HandlerCore& h);

}  // namespace larkspan::server
