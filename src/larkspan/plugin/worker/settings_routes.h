// The built-in settings routes of the plug-in worker: one uniform API over
// the plugin_settings table for every plug-in the registry lists and the
// user has not disabled (read all, read one, write several, delete one).
//
// Keys arrive percent-encoded in the path (a blank, a "/" or Chinese letters
// must be); they are decoded before they reach the store, so every key that
// PUT wrote can also be read and deleted one by one.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "larkspan/plugin/registry.h"
#include "larkspan/plugin/worker/request_handler.h"

namespace larkspan::plugin_worker {

// (true, none) when the registry lists `name` and the user has not disabled
// it; else (false, "插件 '<name>' 不存在或未启用").
std::pair<bool, std::optional<std::string>> _resolve_plugin(const plugin::PluginRegistry& registry,
                                                            const std::string& name);

// The settings route table and its four handlers.
std::unique_ptr<RouteSource> make_settings_routes();

}  // namespace larkspan::plugin_worker
