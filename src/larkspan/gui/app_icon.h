// The window icon: PNG images of the same drawing in several sizes,
// larkspan_<size>.png, in images/ beside the program (the build and the
// installation put them there), else in the source tree's packaging/icons
// (scripts/make_app_icon.py draws them). Setting it is cosmetic: a failure
// is logged and goes no further.
#pragma once

#include <array>
#include <filesystem>
#include <vector>

#include "larkspan/platform/web_window.h"

namespace larkspan::gui {

// The icon's sizes in pixels, one file each.
inline constexpr std::array<int, 6> kAppIconSizes = {16, 32, 48, 64, 128, 256};

// The folders that may hold the icon files, in order: images/ beside the
// executable, then (a run from the source tree) packaging/icons.
std::vector<std::filesystem::path> app_icon_candidates();
// The icon files (absolute, smallest first) of the first folder that holds
// any of them as regular files; empty when none does.
std::vector<std::filesystem::path> find_app_icon(const std::vector<std::filesystem::path>& candidates);
void set_window_icon(platform::WebWindow& window,
                     const std::vector<std::filesystem::path>& candidates = app_icon_candidates());

}  // namespace larkspan::gui
