#include "larkspan/server/plugin_page_access.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "larkspan/common/crypto.h"
#include "larkspan/common/strings.h"
#include "larkspan/plugin/manifest.h"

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

}  // namespace

std::string plugin_page_token(std::string_view plugin) { return std::string(plugin) + "." + mac_hex(plugin); }

std::optional<std::string> plugin_of_page_token(std::string_view token) {
  size_t dot = token.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string name(token.substr(0, dot));
  std::string_view mac = token.substr(dot + 1);
  if (!plugin::is_valid_plugin_name(name)) return std::nullopt;
  const std::string expected = mac_hex(name);
  if (!constant_time_equal(mac, expected)) return std::nullopt;
  return name;
}

std::string with_page_token(std::string_view html, std::string_view script_text, std::string_view token) {
  // The token is the plug-in's name (letters, digits, "_") and hex digits:
  // nothing an attribute must escape.
  const std::string script = "<script data-larkspan-page-token=\"" + std::string(token) + "\">" +
                             std::string(script_text) + "</script>";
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

}  // namespace larkspan::server
