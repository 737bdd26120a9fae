// Finding and setting the window icon.
#include "larkspan/gui/app_icon.h"

#include <string>

#include "larkspan/common/logging.h"
#include "larkspan/launcher/packaging.h"
#include "larkspan/platform/paths.h"

namespace fs = std::filesystem;

namespace larkspan::gui {

namespace {

// Size 48 gives "larkspan_48.png"; icon files under other names are not found.
std::string icon_file_name(int size) { return "larkspan_" + std::to_string(size) + ".png"; }

}  // namespace

// The images folder beside the program comes first and is the only candidate in a frozen build. If
// the project root cannot be determined, the exception is swallowed and that first candidate still
// stands.
std::vector<fs::path> app_icon_candidates() {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::path exe = fs::weakly_canonical(fs::absolute(platform::invocation_path()), ec);
  out.push_back(exe.parent_path() / "images");
  try {
    if (launcher::is_frozen()) return out;
    // A run from the source tree: the icon theme's files of the package.
    out.push_back(fs::path(launcher::get_project_root()) / "packaging" / "icons");
  } catch (...) {
  }
  return out;
}

// The first folder with at least one icon wins, so files of two folders are not mixed. Sizes it
// lacks are left out, and the result follows the order of kAppIconSizes.
std::vector<fs::path> find_app_icon(const std::vector<fs::path>& candidates) {
  for (const auto& dir : candidates) {
    std::vector<fs::path> files;
    for (int size : kAppIconSizes) {
      std::error_code ec;
      fs::path f = dir / icon_file_name(size);
      if (fs::is_regular_file(f, ec)) files.push_back(fs::absolute(f, ec));
    }
    if (!files.empty()) return files;
  }
  return {};
}

void set_window_icon(platform::WebWindow& window, const std::vector<fs::path>& candidates) {
  auto log = logging::get_logger("larkspan.gui");
  auto files = find_app_icon(candidates);
  if (files.empty()) {
    log->debug("未找到窗口图标文件 (images/larkspan_<尺寸>.png)，跳过窗口图标设置");
    return;
  }
  try {
    auto failures = window.set_icon(files);
    for (const auto& f : failures) log->warn("窗口图标文件无法读取: {}", f);
    // Some unreadable files are tolerated: with 2 of 5 failing, the last message reports 3 sizes.
    // Only when all fail does the icon count as not set.
    if (failures.size() == files.size()) {
      log->warn("窗口图标未设置: {} 中的图标文件都无法读取", files.front().parent_path().string());
      return;
    }
    log->debug("窗口图标已设置: {} ({} 个尺寸)", files.front().parent_path().string(),
               files.size() - failures.size());
  } catch (const std::exception& e) {
    log->debug("设置窗口图标失败: {}", e.what());
  }
}

}  // namespace larkspan::gui
