// The window icon: images/app_icon.ico beside the program (the build and the
// installation put it there), else the front end's icon in the source tree. Setting it is cosmetic: failures are logged at
// debug level and go no further.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "larkspan/platform/web_window.h"

namespace larkspan::gui {

// The candidate paths, in order: beside the executable, then the source
// tree's src/larkspan/gui/frontend/images/.
std::vector<std::filesystem::path> app_icon_candidates();
// The first candidate that is a regular file, as an absolute path.
std::optional<std::filesystem::path> find_app_icon(const std::vector<std::filesystem::path>& candidates);
void set_window_icon(platform::WebWindow& window,
                      const std::vector<std::filesystem::path>& candidates = app_icon_candidates());

}  // namespace larkspan::gui
