// The registry reload and the asynchronous restart, driven in this process
// against its private data folder and a real plug-in worker child on a port
// of its own.
#include <gtest/gtest.h>

#include "larkspan/db/settings.h"
#include "larkspan/platform/process_table.h"
#include "larkspan/db/data_dir.h"
#include "larkspan/server/plugin_host.h"
#include "larkspan/server/plugin_supervisor.h"
#include "plugin_worker/harness.h"
#include "server/server_harness.h"
#include "support/log_capture.h"

namespace larkspan::test {
namespace {

TEST(PluginHostingInProcess, ReloadPublishesANewRegistryWhileHoldersKeepTheOld) {
  fs::path data = db::get_data_dir();
  const char* code = "return {register = function(registry) end}";
  write_plugin(data, "one", code);
  write_plugin(data, "two", code);
  write_plugin(data, "off", code);
  db::set_setting("enabled_plugins", R"(["one", "two"])");
  LogCapture cap;
  server::reload_plugin_registry();
  auto held = server::server_plugin_registry();
  EXPECT_EQ(held->get_plugins().size(), 3u);
  EXPECT_TRUE(cap.contains("插件注册表热重载完成: 2 成功, 1 失败")) << str::join(cap.lines(), "\n");

  fs::remove_all(data / "plugins" / "two");
  server::reload_plugin_registry();
  auto now = server::server_plugin_registry();
  EXPECT_NE(now, held);
  EXPECT_FALSE(now->get_plugin_dir("two"));
  EXPECT_TRUE(held->get_plugin_dir("two"));  // a reader's registry is never changed under it
  EXPECT_TRUE(cap.contains("插件注册表热重载完成: 1 成功, 1 失败"));
  fs::remove_all(data / "plugins");
  db::set_setting("enabled_plugins", "");
  server::reload_plugin_registry();
}

TEST(PluginHostingInProcess, AsyncRestartReplacesTheChildAndAnsweredAtOnce) {
  server::set_plugin_worker_port(free_loopback_port());
  auto timings = server::supervision_timings();
  timings.restart_pause = 0.1;
  server::set_supervision_timings(timings);
  fs::path data = db::get_data_dir();
  ASSERT_EQ(server::start_plugin_worker(data), server::PluginWorkerStart::Started);
  auto first = server::plugin_worker_child_pid();
  ASSERT_TRUE(first);

  LogCapture cap;
  server::restart_plugin_worker_async();
  EXPECT_TRUE(cap.contains("Plugin Worker 异步重启已启动"));
  ASSERT_TRUE(eventually([&] { return cap.contains("Plugin Worker 就绪 (PID: "); }, 30)) << str::join(cap.lines(), "\n");
  auto second = server::plugin_worker_child_pid();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(platform::user_pids_listening_on(server::plugin_worker_port()), std::vector<std::int64_t>{*second});

  server::stop_plugin_worker();
  EXPECT_FALSE(server::plugin_worker_child_pid());
  EXPECT_TRUE(platform::user_pids_listening_on(server::plugin_worker_port()).empty());
  server::set_supervision_timings(server::SupervisionTimings{});
}

// A child that loads its plug-ins for longer than the readiness wait, and
// tells of its progress meanwhile, is waited for: the start succeeds and
// the child is not given up on.
TEST(PluginHostingInProcess, AWorkerStillLoadingItsPluginsIsWaitedFor) {
  server::set_plugin_worker_port(free_loopback_port());
  auto timings = server::supervision_timings();
  timings.ready_total = 1.0;
  server::set_supervision_timings(timings);
  fs::path data = db::get_data_dir();
  // Two seconds of its own time, a line every tenth of one.
  write_plugin(data, "slow_load", R"lua(
    for i = 1, 20 do
      local t = os.clock()
      while os.clock() - t < 0.1 do end
      print("loading step " .. i)
    end
    return {register = function(registry) end})lua");
  LogCapture cap;
  EXPECT_EQ(server::start_plugin_worker(data), server::PluginWorkerStart::Started) << str::join(cap.lines(), "\n");
  EXPECT_TRUE(cap.contains("loading step 20"));
  EXPECT_FALSE(cap.contains("启动超时")) << str::join(cap.lines(), "\n");
  EXPECT_TRUE(cap.contains("Plugin Worker 就绪 (PID: "));

  server::stop_plugin_worker();
  EXPECT_FALSE(server::plugin_worker_child_pid());
  fs::remove_all(data / "plugins");
  server::set_supervision_timings(server::SupervisionTimings{});
}

}  // namespace
}  // namespace larkspan::test
