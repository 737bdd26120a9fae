#include "larkspan/server/request_admission.h"

#include <optional>
#include <set>

#include "larkspan/common/strings.h"
#include "larkspan/db/data_dir.h"
#include "larkspan/http/trusted_origins.h"
#include "larkspan/plugin/route_choice.h"
#include "larkspan/server/plugin_host.h"
#include "larkspan/server/plugin_page_access.h"
#include "larkspan/server/route_table.h"
#include "larkspan/server/routes/plugins.h"
#include "larkspan/server/server_state.h"

namespace larkspan::server {

namespace {

// ---- Host, Origin, fetch site ----

// Host must name this server on a loopback name: 127.0.0.1 or localhost with
// the bound port (a rebound DNS name never passes).
bool host_allowed(const std::optional<std::string>& host) {
  if (!host) return true;  // HTTP/1.0 clients may send none; browsers always do
  std::string h = str::to_lower_ascii(str::trim_ascii(*host));
  std::string port = std::to_string(bound_port());
  if (h == "127.0.0.1:" + port || h == "localhost:" + port) return true;
  if (bound_port() == 80 && (h == "127.0.0.1" || h == "localhost")) return true;
  return false;
}

bool trusted(std::string_view origin) { return origin_trusted(origin, bound_port(), db::get_data_dir()); }

// The origin part ("http://host:port") of an address such as a Referer.
std::string origin_of(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  size_t end = url.find_first_of("/?#", scheme + 3);
  return std::string(url.substr(0, end));
}

// What browsers tell of a request's source (Sec-Fetch-Site, Sec-Fetch-Mode).
bool fetch_site_admitted(const Request& req, bool origin_ok) {
  size_t n = req.header_count("Sec-Fetch-Site");
  if (n == 0) return true;
  if (n > 1) return false;
  const std::string site = str::to_lower_ascii(str::trim_ascii(*req.header("Sec-Fetch-Site")));
  if (site == "same-origin" || site == "none") return true;
  if (site != "same-site") return false;  // cross-site, or a value no browser sends
  auto mode = req.header("Sec-Fetch-Mode");
  if (mode && str::to_lower_ascii(str::trim_ascii(*mode)) == "navigate") return true;
  if (req.header_count("Origin") == 1) return origin_ok;
  auto referer = req.header("Referer");
  return req.header_count("Referer") == 1 && trusted(origin_of(*referer));
}

std::string lower_header(const Request& req, std::string_view name) {
  if (req.header_count(name) != 1) return "";
  return str::to_lower_ascii(str::trim_ascii(*req.header(name)));
}

// ---- plug-in pages ----

// The request's path, decoded, when it is one a plug-in page's request can
// be judged on: no "." or ".." segment, no backslash, no control character.
// Such a path is refused by the routes anyway; here it never opens anything.
bool clean_path(const std::string& target) {
  std::string path = str::percent_decode(split_target(target).first);
  if (path.empty() || path.front() != '/') return false;
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7F || c == '\\') return false;
  for (const auto& seg : str::split(path, "/"))
    if (seg == "." || seg == "..") return false;
  return true;
}

enum class PluginPath { None, File, Alias, Forward };

// Which of the plug-in rows of the route table takes the request, with the
// values its handler reads (HEAD is judged as its GET).
struct PluginRouteMatch {
  PluginPath kind = PluginPath::None;
  std::string method;
  RouteValues values;
  std::string value(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
  }
};

PluginRouteMatch plugin_route(const std::string& method, const std::string& target) {
  PluginRouteMatch out;
  out.method = method == "HEAD" ? std::string("GET") : method;
  auto m = resolve_route(out.method, target);
  if (!m) return out;
  const std::string& name = m->route->name;
  if (name == "_serve_plugin_file") out.kind = PluginPath::File;
  else if (name == "_serve_plugin_root_resource") out.kind = PluginPath::Alias;
  else if (name == "_plugin_proxy_handler") out.kind = PluginPath::Forward;
  out.values = std::move(m->values);
  return out;
}

// The plug-in that holds the root alias the request names, if any.
std::optional<std::string> alias_holder(const plugin::PluginRegistry& registry, const std::string& alias) {
  auto map = routes::get_root_alias_map(registry.get_plugins(), false);
  auto it = map.find(alias);
  if (it == map.end()) return std::nullopt;
  return it->second.first;
}

// Whether a front-end file of some plug-in is what the request loads.
bool plugin_file(const plugin::PluginRegistry& registry, const PluginRouteMatch& r) {
  if (r.kind == PluginPath::File) return true;
  return r.kind == PluginPath::Alias && alias_holder(registry, r.value("alias")).has_value();
}

// Whether plug-in `name`'s page token opens the request: its own files and
// aliases, and under /__plugin__/ what its rows answer and every path under
// its own installed name (where no other plug-in's row answers).
bool token_opens(const plugin::PluginRegistry& registry, const std::string& name, const PluginRouteMatch& r) {
  switch (r.kind) {
    case PluginPath::File:
      return r.value("name") == name;
    case PluginPath::Alias:
      return alias_holder(registry, r.value("alias")) == name;
    case PluginPath::Forward: {
      auto forwarded = routes::forwarded_worker_path(r.value("proxy_path"));
      if (!forwarded) return false;
      const std::string path = plugin::route_path(*forwarded);
      const auto installed = plugin::installed_plugin_names(registry);
      if (installed.count(name) && plugin::path_owner(path) == name) return true;
      try {
        auto choice = plugin::choose_route(registry.get_route_mixins(), installed, r.method, path);
        return choice && choice->plugin == name;
      } catch (const std::exception&) {
        return false;  // a handler lookup that failed opens nothing
      }
    }
    case PluginPath::None:
      break;
  }
  return false;
}

// Why a sandboxed plug-in page's request is admitted, or none: see the
// header. Its Origin is "null" (a fetch) or absent (its own loads).
std::optional<std::string> plugin_page_admission(const Request& req) {
  const size_t origins = req.header_count("Origin");
  if (origins > 1) return std::nullopt;
  if (origins == 1 && str::trim_ascii(*req.header("Origin")) != "null") return std::nullopt;
  if (!clean_path(req.target())) return std::nullopt;
  const std::string& method = req.method();
  if (method == "OPTIONS") {
    if (origins != 1) return std::nullopt;
    if (str::starts_with(split_target(req.target()).first, "/__plugin__/") ||
        plugin_file(*server_plugin_registry(), plugin_route("GET", req.target())))
      return "插件页面的预检请求";
    return std::nullopt;
  }
  if (req.header_count(kPageTokenHeader) == 1) {
    auto name = plugin_of_page_token(str::trim_ascii(*req.header(kPageTokenHeader)));
    if (name && token_opens(*server_plugin_registry(), *name, plugin_route(method, req.target())))
      return "插件 " + *name + " 的页面令牌";
    return std::nullopt;
  }
  if (method != "GET" && method != "HEAD") return std::nullopt;
  // The page's own loads: what they bring is drawn or run, not handed to a
  // script as text (a fetch is none of these), so a plug-in's files may come
  // to any page this way, as they would from any web server.
  static const std::set<std::string> loads = {"script", "style", "image", "font", "audio", "video", "track"};
  const std::string dest = lower_header(req, "Sec-Fetch-Dest");
  const bool load = loads.count(dest) > 0 || (dest == "document" && lower_header(req, "Sec-Fetch-Mode") == "navigate");
  if (load && plugin_file(*server_plugin_registry(), plugin_route(method, req.target())))
    return "插件页面加载插件文件";
  return std::nullopt;
}

Admission refused(Admission a, int status, const char* code, const char* message, const char* reason) {
  a.admitted = false;
  a.status = status;
  a.code = code;
  a.message = message;
  a.reason = reason;
  return a;
}

}  // namespace

