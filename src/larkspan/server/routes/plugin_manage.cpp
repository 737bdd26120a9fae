// Plug-in management: enable, disable, uninstall and install from a ZIP
// archive (a JSON body naming a local file, or a multipart upload).
//
// Management requests run one at a time. An install extracts into a fresh
// staging folder beside the user plug-in folder, checking every entry, and
// moves the result into place with one rename; a plug-in already installed
// under the name is set aside first and removed only once the new copy is in
// place, so a refused or failing install leaves it as it was.
#include <sys/stat.h>
#include <zip.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>

#include "larkspan/common/errors.h"
#include "larkspan/common/logging.h"
#include "larkspan/common/strings.h"
#include "larkspan/db/data_dir.h"
#include "larkspan/db/file_head.h"
#include "larkspan/opc/package.h"
#include "larkspan/plugin/loader.h"
#include "larkspan/plugin/log_text.h"
#include "larkspan/plugin/manifest.h"
#include "larkspan/plugin/version.h"
#include "larkspan/platform/regular_file.h"
#include "larkspan/db/settings.h"
#include "larkspan/server/plugin_archive.h"
#include "larkspan/server/plugin_host.h"
#include "larkspan/server/plugin_supervisor.h"
#include "larkspan/server/routes/plugins.h"

namespace larkspan::server::routes {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get_logger("larkspan.server"); }

std::mutex& management_lock() {
  static std::mutex m;
  return m;
}

const char* kUserDisabled = "插件已被用户禁用";

fs::path user_plugin_dir() { return db::get_data_dir() / "plugins"; }

std::string cut(const std::string& s, size_t n = 200) { return s.size() > n ? s.substr(0, n) : s; }

std::vector<std::string> loaded_names() {
  std::vector<std::string> out;
  for (const auto& p : server_plugin_registry()->get_plugins())
    if (!p.error) out.push_back(p.name);
  return out;
}

// The list a first write starts from: every installed plug-in the user has
// not switched off, also one that failed to load or is held back for a
// missing dependency (which the registry does not list), so that a later
// install of that dependency brings it in.
std::vector<std::string> implicit_list() {
  std::vector<std::string> out;
  for (const auto& p : server_plugin_registry()->get_plugins())
    if (!p.error || *p.error != kUserDisabled) out.push_back(p.name);
  for (const auto& dir : plugin::get_plugin_search_dirs()) {
    std::error_code ec;
    std::vector<std::string> found;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      std::error_code e2;
      if (plugin::is_valid_plugin_name(name) && fs::is_directory(it->symlink_status(e2)) &&
          fs::is_regular_file(it->path() / "manifest.json", e2))
        found.push_back(name);
    }
    std::sort(found.begin(), found.end());
    for (auto& n : found)
      if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  }
  return out;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The stored list; `stored` false when no list is stored (absent or empty).
// A stored value that is no JSON array counts as unparsable.
struct StoredList {
  bool stored = false;
  bool parsed = false;
  std::string error;
  std::vector<std::string> names;
};

StoredList read_enabled() {
  StoredList out;
  auto text = db::get_setting("enabled_plugins");
  if (!text || text->empty()) return out;
  out.stored = true;
  try {
    Json v = Json::parse(*text);
    if (!v.is_array()) throw std::runtime_error("enabled_plugins 不是 JSON 数组");
    for (const auto& n : v)
      if (n.is_string() && !contains(out.names, n.get<std::string>())) out.names.push_back(n.get<std::string>());
    out.parsed = true;
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

void write_enabled(const std::vector<std::string>& names) { db::set_setting("enabled_plugins", dumps_ascii(Json(names))); }

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// requires.plugins as (name, constraint) in key order.
std::vector<std::pair<std::string, std::string>> requirements(const Json& m) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!m.is_object() || !m.contains("requires") || !m["requires"].is_object()) return out;
  const Json& r = m["requires"];
  if (!r.contains("plugins") || !r["plugins"].is_object()) return out;
  for (const auto& [k, v] : r["plugins"].items()) out.emplace_back(k, v.is_string() ? v.get<std::string>() : "");
  return out;
}

