// Fakes for the desktop window's tests: a window that records what is asked
// of it, and a back end whose answers the test sets; and the tests' narrow
// ways into the bridge object's and the session's program-side steps.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "larkspan/gui/backend_seam.h"
#include "larkspan/gui/desktop.h"
#include "larkspan/gui/gui_api.h"
#include "larkspan/platform/dialog_filter.h"
#include "larkspan/platform/web_window.h"

namespace larkspan::gui {

// The bridge object's program-side steps the tests call directly.
class GuiAPITestAccess {
 public:
  // Holds a reference, so the GuiAPI must outlive this object.
  explicit GuiAPITestAccess(GuiAPI& api) : api_(api) {}
  void emit_log(const std::string& msg, const std::string& level = "info") { api_.emit_log(msg, level); }
  void on_update_result(const std::optional<Json>& payload) { api_.on_update_result(payload); }
  // Each value is optional on its own, so a size can be passed without a position and the other
  // way round.
  void debounced_save_window_state(std::optional<Json> width, std::optional<Json> height, std::optional<Json> x,
                                   std::optional<Json> y) {
    api_.debounced_save_window_state(std::move(width), std::move(height), std::move(x), std::move(y));
  }
  void cancel_save_timer() { api_.cancel_save_timer(); }

 private:
  GuiAPI& api_;
};

// The session's start-up step the tests run on their own thread.
class DesktopSessionTestAccess {
 public:
  explicit DesktopSessionTestAccess(DesktopSession& s) : s_(s) {}
  void bg_start_backend() { s_.bg_start_backend(); }

 private:
  DesktopSession& s_;
};

}  // namespace larkspan::gui

namespace larkspan::test {

inline gui::GuiAPITestAccess program_side(gui::GuiAPI& api) { return gui::GuiAPITestAccess(api); }
inline gui::DesktopSessionTestAccess program_side(gui::DesktopSession& s) { return gui::DesktopSessionTestAccess(s); }

class FakeWindow : public platform::WebWindow {
 public:
  // Returns at once, as there is no event loop: tests call the window's handlers themselves.
  void run() override {}
  // Runs the closing handler on the caller's thread, so it has finished when this returns.
  void request_close() override {
    if (on_closing) on_closing();
  }
  std::string title() const override { return "澜岫题库"; }
  // Answers nothing until a test sets bounds_answer. The lock lets calls from different threads
  // share the members.
  std::optional<platform::Bounds> bounds() override {
    std::lock_guard<std::mutex> g(mu);
    return bounds_answer;
  }
  std::optional<platform::Placement> get_placement() override {
    std::lock_guard<std::mutex> g(mu);
    // Counted even when the answer is empty.
    ++placement_reads;
    return placement_answer;
  }
  // Reports success in every case; a test learns what was asked for from `applied`.
  bool set_placement(const platform::Placement& p) override {
    std::lock_guard<std::mutex> g(mu);
    applied.push_back(p);
    return true;
  }
  // Refuses filters as the real dialog does; answers `dialog_answer`.
  std::optional<std::vector<std::string>> show_file_dialog(const platform::DialogRequest& r) override {
    // The filters are checked before the request is recorded, so `dialogs` holds only requests
    // whose filters all parsed.
    for (const auto& f : r.filters)
      if (!platform::parse_dialog_filter(f)) throw std::invalid_argument("无效的文件类型过滤器: " + f);
    std::lock_guard<std::mutex> g(mu);
    dialogs.push_back(r);
    return dialog_answer;
  }
  // Takes every file but those in `unreadable_icons`, which it answers with
  // a reason as the real window does.
  std::vector<std::string> set_icon(const std::vector<std::filesystem::path>& files) override {
    std::lock_guard<std::mutex> g(mu);
    // The full list is recorded before any file is judged, so unreadable files appear in `icons`
    // too.
    icons.push_back(files);
    std::vector<std::string> failures;
    // Matches the bare file name, in whatever folder it lies, while the reason carries the full
    // path.
    for (const auto& f : files)
      if (unreadable_icons.count(f.filename().string())) failures.push_back(f.string() + ": 不是图片");
    return failures;
  }

  std::mutex mu;
  std::optional<platform::Bounds> bounds_answer;
  std::optional<platform::Placement> placement_answer;
  std::optional<std::vector<std::string>> dialog_answer;
  std::vector<platform::Placement> applied;
  std::vector<platform::DialogRequest> dialogs;
  std::vector<std::vector<std::filesystem::path>> icons;
  std::set<std::string> unreadable_icons;
  int placement_reads = 0;
};

class FakeBackend : public gui::Backend {
 public:
  int port() const override { return port_value; }
  std::string data_dir() const override { return "/data/dir"; }
  std::string server_exe() const override { return "/bin/larkspan-server"; }
  // The argument is ignored. Every call is counted, which lets tests tell how often the server was
  // polled.
  bool is_running(double) override {
    ++health_checks;
    return running;
  }
  // Only answers and counts: `running` stays as it was, so a test that wants the server up must
  // set it as well.
  bool start() override {
    ++starts;
    return start_answer;
  }
  bool stop(bool for_shutdown) override {
    ++stops;
    // A shutdown stop counts in both `stops` and `shutdown_stops`.
    if (for_shutdown) ++shutdown_stops;
    return stop_answer;
  }
  // Shares start_answer with start() but leaves the `starts` and `stops` counters alone.
  bool restart() override {
    ++restarts;
    return start_answer;
  }
  void start_heartbeat() override { ++heartbeats; }
  // Keeps one callback, and a later registration replaces it. Tests call status_cb to play the
  // controller's status poll.
  void on_status_change(std::function<void(bool)> cb) override { status_cb = std::move(cb); }
  void start_pw_via_server() override { ++pw_starts; }
  bool is_watchdog_running() override { return watchdog; }

  int port_value = 9274;
  // Atomic because tests flip it while the session polls from another thread.
  std::atomic<bool> running{false};
  bool start_answer = true, stop_answer = true, watchdog = false;
  std::atomic<int> health_checks{0}, starts{0}, stops{0}, shutdown_stops{0}, restarts{0}, heartbeats{0},
      pw_starts{0};
  std::function<void(bool)> status_cb;
};

class FakeUpdates : public gui::UpdateSource {
 public:
  // Only counts: no result is ever delivered from here, so tests push one through
  // on_update_result.
  void check(bool force) override {
    ++checks;
    if (force) ++forced;
  }
  std::optional<Json> check_sync() override { return sync_answer; }
  std::atomic<int> checks{0}, forced{0};
  // Empty stands for a check that found nothing.
  std::optional<Json> sync_answer;
};

}  // namespace larkspan::test
