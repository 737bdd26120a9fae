// Window placement rules and the geometry read at start-up.
#include "larkspan/gui/placement.h"

#include "larkspan/common/logging.h"
#include "larkspan/db/settings.h"

namespace larkspan::gui {

bool are_window_coords_valid(long long x, long long y) {
  // Both coordinates must have the magic value; (-32000, 100) still counts as a position.
  return !((x == -32000 || x == 32000) && (y == -32000 || y == 32000));
}

bool validate_window_coords(long long x, long long y, long long w, long long h,
                            const std::optional<platform::ScreenRect>& screen) {
  platform::ScreenRect s = screen.value_or(kFallbackScreen);
  // With the fallback screen and a width of 800, x = -4896 gives a right edge of -4096 and passes,
  // while x = -4897 is rejected.
  if (x + w < s.x) return false;
  if (y + h < s.y) return false;
  // Widened before adding, so a screen near the limit of int cannot overflow the sum.
  if (x > static_cast<long long>(s.x) + s.width) return false;
  if (y > static_cast<long long>(s.y) + s.height) return false;
  return are_window_coords_valid(x, y);
}

// Signs and spaces fail too, which is stricter than parse_whole_number.
bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<long long> parse_whole_number(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n\v\f");
  if (a == std::string::npos) return std::nullopt;
  size_t b = s.find_last_not_of(" \t\r\n\v\f");
  std::string t = s.substr(a, b - a + 1);
  // For " -12 " the trimmed text is "-12" and the digits start at 1. A lone "+" leaves an empty
  // rest, which all_digits refuses.
  size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  if (!all_digits(t.substr(i))) return std::nullopt;
  try {
    // Digits alone do not bound the value; stoll throws when it exceeds long long, and that
    // becomes none.
    return std::stoll(t);
  } catch (...) {
    return std::nullopt;
  }
}

namespace {
// A value outside the 32-bit range becomes none instead of being cut to a wrong number.
std::optional<int> as_int(const std::optional<long long>& v) {
  if (!v || *v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
  return static_cast<int>(*v);
}
}  // namespace

InitialGeometry read_initial_geometry(const std::filesystem::path& config_db,
                                      const std::optional<platform::ScreenRect>& screen) {
  InitialGeometry g;
  auto log = logging::get_logger("larkspan.gui");
  try {
    // All four settings are read before any is applied, so a failing read leaves the defaults
    // complete.
    auto w = db::get_setting("gui_window_width", config_db);
    auto h = db::get_setting("gui_window_height", config_db);
    auto sx = db::get_setting("gui_window_x", config_db);
    auto sy = db::get_setting("gui_window_y", config_db);
    // "-5" or "800 " leaves the default, and so does a number too large for int.
    if (w && all_digits(*w)) g.width = as_int(parse_whole_number(*w)).value_or(800);
    if (h && all_digits(*h)) g.height = as_int(parse_whole_number(*h)).value_or(700);
    bool has_saved_pos = false;
    // Positions go through the signed parser, because a screen left of or above the main one has
    // negative coordinates.
    if (sx && !sx->empty()) {
      if (auto v = as_int(parse_whole_number(*sx))) {
        g.x = v;
        has_saved_pos = true;
      }
    }
    if (sy && !sy->empty()) {
      if (auto v = as_int(parse_whole_number(*sy))) {
        g.y = v;
        has_saved_pos = true;
      }
    }
    // The check needs both coordinates; when only one was stored, it is left as read.
    if (has_saved_pos && g.x && g.y) {
      if (validate_window_coords(*g.x, *g.y, g.width, g.height, screen)) {
        log->info("使用保存的窗口坐标 ({}, {}) {}x{}", *g.x, *g.y, g.width, g.height);
      } else {
        log->info("保存的窗口坐标 ({}, {}) 在当前屏幕范围外，恢复默认位置", *g.x, *g.y);
        g.x.reset();
        g.y.reset();
      }
    }
  } catch (const std::exception& e) {
    log->warn("读取窗口设置失败（user_config.db 不可访问？）: {}，使用默认值", e.what());
  }
  return g;
}

}  // namespace larkspan::gui
