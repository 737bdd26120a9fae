// The window's event handlers against the fake window and a fake back end:
// adoption, background start, compensation, the missing server, closing.
#include <gtest/gtest.h>

#include <thread>

#include "desktop_fakes.h"
#include "larkspan/gui/desktop.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using larkspan::Json;
using namespace larkspan::gui;

namespace {

// Fires the fake window's load, resize, move and close handlers and checks which notices, statuses
// and back-end calls the DesktopSession makes in response. The fixture wires the recording
// callbacks and attaches the window; a test then sets the fakes' answers, calls a handler and
// waits. Start-up work goes on in other threads, so notices are stored under a mutex, and their
// number tells a test how far that work has come. The session is declared after the fakes, the api
// and the records it uses, so it is destroyed before them.
struct Session {
  larkspan::test::TempDir tmp;
  larkspan::test::FakeBackend backend;
  larkspan::test::FakeWindow win;
  larkspan::test::FakeUpdates updates;
  GuiAPI api{backend, "0.5.13", [this] { return tmp.path() / "user_config.db"; }};
  std::atomic<bool> ready{true};
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> notices;
  std::vector<bool> statuses;
  std::unique_ptr<DesktopSession> s;
  int icons = 0;

  // The default timing allows ten compensation polls 10 ms apart, which keeps the failure paths
  // short.
  explicit Session(bool missing_exe = false, SessionTiming t = {std::chrono::milliseconds(10), 10}) {
    api.set_update_checker(&updates);
    api.add_log_callback([this](const std::string& m, const std::string& l) {
      std::lock_guard<std::mutex> g(mu);
      notices.emplace_back(m, l);
    });
    api.add_status_callback([this](bool r) {
      std::lock_guard<std::mutex> g(mu);
      statuses.push_back(r);
    });
    // Readiness is asked for through a lambda, so a test can change `ready` after the session is
    // built.
    s = std::make_unique<DesktopSession>(backend, api, [this] { return ready.load(); }, missing_exe, t);
    // Replaced by a counter before the window is attached, so no load event can reach the real
    // icon code.
    s->set_icon = [this](larkspan::platform::WebWindow&) { ++icons; };
    s->attach(win);
  }
  // Waits until `n` notices arrived.
  std::vector<std::pair<std::string, std::string>> wait_notices(size_t n) {
    // Waits about 5 seconds at most (500 times 10 ms). On a timeout the notices so far are
    // returned, and the caller's comparison shows what is missing.
    for (int i = 0; i < 500; ++i) {
      {
        // The lock is released before each sleep; held any longer, it would keep the callback from
        // adding the notice awaited here.
        std::lock_guard<std::mutex> g(mu);
        if (notices.size() >= n) return notices;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard<std::mutex> g(mu);
    return notices;
  }
};

using Notices = std::vector<std::pair<std::string, std::string>>;

}  // namespace

TEST(DesktopSession, AdoptsARunningServerOnce) {
  Session t;
  t.backend.running = true;
  t.ready = false;
  for (int i = 0; i < 3; ++i) t.win.on_loaded();  // the loading page reloading
  EXPECT_EQ(t.icons, 0);
  // A load before the real page is ready must not even ask whether the server runs.
  EXPECT_EQ(t.backend.health_checks, 0);
  t.ready = true;
  t.win.on_loaded();
  t.win.on_loaded();  // a later reload of the real page does nothing more
  EXPECT_EQ(t.wait_notices(1), (Notices{{"检测到后端已在运行", "success"}}));
  // Five loads in all, three of them too early, set the icon once.
  EXPECT_EQ(t.icons, 1);
  EXPECT_EQ(t.backend.starts, 0);
  // An adopted server is not started, but it still gets its heartbeat and an unforced update
  // check.
  EXPECT_EQ(t.backend.heartbeats, 1);
  EXPECT_EQ(t.updates.checks, 1);
  EXPECT_EQ(t.updates.forced, 0);
  EXPECT_EQ(t.statuses, std::vector<bool>{true});
  // This step may come after the notice, so it is polled for, for up to about a second.
  for (int i = 0; i < 100 && t.backend.pw_starts == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(t.backend.pw_starts, 1);
}

TEST(DesktopSession, MissingServerStartsNothing) {
  Session t(true);
  t.win.on_loaded();
  EXPECT_EQ(t.wait_notices(2), (Notices{{"错误：找不到 larkspan-server.exe，后端功能不可用", "error"},
                                       {"请确保 larkspan-server.exe 与 larkspan-gui.exe 在同一目录", "error"}}));
  // The page still learns that the back end is down, although the back end itself is never asked.
  EXPECT_EQ(t.statuses, std::vector<bool>{false});
  EXPECT_EQ(t.backend.health_checks, 0);
  EXPECT_EQ(t.backend.heartbeats, 0);
  EXPECT_EQ(t.updates.checks, 0);
}

TEST(DesktopSession, BackgroundStartAndCompensation) {
  // A start that succeeds.
  {
    Session t;
    t.win.on_loaded();
    // The fake's `running` is still false here: the success notice rests on what start() answered.
    EXPECT_EQ(t.wait_notices(2), (Notices{{"后端未运行，正在启动...", "info"}, {"后端启动成功", "success"}}));
    for (int i = 0; i < 100 && t.updates.checks == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(t.updates.checks, 1);
  }
  // A slow start: the server answers during the compensation polls.
  {
    Session t;
    t.backend.start_answer = false;
    t.win.on_loaded();
    t.wait_notices(2);
    // Set once the second notice shows that the first start has failed; it has to happen before
    // the ten polls run out.
    t.backend.running = true;
    EXPECT_EQ(t.wait_notices(3), (Notices{{"后端未运行，正在启动...", "info"},
                                         {"后端启动较慢，正在后台继续尝试...", "warning"},
                                         {"后端已就绪", "success"}}));
    // A server that comes up late is taken over without a second start.
    EXPECT_EQ(t.backend.starts, 1);
  }
  // Never up: ten polls, one more start, then the error and a heartbeat.
  {
    Session t;
    t.backend.start_answer = false;
    t.win.on_loaded();
    EXPECT_EQ(t.wait_notices(4), (Notices{{"后端未运行，正在启动...", "info"},
                                         {"后端启动较慢，正在后台继续尝试...", "warning"},
                                         {"正在重试启动后端...", "warning"},
                                         {"后端启动失败，请检查安装是否完整或稍后重试", "error"}}));
    EXPECT_EQ(t.backend.starts, 2);
    // One check on loading finds no server, then come the ten polls; the retried start adds no
    // check of its own.
    EXPECT_EQ(t.backend.health_checks, 1 + 10);
    for (int i = 0; i < 100 && t.backend.heartbeats == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The heartbeat begins even after the final failure, following the error notice.
    EXPECT_EQ(t.backend.heartbeats, 1);
  }
}

TEST(DesktopSession, ClosingSavesReleasesAndStartsNoServer) {
  larkspan::test::LogCapture logs;
  // Ten polls 50 ms apart take about 500 ms, long enough to close the window in the middle of
  // them.
  Session t(false, {std::chrono::milliseconds(50), 10});
  t.backend.start_answer = false;
  t.win.on_loaded();
  t.wait_notices(2);  // the compensation is polling now
  t.win.placement_answer = larkspan::platform::Placement{5, 6, 900, 650, false};
  t.backend.watchdog = true;
  t.win.request_close();
  // The closing handler leaves cleanup to finish separately, so the stop count means something
  // only after this wait.
  EXPECT_TRUE(t.s->wait_cleanup(std::chrono::seconds(10)));
  // A running watchdog does not suppress the call: stop() is still asked once, marked as a
  // shutdown.
  EXPECT_EQ(t.backend.shutdown_stops, 1);
  EXPECT_TRUE(logs.contains("watchdog 运行中，GUI 关闭时由 stop() 判定是否清理后端"));
  EXPECT_EQ(t.api.get_user_setting("gui_window_width"), "900");
  // The compensation ends without its second start.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  // The 800 ms outlast the 500 ms of polling, so a compensation that had not been ended would have
  // made its second start by now.
  EXPECT_EQ(t.backend.starts, 1);
  // And a background start asked for after closing spawns nothing.
  larkspan::test::program_side(*t.s).bg_start_backend();
  EXPECT_EQ(t.backend.starts, 1);
}

TEST(DesktopSession, ResizeAndMoveFeedTheDebouncedSave) {
  Session t;
  // Shortened before the first event so that the save comes quickly.
  t.api.debounce_delay = std::chrono::milliseconds(50);
  t.api.set_window(&t.win);
  t.win.on_resized(1024, 768);
  // Follows the resize within the same delay and brings only a position. The width must survive
  // it, so the pending save has to merge both events.
  t.win.on_moved(-8, -8);
  for (int i = 0; i < 200 && !t.api.get_user_setting("gui_window_x"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Settings are stored as text, and the negative position is kept as it is.
  EXPECT_EQ(t.api.get_user_setting("gui_window_width"), "1024");
  EXPECT_EQ(t.api.get_user_setting("gui_window_x"), "-8");
}
