// The server's supervision of its plug-in worker: start and readiness, a
// second start, stop, and the port sweep that ends only our own plug-in
// worker and leaves any other listener alone.
#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include "server/plugins/hosting_fixture.h"

namespace larkspan::test {
namespace {

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

size_t count_in(const std::string& all, const std::string& text) {
  size_t n = 0;
  for (size_t at = 0; (at = all.find(text, at)) != std::string::npos; at += text.size()) ++n;
  return n;
}

TEST_F(PluginHosting, StartIsIdempotentAndStopEndsTheChild) {
  start_server(true);
  EXPECT_TRUE(log_has("启动 Plugin Worker: "));
  EXPECT_TRUE(log_has("Plugin Worker 就绪 (PID: "));
  EXPECT_TRUE(log_has("[plugin-worker] "));  // the child's own lines are re-logged
  auto pids = platform::user_pids_listening_on(pw_port());
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_EQ(post("/api/plugin-worker/start").json()["message"], "Plugin Worker 已启动");
  EXPECT_TRUE(log_has("Plugin Worker 已在运行中 (PID: " + std::to_string(pids[0]) + ")"));
  EXPECT_EQ(platform::user_pids_listening_on(pw_port()), pids);

  auto r = post("/api/plugin-worker/stop");
  EXPECT_EQ(r.json(), (Json{{"success", true}, {"data", nullptr}, {"message", "Plugin Worker 已停止"}}));
  EXPECT_TRUE(eventually([&] { return !alive(static_cast<pid_t>(pids[0])); }, 10));
  EXPECT_TRUE(platform::user_pids_listening_on(pw_port()).empty());
  EXPECT_EQ(get("/__plugin__/api/demo/x").status, 503);
  // A stop without a child only sweeps.
  EXPECT_EQ(post("/api/plugin-worker/stop").json()["message"], "Plugin Worker 已停止");
}

// A plug-in worker that answers late is busy, not down. Its process stopped
// (SIGSTOP) stands for one that gets no processor time on a loaded machine:
// the kernel still takes connections, the health answer comes only later.
// Requests forwarded meanwhile wait for it and get their answer; a start
// finds it and neither ends nor replaces it.
TEST_F(PluginHosting, AWorkerThatAnswersLateIsNeitherDownNorRestarted) {
  start_server(true);
  auto pids = platform::user_pids_listening_on(pw_port());
  ASSERT_EQ(pids.size(), 1u);
  const pid_t pid = static_cast<pid_t>(pids[0]);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  auto waiting = std::async(std::launch::async, [&] { return get("/__plugin__/api/demo/late"); });
  auto start = std::async(std::launch::async, [&] { return post("/api/plugin-worker/start"); });
  // Longer than the forwarder's and the start's health probes.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  auto r = waiting.get();
  EXPECT_EQ(r.status, 200) << r.body << log_text();
  EXPECT_EQ(r.json()["path"], "/api/demo/late") << r.body;
  EXPECT_EQ(start.get().json()["message"], "Plugin Worker 已启动");
  EXPECT_TRUE(alive(pid));
  EXPECT_EQ(platform::user_pids_listening_on(pw_port()), pids);
  EXPECT_EQ(count_in(log_text(), "Plugin Worker 就绪 (PID: "), 2u) << log_text();  // the worker's own line and ours, once
}

TEST_F(PluginHosting, AWorkerTheServerDidNotStartIsUsedThenSweptByTheStop) {
  start_server(false);
  WorkerChild other(data, {}, pw_port());
  ASSERT_NE(other.wait_ready(), 0) << other.log_text();
  EXPECT_EQ(post("/api/plugin-worker/start").json()["message"], "Plugin Worker 已启动");
  EXPECT_TRUE(log_has("已被占用，跳过启动（可能由 GUI 管理）"));
  EXPECT_EQ(get("/__plugin__/api/demo/x").json()["path"], "/api/demo/x");
  EXPECT_EQ(post("/api/plugin-worker/stop").json()["message"], "Plugin Worker 已停止");
  auto st = other.wait_exit(10);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_TRUE(log_has("清理占用 PW 端口 " + std::to_string(pw_port()) + " 的残留进程 PID=" +
                      std::to_string(other.proc().pid())));
}

TEST_F(PluginHosting, AnUnrelatedListenerOnThePortIsNeitherKilledNorTakenFor) {
  start_server(false);
  platform::ProcessOptions o;
  o.argv = {std::string(LARKSPAN_BIN_DIR) + "/hung_listener", std::to_string(pw_port())};
  o.stdout_mode = platform::StreamMode::Null;
  auto listener = platform::Process::spawn(o);
  ASSERT_TRUE(eventually([&] { return !platform::user_pids_listening_on(pw_port()).empty(); }, 10));

  auto r = post("/api/plugin-worker/start");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json()["error"], "PLUGIN_WORKER_PORT_TAKEN");
  EXPECT_EQ(r.json()["message"], "Plugin Worker 端口 " + std::to_string(pw_port()) + " 已被其他程序占用，无法启动 Plugin Worker");
  EXPECT_EQ(get("/__plugin__/api/demo/x").status, 503);
  EXPECT_EQ(post("/api/plugin-worker/stop").json()["message"], "Plugin Worker 已停止");
  EXPECT_TRUE(log_has("不是本程序的 Plugin Worker，不予结束")) << log_text();
  EXPECT_FALSE(listener->wait(1.0));  // still running
  EXPECT_EQ(platform::user_pids_listening_on(pw_port()), std::vector<std::int64_t>{listener->pid()});
  listener->kill();
  listener->wait(5);
}

TEST_F(PluginHosting, WithTheFlagTheServerStartsItsWorkerAndEndsItAtItsOwnEnd) {
  start_server(false, true);
  EXPECT_TRUE(log_has("（--with-plugin-worker）后台启动 Plugin Worker..."));
  EXPECT_EQ(get("/__plugin__/api/demo/x").json()["path"], "/api/demo/x");
  auto pids = platform::user_pids_listening_on(pw_port());
  ASSERT_EQ(pids.size(), 1u);
  auto st = server->stop();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success()) << st->describe();
  EXPECT_TRUE(eventually([&] { return !alive(static_cast<pid_t>(pids[0])); }, 10));
}

// Plug-in changes in quick succession, each restarting the plug-in worker on
// a thread of its own, then the server's end right away: no plug-in worker
// of the data folder outlives the server.
TEST_F(PluginHosting, AStopRightAfterABurstOfRestartsLeavesNoWorker) {
  start_server(true);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(post("/api/plugins/demo/disable").status, 200);
    EXPECT_EQ(post("/api/plugins/demo/enable").status, 200);
  }
  auto st = server->stop();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success()) << st->describe();
  auto left = [&] {
    std::vector<std::int64_t> out;
    for (const auto& p : platform::find_user_processes("larkspan-plugin-worker")) {
      auto argv = platform::user_process_arguments(p.pid);
      if (std::find(argv.begin(), argv.end(), data.string()) != argv.end()) out.push_back(p.pid);
    }
    return out;
  };
  // A restart that was still pausing must not start one after the end.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto pids = left();
  EXPECT_TRUE(pids.empty()) << log_text();
  for (auto pid : pids) platform::kill_user_process(pid, "larkspan-plugin-worker", 5.0);
}

}  // namespace
}  // namespace larkspan::test
