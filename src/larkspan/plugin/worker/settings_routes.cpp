/*
 * Serves reads, writes and deletes of one plug-in's stored settings. PluginAPIHandler::dispatch
 * passes a handler name and the route's groups to call, which looks the function up in a fixed
 * table. Each handler lets check_plugin vet the plug-in name before it touches the store, then
 * sends a JSON answer. A store exception becomes a 500 with its own error code here instead of
 * dispatch's general one. The route object holds no state, so requests share nothing through it.
 */
#include "larkspan/plugin/worker/settings_routes.h"

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "larkspan/common/logging.h"
#include "larkspan/common/strings.h"
#include "larkspan/common/unicode.h"
#include "larkspan/common/value.h"
#include "larkspan/db/settings.h"

namespace larkspan::plugin_worker {

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get_logger("larkspan.plugin.worker"); }

// Compared with the error text of a registry entry, so it must match that text byte for byte; with
// any difference a disabled plug-in would pass resolve_plugin.
constexpr const char* kDisabledText = "插件已被用户禁用";

// The first group of that name wins; a missing one gives "", the same as a group that matched
// nothing.
std::string group(const RouteGroups& groups, const std::string& name) {
  for (const auto& [k, v] : groups)
    if (k == name) return v;
  return {};
}

// A path segment as the client meant it: percent-escapes decoded (bytes that
// do not form UTF-8 become U+FFFD).
std::string decoded(const std::string& segment) {
  if (segment.find('%') == std::string::npos) return segment;
  // "a%2Fb" becomes "a/b". Routes are matched on the undecoded path, so the escaped slash could
  // not split the segment earlier.
  return unicode::sanitize_utf8(str::percent_decode(segment));
}

// (true, none) when the registry lists `name` and the user has not disabled
// it; else (false, "插件 '<name>' 不存在或未启用").
std::pair<bool, std::optional<std::string>> resolve_plugin(const plugin::PluginRegistry& registry,
                                                           const std::string& name) {
  // An entry with some other error text still counts as found, so its settings stay reachable.
  for (const auto& p : registry.get_plugins())
    if (p.name == name && p.error != kDisabledText) return {true, std::nullopt};
  return {false, "插件 '" + name + "' 不存在或未启用"};
}

// On false the 404 has already been sent, so the caller must return without answering again. The
// context's registry must not be null.
bool check_plugin(PluginRequest& req, const std::string& name) {
  auto [ok, message] = resolve_plugin(*req.context().registry, name);
  if (!ok) req.send_error("PLUGIN_NOT_FOUND", *message, 404);
  return ok;
}

void get_plugin_settings(PluginRequest& req, const RouteGroups& g) {
  std::string name = group(g, "name");
  if (!check_plugin(req, name)) return;
  std::map<std::string, std::string> all;
  // Only the store call is guarded: a failure while sending must reach dispatch, which checks
  // whether an answer was begun before it sends another.
  try {
    all = db::get_all_plugin_settings(name);
  } catch (const std::exception& e) {
    log()->error("读取插件设置失败: {}: {}", name, e.what());
    return req.send_error("SETTINGS_READ_FAILED", e.what(), 500);
  }
  Json settings = Json::object();
  for (const auto& [k, v] : all) settings[k] = v;
  Json data = Json::object();
  data["settings"] = settings;
  data["count"] = all.size();
  req.send_success(data, "ok");
}

void get_plugin_setting(PluginRequest& req, const RouteGroups& g) {
  std::string name = group(g, "name");
  std::string key = decoded(group(g, "key"));
  if (!check_plugin(req, name)) return;
  std::optional<std::string> value;
  try {
    value = db::get_plugin_setting(name, key);
  } catch (const std::exception& e) {
    log()->error("读取插件设置失败: {}.{}: {}", name, key, e.what());
    return req.send_error("SETTINGS_READ_FAILED", e.what(), 500);
  }
  // Only an absent value is a 404; a stored empty string is answered with 200 and "".
  if (!value) return req.send_error("KEY_NOT_FOUND", "设置项 '" + key + "' 不存在", 404);
  Json data = Json::object();
  data["key"] = key;
  data["value"] = *value;
  req.send_success(data, "ok");
}

void put_plugin_settings(PluginRequest& req, const RouteGroups& g) {
  std::string name = group(g, "name");
  if (!check_plugin(req, name)) return;
  Json body;
  // An empty body reads as {}, so it passes the object check, writes nothing and is answered with
  // 200 and count 0.
  try {
    body = req.read_json_body();
  } catch (const ValueError& e) {
    return req.send_error("BAD_REQUEST", std::string("请求体无效: ") + e.what(), 400);
  }
  if (!body.is_object()) return req.send_error("BAD_REQUEST", "请求体必须为 JSON 对象", 400);
  Json updated = Json::array();
  try {
    // Pairs are stored one call at a time, each value as text. With {"a": 1, "b": 2}, a failure on
    // b answers 500 after the call for a has returned.
    for (const auto& [k, v] : body.items()) {
      db::set_plugin_setting(name, k, value::display_text(v));
      updated.push_back(k);
    }
  } catch (const std::exception& e) {
    log()->error("写入插件设置失败: {}: {}", name, e.what());
    return req.send_error("SETTINGS_WRITE_FAILED", e.what(), 500);
  }
  Json data = Json::object();
  data["updated"] = updated;
  data["count"] = updated.size();
  req.send_success(data, "设置已保存");
}

void delete_plugin_setting(PluginRequest& req, const RouteGroups& g) {
  std::string name = group(g, "name");
  std::string key = decoded(group(g, "key"));
  if (!check_plugin(req, name)) return;
  try {
    // No check that the key exists: unless the store throws, the answer is success.
    db::delete_plugin_setting(name, key);
  } catch (const std::exception& e) {
    log()->error("删除插件设置失败: {}.{}: {}", name, key, e.what());
    return req.send_error("SETTINGS_DELETE_FAILED", e.what(), 500);
  }
  Json data = Json::object();
  data["deleted"] = key;
  req.send_success(data, "设置项 '" + key + "' 已删除");
}

using Handler = void (*)(PluginRequest&, const RouteGroups&);

// The handlers of the settings rows (plugin::settings_routes), by name.
const std::pair<const char*, Handler> kHandlers[] = {
    {"_get_plugin_settings", get_plugin_settings},
    {"_get_plugin_setting", get_plugin_setting},
    {"_put_plugin_settings", put_plugin_settings},
    {"_delete_plugin_setting", delete_plugin_setting},
};

class SettingsRoutes : public RouteSource {
 public:
  bool has_handler(const std::string& name) const override { return find(name) != nullptr; }
  // The name must be one has_handler accepts; for others find gives a null pointer, which is
  // called unchecked.
  void call(const std::string& name, PluginRequest& req, const RouteGroups& groups) const override {
    find(name)(req, groups);
  }

 private:
  static Handler find(const std::string& name) {
    for (const auto& [n, fn] : kHandlers)
      if (name == n) return fn;
    return nullptr;
  }
};

}  // namespace

std::unique_ptr<RouteSource> make_settings_routes() { return std::make_unique<SettingsRoutes>(); }

}  // namespace larkspan::plugin_worker
