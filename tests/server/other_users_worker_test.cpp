// The server and another user's program on its plug-in worker port: a
// stand-in run as another user that answers every request. The server
// forwards nothing to it (503 PLUGIN_WORKER_DOWN), starts nothing over it,
// and its stop leaves it running.
#include <gtest/gtest.h>

#include "server_harness.h"
#include "support/other_user.h"
#include "support/polling.h"

namespace larkspan::test {
namespace {

namespace fs = std::filesystem;

TEST(OtherUsersWorker, IsNeverForwardedToNorEnded) {
  TempDir tmp;
  const fs::path stub = fs::path(LARKSPAN_BIN_DIR) / "health_stub";
  std::string why;
  auto other = other_user(tmp.path(), {stub}, why);
  if (!other) GTEST_SKIP() << why;
  int pw_port = free_loopback_port();
  platform::ProcessOptions o;
  o.argv = run_as(*other, {stub.string(), std::to_string(pw_port)});
  o.stdout_mode = platform::StreamMode::Null;
  o.stderr_mode = platform::StreamMode::Null;
  auto theirs = platform::Process::spawn(o);
  ASSERT_TRUE(eventually([&] { return request(pw_port, "GET", "/__health").status == 200; }, std::chrono::seconds(20)));

  ServerProcess server(tmp.path() / "data", {}, {"--plugin-worker-port", std::to_string(pw_port)});
  ASSERT_NE(server.port(), 0);
  auto start = request(server.port(), "POST", "/api/plugin-worker/start", "{}");
  EXPECT_EQ(start.status, 409);
  auto r = request(server.port(), "GET", "/__plugin__/api/demo/items");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.json()["error"], "PLUGIN_WORKER_DOWN");
  EXPECT_EQ(request(server.port(), "POST", "/api/plugin-worker/stop", "{}").status, 200);
  EXPECT_FALSE(theirs->poll().has_value()) << "another user's program was ended";
  fs::path log = tmp.path() / "data" / "logs" / "server.log";
  EXPECT_TRUE(eventually([&] {
    return read_file(log).find("Plugin Worker 端口 " + std::to_string(pw_port) + " 已被另一位用户的程序占用") !=
           std::string::npos;
  }, std::chrono::seconds(20)));
  theirs->kill();
  theirs->wait(10);
}

}  // namespace
}  // namespace larkspan::test
