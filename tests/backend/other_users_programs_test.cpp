// Another user's programs on the window's own ports, as on a staff-room
// computer: stand-ins that answer every health check, run as another user on
// the server port, the plug-in worker port and the watchdog's status port.
// The controller uses none of them and ends none of them: the server counts
// as not running, no server or plug-in worker is started over them, the
// window gets the plain reason, and a forced stop and a close leave them be.
#include <gtest/gtest.h>

#include "backend/harness.h"
#include "support/log_capture.h"
#include "support/other_user.h"

namespace larkspan::backend::testing {
namespace {

TEST(OtherUsersPrograms, AreNeitherUsedNorEnded) {
  Bench b;
  const fs::path stub = fs::path(LARKSPAN_BIN_DIR) / "health_stub";
  std::string why;
  auto other = test::other_user(b.tmp.path(), {stub}, why);
  if (!other) GTEST_SKIP() << why;
  auto theirs = [&](int port) {
    platform::ProcessOptions o;
    o.argv = test::run_as(*other, {stub.string(), std::to_string(port)});
    o.stdout_mode = platform::StreamMode::Null;
    o.stderr_mode = platform::StreamMode::Null;
    auto p = platform::Process::spawn(o);
    b.kids.push_back(p);
    EXPECT_TRUE(eventually([&] { return get_is_200("http://127.0.0.1:" + std::to_string(port) + "/health", 1.0); }));
    return p;
  };
  ControllerOptions o = b.options();
  const int watchdog_port = free_port();
  o.watchdog_status_url = "http://127.0.0.1:" + std::to_string(watchdog_port) + "/status";
  auto server = theirs(b.port), pw = theirs(b.pw_port), watchdog = theirs(watchdog_port);

  test::LogCapture cap;
  BackendController ctl(o);
  EXPECT_FALSE(ctl.is_running());
  EXPECT_FALSE(ctl.is_watchdog_running());
  auto problem = ctl.port_problem();
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->rfind("端口 " + std::to_string(b.port) + " 已被另一位用户的程序占用，", 0), 0u) << *problem;

  EXPECT_FALSE(ctl.start());
  EXPECT_FALSE(ctl.server_pid());
  EXPECT_EQ(cap.count("启动后端:"), 0u);
  EXPECT_TRUE(cap.contains("后端端口 " + std::to_string(b.port) + " 已被另一位用户的程序占用，不使用也不结束它"));
  EXPECT_FALSE(steps(ctl).start_pw());
  EXPECT_FALSE(ctl.pw_pid());
  EXPECT_TRUE(cap.contains("Plugin Worker 端口 " + std::to_string(b.pw_port) + " 已被另一位用户的程序占用"));

  steps(ctl).force_kill();
  EXPECT_TRUE(ctl.stop(true));
  for (const auto& p : {server, pw, watchdog}) EXPECT_FALSE(p->poll().has_value()) << "another user's program was ended";
  EXPECT_EQ(cap.count("Plugin Worker 经 Server 端点停止"), 0u) << "nothing was asked of their server";

  // Once their server is gone, the port is ours again.
  server->kill();
  server->wait(10);
  EXPECT_FALSE(ctl.port_problem());
}

}  // namespace
}  // namespace larkspan::backend::testing