void apply_change() {
  reload_plugin_registry();
  restart_plugin_worker_async();
}

bool is_json_type(const std::string& value) {
  return str::to_lower_ascii(str::trim_ascii(value.substr(0, value.find(';')))) == "application/json";
}

constexpr const char* kArchiveTooLarge = "插件包过大：超过 300 MB 上限";

// The archive as a file of its own for one request: a new, uniquely named
// .zip file in the temporary folder, written as the bytes come and removed
// however the request ends.
struct TempArchive {
  fs::path path;
  int fd = -1;
  TempArchive() {
    std::string tmpl = (fs::temp_directory_path() / "larkspan_plugin_XXXXXX.zip").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    fd = ::mkstemps(buf.data(), 4);
    if (fd < 0) throw std::runtime_error("无法创建临时文件");
    path = buf.data();
  }
  TempArchive(const TempArchive&) = delete;
  TempArchive& operator=(const TempArchive&) = delete;
  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error(std::string("无法写入临时文件: ") + std::strerror(errno));
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  void close() {
    int r = ::close(fd);
    fd = -1;
    if (r != 0) throw std::runtime_error("无法写入临时文件");
  }
  ~TempArchive() {
    if (fd >= 0) ::close(fd);
    std::error_code ec;
    fs::remove(path, ec);
  }
};

// Step of the install that switches the new plug-in on.
void enable_installed(const std::string& name) {
  auto text = db::get_setting("enabled_plugins");
  std::vector<std::string> list;
  if (!text || text->empty()) {
    list = implicit_list();
  } else {
    Json v;
    try {
      v = Json::parse(*text);
    } catch (const std::exception&) {
      v = nullptr;
    }
    if (v.is_array()) {
      for (const auto& n : v)
        if (n.is_string()) list.push_back(n.get<std::string>());
      if (contains(list, name)) return;
    } else if (v.is_string() || v.is_object()) {
      // The loader enables every plug-in for such a value: keep them all on.
      list = implicit_list();
    }
  }
  if (!contains(list, name)) list.push_back(name);
  write_enabled(list);
}

}  // namespace

void PluginHostRoutes::plugins_enable(const RouteArgs& args) {
  std::lock_guard<std::mutex> hold(management_lock());
  std::string name = args.text("name");
  auto plugins = server_plugin_registry()->get_plugins();
  auto it = std::find_if(plugins.begin(), plugins.end(), [&](const auto& p) { return p.name == name; });
  if (it == plugins.end()) return send_error("NOT_FOUND", "插件 '" + name + "' 不存在", 404);
  auto loaded = loaded_names();
  std::vector<std::string> unmet;
  for (const auto& [dep, constraint] : requirements(it->manifest)) {
    auto list = server_plugin_registry()->get_plugins();
    auto d = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.name == dep; });
    if (d == list.end()) {
      unmet.push_back("'" + dep + "'（未安装）");
    } else if (d->error) {
      unmet.push_back("'" + dep + "'（" + *d->error + "）");
    } else if (!contains(loaded, dep)) {
      unmet.push_back("'" + dep + "'（已禁用）");
    } else {
      std::string version = d->manifest.value("version", Json("0.0.0")).is_string()
                                ? d->manifest.value("version", std::string("0.0.0"))
                                : "0.0.0";
      if (!constraint.empty() && !plugin::check_version_compat(constraint, version))
        unmet.push_back("'" + dep + "'（要求 " + constraint + "，实际 " + version + "）");
    }
  }
  if (!unmet.empty())
    return send_error("DEPENDENCY_UNMET", "无法启用插件 '" + name + "'，以下依赖未满足: " + join(unmet), 409);
  StoredList s = read_enabled();
  std::vector<std::string> list;
  if (!s.stored) {
    list = implicit_list();
  } else if (!s.parsed) {
    log()->warn("enabled_plugins 设置包含非法 JSON ({})，回退为仅启用 '{}': {}", "JSONDecodeError", name, cut(s.error));
  } else {
    list = s.names;
  }
  if (!contains(list, name)) list.push_back(name);
  try {
    write_enabled(list);
  } catch (const std::exception& e) {
    log()->error("启用插件 '{}' 时写入设置失败: {}", name, cut(e.what()));
    if (send_storage_fault(e)) return;
    return send_error("INTERNAL_ERROR", "启用插件 '" + name + "' 时写入设置失败: " + cut(e.what()), 500);
  }
  log()->info("插件 '{}' 已启用，当前启用列表: {}", name, Json(list).dump());
  apply_change();
  send_success(nullptr, "插件 '" + name + "' 已启用，Plugin Worker 正在后台更新...");
}

