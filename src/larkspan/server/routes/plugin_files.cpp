// Plug-in front-end files (/plugins/<name>/frontend/...) and root aliases
// (/<alias>/...). A file is served only when the plug-in name follows the
// plug-in name rule and the resolved file lies inside the folder it must lie
// in, by path components with links resolved; every refusal is a 404. Every
// file goes out with the frame headers of the add-in pages and its plug-in's
// Content-Security-Policy (plugin_page_policy).

#include <algorithm>
#include <cctype>

#include "larkspan/common/logging.h"
#include "larkspan/common/strings.h"
#include "larkspan/platform/read_file.h"
#include "larkspan/plugin/loader.h"
#include "larkspan/plugin/manifest.h"
#include "larkspan/plugin/route_choice.h"
#include "larkspan/server/path_guard.h"
#include "larkspan/server/plugin_page_access.h"
#include "larkspan/server/plugin_host.h"
#include "larkspan/server/routes/addin.h"
#include "larkspan/server/routes/assets.h"
#include "larkspan/server/routes/plugins.h"
#include "larkspan/server/server_state.h"

namespace larkspan::server::routes {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get_logger("larkspan.server"); }

// A sub-path a request may name: relative, no ".." anywhere, no control
// character (a NUL would cut the name short).
bool acceptable_subpath(const std::string& s) {
  if (s.empty() || s.front() == '/' || s.front() == '\\') return false;
  if (str::contains(s, "..")) return false;
  if (has_control_character(s)) return false;
  return !fs::path(s).is_absolute() && !fs::path(s).has_root_name();
}

std::string suffix_of(const fs::path& file) {
  std::string name = file.filename().string();
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  return str::to_lower_ascii(name.substr(dot));
}

// The resolved target when it lies inside the resolved `root`, itself inside
// the resolved `outer`; else no value.
std::optional<fs::path> contained(const fs::path& outer, const fs::path& root, const std::string& subpath) {
  fs::path r = resolve_path(root);
  if (!path_within(r, resolve_path(outer))) return std::nullopt;
  fs::path target = resolve_path(root / subpath);
  if (!path_within(target, r)) return std::nullopt;
  return target;
}

// The root aliases plug-in `name` holds: those it declares that the alias
// map gives to it (an alias another plug-in holds, or one that names a path
// of the server's own, is never its).
std::vector<std::string> aliases_of(const std::vector<plugin::PluginInfo>& plugins, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& [alias, holder] : get_root_alias_map(plugins, false))
    if (holder.first == name) out.push_back(alias);
  return out;
}

}  // namespace

std::string plugin_page_policy(const std::string& origin, const std::string& name,
                               const std::vector<std::string>& aliases, const std::vector<std::string>& route_sources) {
  std::string files = origin + "/plugins/" + name + "/frontend/";
  for (const auto& a : aliases)
    if (plugin::acceptable_root_alias(a)) files += " " + origin + "/" + a + "/";
  // A reserved name owns no path (its plug-in is never loaded): its page
  // reaches no route at all.
  std::string routes = plugin::is_reserved_plugin_name(name)
                           ? std::string()
                           : origin + "/__plugin__/" + name + "/ " + origin + "/__plugin__/api/" + name + "/ " + origin +
                                 "/__plugin__/api/plugins/" + name + "/";
  for (const auto& source : route_sources) routes += (routes.empty() ? "" : " ") + origin + "/__plugin__" + source;
  const std::string forms = routes.empty() ? "'none'" : routes;
  return "default-src " + files + "; script-src " + files + " 'unsafe-inline' 'unsafe-eval'; style-src " + files +
         " 'unsafe-inline'; img-src " + files + " data: blob:; font-src " + files + " data:; media-src " + files +
         " data: blob:; connect-src " + files + (routes.empty() ? "" : " " + routes) + "; frame-src " + files +
         "; worker-src " + files + " blob:; form-action " + forms +
         "; object-src 'none'; base-uri 'none'; frame-ancestors 'self'; sandbox allow-scripts allow-forms "
         "allow-modals allow-downloads";
}

