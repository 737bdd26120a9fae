// The controller's probes and sweeps against real listeners: health and
// watchdog answers of a loopback server, the office-suite probe by process
// name, the re-logging of plug-in worker lines, and sweeps that must leave
// another program's listener alone.
#include <gtest/gtest.h>

#include "backend/harness.h"
#include "larkspan/backend/port_sweep.h"
#include "support/log_capture.h"
#include "support/tiny_http_server.h"

namespace larkspan::backend::testing {
namespace {

TEST(ControllerProbes, HealthAndWatchdogCountOnlyStatus200) {
  struct Case {
    int status;
    bool running;
  };
  for (const Case& c : {Case{200, true}, Case{204, false}, Case{403, false}, Case{404, false}, Case{500, false}}) {
    SCOPED_TRACE(c.status);
    test::TinyHttpServer http([&](const test::RecordedRequest&) {
      test::CannedResponse r;
      r.status = c.status;
      r.reason = "X";
      r.body = R"({"success": true, "data": {"data_dir": "/nonexistent-data"}})";
      return r;
    });
    ControllerOptions o;
    o.server_exe = "/nonexistent";
    o.port = http.port();
    o.data_dir = "/nonexistent-data";
    o.pw_exe = "";
    o.watchdog_status_url = "http://127.0.0.1:" + std::to_string(http.port()) + "/status";
    BackendController ctl(o);
    EXPECT_EQ(ctl.is_running(), c.running);
    EXPECT_EQ(ctl.is_watchdog_running(), c.running);
    auto reqs = http.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, "/health");
    EXPECT_EQ(reqs[1].target, "/status");
    EXPECT_TRUE(reqs[1].has_header("host: 127.0.0.1:" + std::to_string(http.port())));
  }
}

TEST(ControllerProbes, NothingListeningAndSlowAnswersAreNotRunning) {
  ControllerOptions o;
  o.server_exe = "/nonexistent";
  o.port = free_port();
  o.data_dir = "/nonexistent-data";
  o.pw_exe = "";
  o.watchdog_status_url = "http://127.0.0.1:" + std::to_string(free_port()) + "/status";
  BackendController closed(o);
  EXPECT_FALSE(closed.is_running());
  EXPECT_FALSE(closed.is_watchdog_running());
  EXPECT_FALSE(steps(closed).backend_port_listening());

  test::TinyHttpServer slow([](const test::RecordedRequest&) {
    std::this_thread::sleep_for(3s);
    return test::CannedResponse{};
  });
  o.port = slow.port();
  o.watchdog_status_url = "http://127.0.0.1:" + std::to_string(slow.port()) + "/status";
  BackendController hanging(o);
  EXPECT_FALSE(hanging.is_running(0.5));
  EXPECT_FALSE(hanging.is_watchdog_running());  // its own 2 s limit
}

TEST(ControllerProbes, OfficeSuiteProbeFollowsTheConfiguredProcessName) {
  Bench b;
  auto o = b.options();
  BackendController ctl(o);
  EXPECT_FALSE(steps(ctl).is_wps_running());
  b.run(b.link("hung_listener", o.wps_process_name, "other"), {std::to_string(free_port())});
  EXPECT_TRUE(eventually([&] { return steps(ctl).is_wps_running(); }, 10s));
  ControllerOptions defaults;
  EXPECT_EQ(defaults.wps_process_name, "wps.exe");
}

TEST(ControllerProbes, PluginWorkerLinesAreRelogged) {
  struct Case {
    std::string raw;
    std::string expected;  // "" when the line is dropped
  };
  const std::vector<Case> cases = {
      {"12:00:00 [plugin-worker] ERROR boom", "ERROR [plugin-worker] 12:00:00 [plugin-worker] ERROR boom"},
      {"[plugin-worker] x ERROR: y", "ERROR [plugin-worker] [plugin-worker] x ERROR: y"},
      {"12:00:00 [plugin-worker] WARNING slow\r", "WARNING [plugin-worker] 12:00:00 [plugin-worker] WARNING slow"},
      {"12:00:00 [plugin-worker] CRITICAL down", "INFO [plugin-worker] 12:00:00 [plugin-worker] CRITICAL down"},
      {"Traceback ERROR: not tagged", "INFO [plugin-worker] Traceback ERROR: not tagged"},
      {"bad \xff byte", "INFO [plugin-worker] bad \xEF\xBF\xBD byte"},
      {"\r", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    test::LogCapture cap;
    BackendController::relog_pw_line(logging::get_logger("larkspan.gui"), c.raw);
    auto lines = cap.lines();
    if (c.expected.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], c.expected);
    }
  }
}

// A listener of another program on the swept ports: every sweep and the
// forced kill report it and leave it running.
TEST(ControllerProbes, ForeignListenerSurvivesEverySweep) {
  Bench b;
  auto o = b.options();
  o.pw_port = b.port;  // both sweeps look at the one port
  auto foreign = b.run(b.link("hung_listener", b.tag + "-other", "other"), {std::to_string(b.port)}, b.port);
  test::LogCapture cap;
  BackendController ctl(o);
  steps(ctl).kill_backend_port();
  steps(ctl).kill_server_by_port();
  steps(ctl).kill_pw_port();
  EXPECT_TRUE(steps(ctl).force_kill());  // nothing answers health afterwards
  EXPECT_FALSE(foreign->poll().has_value());
  EXPECT_TRUE(port_accepts(b.port, 0.5));
  // Three sweeps, then the forced kill's two (server port, plug-in worker port).
  EXPECT_EQ(cap.count("不是本程序的 Server 或 Plugin Worker"), 5u);
  EXPECT_FALSE(steps(ctl).wait_for_server_port_release(1.0, 0.2));
  EXPECT_TRUE(cap.contains("Server 端口 " + std::to_string(b.port) + " 在 1.0s 内未释放"));
}

// A listener that is our own program is ended; a client connected to the
// port (this test) is not touched, and the wait then sees the port free.
TEST(ControllerProbes, SweepEndsOurListenerOnly) {
  Bench b;
  auto o = b.options();
  auto ours = b.run(b.link("hung_listener", b.server_name(), "other"), {std::to_string(b.port), "--data-dir", b.data_dir()}, b.port);
  test::LogCapture cap;
  BackendController ctl(o);
  steps(ctl).kill_server_by_port();
  EXPECT_TRUE(ours->wait(5.0).has_value());
  EXPECT_TRUE(cap.contains("检测到 Server 残留进程 PID=" + std::to_string(ours->pid()) + " 在端口 " +
                           std::to_string(b.port)));
  EXPECT_TRUE(steps(ctl).wait_for_server_port_release());
  EXPECT_TRUE(cap.contains("Server 端口 " + std::to_string(b.port) + " 已释放 (等待 0.0s)"));
}

TEST(ControllerProbes, FindersUseThePlatformNames) {
  EXPECT_EQ(platform_exe_name(SERVER_EXE_NAME), "larkspan-server");
  EXPECT_EQ(platform_exe_name(PLUGIN_WORKER_EXE_NAME), "larkspan-plugin-worker");
  // The test program lies in build/bin beside the programs.
  auto server = find_server_exe();
  ASSERT_TRUE(server.has_value());
  EXPECT_EQ(fs::path(*server).filename(), "larkspan-server");
  auto pw = find_plugin_worker_exe();
  ASSERT_TRUE(pw.has_value());
  EXPECT_EQ(fs::path(*pw).filename(), "larkspan-plugin-worker");
}

}  // namespace
}  // namespace larkspan::backend::testing
