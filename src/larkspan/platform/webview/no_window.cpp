// The web-view window of a build without a window toolkit: none can be made.
#include <stdexcept>

#include "larkspan/platform/web_window.h"

namespace larkspan::platform {

bool web_window_available() { return false; }
bool init_web_toolkit() { return false; }
void show_notice(const std::string&, const std::string&) {}
std::optional<ScreenRect> virtual_screen() { return std::nullopt; }
std::unique_ptr<WebWindow> create_web_window(const WindowOptions&) {
  throw std::runtime_error("此版本未包含窗口组件 (GTK/WebKitGTK)");
}

}  // namespace larkspan::platform
