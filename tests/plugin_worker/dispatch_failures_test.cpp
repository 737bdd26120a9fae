// The dispatcher in this process with stand-in worker programs: a missing
// program, one that dies at once, one that ends with a failure later.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "larkspan/db/tasks.h"
#include "larkspan/plugin/worker/task_dispatch.h"
#include "plugin_worker/harness.h"
#include "support/log_capture.h"

namespace larkspan::test {
namespace {

class DispatchFailures : public ::testing::Test {
 protected:
  // The handler's result plays no part in these tests: the worker programs are shell scripts that
  // never call it.
  void SetUp() override { registry.register_task("stand_in_task", [](const Json&) { return Json::object(); }); }
  // A shell script as the worker program.
  fs::path script(const std::string& name, const std::string& body) {
    fs::path p = tmp.path() / name;
    write_file(p, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
    return p;
  }
  plugin_worker::DispatchSettings settings(const fs::path& worker) {
    plugin_worker::DispatchSettings s;
    s.interval = 0.1;
    s.launcher.worker_exe = worker;
    s.launcher.task_db_path = db;
    s.launcher.cwd = tmp.path();
    return s;
  }
  std::string add() { return db::add_task("stand_in_task", nullptr, db)["id"].get<std::string>(); }
  // The row is dereferenced unchecked, so the id must be one that add() returned.
  Json row(const std::string& id) { return *db::get_task(id, db); }

  // The order matters: db is built from tmp's path, so tmp must be declared before it.
  TempDir tmp{"lp_pw_fail_"};
  fs::path db = tmp.path() / "user_config.db";
  plugin::PluginRegistry registry;
};

// Four tasks and exactly four error lines show that each task is tried once and that one failure
// does not hold up the others.
TEST_F(DispatchFailures, AMissingWorkerProgramFailsEveryPendingTaskInOneCycle) {
  LogCapture logs;
  std::vector<std::string> ids = {add(), add(), add(), add()};
  plugin_worker::TaskDispatcher d(registry, settings(tmp.path() / "no-such-worker"));
  d.start();
  // The launcher writes its own failure first; the dispatcher's message is the last word.
  auto final_message = [&](const std::string& id) {
    Json r = row(id);
    return r["status"] == "error" && r["message"].get<std::string>().rfind("任务分发失败: ", 0) == 0;
  };
  for (const auto& id : ids) EXPECT_TRUE(eventually([&] { return final_message(id); })) << row(id)["message"];
  EXPECT_EQ(row(ids[0])["message"], "任务分发失败: No such file or directory: '" +
                                        (tmp.path() / "no-such-worker").string() + "'");
  EXPECT_EQ(d.active_count(), 0u);
  EXPECT_EQ(logs.count("ERROR 插件任务分发异常 "), 4u);
  d.stop(0);
}

TEST_F(DispatchFailures, ChildExitsAreToldApartAndLogged) {
  struct Case {
    std::string body;
    std::string row_message_prefix;  // what the launcher left in the row
    std::string log;                 // the dispatcher's line
  };
  // The 0.6 second sleep carries the second and third scripts past the launcher's start-up check,
  // so they count as later exits and not as failed starts. A death by signal is stored as the
  // negative signal number: the script sends itself SIGTERM, 15, and the row says -15.
  const std::vector<Case> cases = {
      {"echo broken >&2; exit 1", "Worker 进程启动后立即退出 (exit code=1): ", "ERROR 插件任务子进程启动失败 "},
      {"sleep 0.6; exit 3", "Worker 进程异常退出 (exit code=3)", "WARNING 插件任务子进程已退出: stand_in_task ("},
      {"sleep 0.6; kill -TERM $$", "Worker 进程异常退出 (exit code=-15", "被信号终止(signal=15)"},
  };
  int n = 0;
  for (const auto& tc : cases) {
    // A fresh capture for each case keeps an earlier case's lines from satisfying this one.
    LogCapture logs;
    std::string id = add();
    plugin_worker::TaskDispatcher d(registry, settings(script("w" + std::to_string(n++), tc.body)));
    d.start();
    ASSERT_TRUE(eventually([&] { return row(id)["status"] == "error"; })) << tc.body;
    EXPECT_EQ(row(id)["message"].get<std::string>().rfind(tc.row_message_prefix, 0), 0u) << row(id)["message"];
    // The row can show the error before the dispatcher has logged the exit and dropped the child,
    // so both are polled for again.
    EXPECT_TRUE(eventually([&] { return logs.contains(tc.log) && d.active_count() == 0; })) << tc.body;
    d.stop(0);
  }
}

TEST_F(DispatchFailures, AChildPastItsTimeOutIsKilledAndReaped) {
  LogCapture logs;
  std::string id = add();
  // With exec, sleep takes over the shell's process, so the kill hits the sleeper itself and
  // leaves no orphan. Its 30 seconds exceed the 20 that eventually() waits, so a child left to end
  // by itself would fail the test.
  auto s = settings(script("hangs", "exec sleep 30"));
  s.task_timeout = 0.5;
  plugin_worker::TaskDispatcher d(registry, s);
  d.start();
  ASSERT_TRUE(eventually([&] { return row(id)["status"] == "error"; }));
  EXPECT_EQ(row(id)["message"], "任务执行超时（0.5秒），已被系统中断");
  EXPECT_TRUE(eventually([&] { return logs.contains("被信号终止(signal=9)") && d.active_count() == 0; }));
  d.stop(0);
}

// The script needs the sqlite3 program and takes the task's id from its second argument, so it
// depends on the order in which the launcher passes arguments.
TEST_F(DispatchFailures, StopWaitsForChildrenThatFinishInTime) {
  LogCapture logs;
  std::string id = add();
  // The stand-in stores its own result shortly after the stop begins.
  fs::path w = script("finisher", "sleep 1; sqlite3 '" + db.string() + "' \"UPDATE tasks SET status='done', "
                                  "message='finished' WHERE id='$2'\"");
  plugin_worker::TaskDispatcher d(registry, settings(w));
  d.start();
  // Stopping before the child runs would leave nothing to wait for.
  ASSERT_TRUE(eventually([&] { return d.active_count() == 1; }));
  // The limit of 10 leaves ample room for a script that sleeps one second; the other tests pass 0.
  d.stop(10);
  EXPECT_EQ(row(id)["status"], "done");
  EXPECT_EQ(row(id)["message"], "finished");
  EXPECT_EQ(d.active_count(), 0u);
  // Without this line in the log, the child ended by itself and was not cut short.
  EXPECT_FALSE(logs.contains("结束未完成的插件任务子进程"));
}

}  // namespace
}  // namespace larkspan::test
