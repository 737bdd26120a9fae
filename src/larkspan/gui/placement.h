// Window placement rules: position checks and the stored window geometry.
//
// The four pairs (±32000, ±32000) are the coordinates a minimized window
// reports and never count as a position. The start-up check rejects a window
// rectangle that lies wholly outside the virtual screen (edges that only
// touch pass); an unknown screen is taken as origin (-4096, -4096) and size
// 8192 x 8192.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "larkspan/platform/web_window.h"

namespace larkspan::gui {

inline constexpr platform::ScreenRect kFallbackScreen{-4096, -4096, 8192, 8192};

bool are_window_coords_valid(long long x, long long y);
bool validate_window_coords(long long x, long long y, long long w, long long h,
                            const std::optional<platform::ScreenRect>& screen);

// The window's size and position for its creation, read from the settings
// (gui_window_width/height/x/y) of `config_db`.
struct InitialGeometry {
  int width = 800;
  int height = 700;
  std::optional<int> x, y;
};
InitialGeometry read_initial_geometry(const std::filesystem::path& config_db,
                                      const std::optional<platform::ScreenRect>& screen);

// Text made only of the digits 0-9 (at least one).
bool all_digits(const std::string& s);
// An optional sign and digits, white space around them allowed.
std::optional<long long> parse_whole_number(const std::string& s);

}  // namespace larkspan::gui
