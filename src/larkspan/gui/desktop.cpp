// The desktop program's start-up, window event handlers and shut-down.
#include "larkspan/gui/desktop.h"


#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "larkspan/common/command_line.h"
#include "larkspan/common/logging.h"
#include "larkspan/db/data_dir.h"
#include "larkspan/gui/app_icon.h"
#include "larkspan/gui/backend_wiring.h"
#include "larkspan/gui/bridge.h"
#include "larkspan/gui/debounce.h"
#include "larkspan/gui/gui_lock.h"
#include "larkspan/gui/page_server.h"
#include "larkspan/gui/placement.h"
#include "larkspan/http/trusted_origins.h"
#include "larkspan/platform/paths.h"

namespace fs = std::filesystem;

namespace larkspan::gui {

namespace {

const char* kWindowTitle = "澜岫题库";
const char* kNoticeTitle = "澜岫题库 - 提示";
const char* kAlreadyRunning = "澜岫题库已在运行，请切换到已打开的窗口。";
const char* kMissingServerExe = "!!MISSING_SERVER_EXE!!";

std::shared_ptr<spdlog::logger> log() { return logging::get_logger("larkspan.gui"); }

}  // namespace

// Keeps references to the controller and the API, so both must outlive the session. html_ready
// tells whether the real page, not the placeholder, can be served.
DesktopSession::DesktopSession(Backend& controller, GuiAPI& api, std::function<bool()> html_ready,
                               bool server_exe_not_found, SessionTiming timing)
    : controller_(controller),
      api_(api),
      html_ready_(std::move(html_ready)),
      server_exe_not_found_(server_exe_not_found),
      timing_(timing) {
  // The default way to set the icon; on_loaded() skips the step if this is made empty.
  set_icon = [](platform::WebWindow& w) { set_window_icon(w); };
}

DesktopSession::~DesktopSession() {
  // The start-up threads use this object: stop them starting anything new
  // and wait for them.
  closing_ = true;
  // Background tasks go first: they look at closing_ between steps, so the wait lasts at most for
  // the controller call or poll pause they are in. The clean-up thread is joined after them, since
  // destroying a joinable thread would end the process.
  work_.wait_all();
  if (cleanup_thread_.joinable()) cleanup_thread_.join();
}

void DesktopSession::attach(platform::WebWindow& window) {
  window_ = &window;
  window.on_closing = [this] { on_closing(); };
  window.on_resized = [this](int w, int h) { on_resized(w, h); };
  window.on_moved = [this](int x, int y) { on_moved(x, y); };
  window.on_loaded = [this] { on_loaded(); };
}

// Runs after each page load, and two one-time flags sort the loads. The first load restores the
// geometry, whatever page it shows. The first load with the real page ready sets the icon and
// brings up the back end. Later reloads, such as after a plug-in change, go no further than the
// second flag, so the back end is not started twice.
void DesktopSession::on_loaded() {
  api_.set_window(window_);
  // The flag is set before the attempt, so a failed restore is not repeated on the next load.
  if (!geom_restored_.exchange(true)) {
    try {
      api_.restore_window_state();
    } catch (...) {
    }
  }
  if (!html_ready_()) return;
  if (real_page_loaded_.exchange(true)) return;
  api_.set_window(window_);
  if (window_ && set_icon) set_icon(*window_);
  // Without the server program there is nothing to start: the page gets the error and a stopped
  // status, and neither heartbeat nor update check begins.
  if (server_exe_not_found_) {
    api_.emit_log("错误：找不到 larkspan-server.exe，后端功能不可用", "error");
    api_.emit_log("请确保 larkspan-server.exe 与 larkspan-gui.exe 在同一目录", "error");
    api_.notify_status_direct(false);
    return;
  }
  if (controller_.is_running()) {
    api_.emit_log("检测到后端已在运行", "success");
    // This call blocks, so it gets its own thread; the group makes the destructor wait for it.
    work_.run("插件进程启动", [this] { controller_.start_pw_via_server(); });
    controller_.start_heartbeat();
    api_.notify_status_direct(true);
    if (api_.update_checker_) api_.update_checker_->check(false);
  } else {
    api_.emit_log("后端未运行，正在启动...", "info");
    work_.run("后端启动", [this] { bg_start_backend(); });
  }
}

// Runs on a thread of work_. It ends in one of three ways: started, port held by a foreign
// program, or slow, in which case compensate() takes over the waiting.
void DesktopSession::bg_start_backend() {
  if (closing_) return;
  bool ok = controller_.start();
  if (!ok) {
    // Another user's program, a server of another data folder or a program
    // that is not ours at all on our port: said plainly, and not waited for.
    if (auto problem = controller_.port_problem()) {
      log()->warn("{}", *problem);
      api_.emit_log(*problem, "error");
      api_.notify_status_direct(false);
      controller_.start_heartbeat();
      return;
    }
  }
  if (ok) {
    api_.emit_log("后端启动成功", "success");
    api_.notify_status_direct(true);
    controller_.start_heartbeat();
  } else {
    api_.emit_log("后端启动较慢，正在后台继续尝试...", "warning");
    // The new task is counted while this one still is, so the group's count cannot touch zero
    // between them and wait_all() covers both.
    work_.run("后端补偿", [this] { compensate(); });
  }
  if (api_.update_checker_) api_.update_checker_->check(false);
}

// Gives a slow server time before trying again. With 5 polls at 2 seconds, for example, it would
// watch for about 10 seconds and then call start() once more. closing_ is read after each pause,
// so a closing window is held up by one interval at most.
void DesktopSession::compensate() {
  for (int i = 0; i < timing_.compensate_polls; ++i) {
    std::this_thread::sleep_for(timing_.compensate_interval);
    if (closing_) return;
    if (controller_.is_running()) {
      api_.emit_log("后端已就绪", "success");
      api_.notify_status_direct(true);
      work_.run("插件进程启动", [this] { controller_.start_pw_via_server(); });
      controller_.start_heartbeat();
      return;
    }
  }
  if (closing_) return;
  api_.emit_log("正在重试启动后端...", "warning");
  if (controller_.start()) {
    api_.emit_log("后端已就绪", "success");
    api_.notify_status_direct(true);
    return;
  }
  api_.emit_log("后端启动失败，请检查安装是否完整或稍后重试", "error");
  controller_.start_heartbeat();
}

// closing_ is set first so that start-up tasks stop. The pending delayed save is cancelled next,
// because the current state is saved right here. Stopping the server may take long, so it is left
// to a thread that wait_cleanup() watches.
void DesktopSession::on_closing() {
  closing_ = true;
  api_.set_window(window_);
  api_.cancel_save_timer();
  api_.save_window_state();
  if (controller_.is_watchdog_running()) {
    log()->info("watchdog 运行中，GUI 关闭时由 stop() 判定是否清理后端");
  } else {
    log()->info("watchdog 未运行，GUI 关闭时由 stop() 按 WPS 占用情况决定");
  }
  // Closing and losing the display can both happen. Only the first starts the thread; assigning
  // over a joinable one would terminate the process.
  if (!cleanup_thread_.joinable()) cleanup_thread_ = std::thread([this] { do_cleanup(); });
}

// Like on_closing(), but the API's window is taken away first and no window state is saved, as
// there is no display left to read it from.
void DesktopSession::on_display_lost() {
  closing_ = true;
  api_.set_window(nullptr);
  api_.cancel_save_timer();
  log()->info("显示已断开，GUI 按关闭处理：释放后端");
  if (!cleanup_thread_.joinable()) cleanup_thread_ = std::thread([this] { do_cleanup(); });
}

void DesktopSession::do_cleanup() {
  try {
    controller_.stop(true);
  } catch (const std::exception& e) {
    log()->error("关闭时清理后端异常: {}", e.what());
  } catch (...) {
    log()->error("关闭时清理后端异常: ");
  }
  // Set after a failure as well, so wait_cleanup() does not use up its whole budget on a stop that
  // has already thrown.
  cleanup_done_ = true;
}

// Passes only the size; the position stays unset, and on_moved() does the reverse.
void DesktopSession::on_resized(int width, int height) {
  api_.debounced_save_window_state(Json(width), Json(height), std::nullopt, std::nullopt);
}

void DesktopSession::on_moved(int x, int y) {
  api_.debounced_save_window_state(std::nullopt, std::nullopt, Json(x), Json(y));
}

// Polls the flag because std::thread has no join with a time limit. The join comes only once the
// flag is set, so it is brief. If clean-up never began the answer is true; on false the thread is
// still running and unjoined, and the caller must end the process without destroying the session.
bool DesktopSession::wait_cleanup(std::chrono::milliseconds budget) {
  if (!cleanup_thread_.joinable()) return true;
  auto until = std::chrono::steady_clock::now() + budget;
  while (!cleanup_done_ && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!cleanup_done_) return false;
  cleanup_thread_.join();
  return true;
}

// ---------------------------------------------------------------- main

namespace {

// The lock belongs to the caller, so it can be released on every way out of here, exceptions
// included.
int run(int argc, char** argv, GuiLock& lock) {
  CLI::App app{"澜岫题库桌面管理工具", "larkspan-gui"};
  int port = 9274;
  std::string data_dir_opt;
  bool verbose = false;
  app.add_option("--port", port, "后端端口");
  app.add_option("--data-dir", data_dir_opt, "数据目录路径");
  app.add_flag("-v,--verbose", verbose, "详细日志");
  if (auto status = cli::parse(app, argc, argv)) return *status;
  platform::set_invocation(argv[0]);
  logging::configure_stderr({"%(asctime)s [%(levelname)s] %(name)s: %(message)s", "%H:%M:%S",
                             verbose ? logging::Level::Debug : logging::Level::Info});
  // Must come before get_data_dir(), since the option reaches it through the environment.
  if (!data_dir_opt.empty()) platform::setenv_str("LARKSPAN_DATA_DIR", data_dir_opt);
  fs::path data_dir = db::get_data_dir();
  if (!lock.acquire(data_dir)) {
    // A second start: the teacher is told that the window is open already,
    // in a message box of its own, and this start ends there with status 1
    // (a script that starts the window sees that this start was refused).
    if (platform::init_web_toolkit()) platform::show_notice(kNoticeTitle, kAlreadyRunning);
    return 1;
  }
  db::warn_if_data_dir_open(data_dir);

  bool server_exe_not_found = false;
  auto found = find_server_exe();
  std::string server_exe;
  if (found) {
    server_exe = *found;
  } else {
    server_exe_not_found = true;
    log()->error("无法找到 larkspan-server.exe，请确保与 GUI exe 在同一目录");
    // The window still opens with this placeholder path; on_loaded() sees the flag and reports the
    // problem instead of starting anything.
    server_exe = kMissingServerExe;
  }
  std::string version = kVersion;
  if (version.empty()) version = "0.0.0";
  auto controller = make_backend(server_exe, port);
  GuiAPI api(*controller, version);
  // Declared outside the try because the API keeps a plain pointer to it. If creation fails, the
  // pointer is null and the session skips its update checks.
  std::unique_ptr<UpdateSource> update_checker;
  try {
    update_checker = make_update_source(version, update_url_setting());
    api.set_update_checker(update_checker.get());
  } catch (const std::exception& e) {
    log()->warn("初始化更新检查器失败（更新检测不可用）: {}", e.what());
    api.set_update_checker(nullptr);
  }

  if (!platform::init_web_toolkit()) throw std::runtime_error("无法连接显示服务 (DISPLAY/WAYLAND_DISPLAY)");
  InitialGeometry geom = read_initial_geometry(data_dir / "data" / "user_config.db", platform::virtual_screen());

  PageState page(default_page_environment());
  // The page is built in the background so the window can open at once. The thread uses `page` by
  // reference, which stays valid on the normal way out because finish() ends the process without
  // unwinding this frame.
  run_detached("页面构建", [&page] { page.bg_build_resources(); });
  PageServer page_server(page);
  log()->info("GUI HTTP Server: {} (后台构建资源中...)", page_server.url());
  // The server admits the page's origin while this record names it.
  const std::string page_origin = "http://127.0.0.1:" + std::to_string(page_server.port());
  try {
    server::publish_window_origin(data_dir, page_origin);
  } catch (const std::exception& e) {
    log()->warn("无法记录窗口页面来源（后端将拒绝本窗口页面的请求）: {}", e.what());
  }

  DesktopSession session(*controller, api, [&page] { return page.ready(); }, server_exe_not_found);

  platform::WindowOptions wo;
  wo.title = kWindowTitle;
  wo.url = page_server.url();
  wo.origin = page_origin;
  wo.bridge_script = bridge_script();
  wo.width = geom.width;
  wo.height = geom.height;
  wo.x = geom.x;
  wo.y = geom.y;
  wo.min_width = 600;
  wo.min_height = 500;
  wo.resizable = true;
  // Only the exact value "1" turns debugging on.
  wo.debug = platform::getenv_str("LARKSPAN_GUI_DEBUG").value_or("") == "1";
  wo.profile_dir = data_dir / "webview";
  auto window = platform::create_web_window(wo);
  api.set_window(window.get());
  session.attach(*window);
  attach_bridge(*window, api);
  // A plug-in change (enabled, disabled, installed, updated, removed) reaches
  // the page when it happens: the page is loaded again, so that no code of a
  // plug-in that is off or gone keeps running in it with the page's rights.
  run_detached("插件前端监视", [&page, w = window.get()] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      // A page still being built is left alone; reloading makes sense only once there is a
      // finished page that has become outdated.
      if (!page.ready() || !page.stale()) continue;
      log()->info("插件已变化，重新载入窗口页面");
      w->reload();
      // One reload at a time: the page asks for itself again within a while.
      for (int i = 0; i < 20 && page.stale(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  // The end of the program, after a close or when the display is gone.
  auto finish = [&] {
    bool finished = session.wait_cleanup(std::chrono::seconds(15));
    if (!finished) log()->warn("后台清理线程在 15s 内未完成，进程强制退出");
    // Done while the lock is still held: a new start publishes its own origin only after acquiring
    // the lock, so this cannot interfere with its record.
    server::withdraw_window_origin(data_dir, page_origin);
    lock.release();
    logging::flush();
    // Detached threads (bridge calls, timers, polls) may still run: end
    // here, without running static destructors under them.
    std::_Exit(0);
  };
  // Ends the process from inside the callback, without relying on run() to return once the display
  // is gone.
  window->on_display_lost = [&] {
    session.on_display_lost();
    finish();
  };
  window->run();
  finish();
  return 0;
}

}  // namespace

// The one exit for early returns and exceptions: a refused second start or a parse status comes
// back as the code, and an exception is printed and gives 1.
int desktop_main(int argc, char** argv) {
  GuiLock lock;
  int code = 0;
  try {
    code = run(argc, argv, lock);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    code = 1;
  }
  lock.release();
  logging::flush();
  // _Exit does not flush the C streams, so buffered output would be lost without this.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace larkspan::gui
