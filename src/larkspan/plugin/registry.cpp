/*
 * Collects what plug-ins contribute while they load and hands it out afterwards: task handlers,
 * route mixins, lifecycle callbacks, settings stores and the load records. Registration credits an
 * entry to current_plugin_name_, so that name has to be set around a plug-in's register() call;
 * add_hook refuses to work without it. mu_ covers tasks, routes and hooks, and settings_mu_ the
 * stores. The plug-in list, folders and error texts take no lock in these methods, so writes to
 * them must not overlap reads. Settings stores hold no values and pass each call to the database.
 */
#include "larkspan/plugin/registry.h"

#include <algorithm>

#include "larkspan/common/errors.h"
#include "larkspan/common/logging.h"
#include "larkspan/common/regex.h"
#include "larkspan/db/settings.h"
#include "larkspan/plugin/log_text.h"

namespace larkspan::plugin {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = logging::get_logger("larkspan.plugin.registry");
  return log;
}

std::string python_quote(const std::string& s) {
  // Text literal as a dynamic language prints it: single quotes unless the
  // text holds one and no double quote.
  bool has_single = s.find('\'') != std::string::npos;
  bool has_double = s.find('"') != std::string::npos;
  // The text it's comes out unchanged inside double quotes; text holding both kinds is put in
  // single quotes, with its own single quotes escaped.
  char q = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, q);
  for (char c : s) {
    if (c == '\\' || c == q) out += '\\';
    out += c;
  }
  out += q;
  return out;
}

}  // namespace

// ---- PluginSettingsStore ----

std::optional<std::string> PluginSettingsStore::get(const std::string& key,
                                                    std::optional<std::string> default_value) const {
  auto v = db::get_plugin_setting(plugin_name_, key);
  if (!v) return default_value;
  return v;
}

void PluginSettingsStore::set(const std::string& key, const std::string& value) const {
  db::set_plugin_setting(plugin_name_, key, value);
}

std::map<std::string, std::string> PluginSettingsStore::get_all() const {
  return db::get_all_plugin_settings(plugin_name_);
}

void PluginSettingsStore::delete_(const std::string& key) const { db::delete_plugin_setting(plugin_name_, key); }

void PluginSettingsStore::clear() const { db::clear_plugin_settings(plugin_name_); }

std::string PluginSettingsStore::repr() const {
  return "PluginSettingsStore(plugin_name=" + python_quote(plugin_name_) + ")";
}

// ---- PluginInfo ----

Json PluginInfo::to_json() const {
  Json j = Json::object();
  j["name"] = name;
  j["manifest"] = manifest;
  j["directory"] = directory ? Json(*directory) : Json();
  j["error"] = error ? Json(*error) : Json();
  return j;
}

// ---- PluginRegistry ----

PluginRegistry::PluginRegistry() {
  // Indexing creates an empty list for each known hook; trigger_lifecycle returns early on a name
  // that has no entry.
  for (const char* hook : {"on_enable", "on_disable", "on_unload", "on_bank_change"}) lifecycle_hooks_[hook];
}

void PluginRegistry::register_task(const std::string& name, TaskHandler handler) {
  // Empty when registered outside a plug-in; such a type gets no entry in task_to_plugin_ and so
  // cannot be taken over.
  const std::string current = current_plugin_name_.value_or("");
  // Filled only where two plug-ins compete, so the warning can be logged after the lock is
  // released; the other paths return or throw.
  std::string other, owner;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto taken = std::find_if(tasks_.begin(), tasks_.end(), [&](const auto& t) { return t.first == name; });
    if (taken == tasks_.end()) {
      tasks_.emplace_back(name, std::move(handler));
      if (!current.empty()) task_to_plugin_[name] = current;
      return;
    }
    auto held = task_to_plugin_.find(name);
    const std::string holder = held == task_to_plugin_.end() ? std::string() : held->second;
    // Of two plug-ins registering one type, the one whose name the type lies
    // under keeps it, whichever came first (the longer name when both do);
    // the other loads all the same, without the type, and is told.
    const bool holder_named = !holder.empty() && type_under_name(name, holder);
    const bool current_named = !current.empty() && current != holder && type_under_name(name, current);
    // No contest to settle: the type or the newcomer has no plug-in, one plug-in registers the
    // type twice, or the type lies under neither name.
    if (holder.empty() || current.empty() || current == holder || (!holder_named && !current_named))
      throw ValueError("任务类型 '" + name + "' 已被注册");
    // Take quiz_scan_run, held by quiz and now registered by quiz_scan. Both names fit, and 9
    // characters beat 4, so quiz_scan takes over. In the reverse order 4 does not beat 9 and
    // quiz_scan keeps it, so load order does not matter. Equal lengths cannot occur here: two
    // fitting names of one length would be the same name, which was refused above.
    if (current_named && (!holder_named || current.size() > holder.size())) {
      taken->second = std::move(handler);
      held->second = current;
      other = holder;
      owner = current;
    } else {
      other = current;
      owner = holder;
    }
  }
  logger()->warn("插件 {} 注册的任务类型 '{}' 属于插件 '{}'，已由插件 {} 处理", log_safe_text(other), log_safe_text(name),
                 log_safe_text(owner), log_safe_text(owner));
}

