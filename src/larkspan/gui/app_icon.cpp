// Finding and setting the window icon.
#include "larkspan/gui/app_icon.h"

#include "larkspan/common/logging.h"
#include "larkspan/launcher/packaging.h"
#include "larkspan/platform/paths.h"

namespace fs = std::filesystem;

namespace larkspan::gui {

std::vector<fs::path> app_icon_candidates() {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::path exe = fs::weakly_canonical(fs::absolute(platform::invocation_path()), ec);
  out.push_back(exe.parent_path() / "images" / "app_icon.ico");
  try {
    if (launcher::is_frozen()) return out;
    // A run from the source tree: the front end's own icon.
    fs::path frontend = fs::path(launcher::get_project_root()) / "src" / "larkspan" / "gui" / "frontend";
    out.push_back(frontend / "images" / "app_icon.ico");
  } catch (...) {
  }
  return out;
}

std::optional<fs::path> find_app_icon(const std::vector<fs::path>& candidates) {
  for (const auto& c : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(c, ec)) return fs::absolute(c, ec);
  }
  return std::nullopt;
}

void set_window_icon(platform::WebWindow& window, const std::vector<fs::path>& candidates) {
  auto log = logging::get_logger("larkspan.gui");
  auto icon = find_app_icon(candidates);
  if (!icon) {
    log->debug("未找到 app_icon.ico，跳过窗口图标设置");
    return;
  }
  try {
    window.set_icon(*icon);
    log->debug("窗口图标已设置: {}", icon->string());
  } catch (const std::exception& e) {
    log->debug("设置窗口图标失败: {}", e.what());
  }
}

}  // namespace larkspan::gui