void PluginHostRoutes::plugins_disable(const RouteArgs& args) {
  std::lock_guard<std::mutex> hold(management_lock());
  std::string name = args.text("name");
  std::vector<std::string> affected;
  for (const auto& p : server_plugin_registry()->get_plugins()) {
    if (p.error || p.name == name) continue;
    for (const auto& [dep, c] : requirements(p.manifest))
      if (dep == name) {
        affected.push_back(p.name);
        break;
      }
  }
  StoredList s = read_enabled();
  if (s.stored && !s.parsed)
    log()->warn("enabled_plugins 设置包含非法 JSON ({})，重置为空列表: {}", "JSONDecodeError", cut(s.error));
  std::vector<std::string> list = s.names;
  if (contains(list, name)) {
    list.erase(std::find(list.begin(), list.end(), name));
  } else {
    auto loaded = loaded_names();
    if (!contains(loaded, name)) {
      log()->info("插件 '{}' 已在禁用状态，跳过", name);
      if (affected.empty()) return send_success(nullptr, "插件 '" + name + "' 已在禁用状态");
      Json data{{"affected_plugins", affected},
                {"warning", "'" + name + "' 已在禁用状态。以下 " + std::to_string(affected.size()) +
                                " 个依赖它的插件也已禁用: " + join(affected)}};
      return send_success(data, "插件 '" + name + "' 已在禁用状态");
    }
    list = implicit_list();
    log()->info("插件 '{}' 处于隐式启用状态（enabled_plugins 未设置），从注册表初始化启用列表: {}", name,
                Json(list).dump());
    list.erase(std::remove(list.begin(), list.end(), name), list.end());
  }
  try {
    write_enabled(list);
  } catch (const std::exception& e) {
    log()->error("禁用插件 '{}' 时写入设置失败: {}", name, cut(e.what()));
    if (send_storage_fault(e)) return;
    return send_error("INTERNAL_ERROR", "禁用插件 '" + name + "' 时写入设置失败: " + cut(e.what()), 500);
  }
  log()->info("插件 '{}' 已禁用，剩余启用插件: {}", name, list.empty() ? std::string("(无)") : join(list));
  apply_change();
  std::string msg = "插件 '" + name + "' 已禁用";
  if (!affected.empty())
    msg += "，影响了 " + std::to_string(affected.size()) + " 个依赖者: " + join(affected);
  msg += "，Plugin Worker 正在后台更新...";
  send_success(affected.empty() ? Json(nullptr) : Json{{"affected_plugins", affected}}, msg);
}

namespace {

// What an uninstalled plug-in kept outside its folder, its settings and its
// data folder (plugin_data/<name>), goes with it, so that a later plug-in of
// the same name starts afresh; unless a plug-in of that name is still on the
// search path (a built-in one the user's copy stood in front of). Failures
// are logged: the plug-in is gone either way.
void forget_plugin_state(const std::string& name) {
  for (const auto& d : plugin::get_plugin_search_dirs()) {
    std::error_code ec;
    if (fs::is_directory(d / name, ec)) return;
  }
  try {
    db::clear_plugin_settings(name);
  } catch (const std::exception& e) {
    log()->warn("卸载插件 '{}' 时删除其设置失败: {}", name, cut(e.what()));
  }
  std::error_code ec;
  // remove_all removes a link itself, never what it points at.
  fs::remove_all(db::get_data_dir() / "plugin_data" / name, ec);
  if (ec) log()->warn("卸载插件 '{}' 时删除其数据目录失败: {}", name, ec.message());
}

}  // namespace