namespace {

// A worker path as a policy source carries it: letters, digits and
// "-._~!$&()+=:@/" as they are, a percent-escape kept, every other byte
// (blanks, ";", ",", quotes, "*", bytes outside ASCII) escaped, so that no
// character of a plug-in's pattern ends a source or a directive.
std::string policy_path(const std::string& path) {
  static const std::string kept = "-._~!$&()+=:@/";
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    if (c < 0x80 && (std::isalnum(c) || kept.find(static_cast<char>(c)) != std::string::npos)) {
      out += static_cast<char>(c);
    } else if (c == '%' && i + 2 < path.size() && std::isxdigit(static_cast<unsigned char>(path[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(path[i + 2]))) {
      out += '%';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> plugin_route_sources(const plugin::PluginRegistry& registry, const std::string& name) {
  const auto installed = plugin::installed_plugin_names(registry);
  std::vector<std::string> out;
  auto add = [&](const std::string& source) {
    const std::string owner = plugin::path_owner(source);
    if (!owner.empty() && owner != name && installed.count(owner)) return;  // another's: its rows never answer there
    std::string p = policy_path(source);
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  };
  for (const auto& mixin : registry.get_route_mixins()) {
    if (mixin->owner() != name) continue;
    for (const auto& row : mixin->routes()) {
      const std::string source = plugin::pattern_source_path(row.pattern);
      add(source);
      // The worker takes a path with "/" after it for the same path.
      if (source.back() != '/') add(source + "/");
    }
  }
  return out;
}

std::string plugin_file_type(const fs::path& file) {
  static const std::map<std::string, std::string> table = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "application/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
  };
  std::string suffix = suffix_of(file);
  if (auto it = table.find(suffix); it != table.end()) return it->second;
  std::string guessed = guess_media_type(file);
  return guessed.empty() ? "application/octet-stream" : guessed;
}

std::map<std::string, std::pair<std::string, std::string>> get_root_alias_map(
    const std::vector<plugin::PluginInfo>& plugins, bool warn) {
  std::map<std::string, std::pair<std::string, std::string>> out;
  for (const auto& p : plugins) {
    if (!p.manifest.is_object() || !p.manifest.contains("root_aliases")) continue;
    const Json& aliases = p.manifest.at("root_aliases");
    if (!aliases.is_array() || aliases.empty()) continue;
    if (!p.directory || p.directory->empty()) continue;
    for (const auto& item : aliases) {
      if (!item.is_string() || item.get<std::string>().empty()) continue;
      std::string alias = item.get<std::string>();
      if (!plugin::acceptable_root_alias(alias)) continue;  // refused when the plug-in loads
      if (auto it = out.find(alias); it != out.end()) {
        if (warn)
          log()->warn("根路径别名 '/{}' 冲突：插件 '{}' 和 '{}' 都声明了它，先注册的 '{}' 生效", alias,
                      it->second.first, p.name, it->second.first);
        continue;
      }
      out[alias] = {p.name, *p.directory};
    }
  }
  return out;
}

void PluginHostRoutes::send_plugin_file(const fs::path& file, const char* read_warning,
                                        const std::string& plugin) {
  std::string suffix = suffix_of(file);
  std::string type = plugin_file_type(file);
  std::optional<std::string> read = platform::read_file(file);
  if (!read) {
    log()->warn(fmt::runtime(read_warning), file.string(), "read error");
    return send_error("FILE_NOT_FOUND", "无法读取文件", 404);
  }
  // A page gets its plug-in's token (plugin_page_access.h); it changes with
  // every run of the server, so the page is never kept in a cache.
  const bool page = suffix == ".html" || suffix == ".htm";
  std::string bytes = std::move(*read);
  if (page) {
    const fs::path script_file = get_addin_dir() / kPageTokenScriptFile;
    auto script = platform::read_file(script_file);
    // Without it the page's own requests carry no token and are refused.
    if (!script) log()->error("插件页面的令牌脚本缺失: {}，插件页面将无法访问自己的路由", script_file.string());
    bytes = with_page_token(bytes, script.value_or(""), plugin_page_token(plugin));
  }
  ResponseWriter& res = response();
  res.start(200);  // the CORS headers follow the status line
  res.header("Content-Type", type);
  res.header("Content-Length", std::to_string(bytes.size()));
  // The page's origin as the browser sees it: the Host the server admitted
  // (127.0.0.1 or localhost with its port).
  auto host = header("Host");
  std::string h = host ? str::to_lower_ascii(str::trim_ascii(*host)) : "";
  const std::string origin =
      std::string("http://") + (h.rfind("localhost", 0) == 0 ? "localhost" : "127.0.0.1") + ":" + std::to_string(bound_port());
  // The add-in pages' frame rule (X-Frame-Options, and frame-ancestors 'self' in the policy).
  res.header("X-Frame-Options", "SAMEORIGIN");
  auto registry = server_plugin_registry();
  res.header("Content-Security-Policy", plugin_page_policy(origin, plugin, aliases_of(registry->get_plugins(), plugin),
                                                           plugin_route_sources(*registry, plugin)));
  if (page) {
    res.header("Cache-Control", "no-store");
  } else if (suffix == ".js" || suffix == ".css") {
    res.header("Cache-Control", "no-cache, no-store, must-revalidate");
    res.header("Pragma", "no-cache");
    res.header("Expires", "0");
  }
  res.end_headers();
  res.body(bytes);
}

void PluginHostRoutes::serve_plugin_file(const RouteArgs& args) {
  const std::string name = args.text("name");
  const std::string subpath = args.text("subpath");
  const std::string missing = "文件不存在: " + subpath;
  if (!plugin::is_valid_plugin_name(name)) return send_error("NOT_FOUND", "插件 '" + name + "' 不存在", 404);
  if (!acceptable_subpath(subpath)) return send_error("FILE_NOT_FOUND", missing, 404);
  auto registry = server_plugin_registry();
  std::optional<fs::path> folder;
  if (auto d = registry->get_plugin_dir(name)) folder = fs::path(*d);
  if (!folder) {
    for (const auto& dir : plugin::get_plugin_search_dirs()) {
      std::error_code ec;
      if (fs::is_directory(dir / name, ec)) {
        folder = dir / name;
        break;
      }
    }
  }
  if (!folder) return send_error("NOT_FOUND", "插件 '" + name + "' 不存在", 404);
  auto target = contained(*folder, *folder / "frontend", subpath);
  std::error_code ec;
  if (!target || !fs::is_regular_file(*target, ec)) return send_error("FILE_NOT_FOUND", missing, 404);
  send_plugin_file(*target, "读取插件静态文件失败 {}: {}", name);
}

void PluginHostRoutes::serve_plugin_root_resource(const RouteArgs& args) {
  const std::string alias = args.text("alias");
  const std::string subpath = args.text("subpath");
  auto registry = server_plugin_registry();
  auto map = get_root_alias_map(registry->get_plugins());
  auto it = map.find(alias);
  if (it == map.end()) return send_error("NOT_FOUND", "请求的资源不存在: /" + alias + "/" + subpath, 404);
  const std::string missing = "文件不存在: /" + alias + "/" + subpath;
  if (!acceptable_subpath(alias) || !acceptable_subpath(subpath)) return send_error("FILE_NOT_FOUND", missing, 404);
  fs::path frontend = fs::path(it->second.second) / "frontend";
  auto target = contained(frontend, frontend / alias, subpath);
  std::error_code ec;
  if (!target || !fs::is_regular_file(*target, ec)) return send_error("FILE_NOT_FOUND", missing, 404);
  send_plugin_file(*target, "读取插件根路径别名文件失败 {}: {}", it->second.first);
}

}  // namespace larkspan::server::routes