void PluginRegistry::register_routes(RouteMixinPtr mixin) {
  if (!mixin || !mixin->has_routes()) {
    throw ValueError("路由 Mixin 类 " + (mixin ? mixin->class_name() : std::string("None")) +
                     " 必须包含 routes 列表属性");
  }
  // A pattern that does not compile would fail every request the plug-in
  // worker tries it on: the mixin is refused here, naming its plug-in.
  for (const auto& row : mixin->routes()) {
    // Built only to see whether the pattern compiles. The push comes after the loop, so a mixin
    // with one bad pattern adds no routes at all.
    try {
      Regex check(row.pattern);
    } catch (const std::exception& e) {
      std::string who = mixin->owner().empty() ? "路由 Mixin 类 " + mixin->class_name() : "插件 " + mixin->owner();
      throw ValueError(who + " 的路由模式无效，其路由不予注册: '" + row.pattern + "'（" + e.what() + "）");
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  route_mixins_.push_back(std::move(mixin));
}

void PluginRegistry::add_hook(const char* hook, HookHandler handler) {
  if (!current_plugin_name_ || current_plugin_name_->empty()) {
    throw RuntimeError(std::string(hook) + "() 只能在 register() 调用期间注册");
  }
  std::lock_guard<std::mutex> lock(mu_);
  // The plug-in's name is stored with the callback so that on_unload can pick out its own.
  // Repeated registrations add up and run in this order.
  lifecycle_hooks_[hook].emplace_back(*current_plugin_name_, std::move(handler));
}

void PluginRegistry::on_enable(HookHandler handler) { add_hook("on_enable", std::move(handler)); }
void PluginRegistry::on_disable(HookHandler handler) { add_hook("on_disable", std::move(handler)); }
void PluginRegistry::on_unload(HookHandler handler) { add_hook("on_unload", std::move(handler)); }
void PluginRegistry::on_bank_change(HookHandler handler) { add_hook("on_bank_change", std::move(handler)); }

std::shared_ptr<PluginSettingsStore> PluginRegistry::get_settings(const std::optional<std::string>& plugin_name) {
  std::string name;
  if (plugin_name && !plugin_name->empty()) {
    name = *plugin_name;
  } else if (current_plugin_name_ && !current_plugin_name_->empty()) {
    name = *current_plugin_name_;
  } else {
    throw RuntimeError("无法确定插件名：未传入 plugin_name 且不在 register() 调用期间");
  }
  std::lock_guard<std::mutex> lock(settings_mu_);
  // One store per name: the first request creates it and later ones share it.
  auto& slot = settings_stores_[name];
  if (!slot) slot = std::make_shared<PluginSettingsStore>(name);
  return slot;
}

void PluginRegistry::trigger_lifecycle(const std::string& hook_name, const Json& args) {
  std::vector<std::pair<std::string, HookHandler>> registered;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = lifecycle_hooks_.find(hook_name);
    if (it == lifecycle_hooks_.end()) return;
    // Copied so the callbacks run without mu_, which is not recursive; a callback that used a
    // locking method of the registry would otherwise deadlock.
    registered = it->second;
  }
  std::vector<std::pair<std::string, HookHandler>> taken;
  Json call_args = args.is_array() ? args : Json::array({args});
  if (hook_name == "on_unload") {
    // For on_unload the first argument names the plug-in being unloaded: just its callbacks run,
    // with an empty array. A missing or non-text argument gives an empty name, which matches
    // nothing, as add_hook accepts no empty name.
    std::string target = call_args.empty() ? std::string() : call_args[0].is_string() ? call_args[0].get<std::string>() : "";
    for (const auto& pair : registered) {
      if (pair.first == target) taken.push_back(pair);
    }
    call_args = Json::array();
  } else {
    taken = std::move(registered);
  }
  if (taken.empty()) return;
  logger()->debug("触发钩子 {}，共 {} 个回调", hook_name, taken.size());
  for (const auto& [plugin, handler] : taken) {
    // Each callback is guarded by itself, so one that throws does not keep the rest from running.
    try {
      handler(call_args);
    } catch (const std::exception& e) {
      logger()->error("插件 '{}' 的 {} 钩子执行异常\n{}", plugin, hook_name, log_safe_text(e.what()));
    } catch (...) {
      logger()->error("插件 '{}' 的 {} 钩子执行异常", plugin, hook_name);
    }
  }
}

// The name must be the whole type or be followed by a separator: quiz covers quiz and quiz_scan
// but not quizzes. When the type is shorter than the name, compare is already non-zero, so the
// index below stays in range.
bool PluginRegistry::type_under_name(const std::string& task_type, const std::string& plugin) {
  if (plugin.empty() || task_type.compare(0, plugin.size(), plugin) != 0) return false;
  return task_type.size() == plugin.size() || std::string_view("_.-:/").find(task_type[plugin.size()]) != std::string_view::npos;
}

TaskHandler PluginRegistry::get_task_handler(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [type, h] : tasks_) {
    if (type == name) return h;
  }
  // An unknown type gives an empty handler, so callers must test it before the call.
  return {};
}

