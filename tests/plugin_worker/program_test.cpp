// The plug-in worker program as a whole: start-up lines, options, and its
// port (a second worker cannot take it, a killed worker leaves it free).
#include <gtest/gtest.h>

#include <optional>

#include "plugin_worker/harness.h"
#include "server/proc_status.h"

namespace larkspan::test {
namespace {

// Each test gets its own data folder with one plug-in that registers a route but no task type.
class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    write_plugin(data, "routes_only", R"lua(return {register = function(registry)
      registry:register_routes({__name = "R", routes = {{"GET", "/routes_only/ping$", "ping"}},
        ping = function(self, req) return {pong = true} end})
    end})lua");
  }
  // For calls that end by themselves. If no output comes back within the limit, the test is marked
  // failed and gets an empty result, so the caller can go on without dereferencing nothing.
  platform::ProcessOutput run(std::vector<std::string> args) {
    platform::ProcessOptions o;
    o.argv = {std::string(LARKSPAN_BIN_DIR) + "/larkspan-plugin-worker"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    auto out = platform::Process::spawn(o)->communicate(30);
    EXPECT_TRUE(out.has_value());
    return out.value_or(platform::ProcessOutput{});
  }
  TempDir tmp{"lp_pw_prog_"};
  fs::path data = tmp.path() / "data_root";
};

TEST_F(Program, WithoutTaskTypesItServesRoutesAndSkipsPolling) {
  WorkerChild w(data);
  int port = w.wait_ready();
  ASSERT_NE(port, 0) << w.log_text();
  // The ready line is the last one wanted below, so this copy already holds all those before it.
  auto lines = w.lines();
  std::vector<std::string> order = {"加载插件...", "插件加载成功: routes_only v1.0.0", "无已注册的插件任务",
                                    "Plugin Worker HTTP Server 已启动: http://127.0.0.1:" + std::to_string(port),
                                    "无插件任务，跳过任务轮询", "Plugin Worker 就绪 (PID: "};
  // The position never moves back, so each text must stand at or after the place of the one
  // before. Once a text is missing, the position is at the end and the remaining ones fail as
  // well.
  size_t at = 0;
  for (const auto& want : order) {
    while (at < lines.size() && lines[at].find(want) == std::string::npos) ++at;
    EXPECT_LT(at, lines.size()) << "missing or out of order: " << want << "\n" << w.log_text();
  }
  for (const auto& l : lines) {
    EXPECT_EQ(l.rfind("[plugin-worker] ", 0), 0u) << l;
    EXPECT_EQ(l.find(" DEBUG: "), std::string::npos) << "no debug lines without --verbose: " << l;
  }
  EXPECT_EQ(http(port, "GET", "/routes_only/ping").body, R"({"pong": true})");
  Json h = http(port, "GET", "/__health").json();
  EXPECT_EQ(h["registered_tasks"], Json::array());
  EXPECT_EQ(h["active_tasks"], 0);
}

TEST_F(Program, RaisesItsSoftDescriptorLimitToTheHardOne) {
  // A WorkerChild can be neither copied nor moved; the optional lets it be built inside the block
  // and outlive it.
  std::optional<WorkerChild> w;
  long long hard = -1;
  {
    LoweredOpenFileLimit low(256);
    if (!low.lowered() || low.hard() < 0) GTEST_SKIP() << "this machine's descriptor limits cannot be lowered here";
    hard = low.hard();
    // The child inherits the limits in force when it is spawned, so it must start while the
    // lowered one is in place.
    w.emplace(data);
  }
  ASSERT_NE(w->wait_ready(), 0) << w->log_text();
  EXPECT_EQ(soft_open_file_limit(w->proc().pid()), hard);
}

TEST_F(Program, BadOptionsExitWithStatus2) {
  // An unknown option, a value that is not a number, and an option without its value.
  for (std::vector<std::string> args : {std::vector<std::string>{"--bogus"}, {"--port", "abc"}, {"--port"}}) {
    auto out = run(args);
    EXPECT_EQ(out.status.code, 2) << args[0] << " " << out.err;
    EXPECT_FALSE(out.err.empty());
  }
  auto help = run({"--help"});
  EXPECT_EQ(help.status.code, 0);
  EXPECT_NE(help.out.find("禁用任务轮询（调试模式）"), std::string::npos) << help.out;
}

TEST_F(Program, ASecondWorkerOnATakenPortExitsNonZero) {
  WorkerChild first(data);
  int port = first.wait_ready();
  ASSERT_NE(port, 0) << first.log_text();
  WorkerChild second(data, {}, port);
  // After the exit, wait_exit() also joins the log reader, so the collected lines are complete and
  // the count of zero below is final.
  auto st = second.wait_exit(30);
  ASSERT_TRUE(st) << second.log_text();
  EXPECT_FALSE(st->success());
  EXPECT_TRUE(second.wait_for("Plugin Worker 无法监听 127.0.0.1:" + std::to_string(port)));
  EXPECT_EQ(second.count("Plugin Worker 就绪"), 0u);
  // The pid tells which worker answered on the shared port.
  EXPECT_EQ(http(port, "GET", "/__health").json()["pid"], first.proc().pid()) << "the first one still serves";
}

TEST_F(Program, AfterSigkillThePortIsFreeForANewWorkerAtOnce) {
  int port = 0;
  {
    WorkerChild first(data);
    port = first.wait_ready();
    ASSERT_NE(port, 0) << first.log_text();
    // A client still connected when the worker dies leaves the port in TIME_WAIT.
    HttpClient kept(port);
    ASSERT_EQ(kept.request("GET", "/routes_only/ping").status, 200);
    // SIGKILL cannot be caught, so the worker has no chance to close its sockets in an orderly
    // way.
    first.signal(SIGKILL);
    // The old process must be gone before the next starts, or the port would still be held by a
    // live listener.
    ASSERT_TRUE(first.wait_exit(10));
  }
  WorkerChild next(data, {}, port);
  // wait_ready() gives 0 if the new worker could not bind, so equality proves it took the same
  // port.
  ASSERT_EQ(next.wait_ready(), port) << next.log_text();
  EXPECT_EQ(http(port, "GET", "/__health").json()["pid"], next.proc().pid());
}

}  // namespace
}  // namespace larkspan::test
