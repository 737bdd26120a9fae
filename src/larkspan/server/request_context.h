// What every route handler of the API server works with: the request, the
// answer writer, the route's arguments, and the support the handlers share
// (JSON body readers, the active bank and basket, the data-folder paths).
//
// A handler is a plain function bound in a row of the route table:
//   void handler(RequestContext& ctx, const RouteArgs& args);
// Route groups (src/larkspan/server/routes/<name>.{h,cpp}) are classes
// derived from RequestContext, made afresh for each request; a row binds a
// member of one with route_handler<&Group::member>. A RequestContext only
// borrows the request and the writer: both outlive it.
#pragma once

#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "larkspan/common/json.h"
#include "larkspan/http/request.h"
#include "larkspan/http/response_writer.h"
#include "larkspan/server/path_guard.h"

namespace larkspan::server {

// Decoded path groups and query parameters of a request, by name.
using RouteValues = std::map<std::string, std::string>;

// The arguments a handler reads, by name. A value under a path name (see
// is_path_key; a forwarded proxy_path is none) is checked when read:
// ValueError for a control character.
class RouteArgs {
 public:
  RouteArgs() = default;
  explicit RouteArgs(RouteValues values) : values_(std::move(values)) {}

  // The value of `name`; no value when the request did not supply it.
  std::optional<std::string> find(std::string_view name) const;
  // The value of `name`, or `fallback` when the request did not supply it.
  std::string text(std::string_view name, std::string_view fallback = "") const;

 private:
  RouteValues values_;
};

// The longest bank name and exam title a request may give, in characters.
inline constexpr size_t kMaxNameLength = 200;
// ValueError "<label>不能超过 200 个字符" for a longer text; checked before
// any file is made from it.
void check_name_length(std::string_view text, std::string_view label);

class RequestContext {
 public:
  RequestContext(Request& request, ResponseWriter& response) : request_(&request), response_(&response) {}

  Request& request() const { return *request_; }
  ResponseWriter& response() const { return *response_; }
  std::optional<std::string> header(std::string_view name) const { return request_->header(name); }

  // ---- envelope answers ----
  void send_json(int status_code, const Json& body) { response_->send_json(status_code, body); }
  void send_success(Json data = nullptr, std::string_view message = "操作成功") {
    response_->send_success(std::move(data), message);
  }
  void send_success_text(std::string_view data_json, std::string_view message = "操作成功") {
    response_->send_success_text(data_json, message);
  }
  // http_status 0 means: the status the error table gives the code.
  void send_error(std::string_view error_code, std::string_view message, int http_status = 0) {
    response_->send_error(error_code, message, http_status);
  }
  // Answers a failure the data folder is to blame for (a full disk, a data
  // folder that cannot be written: storage_fault.h) and returns true; false,
  // answering nothing, for any other failure.
  bool send_storage_fault(const std::exception& e, bool any_failure = false);

  // ---- body readers ----
  // The body parsed as JSON (a chunked one too); {} for no body. ValueError
  // for a body that ended before its declared end (kBodyEndedEarly), for
  // bad JSON and for a path text holding a control character
  // (check_body_paths); BodyTooLarge past the server's limit.
  Json read_body();
  // The body as a JSON object; ValueError for any other JSON value.
  Json read_object_body();
  // The body as read_body gives it, {} when reading or parsing fails (a
  // path text with a control character, and a body past the limit, are
  // still refused).
  Json try_read_body();
  // The body's bytes (joined chunks for a chunked one); no value when there
  // is none. BodyTooLarge past the server's limit; ValueError
  // kBodyEndedEarly for a body that ended before its declared end.
  std::optional<std::string> try_read_body_raw();

  // ---- shared support ----
  // Checks the bank path a request gave before the route opens it for `use`
  // (check_bank_path in path_guard.h). Nothing at the path: answers 404
  // BANK_NOT_FOUND "题库文件不存在: <path>" and returns true, and the route
  // stops. A path that names something else throws ValueError (400). False
  // when the route may go on.
  bool refuse_bank(const std::string& bank, BankUse use);
  std::optional<std::string> get_active_db();
  // The request's db_path, else the active bank.
  std::optional<std::string> resolve_db_param(const RouteArgs& args);
  std::string get_active_stl();
  std::string get_data_dir();
  std::string get_config_db();

 private:
  Json read_body_unchecked();
  Request* request_;
  ResponseWriter* response_;
};

// A handler as a row of the route table holds it.
using RouteHandler = void (*)(RequestContext&, const RouteArgs&);

namespace detail {
template <class Group>
Group group_of(void (Group::*)(const RouteArgs&));
}  // namespace detail

// The handler that runs `Member` on a route group made for the request.
template <auto Member>
void route_handler(RequestContext& ctx, const RouteArgs& args) {
  using Group = decltype(detail::group_of(Member));
  Group group(ctx.request(), ctx.response());
  (group.*Member)(args);
}

}  // namespace larkspan::server
