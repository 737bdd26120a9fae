#include "larkspan/server/plugin_page_access.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <set>
#include <vector>

#include "larkspan/common/crypto.h"
#include "larkspan/common/strings.h"
#include "larkspan/plugin/manifest.h"
#include "larkspan/server/plugin_host.h"
#include "larkspan/server/route_table.h"
#include "larkspan/server/routes/plugins.h"

namespace larkspan::server {

namespace {

// The key of this run's tokens: drawn at the first page served, never stored.
const std::string& token_key() {
  static const std::string key = random_hex(32);
  return key;
}

std::string mac_hex(std::string_view plugin) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const std::string& key = token_key();
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(plugin.data()),
       plugin.size(), out, &len);
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    hex += digits[out[i] >> 4];
    hex += digits[out[i] & 0xF];
  }
  return hex;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The request's path, decoded, when it is one a plug-in's scope can be told
// of: no "." or ".." segment, no backslash, no control character. Such a path
// is refused by the routes anyway; here it never opens a scope.
std::optional<std::string> clean_path(const std::string& target) {
  std::string path = str::percent_decode(split_target(target).first);
  if (path.empty() || path.front() != '/') return std::nullopt;
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7F || c == '\\') return std::nullopt;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view seg(path.data() + start, end - start);
    if (seg == "." || seg == "..") return std::nullopt;
    start = end + 1;
  }
  return path;
}

// The root aliases each plug-in holds now.
std::map<std::string, std::pair<std::string, std::string>> alias_map() {
  return routes::get_root_alias_map(server_plugin_registry()->get_plugins(), false);
}

bool under_alias(const std::string& path, const std::string& alias) {
  return path == "/" + alias || starts_with(path, "/" + alias + "/");
}

// A front-end file of any plug-in: /plugins/<name>/frontend/... or a root alias.
bool plugin_file_path(const std::string& path) {
  if (starts_with(path, "/plugins/")) {
    size_t end = path.find('/', 9);
    return end != std::string::npos && plugin::is_valid_plugin_name(path.substr(9, end - 9)) &&
           starts_with(std::string_view(path).substr(end), "/frontend/");
  }
  for (const auto& [alias, holder] : alias_map())
    if (under_alias(path, alias)) return true;
  return false;
}

// What plug-in `name`'s page reaches: the sources its page's policy names.
bool in_scope(const std::string& name, const std::string& path) {
  for (const std::string& prefix : {"/plugins/" + name + "/frontend/", "/__plugin__/" + name + "/",
                                    "/__plugin__/api/" + name + "/", "/__plugin__/api/plugins/" + name + "/"})
    if (starts_with(path, prefix)) return true;
  for (const auto& [alias, holder] : alias_map())
    if (holder.first == name && under_alias(path, alias)) return true;
  return false;
}

std::string lower_header(const Request& req, std::string_view name) {
  if (req.header_count(name) != 1) return "";
  return str::to_lower_ascii(str::trim_ascii(*req.header(name)));
}

}  // namespace

std::string plugin_page_token(std::string_view plugin) { return std::string(plugin) + "." + mac_hex(plugin); }

std::optional<std::string> plugin_of_page_token(std::string_view token) {
  size_t dot = token.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string name(token.substr(0, dot));
  std::string_view mac = token.substr(dot + 1);
  if (!plugin::is_valid_plugin_name(name)) return std::nullopt;
  const std::string expected = mac_hex(name);
  if (mac.size() != expected.size() || CRYPTO_memcmp(mac.data(), expected.data(), mac.size()) != 0)
    return std::nullopt;
  return name;
}

std::string with_page_token(std::string_view html, std::string_view token) {
  const std::string script =
      "<script>(function () {\n"
      "  var name = '" + std::string(kPageTokenHeader) + "', token = '" + std::string(token) + "';\n"
      "  var server = new URL(location.href).origin;\n"
      "  function ours(url) { try { return new URL(url, location.href).origin === server; } catch (e) { return false; } }\n"
      "  var fetch0 = window.fetch;\n"
      "  if (fetch0) window.fetch = function (input, init) {\n"
      "    var isRequest = typeof Request !== 'undefined' && input instanceof Request;\n"
      "    if (!ours(isRequest ? input.url : String(input))) return fetch0.call(window, input, init);\n"
      "    init = Object.assign({}, init);\n"
      "    var headers = new Headers(init.headers || (isRequest ? input.headers : undefined));\n"
      "    headers.set(name, token);\n"
      "    init.headers = headers;\n"
      "    return fetch0.call(window, input, init);\n"
      "  };\n"
      "  var proto = XMLHttpRequest.prototype, open0 = proto.open, send0 = proto.send, mine = new WeakSet();\n"
      "  proto.open = function (method, url) {\n"
      "    if (ours(url)) mine.add(this); else mine.delete(this);\n"
      "    return open0.apply(this, arguments);\n"
      "  };\n"
      "  proto.send = function () {\n"
      "    if (mine.has(this)) this.setRequestHeader(name, token);\n"
      "    return send0.apply(this, arguments);\n"
      "  };\n"
      "})();</script>";
  // First in the head, so that it runs before any script of the page; a page
  // without a head gets it after its doctype (before it, the page would be
  // drawn in quirks mode), else first.
  const std::string lower = str::to_lower_ascii(std::string(html));
  size_t at = 0;
  for (size_t p = lower.find("<head"); p != std::string::npos; p = lower.find("<head", p + 1)) {
    char next = p + 5 < lower.size() ? lower[p + 5] : '\0';
    if (next == '>' || next == ' ' || next == '\t' || next == '\n' || next == '\r' || next == '/') {
      size_t close = lower.find('>', p);
      if (close != std::string::npos) at = close + 1;
      break;
    }
  }
  if (at == 0) {
    size_t start = lower.compare(0, 3, "\xef\xbb\xbf") == 0 ? 3 : 0;
    size_t p = lower.find_first_not_of(" \t\r\n", start);
    if (p != std::string::npos && lower.compare(p, 9, "<!doctype") == 0) {
      size_t close = lower.find('>', p);
      if (close != std::string::npos) at = close + 1;
    } else {
      at = start;
    }
  }
  std::string out(html.substr(0, at));
  out += script;
  out += html.substr(at);
  return out;
}

bool plugin_page_request_admitted(const Request& req) {
  const size_t origins = req.header_count("Origin");
  if (origins > 1) return false;
  // A sandboxed page's origin is "null"; an <img> or classic <script> sends none.
  if (origins == 1 && str::trim_ascii(*req.header("Origin")) != "null") return false;
  auto path = clean_path(req.target());
  if (!path) return false;
  const std::string& method = req.method();
  if (method == "OPTIONS")
    return origins == 1 && (starts_with(*path, "/__plugin__/") || plugin_file_path(*path));
  if (req.header_count(kPageTokenHeader) == 1) {
    auto plugin = plugin_of_page_token(str::trim_ascii(*req.header(kPageTokenHeader)));
    return plugin && in_scope(*plugin, *path);
  }
  if (method != "GET" && method != "HEAD") return false;
  // The page's own loads: what they bring is drawn or run, not handed to a
  // script as text (a fetch is none of these), so a plug-in's files may come
  // to any page this way, as they would from any web server.
  static const std::set<std::string> loads = {"script", "style", "image", "font", "audio", "video", "track"};
  const std::string dest = lower_header(req, "Sec-Fetch-Dest");
  const bool load = loads.count(dest) > 0 || (dest == "document" && lower_header(req, "Sec-Fetch-Mode") == "navigate");
  return load && plugin_file_path(*path);
}

}  // namespace larkspan::server
