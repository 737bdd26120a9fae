#include "larkspan/server/routes/health.h"

#include <cstdlib>

#include "larkspan/common/strings.h"
#include "larkspan/common/unicode.h"
#include "larkspan/common/value.h"
#include "larkspan/db/data_dir.h"
#include "larkspan/db/store_file_check.h"
#include "larkspan/platform/paths.h"
#include "larkspan/platform/regular_file.h"
#include "larkspan/platform/system.h"
#include "larkspan/platform/write_target.h"
#include "larkspan/server/path_guard.h"
#include "larkspan/server/server_state.h"
#include "larkspan/server/user_path_fault.h"
#include "larkspan/version.h"

namespace larkspan::server::routes {

namespace fs = std::filesystem;

namespace {

// The largest file read-txt reads: texts of that size are no configuration.
constexpr std::uint64_t kMaxTextFileBytes = std::uint64_t{64} << 20;

}  // namespace

void HealthRoutes::health(const RouteArgs&) {
  Json d = Json::object();
  d["status"] = "ok";
  d["version"] = kVersion;
  // Whose server this is: a window or watchdog adopts and ends only the
  // server of its own data folder.
  d["data_dir"] = db::get_data_dir().string();
  send_success(d);
}

void HealthRoutes::version(const RouteArgs&) {
  Json d = Json::object();
  d["version"] = kVersion;
  send_success(d);
}

namespace {

std::string platform_name() {
  return platform::system_name();
}

std::string runtime_version() {
  std::string v = "GCC " __VERSION__;
#ifdef __GLIBCXX__
  v += ", libstdc++ " + std::to_string(__GLIBCXX__);
#endif
  return v;
}

// The path text the body names, surrounding white space removed.
std::string body_path(const Json& body) {
  const Json p = value::get_or(body, "path", Json(""));
  if (!p.is_string()) throw ValueError("path 必须是文本");
  return unicode::strip(p.get<std::string>());
}

}  // namespace

void HealthRoutes::config(const RouteArgs&) {
  fs::path dir = db::get_data_dir();
  const char* appdata = std::getenv("APPDATA");
  Json server = Json::object();
  server["host"] = bound_host();
  server["port"] = bound_port();
  server["platform"] = platform_name();
  server["runtime_version"] = runtime_version();
  Json paths = Json::object();
  paths["appdata"] = appdata ? appdata : "";
  paths["data_dir"] = dir.make_preferred().string();
  paths["larkspan_data"] = dir.string();
  paths["default_basket"] = (dir / "data" / "default.stl").make_preferred().string();
  paths["default_bank"] = (dir / "data" / "banks" / "default.lqbx").make_preferred().string();
  paths["user_config_db"] = (dir / "data" / "user_config.db").make_preferred().string();
  // Where papers go when no folder is set.
  paths["documents"] = platform::documents_dir().make_preferred().string();
  Json wps = Json::object();
  wps["export_pdf_supported"] = true;
  wps["file_dialog_supported"] = true;
  wps["file_system_supported"] = true;
  wps["plugin_storage_supported"] = true;
  Json d = Json::object();
  d["version"] = kVersion;
  d["server"] = server;
  d["paths"] = paths;
  d["wps_integration"] = wps;
  send_success(d);
}

void HealthRoutes::config_save_txt(const RouteArgs&) {
  Json body = read_body();
  if (!body.is_object()) throw ValueError("请求体必须是 JSON 对象");
  std::string path = body_path(body);
  if (path.empty()) return send_error("INVALID_PARAMETER", "缺少 path 参数");
  // A body without the text would write nothing over the file: refused,
  // never taken for an empty text (an empty one is sent as "").
  if (!body.contains("content") || body["content"].is_null())
    return send_error("INVALID_PARAMETER", "缺少 content 参数（要保存的文本），文件未改动");
  const Json content = body["content"];
  fs::path target = fs::path(path);
  if (is_protected_path(target)) return send_error("FORBIDDEN", "不允许访问该路径", 403);
  if (!content.is_string()) throw ValueError("content 必须是文本");
  try {
    std::string text = content.get<std::string>();
    if constexpr (platform::kTextLineEnd != "\n") text = str::replace_all(text, "\n", std::string(platform::kTextLineEnd));
    fs::path abs = fs::absolute(target);
    // Only a regular file or a new one is written, never a pipe or device
    // (which would hold the request for ever, or be replaced).
    platform::check_write_target(abs);
    if (abs.has_parent_path()) fs::create_directories(abs.parent_path());
    platform::write_chosen_file(abs, text);
    Json d = Json::object();
    d["path"] = fs::path(path).make_preferred().string();
    send_success(d, "配置文件已保存");
  } catch (const ValueError&) {
    throw;  // the path names no file that may be written: 400
  } catch (const std::exception& e) {
    // The user's path: a folder they may not write, a read-only disk.
    if (auto f = user_path_fault(e)) return send_error(f->code, "保存文件失败: " + f->reason, f->status);
    send_error("INTERNAL_ERROR", std::string("保存文件失败: ") + e.what(), 500);
  }
}

void HealthRoutes::config_read_txt(const RouteArgs&) {
  Json body = read_body();
  if (!body.is_object()) throw ValueError("请求体必须是 JSON 对象");
  std::string path = body_path(body);
  if (path.empty()) return send_error("INVALID_PARAMETER", "缺少 path 参数");
  fs::path target(path);
  if (is_protected_path(target)) return send_error("FORBIDDEN", "不允许访问该路径", 403);
  try {
    std::error_code ec;
    if (!fs::exists(target, ec)) {
      if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
        // A link loop, a name too long, a folder that may not be entered.
        if (auto f = user_path_fault(ec.value()))
          return send_error(f->code, "读取文件失败: " + f->reason + ": " + db::path_for_message(path), f->status);
        throw Error(ec.message());
      }
      return send_error("FILE_NOT_FOUND", "文件不存在: " + path);
    }
    // A regular file only, and not a huge one: a FIFO, a device (/dev/zero)
    // or a folder is refused at once, never waited on or read without end.
    std::string raw = platform::read_regular_file(target, kMaxTextFileBytes);
    if (!unicode::is_valid_utf8(raw)) throw Error("文件不是有效的 UTF-8 文本");
    std::string text;
    text.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\r') {
        text += '\n';
        if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      } else {
        text += raw[i];
      }
    }
    Json d = Json::object();
    d["content"] = text;
    d["path"] = fs::path(path).make_preferred().string();
    send_success(d);
  } catch (const platform::NotRegularFile& e) {
    send_error("INVALID_PARAMETER", std::string("读取文件失败: ") + e.what(), 400);
  } catch (const FileNotFoundError&) {
    send_error("FILE_NOT_FOUND", "文件不存在: " + path);  // gone since it was looked at
  } catch (const std::exception& e) {
    // The user's file: one they may not read, one the system cannot read
    // (/proc/self/mem), ...
    if (auto f = user_path_fault(e)) return send_error(f->code, std::string("读取文件失败: ") + e.what(), f->status);
    send_error("INTERNAL_ERROR", std::string("读取文件失败: ") + e.what(), 500);
  }
}

}  // namespace larkspan::server::routes
