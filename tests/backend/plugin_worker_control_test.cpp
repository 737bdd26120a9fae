// The desktop program's own plug-in worker start and its port clean-up,
// with stand-ins under names of the test's own: one that answers health,
// one that listens and never answers, and the real larkspan-plugin-worker,
// which a real server then adopts and forwards to.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "backend/harness.h"
#include "larkspan/common/json.h"
#include "larkspan/launcher/plugin_worker_key.h"
#include "support/log_capture.h"
#include "support/tiny_http_server.h"

namespace larkspan::backend::testing {
namespace {

TEST(PluginWorkerControl, DirectStartRunsOneChildAndStopEndsIt) {
  Bench b;
  test::LogCapture cap;
  BackendController ctl(b.options());
  ASSERT_TRUE(steps(ctl).start_pw());
  ASSERT_TRUE(ctl.pw_pid().has_value());
  std::int64_t pid = *ctl.pw_pid();
  EXPECT_TRUE(cap.contains("启动 Plugin Worker: " + b.tmp.path().string() + "/bin/" + b.pw_name() + " --port " +
                           std::to_string(b.pw_port) + " --data-dir " + ctl.data_dir));
  EXPECT_TRUE(cap.contains("Plugin Worker 启动成功"));
  // A second start finds the child running and spawns nothing.
  EXPECT_TRUE(steps(ctl).start_pw());
  EXPECT_TRUE(cap.contains("Plugin Worker 已在运行中"));
  EXPECT_EQ(*ctl.pw_pid(), pid);
  steps(ctl).ensure_plugin_worker();
  EXPECT_TRUE(cap.contains("Plugin Worker 已就绪（健康检查通过）"));
  steps(ctl).stop_pw();
  EXPECT_FALSE(ctl.pw_pid().has_value());
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(port_accepts(b.pw_port, 0.3));
}

TEST(PluginWorkerControl, HealthyWorkerOnThePortIsUsedAsItIs) {
  Bench b;
  auto theirs = b.run(b.link("health_stub", b.pw_name(), "other"), {std::to_string(b.pw_port), "--data-dir", b.data_dir()}, b.pw_port);
  test::LogCapture cap;
  BackendController ctl(b.options());
  EXPECT_TRUE(steps(ctl).start_pw());
  EXPECT_FALSE(ctl.pw_pid().has_value());
  EXPECT_TRUE(cap.contains("Plugin Worker 健康检查通过（由 Server 管理）"));
  EXPECT_FALSE(theirs->poll().has_value());
}

// Our own data folder's plug-in worker that answers late (its process
// stopped for a while stands for one that gets no processor time on a
// loaded machine) is busy, not hung: it is waited for, neither ended nor
// replaced.
TEST(PluginWorkerControl, OurWorkerThatAnswersLateIsKept) {
  Bench b;
  auto busy = b.run(b.link("health_stub", b.pw_name(), "other"), {std::to_string(b.pw_port), "--data-dir", b.data_dir()}, b.pw_port);
  ASSERT_EQ(::kill(static_cast<pid_t>(busy->pid()), SIGSTOP), 0);
  std::thread wake([&] {
    std::this_thread::sleep_for(std::chrono::seconds(4));  // past the 2 s health probe
    ::kill(static_cast<pid_t>(busy->pid()), SIGCONT);
  });
  test::LogCapture cap;
  BackendController ctl(b.options());
  EXPECT_TRUE(steps(ctl).start_pw());
  wake.join();
  EXPECT_TRUE(cap.contains("Plugin Worker 端口 " + std::to_string(b.pw_port) +
                           " 上本数据目录的 Plugin Worker 未及时回答健康检查，等待它回答（至多 10s）"));
  EXPECT_TRUE(cap.contains("Plugin Worker 健康检查通过（它刚才正忙）"));
  EXPECT_FALSE(cap.contains("清理残留进程"));
  EXPECT_FALSE(busy->poll().has_value());
  EXPECT_FALSE(ctl.pw_pid().has_value());  // nothing of ours was spawned
}

TEST(PluginWorkerControl, UnhealthyHolderIsClearedBeforeTheSpawn) {
  Bench b;
  auto stale = b.run(b.link("hung_listener", b.pw_name(), "other"), {std::to_string(b.pw_port), "--data-dir", b.data_dir()}, b.pw_port);
  test::LogCapture cap;
  BackendController ctl(b.options());
  EXPECT_TRUE(steps(ctl).start_pw());
  EXPECT_TRUE(stale->wait(1.0).has_value());
  EXPECT_TRUE(cap.contains("Plugin Worker 端口 " + std::to_string(b.pw_port) + " 被占用但健康检查失败，清理残留进程"));
  EXPECT_TRUE(cap.contains("检测到 PW 残留进程 PID=" + std::to_string(stale->pid())));
  EXPECT_TRUE(ctl.pw_pid().has_value());
  steps(ctl).stop_pw();
}

// A plug-in worker that exits at once: both spawns end as exits, with a
// clean-up in between, and the start reports failure.
TEST(PluginWorkerControl, ChildThatExitsAtOnceIsRetriedOnce) {
  Bench b;
  auto o = b.options();
  o.pw_exe = (b.tmp.path() / "bin" / "exits-at-once").string();
  test::write_file(*o.pw_exe, "#!/bin/sh\nexit 0\n");
  fs::permissions(*o.pw_exe, fs::perms::owner_all);
  test::LogCapture cap;
  BackendController ctl(o);
  EXPECT_FALSE(steps(ctl).start_pw());
  EXPECT_EQ(cap.count("Plugin Worker 进程已异常退出 (exit_code=0)"), 2u);
  EXPECT_TRUE(cap.contains("PW 第 1 次启动失败，清理端口后重试..."));
  EXPECT_TRUE(cap.contains("PW 端口已释放，重试启动（第 2 次）"));
  EXPECT_FALSE(ctl.pw_pid().has_value());
}

TEST(PluginWorkerControl, MissingProgramSkipsTheStart) {
  Bench b;
  auto o = b.options();
  o.pw_exe = (b.tmp.path() / "none").string();
  test::LogCapture cap;
  BackendController ctl(o);
  EXPECT_FALSE(steps(ctl).start_pw());
  EXPECT_TRUE(cap.contains("DEBUG Plugin Worker exe 不存在，跳过启动"));
}

// The server's start route: an error answer leads straight to the direct
// start; a 2xx answer without a healthy worker leads there after the health
// wait.
TEST(PluginWorkerControl, StartThroughTheServerFallsBackToDirectStart) {
  struct Case {
    int status;
    std::string log;
  };
  for (const Case& c : {Case{500, "Plugin Worker 端点启动失败（HTTPError）: HTTP Error 500"},
                        Case{200, "Server 端点返回成功但 PW 健康检查失败，尝试 GUI 直启兜底"}}) {
    SCOPED_TRACE(c.status);
    Bench b;
    // A server of the controller's data folder.
    const std::string answer = Json{{"success", true}, {"data", {{"data_dir", b.data_dir()}}}}.dump();
    test::TinyHttpServer server([&](const test::RecordedRequest&) {
      test::CannedResponse r;
      r.status = c.status;
      r.reason = "X";
      r.body = answer;
      return r;
    });
    auto o = b.options();
    o.port = server.port();
    test::LogCapture cap;
    BackendController ctl(o);
    ctl.start_pw_via_server();
    EXPECT_TRUE(cap.contains(c.log));
    EXPECT_TRUE(cap.contains("Plugin Worker GUI 直启成功"));
    auto reqs = server.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/api/plugin-worker/start");
    EXPECT_EQ(reqs[0].body, "{}");
    EXPECT_TRUE(reqs[0].has_header("content-type: application/json"));
    steps(ctl).stop_pw_via_server(2.0);
    EXPECT_EQ(server.requests().back().target, "/api/plugin-worker/stop");
    steps(ctl).stop_pw();
  }
}

// The server accepted and its plug-in worker answers: nothing more to do.
TEST(PluginWorkerControl, StartThroughTheServerThatStartedIt) {
  Bench b;
  test::TinyHttpServer server([](const test::RecordedRequest&) { return test::CannedResponse{}; });
  auto theirs = b.run(b.link("health_stub", b.pw_name(), "other"), {std::to_string(b.pw_port), "--data-dir", b.data_dir()}, b.pw_port);
  auto o = b.options();
  o.port = server.port();
  test::LogCapture cap;
  BackendController ctl(o);
  ctl.start_pw_via_server();
  EXPECT_TRUE(cap.contains("Plugin Worker 经 Server 端点启动，status=200"));
  EXPECT_TRUE(cap.contains("Plugin Worker 健康检查通过（经 Server 端点启动）"));
  EXPECT_FALSE(cap.contains("尝试 GUI 直启 Plugin Worker"));
  EXPECT_FALSE(ctl.pw_pid().has_value());
  EXPECT_FALSE(theirs->poll().has_value());
}

// A plug-in worker the window started itself (the server could not) is
// adopted by the server of its data folder when that comes up: the key the
// window handed the worker is what the server's forwarder finds, so plug-in
// routes answer through the server, while the worker's port runs nothing for
// a request without it.
TEST(PluginWorkerControl, AWorkerTheWindowStartedIsReachedThroughTheServerThatAdoptsIt) {
  Bench b;
  const fs::path plugin = fs::path(b.data_dir()) / "plugins" / "who";
  test::write_file(plugin / "manifest.json", R"({"name": "who", "version": "1.0.0"})");
  test::write_file(plugin / "__init__.lua", R"lua(return {register = function(registry)
    registry:register_routes({__name = "Who", routes = {{"GET", "/api/who/ping$", "ping"}},
      ping = function(self, req) req:_send_json(200, {pong = "who"}) end})
  end})lua");
  auto o = b.options();
  o.pw_exe = b.link("larkspan-plugin-worker", "larkspan-plugin-worker");  // the name servers adopt
  BackendController ctl(o);
  struct StopWorker {
    BackendController& c;
    ~StopWorker() { steps(c).stop_pw(); }
  } stop{ctl};
  ASSERT_TRUE(steps(ctl).start_pw());
  ASSERT_TRUE(ctl.pw_pid().has_value());

