// Shared outline icons for plug-in front ends: one SVG document per key,
// drawn in the current text colour and scaling to its container.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace larkspan::plugin::common {

// In this order: import, export, settings, pdf, image, document, success, error.
const std::vector<std::pair<std::string, std::string>>& PLUGIN_ICONS();

}  // namespace larkspan::plugin::common
