// The server's own plug-in registry: filled at start-up on a background
// thread, rebuilt after each plug-in change.
//
// The registry is always built aside and then published whole, so a reader
// sees either the old or the new one, never one being filled; a request keeps
// the registry it took until it answers. Loader runs never overlap.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "larkspan/plugin/registry.h"

namespace larkspan::server {

// The current registry (an empty one until the start-up fill is published).
std::shared_ptr<const plugin::PluginRegistry> server_plugin_registry();

// A reload a request has promised its client, held from before the answer is
// sent until the reload has published (or failed). The install answers
// before it reloads; a client that asks for the plug-in list once it has that
// answer must find the new plug-in in it, so the list readers wait for the
// reloads promised before they came.
class PromisedReload {
 public:
  PromisedReload();
  ~PromisedReload();
  PromisedReload(const PromisedReload&) = delete;
  PromisedReload& operator=(const PromisedReload&) = delete;

 private:
  std::uint64_t ticket_;
};

// The registry once every reload promised before this call has published or
// failed; after `bound` the current one, whatever is still under way (logged).
inline constexpr std::chrono::milliseconds kPromisedReloadWait{10000};
std::shared_ptr<const plugin::PluginRegistry> settled_plugin_registry(
    std::chrono::milliseconds bound = kPromisedReloadWait);

// Loads the enabled plug-ins into a new registry and publishes it. Failures
// outside a single plug-in's load pass on; the old registry then stays.
void init_plugins();

// Publishes a registry that holds the loaded plug-ins other than `name`, so
// that nothing of `name` (its Lua state, its handlers) stays loaded; an
// uninstall calls it before deleting the plug-in's folder.
void release_plugin(const std::string& name);

// The same, then logs "插件注册表热重载完成: <loaded> 成功, <failed> 失败".
void reload_plugin_registry();

// The start-up thread's body: load plug-ins, create the forwarder, start the
// plug-in worker when `auto_start_pw`. Failures are logged, never thrown.
void background_init(bool auto_start_pw);

}  // namespace larkspan::server
