// The plug-in framework as other modules see it: the registry, the loader
// entry point and the search folders.
#pragma once

#include "larkspan/plugin/loader.h"    // load_plugins, get_plugin_search_dirs
#include "larkspan/plugin/registry.h"  // PluginRegistry
