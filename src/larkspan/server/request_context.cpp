#include "larkspan/server/request_context.h"

#include <cstdlib>

#include "larkspan/common/errors.h"
#include "larkspan/common/logging.h"
#include "larkspan/common/unicode.h"
#include "larkspan/http/envelope.h"
#include "larkspan/db/basket.h"
#include "larkspan/db/data_dir.h"
#include "larkspan/db/settings.h"
#include "larkspan/launcher/packaging.h"
#include "larkspan/server/path_guard.h"
#include "larkspan/server/storage_fault.h"

namespace larkspan::server {

namespace {
std::shared_ptr<spdlog::logger> log() { return logging::get_logger("larkspan.server"); }
}  // namespace

std::optional<std::string> RouteArgs::find(std::string_view name) const {
  auto it = values_.find(std::string(name));
  if (it == values_.end()) return std::nullopt;
  // A forwarded path is no file path: it is encoded again for the worker.
  if (is_path_key(name) && name != "proxy_path") check_path_text(it->second, name);
  return it->second;
}

std::string RouteArgs::text(std::string_view name, std::string_view fallback) const {
  auto v = find(name);
  return v ? *v : std::string(fallback);
}

void check_name_length(std::string_view text, std::string_view label) {
  if (unicode::length(text) > kMaxNameLength)
    throw ValueError(std::string(label) + "不能超过 " + std::to_string(kMaxNameLength) + " 个字符");
}

// ---- body ----

Json RequestContext::read_body() {
  Json body = read_body_unchecked();
  check_body_paths(body);  // every path text of every body, in one place
  return body;
}

std::optional<std::string> RequestContext::try_read_body_raw() {
  auto raw = request_->read_body();
  // Never what the client meant: a part of it is not acted on.
  if (!request_->body_complete()) throw ValueError(std::string(kBodyEndedEarly));
  return raw;
}

Json RequestContext::read_body_unchecked() {
  auto raw = request_->read_body_buffer();
  // Never what the client meant: a part of it is not acted on.
  if (!request_->body_complete()) throw ValueError(std::string(kBodyEndedEarly));
  if (!raw || raw->empty()) return Json::object();
  // Parsed from its pieces, each freed once parsed: the body is held once.
  return parse_json_body(std::move(*raw));
}

Json RequestContext::read_object_body() {
  Json body = read_body();
  if (!body.is_object()) throw ValueError("请求体必须是 JSON 对象");
  return body;
}

Json RequestContext::try_read_body() {
  Json v;
  try {
    v = read_body_unchecked();
  } catch (const BodyTooLarge&) {
    throw;  // answered 413, never read as "no body"
  } catch (const ValueError& e) {
    if (e.what() == std::string_view(kBodyEndedEarly)) throw;  // refused, never read as "no body"
    return Json::object();
  } catch (const std::exception&) {
    return Json::object();
  }
  check_body_paths(v);  // a bad path is refused, not read as "no body"
  return v;
}

// ---- support ----

bool RequestContext::send_storage_fault(const std::exception& e, bool any_failure) {
  auto fault = storage_fault(e, any_failure);
  if (!fault) return false;
  send_error(fault->code, fault->message);
  return true;
}

bool RequestContext::refuse_bank(const std::string& bank, BankUse use) {
  if (check_bank_path(bank, use)) return false;
  send_error("BANK_NOT_FOUND", "题库文件不存在: " + bank, 404);
  return true;
}

std::optional<std::string> RequestContext::get_active_db() {
  auto v = db::get_setting("last_opened_db");
  if (!v || v->empty()) return std::nullopt;
  check_path_text(*v, "last_opened_db");
  return v;
}

std::optional<std::string> RequestContext::resolve_db_param(const RouteArgs& args) {
  auto v = args.find("db_path");
  if (v && !v->empty()) return v;
  return get_active_db();
}

std::string RequestContext::get_active_stl() {
  auto dir = db::get_data_dir();
  auto stl = dir / "data" / "default.stl";
  std::error_code ec;
  bool exists = std::filesystem::exists(stl, ec);
  const char* env = std::getenv("LARKSPAN_DATA_DIR");
  log()->info("[试题篮诊断] data_dir={}, is_frozen={}, LARKSPAN_DATA_DIR={}, stl_path={}, stl_exists={}",
              dir.string(), launcher::is_frozen() ? "True" : "False", env ? env : "(not set)", stl.string(),
              exists ? "True" : "False");
  if (!exists) {
    log()->info("[试题篮诊断] stl 不存在，创建新试题篮: {}", stl.string());
    db::create_basket_db(stl);
  }
  return stl.string();
}

std::string RequestContext::get_data_dir() { return db::get_data_dir().string(); }

std::string RequestContext::get_config_db() { return (db::get_data_dir() / "data" / "user_config.db").string(); }

}  // namespace larkspan::server
