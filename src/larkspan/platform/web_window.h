// The desktop program's one window with its embedded web view.
//
// WebWindow is the only surface that knows the window toolkit (GTK 3 with
// WebKitGTK on Linux; a WebView2 implementation can fill the same class).
// The event callbacks are set before run(): on_closing is called on the UI
// thread and the window closes after it returns; on_loaded, on_resized and
// on_moved are each called on a new thread, so they may block. A bridge call
// from the page reaches on_bridge_call on the UI thread with the method name
// and the JSON text of its argument list, and is answered through `reply`,
// which may be called from any thread, once. Calls are accepted only from
// pages whose address starts with WindowOptions::origin, and the view refuses
// to navigate anywhere else.
//
// Every other member may be called from any thread: a call from a worker
// thread is carried out on the UI thread and waits for it; on the UI thread
// it runs directly.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace larkspan::platform {

struct WindowOptions {
  std::string title;
  std::string url;
  std::string origin;          // "http://127.0.0.1:<port>"
  std::string bridge_script;   // run at document start in the top frame
  int width = 800;
  int height = 700;
  std::optional<int> x, y;     // a position only when both are given
  int min_width = 600;
  int min_height = 500;
  bool resizable = true;
  bool debug = false;          // developer tools
  std::filesystem::path profile_dir;  // browser profile kept on disk; empty: toolkit default
};

// A rectangle of the desktop (all monitors together).
struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
};

// The window's normal (restored) rectangle and whether it is maximized. The
// position is absent where the display server hides it (Wayland).
struct Placement {
  std::optional<int> x, y;
  int width = 0, height = 0;
  bool maximized = false;
};

// Size and position as the window reports them now.
struct Bounds {
  std::optional<int> x, y;
  int width = 0, height = 0;
};

enum class DialogKind { Open, Save };

struct DialogRequest {
  DialogKind kind = DialogKind::Open;
  std::string directory;            // empty: the dialog's choice
  std::string default_name;         // save dialog only
  std::vector<std::string> filters; // filter texts, see dialog_filter.h
};

class WebWindow {
 public:
  using Reply = std::function<void(bool ok, const std::string& json)>;

  virtual ~WebWindow() = default;

  std::function<void()> on_loaded;
  std::function<void()> on_closing;
  std::function<void(int width, int height)> on_resized;
  std::function<void(int x, int y)> on_moved;
  std::function<void(const std::string& method, const std::string& args_json, Reply reply)> on_bridge_call;
  // The connection to the display is gone (the display ended, or the
  // window's client was cut off it): called once, on the thread that
  // noticed. No member may be called any more; the process ends when the
  // call returns. A window that is destroyed from outside while the display
  // stays runs on_closing instead, as a close would.
  std::function<void()> on_display_lost;

  // Shows the window and runs the event loop on the calling (main) thread
  // until the window has closed.
  virtual void run() = 0;
  // Asks the window to close as the user would (on_closing runs).
  virtual void request_close() = 0;
  // Loads the page again from its address; returns at once. Nothing once the
  // window has closed.
  virtual void reload() {}

  virtual std::string title() const = 0;
  virtual std::optional<Bounds> bounds() = 0;
  virtual std::optional<Placement> get_placement() = 0;
  // Applies the normal rectangle and the maximized state; the position is
  // skipped where the display server does not allow it.
  virtual bool set_placement(const Placement& placement) = 0;
  // The chosen paths, or none when cancelled. Throws std::invalid_argument
  // for a filter text the dialog refuses, std::runtime_error otherwise.
  virtual std::optional<std::vector<std::string>> show_file_dialog(const DialogRequest& request) = 0;
  // Sets the window icon from images of several sizes (one file each; the
  // window manager picks the size it shows). Answers one text per file that
  // could not be read as an image, with the reason; the icon is made of the
  // others, and stays as it was when none could be read.
  virtual std::vector<std::string> set_icon(const std::vector<std::filesystem::path>& files) = 0;
};

// True when this build carries a real window toolkit.
bool web_window_available();
// Connects to the display; false when there is none. Call once, on the main
// thread, before the functions below.
bool init_web_toolkit();
// The virtual screen (the union of all monitors), or none when unknown.
std::optional<ScreenRect> virtual_screen();
// The window; throws std::runtime_error when it cannot be made.
std::unique_ptr<WebWindow> create_web_window(const WindowOptions& options);
// A message box of its own, titled `title`, shown above other windows until
// its button (or the window manager's close) answers it. Needs
// init_web_toolkit() first; does nothing without a toolkit.
void show_notice(const std::string& title, const std::string& text);

}  // namespace larkspan::platform