void PluginHostRoutes::plugins_uninstall(const RouteArgs& args) {
  std::lock_guard<std::mutex> hold(management_lock());
  std::string name = args.text("name");
  fs::path dir = user_plugin_dir() / name;
  std::error_code ec;
  // The folder itself, never what a link named like it points at.
  if (!plugin::is_valid_plugin_name(name) || !fs::is_directory(fs::symlink_status(dir, ec)))
    return send_error("NOT_FOUND", "插件 '" + name + "' 不存在或不是用户插件", 404);
  try {
    auto reg = std::const_pointer_cast<plugin::PluginRegistry>(server_plugin_registry());
    reg->trigger_lifecycle("on_unload", Json::array({name}));
  } catch (const std::exception& e) {
    log()->warn("插件 '{}' on_unload 钩子执行异常（继续卸载）: {}", name, e.what());
  }
  // The plug-in worker holds the plug-in's code loaded: it goes first and is
  // started again, without the plug-in, after the registry reload.
  try {
    stop_plugin_worker();
  } catch (const std::exception& e) {
    log()->warn("卸载插件 '{}' 前停止 Plugin Worker 失败: {}", name, e.what());
  }
  try {
    release_plugin(name);
  } catch (const std::exception& e) {
    log()->warn("卸载插件 '{}' 前释放插件失败（继续卸载）: {}", name, e.what());
  }
  // remove_all never follows a link: a link inside the folder is removed
  // itself, and what it points at is left alone.
  fs::remove_all(dir, ec);
  if (ec) return send_error("DATABASE_ERROR", "删除插件目录失败: " + ec.message(), 500);
  forget_plugin_state(name);
  StoredList s = read_enabled();
  if (s.stored && !s.parsed)
    log()->warn("卸载插件 '{}' 时 enabled_plugins 包含非法 JSON ({}): {}", name, "JSONDecodeError", cut(s.error));
  if (contains(s.names, name)) {
    auto list = s.names;
    list.erase(std::find(list.begin(), list.end(), name));
    try {
      write_enabled(list);
    } catch (const std::exception& e) {
      log()->warn("卸载插件 '{}' 时写入设置失败（已忽略，继续卸载）: {}", name, cut(e.what()));
    }
  }
  apply_change();
  send_success(nullptr, "插件 '" + name + "' 已卸载，Plugin Worker 正在后台更新...");
}

}  // namespace larkspan::server::routes