  b.run(b.link("larkspan-server", b.server_name()), {"--port", std::to_string(b.port), "--data-dir", b.data_dir(),
                                                    "--plugin-worker-port", std::to_string(b.pw_port)});
  const std::string base = "http://127.0.0.1:" + std::to_string(b.port);
  ASSERT_TRUE(eventually([&] { return get_is_200(base + "/health", 1.0); }));
  HttpRequest start;
  start.method = "POST";
  start.url = base + "/api/plugin-worker/start";
  start.json_body = "{}";
  start.timeout = 30.0;
  start.keep_body = true;
  auto started = http_request(start);
  ASSERT_EQ(started.status, 200) << started.error_text << started.body;
  EXPECT_EQ(Json::parse(started.body)["message"], "Plugin Worker 已启动");

  HttpRequest ping;
  ping.url = base + "/__plugin__/api/who/ping";
  ping.timeout = 10.0;
  ping.keep_body = true;
  auto through = http_request(ping);
  ASSERT_EQ(through.status, 200) << through.body;
  EXPECT_EQ(Json::parse(through.body), (Json{{"pong", "who"}}));

  HttpRequest direct = ping;
  direct.url = "http://127.0.0.1:" + std::to_string(b.pw_port) + "/api/who/ping";
  auto refused = http_request(direct);
  EXPECT_EQ(refused.status, 403) << refused.body;
  direct.headers = {std::string(launcher::kForwarderKeyHeader) + ": " + std::string(64, '0')};
  EXPECT_EQ(http_request(direct).status, 403);
  HttpRequest health = ping;
  health.url = "http://127.0.0.1:" + std::to_string(b.pw_port) + "/__health";
  EXPECT_EQ(Json::parse(http_request(health).body)["pid"].get<std::int64_t>(), *ctl.pw_pid())
      << "the window's own worker, not one the server started";
}

}  // namespace
}  // namespace larkspan::backend::testing