std::vector<std::string> PluginRegistry::list_task_types() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& [type, h] : tasks_) out.push_back(type);
  return out;
}

std::optional<std::string> PluginRegistry::get_plugin_name_for_task(const std::string& task_type) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = task_to_plugin_.find(task_type);
  // No value for an unknown type, and equally for one registered outside a plug-in.
  if (it == task_to_plugin_.end()) return std::nullopt;
  return it->second;
}

std::vector<RouteMixinPtr> PluginRegistry::get_route_mixins() const {
  std::lock_guard<std::mutex> lock(mu_);
  return route_mixins_;
}

std::vector<PluginInfo> PluginRegistry::get_plugins() const {
  std::vector<PluginInfo> out;
  // plugins_ leads the join: a name that has only an error text, without a record, is not listed.
  for (const auto& [name, manifest] : plugins_) {
    PluginInfo info;
    info.name = name;
    info.manifest = manifest;
    info.directory = get_plugin_dir(name);
    info.error = error_of(name);
    out.push_back(std::move(info));
  }
  return out;
}

std::optional<std::string> PluginRegistry::get_plugin_dir(const std::string& name) const {
  auto it = plugin_dirs_.find(name);
  if (it == plugin_dirs_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, std::string> PluginRegistry::get_all_plugin_dirs() const { return plugin_dirs_; }

void PluginRegistry::record_plugin(const std::string& name, const Json& manifest, const std::string& dir) {
  bool found = false;
  // A name recorded again keeps its place and gets the new manifest and folder; its error text is
  // left as it was.
  for (auto& [n, m] : plugins_) {
    if (n == name) {
      m = manifest;
      found = true;
    }
  }
  if (!found) plugins_.emplace_back(name, manifest);
  plugin_dirs_[name] = dir;
}

void PluginRegistry::set_error(const std::string& name, const std::string& text) {
  // One text per name: a later fault replaces an earlier one. The name need not be recorded in
  // plugins_.
  for (auto& [n, t] : errors_) {
    if (n == name) {
      t = text;
      return;
    }
  }
  errors_.emplace_back(name, text);
}

void PluginRegistry::clear_error(const std::string& name) {
  for (auto it = errors_.begin(); it != errors_.end(); ++it) {
    if (it->first == name) {
      // erase invalidates the iterator, so the loop must end here; set_error keeps at most one
      // entry per name.
      errors_.erase(it);
      return;
    }
  }
}

std::optional<std::string> PluginRegistry::error_of(const std::string& name) const {
  for (const auto& [n, t] : errors_) {
    if (n == name) return t;
  }
  return std::nullopt;
}

bool PluginRegistry::has_plugin(const std::string& name) const {
  for (const auto& [n, m] : plugins_) {
    if (n == name) return true;
  }
  return false;
}

}  // namespace larkspan::plugin
