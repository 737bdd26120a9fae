// The plug-in registry: everything the loaded plug-ins contribute to one
// program (task handlers, route mixins, lifecycle hooks, settings stores) and
// what the loader learnt about each plug-in (manifest, folder, error text).
//
// A registry is a plain in-memory object: it reads no file, opens no database
// and starts no thread. It is filled on one thread while the loader runs and
// only read afterwards; the later changes plug-in code may still make
// (handing out a settings store, registering a task, a route mixin) are safe
// from any thread. Nothing is ever removed: a host that wants fewer
// plug-ins builds a new registry.
//
// The loader opens a registration window for one plug-in at a time by setting
// the current plug-in name around that plug-in's register(registry) call; task
// types, hooks and settings stores taken inside the window belong to it.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "larkspan/common/json.h"

namespace larkspan::plugin {

// A task handler maps the task (its queue row as a map) to a result map.
using TaskHandler = std::function<Json(const Json& task)>;
// A lifecycle hook handler; `args` is an array (empty, or the bank id for
// on_bank_change).
using HookHandler = std::function<void(const Json& args)>;

// One row of a route table: method, pattern matched from the start of the
// path, and the name of the handler method.
struct RouteEntry {
  std::string method;
  std::string pattern;
  std::string handler;
};

// A route mixin: a row table and the handlers that its rows name. The
// plug-in worker combines mixins into its request handler.
class RouteMixin {
 public:
  virtual ~RouteMixin() = default;
  virtual std::string class_name() const = 0;
  // The plug-in whose code made the mixin ("" for one made by the host).
  // Its rows are answered by its own handlers only.
  virtual std::string owner() const { return ""; }
  // Whether the mixin carries a `routes` member at all (of any value).
  virtual bool has_routes() const = 0;
  // The rows of `routes`; malformed rows are left out.
  virtual std::vector<RouteEntry> routes() const = 0;
  // Whether the mixin supplies a handler of that name.
  virtual bool has_handler(const std::string& /*handler*/) const { return true; }
  // Calls the named handler with the request and the pattern's named groups.
  // `request` holds "method", "path" (the raw target), "headers" (name ->
  // value), "client_address" and "body" (the raw body text, "" for none).
  // The answer is {"status": int, "body": any, "headers": {...}}, or null when
  // the handler sent nothing.
  virtual Json call(const std::string& handler, const Json& request, const Json& groups) const = 0;
};
using RouteMixinPtr = std::shared_ptr<const RouteMixin>;

// One plug-in's key-value preferences in the user-configuration database
// (table plugin_settings). Keeps nothing but the plug-in name: every read
// goes to the database, every write is committed before returning. Storage
// errors reach the caller unchanged.
class PluginSettingsStore {
 public:
  explicit PluginSettingsStore(std::string plugin_name) : plugin_name_(std::move(plugin_name)) {}

  std::optional<std::string> get(const std::string& key,
                                 std::optional<std::string> default_value = std::nullopt) const;
  void set(const std::string& key, const std::string& value) const;
  std::map<std::string, std::string> get_all() const;
  void delete_(const std::string& key) const;  // plug-in code calls it "delete"
  void clear() const;
  std::string repr() const;  // PluginSettingsStore(plugin_name='name')
  const std::string& plugin_name() const { return plugin_name_; }

 private:
  std::string plugin_name_;
};

// One plug-in as the registry lists it.
struct PluginInfo {
  std::string name;
  Json manifest;
  std::optional<std::string> directory;
  std::optional<std::string> error;
  Json to_json() const;  // {"name", "manifest", "directory", "error"}
};

class PluginRegistry;

namespace detail {
class RegistryLoading;
}  // namespace detail

class PluginRegistry {
 public:
  PluginRegistry();
  PluginRegistry(const PluginRegistry&) = delete;
  PluginRegistry& operator=(const PluginRegistry&) = delete;

