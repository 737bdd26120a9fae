// The desktop program: start-up, the window's event handlers and shut-down.
//
// DesktopSession holds the state the handlers share (the once-only flags,
// the clean-up thread) and reaches the back end, the bridge and the page's
// ready flag through references handed to it; it outlives the window. The
// loaded, resized and moved handlers run on threads of their own; on_closing
// runs on the UI thread and returns quickly, leaving the back-end release to
// the clean-up thread. Once closing has begun no server is started.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "larkspan/gui/backend_seam.h"
#include "larkspan/gui/debounce.h"
#include "larkspan/gui/gui_api.h"
#include "larkspan/platform/web_window.h"

namespace larkspan::gui {

struct SessionTiming {
  std::chrono::milliseconds compensate_interval{1000};
  int compensate_polls = 10;
};

class DesktopSession {
 public:
  DesktopSession(Backend& controller, GuiAPI& api, std::function<bool()> html_ready, bool server_exe_not_found,
                 SessionTiming timing = {});
  ~DesktopSession();

  // Adds the handlers to the window's events (closing, resized, moved, loaded).
  void attach(platform::WebWindow& window);

  void on_loaded();
  void on_closing();
  void on_resized(int width, int height);
  void on_moved(int x, int y);
  // The display is gone: the same release as a close, without the window
  // (its placement is not read any more).
  void on_display_lost();

  // Waits for the clean-up thread; true when it has finished (or never ran).
  bool wait_cleanup(std::chrono::milliseconds budget);
  bool closing() const { return closing_.load(); }

  // Sets the window icon at the first real page load (default: app_icon).
  std::function<void(platform::WebWindow&)> set_icon;

 private:
  friend class DesktopSessionTestAccess;  // defined by the tests

  // Starts the back end, then checks for updates; on a slow start the
  // compensating retries follow on a thread of their own.
  void bg_start_backend();
  void compensate();
  void do_cleanup();

  Backend& controller_;
  GuiAPI& api_;
  std::function<bool()> html_ready_;
  bool server_exe_not_found_;
  SessionTiming timing_;
  platform::WebWindow* window_ = nullptr;
  std::atomic<bool> geom_restored_{false};
  std::atomic<bool> real_page_loaded_{false};
  std::atomic<bool> closing_{false};
  std::atomic<bool> cleanup_done_{false};
  std::thread cleanup_thread_;
  BackgroundGroup work_;  // start-up threads; the destructor waits for them
};

// The whole program; answers the exit status.
int desktop_main(int argc, char** argv);

}  // namespace larkspan::gui