namespace larkspan::server::routes {

void PluginHostRoutes::plugins_install(const RouteArgs&) {
  std::lock_guard<std::mutex> hold(management_lock());
  // An uploaded archive is held whole in memory: a body longer than the largest
  // archive is refused before it is read.
  if (auto len = header("Content-Length")) {
    std::string t = str::trim_ascii(*len);
    if (!t.empty() && t.find_first_not_of("0123456789") == std::string::npos &&
        (t.size() > 18 || std::stoull(t) > kMaxUncompressed))
      return send_error("PAYLOAD_TOO_LARGE", kArchiveTooLarge, 413);
  }
  std::string ctype = header("Content-Type").value_or("");
  std::optional<TempArchive> archive;
  if (is_json_type(ctype)) {
    Json body;
    try {
      body = read_body();
    } catch (const BodyTooLarge&) {
      throw;  // the server's 413
    } catch (const std::exception&) {
      return send_error("INVALID_PARAMETER", "JSON 请求体解析失败", 400);
    }
    if (!body.is_object()) return send_error("INVALID_PARAMETER", "JSON 请求体解析失败", 400);
    std::string path = body.contains("path") && body["path"].is_string() ? body["path"].get<std::string>() : "";
    if (path.empty()) return send_error("INVALID_PARAMETER", "缺少 path 参数", 400);
    fs::path file(path);
    std::error_code ec;
    // A database under a .zip name is never opened here: this process may
    // hold it, and closing a descriptor of its own would drop its locks.
    if (!fs::is_regular_file(file, ec) || str::to_lower_ascii(file.extension().string()) != ".zip" ||
        db::is_sqlite_file(file))
      return send_error("INVALID_PARAMETER", "指定的文件不存在或不是 .zip 文件", 400);
    // Checked by its size first, then copied a piece at a time: an archive
    // of any size is never held whole in memory.
    try {
      platform::RegularFile in(file);
      if (in.size() > kMaxUncompressed) return send_error("INVALID_FILE", kArchiveTooLarge, 400);
      archive.emplace();
      std::vector<char> buf(1 << 20);
      uint64_t copied = 0;
      for (size_t got; (got = in.read(buf.data(), buf.size())) > 0;) {
        copied += got;
        if (copied > kMaxUncompressed) return send_error("INVALID_FILE", kArchiveTooLarge, 400);
        archive->write(std::string_view(buf.data(), got));
      }
    } catch (const platform::NotRegularFile&) {
      return send_error("INVALID_PARAMETER", "指定的文件不存在或不是 .zip 文件", 400);
    } catch (const OSError&) {
      return send_error("INVALID_FILE", "无法读取指定的 .zip 文件", 400);
    }
  } else if (str::contains(ctype, "multipart/form-data")) {
    auto body = try_read_body_raw();
    if (!body) return send_error("INVALID_PARAMETER", "请求体为空", 400);
    auto boundary = multipart_boundary(ctype);
    auto file = boundary ? parse_multipart_file(*body, *boundary) : std::nullopt;
    if (!file) return send_error("INVALID_FILE", "无法解析上传的文件", 400);
    body.reset();
    archive.emplace();
    archive->write(*file);
  } else {
    return send_error("INVALID_PARAMETER", "请使用 multipart/form-data 上传或 application/json 指定 path", 400);
  }
  archive->close();

  InstalledPlugin done;
  try {
    std::map<std::string, std::string> holders;
    for (const auto& [alias, holder] : get_root_alias_map(server_plugin_registry()->get_plugins(), false))
      holders[alias] = holder.first;
    done = install_plugin_archive(archive->path, user_plugin_dir(), holders);
  } catch (const ArchiveRefused& e) {
    return send_error(e.code, e.what(), 400);
  }
  archive.reset();  // the temporary file goes before anything is reloaded
  if (auto fault = prevalidate_plugin_structure(user_plugin_dir() / done.name, done.name))
    log()->warn("插件 '{}' 结构预检未通过: {}", done.name, plugin::log_safe_text(*fault));
  enable_installed(done.name);

  const Json& m = done.manifest;
  std::string version = m.contains("version") && m["version"].is_string() ? m["version"].get<std::string>() : "";
  std::string display =
      m.contains("display_name") && m["display_name"].is_string() ? m["display_name"].get<std::string>() : done.name;
  Json data = Json::object();
  data["name"] = done.name;
  data["version"] = version;
  data["manifest"] = Json{{"display_name", display}, {"version", version}};
  data["message"] = "插件 " + display + " v" + version + " 安装成功，Plugin Worker 正在后台更新...";
  // The client has its answer before the reload; a list it asks for next
  // waits for the reload and holds the new plug-in.
  std::optional<PromisedReload> promise(std::in_place);
  send_success(data);
  try {
    response().flush();
  } catch (const std::exception& e) {
    // The client went away before its answer: the plug-in is installed and
    // enabled all the same, so it is loaded all the same.
    log()->warn("插件安装的回答未能送达客户端: {}", e.what());
  }
  try {
    reload_plugin_registry();
  } catch (const std::exception& e) {
    log()->error("插件安装后热重载失败: {}", e.what());
    return;
  }
  promise.reset();
  try {
    restart_plugin_worker_async();
  } catch (const std::exception& e) {
    log()->error("插件安装后热重载失败: {}", e.what());
  }
}

}  // namespace larkspan::server::routes