  // ---- registration (plug-in code) ----
  // A type is first come: a type taken already is a ValueError "任务类型
  // '<name>' 已被注册". Except between two plug-ins when the type lies under
  // one's name (type_under_name) and not under the other's: that one keeps
  // it whichever registered first, and the other's registration is passed
  // over (or undone) with a warning that names both.
  void register_task(const std::string& name, TaskHandler handler);
  // ValueError "路由 Mixin 类 <name> 必须包含 routes 列表属性" without `routes`,
  // and ValueError naming the plug-in when a row's pattern is not a valid
  // regular expression (nothing of that mixin is registered then).
  void register_routes(RouteMixinPtr mixin);
  // RuntimeError "<hook>() 只能在 register() 调用期间注册" outside a window.
  void on_enable(HookHandler handler);
  void on_disable(HookHandler handler);
  void on_unload(HookHandler handler);
  void on_bank_change(HookHandler handler);
  // The store of the named plug-in (or of the current one); the same store
  // every time for one name.
  std::shared_ptr<PluginSettingsStore> get_settings(const std::optional<std::string>& plugin_name = std::nullopt);

  // ---- firing hooks (never fails) ----
  // For on_unload, args holds the name of the plug-in being uninstalled and
  // only its handlers run (without arguments).
  void trigger_lifecycle(const std::string& hook_name, const Json& args = Json::array());

  // ---- queries ----
  TaskHandler get_task_handler(const std::string& name) const;  // empty function when none
  std::vector<std::string> list_task_types() const;
  std::optional<std::string> get_plugin_name_for_task(const std::string& task_type) const;
  std::vector<RouteMixinPtr> get_route_mixins() const;
  std::vector<PluginInfo> get_plugins() const;
  std::optional<std::string> get_plugin_dir(const std::string& name) const;
  std::map<std::string, std::string> get_all_plugin_dirs() const;
  // Whether `task_type` lies under plug-in `plugin`'s name: it equals the
  // name or begins with it followed by "_", ".", "-", ":" or "/".
  static bool type_under_name(const std::string& task_type, const std::string& plugin);

  // Plug-in code may keep a handle on a registry; the handle checks this
  // token so that a registry that is gone is never touched.
  std::weak_ptr<void> alive_token() const { return alive_; }

 private:
  friend class detail::RegistryLoading;

  // ---- for the loader (through detail::RegistryLoading) ----
  void record_plugin(const std::string& name, const Json& manifest, const std::string& dir);
  void set_error(const std::string& name, const std::string& text);
  void clear_error(const std::string& name);
  std::optional<std::string> error_of(const std::string& name) const;
  bool has_plugin(const std::string& name) const;
  void set_current_plugin_name(std::optional<std::string> name) { current_plugin_name_ = std::move(name); }

  void add_hook(const char* hook, HookHandler handler);

  mutable std::mutex mu_;  // the registrations below (plug-in code may add to them at any time)
  std::vector<std::pair<std::string, TaskHandler>> tasks_;
  std::map<std::string, std::string> task_to_plugin_;
  std::vector<RouteMixinPtr> route_mixins_;
  std::vector<std::pair<std::string, Json>> plugins_;  // insertion order
  std::vector<std::pair<std::string, std::string>> errors_;
  std::map<std::string, std::string> plugin_dirs_;
  std::map<std::string, std::vector<std::pair<std::string, HookHandler>>> lifecycle_hooks_;
  mutable std::mutex settings_mu_;
  std::map<std::string, std::shared_ptr<PluginSettingsStore>> settings_stores_;
  std::optional<std::string> current_plugin_name_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

namespace detail {

// What loading plug-ins (and the tests of loading) may change or read in a
// registry beyond its public surface: the listed plug-ins, their errors and
// the plug-in whose register() is running. Borrows the registry.
class RegistryLoading {
 public:
  explicit RegistryLoading(PluginRegistry& registry) : registry_(registry) {}
  void record_plugin(const std::string& name, const Json& manifest, const std::string& dir) {
    registry_.record_plugin(name, manifest, dir);
  }
  void set_error(const std::string& name, const std::string& text) { registry_.set_error(name, text); }
  void clear_error(const std::string& name) { registry_.clear_error(name); }
  bool has_plugin(const std::string& name) const { return registry_.has_plugin(name); }
  void set_current_plugin_name(std::optional<std::string> name) { registry_.set_current_plugin_name(std::move(name)); }
  // The error recorded for the plug-in, if any.
  static std::optional<std::string> error_of(const PluginRegistry& registry, const std::string& name) {
    return registry.error_of(name);
  }
  // The plug-in whose register() is running, if any.
  static std::optional<std::string> current_plugin_name(const PluginRegistry& registry) {
    return registry.current_plugin_name_;
  }

 private:
  PluginRegistry& registry_;
};

}  // namespace detail

}  // namespace larkspan::plugin
