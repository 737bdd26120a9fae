// Starting, adopting, stopping and restarting a real larkspan-server on a
// free port with a temporary data folder, and the status poll following it.
// The plug-in worker is a stand-in that answers health on a port of the
// test's own, linked under a name of the test's own; the server does not
// start it there, so the controller starts the stand-in itself.
#include <gtest/gtest.h>

#include <fstream>

#include "backend/harness.h"
#include "support/log_capture.h"
#include "support/tiny_http_server.h"

namespace larkspan::backend::testing {
namespace {

TEST(ServerControl, StartBringsUpServerThenPluginWorker) {
  Bench b;
  test::LogCapture cap;
  BackendController ctl(b.options());
  ASSERT_TRUE(ctl.start());
  EXPECT_TRUE(ctl.is_running());
  ASSERT_TRUE(ctl.server_pid().has_value());
  EXPECT_TRUE(fs::is_directory(b.tmp.path() / "data"));
  EXPECT_TRUE(ctl.heartbeat_running());
  EXPECT_TRUE(cap.contains("启动后端: " + ctl.server_exe + " --port " + std::to_string(b.port) + " --data-dir " +
                           ctl.data_dir));
  // The plug-in worker start runs in the background: through the server,
  // then directly when the server does not do it.
  EXPECT_TRUE(eventually([&] { return cap.contains("Plugin Worker GUI 直启成功"); }, 40s));
  EXPECT_TRUE(cap.contains("Plugin Worker 端点启动失败") ||
              cap.contains("Server 端点返回成功但 PW 健康检查失败，尝试 GUI 直启兜底"));
  ASSERT_TRUE(ctl.pw_pid().has_value());
  EXPECT_TRUE(get_is_200("http://127.0.0.1:" + std::to_string(b.pw_port) + "/__health", 1.0));

  // Stop from the page, no watchdog: the server's tree is killed, both ports
  // are swept.
  std::int64_t server = *ctl.server_pid(), pw = *ctl.pw_pid();
  EXPECT_TRUE(ctl.stop());
  EXPECT_FALSE(ctl.server_pid().has_value());
  EXPECT_FALSE(ctl.heartbeat_running());
  EXPECT_TRUE(eventually([&] { return !alive(server) && !alive(pw); }, 10s));
  EXPECT_FALSE(ctl.is_running());
  EXPECT_TRUE(cap.contains("停止后端 (PID: " + std::to_string(server) + ")"));
}

// The same with the real plug-in worker program on a port of the test's own.
TEST(ServerControl, StartRunsTheRealPluginWorkerWhenTheServerDoesNot) {
  Bench b;
  auto o = b.options();
  o.pw_exe = b.link("larkspan-plugin-worker", b.pw_name());
  test::LogCapture cap;
  BackendController ctl(o);
  ASSERT_TRUE(ctl.start());
  ASSERT_TRUE(eventually([&] { return cap.contains("Plugin Worker GUI 直启成功"); }, 40s));
  ASSERT_TRUE(ctl.pw_pid().has_value());
  std::int64_t pw = *ctl.pw_pid();
  EXPECT_TRUE(get_is_200("http://127.0.0.1:" + std::to_string(b.pw_port) + "/__health", 1.0));
  // Closing without a watchdog: the server and the plug-in worker end.
  std::int64_t server = *ctl.server_pid();
  EXPECT_TRUE(ctl.stop(true));
  EXPECT_TRUE(eventually([&] { return !alive(pw) && !alive(server); }, 10s));
  EXPECT_FALSE(port_accepts(b.pw_port, 0.3));
}

// With the plug-in worker program beside the server, the server starts it
// itself on the controller's port and no direct start is needed.
TEST(ServerControl, ServerStartsThePluginWorkerOnTheControllersPort) {
  Bench b;
  b.link("larkspan-plugin-worker", "larkspan-plugin-worker");
  auto o = b.options();
  test::LogCapture cap;
  BackendController ctl(o);
  ASSERT_TRUE(ctl.start());
  ASSERT_TRUE(eventually([&] { return cap.contains("Plugin Worker 健康检查通过（经 Server 端点启动）"); }, 40s));
  EXPECT_TRUE(cap.contains("Plugin Worker 经 Server 端点启动，status=200"));
  EXPECT_FALSE(cap.contains("尝试 GUI 直启 Plugin Worker..."));
  EXPECT_FALSE(ctl.pw_pid().has_value());
  EXPECT_TRUE(get_is_200("http://127.0.0.1:" + std::to_string(b.pw_port) + "/__health", 1.0));
  // Closing without a watchdog: the server stops its plug-in worker and both ports are free.
  EXPECT_TRUE(ctl.stop(true));
  EXPECT_TRUE(eventually([&] { return !port_accepts(b.pw_port, 0.3) && !port_accepts(b.port, 0.3); }, 15s));
}

TEST(ServerControl, AdoptsAServerThatAlreadyAnswers) {
  Bench b;
  auto theirs = b.run_server();
  test::LogCapture cap;
  auto o = b.options();
  o.pw_exe = "";  // keep the background plug-in worker start short
  BackendController ctl(o);
  ASSERT_TRUE(ctl.start());
  EXPECT_FALSE(ctl.server_pid().has_value());
  EXPECT_TRUE(cap.contains("后端端口 " + std::to_string(b.port) + " 已有健康 Server 在运行，复用（不重复启动）"));
  EXPECT_FALSE(theirs->poll().has_value());
  // No handle: stop falls back to the forced kill, which sweeps the port.
  EXPECT_TRUE(ctl.stop());
  EXPECT_TRUE(theirs->wait(5.0).has_value());
  EXPECT_TRUE(cap.contains("检测到 Server 残留进程 PID=" + std::to_string(theirs->pid()) + " 在端口 " +
                           std::to_string(b.port)));
  EXPECT_FALSE(cap.contains("taskkill"));
}

// A child that exits with 0 because another server came up on the port is
// not a crash: the healthy server is adopted, not swept.
TEST(ServerControl, ChildThatLeavesAHealthyServerBehindIsNotACrash) {
  Bench b;
  auto real = b.link("larkspan-server", b.server_name());
  fs::path script = b.tmp.path() / "bin" / "launch.sh";
  {
    std::ofstream s(script);
    s << "#!/bin/sh\n\"" << real << "\" \"$@\" >/dev/null 2>&1 </dev/null &\n"
      << "echo $! > \"" << (b.tmp.path() / "bg.pid").string() << "\"\n"
      << "for i in $(seq 1 100); do curl -s -o /dev/null http://127.0.0.1:" << b.port
      << "/health && break; sleep 0.1; done\nexit 0\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  auto o = b.options();
  o.server_exe = script.string();
  o.pw_exe = "";
  test::LogCapture cap;
  BackendController ctl(o);
  ASSERT_TRUE(ctl.start());
  std::ifstream in(b.tmp.path() / "bg.pid");
  long bg = 0;
  in >> bg;
  ASSERT_GT(bg, 0);
  EXPECT_TRUE(alive(bg));
  EXPECT_TRUE(ctl.is_running());
  EXPECT_FALSE(cap.contains("Server 启动期间崩溃"));
  EXPECT_FALSE(cap.contains("残留进程"));
  ::kill(static_cast<pid_t>(bg), SIGKILL);
}

TEST(ServerControl, HungServerIsEndedAndReplaced) {
  Bench b;
  auto hung = b.run(b.link("hung_listener", b.server_name(), "other"), {std::to_string(b.port), "--data-dir", b.data_dir()}, b.port);
  auto o = b.options();
  o.pw_exe = "";
  test::LogCapture cap;
  BackendController ctl(o);
  auto t0 = Clock::now();
  ASSERT_TRUE(ctl.start());
  double took = std::chrono::duration<double>(Clock::now() - t0).count();
  // The port preparation (probe, one health check, sweep, release wait)
  // and one start-up window bound the whole start.
  EXPECT_LT(took, 0.3 + 2.0 + 5.0 + 5.0 + 30.0);
  EXPECT_TRUE(hung->wait(1.0).has_value());
  EXPECT_TRUE(cap.contains("后端端口 " + std::to_string(b.port) + " 被残留进程占用且健康检查失败，清理后重试"));
  EXPECT_TRUE(ctl.server_pid().has_value());
  EXPECT_TRUE(ctl.stop(true));
}

// Another application's web server on the port, one that answers every
// request with 200 (naming no data folder) and one that never answers:
// no server of ours is started over it (ours would exit at once, start
// after start), the window gets the plain reason, and neither the start nor
// a close ends it. Once it is gone the port is free of problems again.
TEST(ServerControl, AForeignProgramOnThePortIsNamedAndLeftAlone) {
  for (const char* program : {"health_stub", "hung_listener"}) {
    SCOPED_TRACE(program);
    Bench b;
    auto theirs = b.run(b.link(program, b.tag + "-webserver", "other"), {std::to_string(b.port)}, b.port);
    auto o = b.options();
    o.pw_exe = "";
    test::LogCapture cap;
    BackendController ctl(o);
    const std::string says = "端口 " + std::to_string(b.port) +
                             " 已被其他程序占用，本窗口无法在该端口启动后端。请关闭占用该端口的程序，或用 --port "
                             "指定其他端口后重新打开。";
    EXPECT_FALSE(ctl.is_running());
    EXPECT_EQ(ctl.port_problem(), std::optional<std::string>(says));
    EXPECT_FALSE(ctl.start());
    EXPECT_EQ(cap.count("启动后端:"), 0u);
    EXPECT_FALSE(ctl.server_pid());
    EXPECT_TRUE(cap.contains("后端端口 " + std::to_string(b.port) + " 被其他程序（不是澜岫题库后端）占用，不使用也不结束它"));
    EXPECT_FALSE(cap.contains("清理后重试"));
    EXPECT_TRUE(ctl.stop(true));
    EXPECT_FALSE(theirs->poll().has_value()) << "the other program was ended";
    EXPECT_TRUE(port_accepts(b.port, 0.5));
    theirs->kill();
    theirs->wait(10);
    EXPECT_FALSE(ctl.port_problem());
  }
}

TEST(ServerControl, MissingProgramFailsAtOnce) {
  Bench b;
  auto o = b.options();
  o.server_exe = (b.tmp.path() / "nothing-here").string();
  test::LogCapture cap;
  BackendController ctl(o);
  EXPECT_FALSE(ctl.start());
  EXPECT_EQ(cap.count("Server exe 不存在: " + o.server_exe), 1u);
}

// A program that exits at once on every attempt: three children, then the
// controller gives up.
TEST(ServerControl, RepeatedCrashesGiveUpAfterThreeAttempts) {
  Bench b;
  auto o = b.options();
  o.server_exe = "/bin/false";
  o.pw_exe = "";
  test::LogCapture cap;
  BackendController ctl(o);
  EXPECT_FALSE(ctl.start());
  EXPECT_EQ(cap.count("后端进程已退出 (exit_code=1"), 3u);
  EXPECT_TRUE(cap.contains("Server 连续 3 次启动均崩溃，放弃"));
}

TEST(ServerControl, HeartbeatReportsAKilledServer) {
  Bench b;
  auto o = b.options();
  o.pw_exe = "";
  BackendController ctl(o);
  std::mutex mu;
  std::vector<bool> seen;
  ctl.on_status_change([&](bool up) {
    std::lock_guard lk(mu);
    seen.push_back(up);
  });
  ctl.on_status_change([](bool) { throw std::runtime_error("a failing callback"); });
  ASSERT_TRUE(ctl.start());
  auto snapshot = [&] {
    std::lock_guard lk(mu);
    return seen;
  };
  ASSERT_TRUE(eventually([&] { return snapshot() == std::vector<bool>{true}; }, 5s));
  ::kill(static_cast<pid_t>(*ctl.server_pid()), SIGKILL);
  // Within one interval plus one probe.
  ASSERT_TRUE(eventually([&] { return snapshot().size() == 2; }, 3s));
  EXPECT_EQ(snapshot(), (std::vector<bool>{true, false}));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(snapshot().size(), 2u);  // no change, no report

  // Off and on again within one interval: one poller, and its first probe
  // reports the state again.
  ctl.stop_heartbeat();
  ctl.start_heartbeat();
  ctl.start_heartbeat();
  ASSERT_TRUE(eventually([&] { return snapshot().size() == 3; }, 3s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(snapshot(), (std::vector<bool>{true, false, false}));
}

TEST(ServerControl, ShutdownWithWatchdogKeepsTheServer) {
  Bench b;
  test::TinyHttpServer watchdog([](const test::RecordedRequest&) { return test::CannedResponse{}; });
  auto o = b.options();
  o.pw_exe = "";
  o.watchdog_status_url = "http://127.0.0.1:" + std::to_string(watchdog.port()) + "/status";
  test::LogCapture cap;
  BackendController ctl(o);
  ASSERT_TRUE(ctl.start());
  std::int64_t pid = *ctl.server_pid();
  EXPECT_TRUE(ctl.stop(true));
  EXPECT_FALSE(ctl.server_pid().has_value());
  EXPECT_TRUE(alive(pid));
  EXPECT_TRUE(ctl.is_running());
  EXPECT_TRUE(cap.contains("watchdog 托管 Server 生命周期，GUI 关闭释放引用（交 watchdog 宽限期内停止）"));
  EXPECT_TRUE(cap.contains("Plugin Worker 经 Server 端点停止，status=200"));
  // Outside the close path the watchdog alone keeps nothing: a page stop
  // (no handle any more) ends the server on the port.
  EXPECT_TRUE(ctl.stop());
  EXPECT_TRUE(eventually([&] { return !alive(pid); }, 10s));
}

TEST(ServerControl, OfficeSuiteAndWatchdogKeepTheServerThroughRestart) {
  Bench b;
  test::TinyHttpServer watchdog([](const test::RecordedRequest&) { return test::CannedResponse{}; });
  auto o = b.options();
  o.pw_exe = "";
  o.watchdog_status_url = "http://127.0.0.1:" + std::to_string(watchdog.port()) + "/status";
  b.run(b.link("hung_listener", o.wps_process_name, "other"), {std::to_string(free_port())});
  test::LogCapture cap;
  BackendController ctl(o);
  ASSERT_TRUE(ctl.start());
  std::int64_t pid = *ctl.server_pid();
  ASSERT_TRUE(eventually([&] { return steps(ctl).is_wps_running(); }, 10s));
  EXPECT_TRUE(ctl.restart());
  EXPECT_TRUE(alive(pid));
  EXPECT_TRUE(cap.contains("WPS 加载项仍在运行且有看门狗托管"));
  EXPECT_TRUE(cap.contains("Server 端口 " + std::to_string(b.port) + " 在 5.0s 内未释放"));
  EXPECT_TRUE(cap.contains("已有健康 Server 在运行，复用"));
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

TEST(ServerControl, RestartReplacesOwnServer) {
  Bench b;
  auto o = b.options();
  o.pw_exe = "";
  BackendController ctl(o);
  ASSERT_TRUE(ctl.start());
  std::int64_t first = *ctl.server_pid();
  ASSERT_TRUE(ctl.restart());
  ASSERT_TRUE(ctl.server_pid().has_value());
  EXPECT_NE(*ctl.server_pid(), first);
  EXPECT_FALSE(alive(first));
  EXPECT_TRUE(ctl.is_running());
  // Shutting down without a watchdog: the tree is killed.
  std::int64_t second = *ctl.server_pid();
  EXPECT_TRUE(ctl.stop(true));
  EXPECT_TRUE(eventually([&] { return !alive(second); }, 5s));
}

}  // namespace
}  // namespace larkspan::backend::testing
