// The built-in settings routes of the plug-in worker: one uniform API over
// the plugin_settings table for every plug-in the registry lists and the
// user has not disabled (read all, read one, write several, delete one).
//
// Keys arrive percent-encoded in the path (a blank, a "/" or Chinese letters
// must be); they are decoded before they reach the store, so every key that
// PUT wrote can also be read and deleted one by one.
#pragma once

#include <memory>

#include "larkspan/plugin/worker/request_handler.h"

namespace larkspan::plugin_worker {

// The four handlers of the settings rows (plugin::settings_routes). A
// plug-in that is not listed, or that the user has disabled, gets 404
// PLUGIN_NOT_FOUND.
std::unique_ptr<RouteSource> make_settings_routes();

}  // namespace larkspan::plugin_worker
