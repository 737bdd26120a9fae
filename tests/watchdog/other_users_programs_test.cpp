// The watchdog on a computer shared with another user: a stand-in of that
// user's answering health on the supervised port is not the server it looks
// after (not running, no start over it, nothing ended, one log line), and
// that user's programs get 403 from the status endpoint.
#include <gtest/gtest.h>

#include <thread>

#include "larkspan/platform/process.h"
#include "larkspan/watchdog/probes.h"
#include "larkspan/watchdog/status_server.h"
#include "server/server_harness.h"
#include "support/other_user.h"
#include "support/polling.h"
#include "watchdog/fakes.h"

namespace larkspan::watchdog {
namespace {

namespace fs = std::filesystem;

// Sets up one health stub run as another user and checks it from two sides. First, SystemProbes is
// pointed at the stub's port and driven through its running, start, end-hung and stop calls, while
// the stub must stay alive. Then a StatusServer with fake probes runs on a second port, and the
// other user's http_call posts /wakeup to it. The two halves share the other user and the stub's
// port number. The test is skipped, with the reason, when no other user can be had.
TEST(OtherUsersPrograms, TheWatchdogNeitherUsesNorEndsThem) {
  larkspan::test::TempDir tmp;
  const fs::path bin = LARKSPAN_BIN_DIR;
  std::string why;
  auto other = larkspan::test::other_user(tmp.path(), {bin / "health_stub", bin / "http_call"}, why);
  if (!other) GTEST_SKIP() << why;
  int port = larkspan::test::free_loopback_port();
  platform::ProcessOptions o;
  o.argv = larkspan::test::run_as(*other, {(bin / "health_stub").string(), std::to_string(port)});
  o.stdout_mode = platform::StreamMode::Null;
  o.stderr_mode = platform::StreamMode::Null;
  auto theirs = platform::Process::spawn(o);
  // The plain health check must succeed first. Otherwise the false results below could just mean
  // that nothing was listening yet.
  ASSERT_TRUE(larkspan::test::eventually([&] { return health_ok(port, 1.0); }, std::chrono::seconds(20)));

  std::vector<std::string> lines;
  Timings t;
  t.subprocess_timeout = 2;
  SystemProbes probes(ClientNames{}, t, port, [&](const std::string& m) { lines.push_back(m); });
  EXPECT_FALSE(probes.server_running(port, 1.0));
  // Asked a second time on purpose: the count of one log line below proves nothing unless the
  // condition was met more than once.
  EXPECT_FALSE(probes.server_running(port, 1.0));
  EXPECT_FALSE(probes.start_server((bin / "larkspan-server").string(), port, (tmp.path() / "data").string()));
  probes.end_hung_server(port);
  // Stopping counts as done although the port is still held, since the holder is not ours to stop.
  EXPECT_TRUE(probes.stop_server());
  // An empty poll means the process has not exited, so end_hung_server and stop_server both left
  // it alone.
  EXPECT_FALSE(theirs->poll().has_value()) << "another user's program was ended";
  const std::string said = "端口 " + std::to_string(port) + " 已被另一位用户的程序占用：看门狗不使用也不结束它";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), said), 1) << "said once while it lasts";
  for (const auto& l : lines) EXPECT_EQ(l.find("启动 Server:"), std::string::npos) << l;

  // Their programs get 403 from our status endpoint, and nothing runs.
  WatchdogState state;
  test::FakeProbes fake;
  StatusContext ctx;
  ctx.state = &state;
  ctx.probes = &fake;
  ctx.server_port = port;
  ctx.find_server_exe = [] { return std::optional<std::string>("/opt/lk/larkspan-server"); };
  ctx.resolve_data_dir = [] { return std::string("/data/lk"); };
  std::vector<std::string> status_lines;
  ctx.log = [&](const std::string& m) { status_lines.push_back(m); };
  // Port 0 lets the system choose a port, so the client below must ask endpoint.port() for it.
  StatusServer endpoint(0, std::move(ctx));
  std::thread serving([&] { endpoint.serve_forever(); });
  platform::ProcessOptions c;
  c.argv = larkspan::test::run_as(*other, {(bin / "http_call").string(), std::to_string(endpoint.port()),
                                 "POST /wakeup HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(endpoint.port()) +
                                     "\r\nContent-Length: 0\r\n\r\n"});
  c.stderr_mode = platform::StreamMode::Null;
  auto client = platform::Process::spawn(c);
  std::string answer;
  std::thread reader = client->forward_lines(platform::Stream::Stdout, [&](std::string_view l) { answer += l; });
  client->wait(30);
  // The reader thread appends to answer, so it is joined before answer is read.
  reader.join();
  endpoint.shutdown();
  serving.join();
  EXPECT_EQ(answer.rfind("HTTP/1.0 403 Forbidden", 0), 0u) << answer;
  EXPECT_NE(answer.find("拒绝访问：看门狗只接受本机当前用户的程序连接"), std::string::npos) << answer;
  // An accepted wakeup logs a line before it decides anything, so an empty log shows the refusal
  // came earlier.
  EXPECT_TRUE(status_lines.empty());
  EXPECT_TRUE(fake.events.empty());
  theirs->kill();
  theirs->wait(10);
}

}  // namespace
}  // namespace larkspan::watchdog