Admission admit_request(const Request& req) {
  Admission a;
  const size_t origins = req.header_count("Origin");
  a.trusted_origin = origins == 1 && trusted(*req.header("Origin"));
  if (req.header_count("Host") > 1)
    return refused(a, 400, "INVALID_PARAMETER", "请求包含多个 Host 头", "请求包含多个 Host 头");
  if (!host_allowed(req.header("Host")))
    return refused(a, 403, "FORBIDDEN", "拒绝访问：请求的 Host 不是本机服务地址", "Host 不是本机服务地址");
  const std::optional<std::string> plugin_page =
      a.trusted_origin ? std::nullopt : plugin_page_admission(req);
  // A page that is not ours (another site, another local web server):
  // refused whatever the method and body, so it can neither read nor
  // change anything.
  if (origins != 0 && !a.trusted_origin && !plugin_page)
    return refused(a, 403, "FORBIDDEN", "拒绝来自该来源的请求", "来源不是本程序的页面");
  // A request a page of another site made the browser send (an <img> or
  // <script> GET carries no Origin).
  if (!plugin_page && !fetch_site_admitted(req, a.trusted_origin))
    return refused(a, 403, "FORBIDDEN", "拒绝来自其他网站页面的请求", "其他网站的页面发起的请求");
  a.admitted = true;
  a.reason = plugin_page ? *plugin_page : a.trusted_origin ? "本程序的页面" : "不是其他网站页面的请求";
  return a;
}

}  // namespace larkspan::server
