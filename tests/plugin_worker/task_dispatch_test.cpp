// Plug-in tasks handed by the real plug-in worker to real larkspan-worker
// children. The waiting task blocks on a named pipe that the test writes to,
// so it holds no CPU and ends exactly when the test lets it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "larkspan/db/tasks.h"
#include "larkspan/plugin/worker/task_dispatch.h"
#include "plugin_worker/harness.h"

namespace larkspan::test {
namespace {

const char* kTaskPlugin = R"lua(
local lk = require("larkspan")
local function params(task)
  if type(task.params) == "string" then return lk.json_decode(task.params) end
  return task.params or {}
end
return {register = function(registry)
  registry:register_task("echo_task", function(task) return {status = "done", message = "echo " .. task.id} end)
  registry:register_task("generate_exam", function(task) return {status = "done", message = "plug-in exam"} end)
  registry:register_task("wait_pipe", function(task)
    local f = assert(io.open(params(task).pipe, "r"))
    local text = f:read("a")
    f:close()
    return {status = "done", message = "released " .. text}
  end)
end})lua";

class TaskDispatch : public ::testing::Test {
 protected:
  void SetUp() override { write_plugin(data, "tasks_plugin", kTaskPlugin); }
  // A test that failed half-way leaves no task blocked on its pipe.
  void TearDown() override {
    for (const auto& [name, pipe] : pipes) {
      int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
  }
  fs::path config() const { return data / "data" / "user_config.db"; }
  std::string add(const std::string& type, const Json& params = nullptr) {
    return db::add_task(type, params, config())["id"].get<std::string>();
  }
  // A waiting task with a pipe of its own, in the plug-in's data folder (the
  // only place outside its own folder that plug-in code may open).
  std::string add_waiting(const std::string& name) {
    fs::create_directories(data / "plugin_data" / "tasks_plugin");
    fs::path pipe = data / "plugin_data" / "tasks_plugin" / (name + ".pipe");
    ::mkfifo(pipe.c_str(), 0600);
    pipes[name] = pipe;
    std::string id = add("wait_pipe", Json{{"pipe", pipe.string()}});
    ids[name] = id;
    return id;
  }
  // Writes to the task's pipe once its reader has opened it (data written
  // while nobody reads would be dropped with the last writer's close).
  void release(const std::string& name) {
    int fd = -1;
    ASSERT_TRUE(eventually([&] { return (fd = ::open(pipes[name].c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }))
        << "the task never opened its pipe: " << name;
    ASSERT_EQ(::write(fd, name.data(), name.size()), static_cast<ssize_t>(name.size()));
    ::close(fd);
  }
  std::string status(const std::string& id) { return db::get_task(id, config()).value()["status"]; }
  Json row(const std::string& id) { return *db::get_task(id, config()); }
  int active(int port) { return http(port, "GET", "/__health").json()["active_tasks"].get<int>(); }

  TempDir tmp{"lp_pw_task_"};
  fs::path data = tmp.path() / "data_root";
  std::map<std::string, fs::path> pipes;
  std::map<std::string, std::string> ids;
};

TEST_F(TaskDispatch, APendingPluginTaskIsRunAndItsResultStored) {
  std::string id = add("echo_task");
  // A built-in type, even one a plug-in registered too: the server starts it.
  std::string foreign = add("generate_exam");
  WorkerChild w(data);
  ASSERT_NE(w.wait_ready(), 0) << w.log_text();
  ASSERT_TRUE(eventually([&] { return status(id) == "done"; })) << w.log_text();
  EXPECT_EQ(row(id)["message"], "echo " + id);
  EXPECT_TRUE(w.wait_for("插件任务子进程已退出: echo_task (task_id=" + id.substr(0, 8) + ", 完成, 耗时 "))
      << w.log_text();
  EXPECT_TRUE(w.wait_for("分发插件任务: echo_task → 启动子进程 (task_id=" + id.substr(0, 8) + ")"));
  EXPECT_TRUE(w.wait_for("插件任务轮询器启动 — 指挥官模式 (interval=2.0s, max_concurrent=3, timeout=300s)"));
  EXPECT_TRUE(w.wait_for("[worker " + id.substr(0, 8) + "]")) << "the child's output is re-logged";
  EXPECT_TRUE(w.wait_for("插件任务类型 generate_exam 与内置任务同名"));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // another poll cycle
  EXPECT_EQ(status(foreign), "pending");
}

// The task's code is stopped inside its worker child at its deadline, long
// before the child's own time-out, and the task fails with that reason.
TEST_F(TaskDispatch, APluginTaskPastItsDeadlineIsStoppedWithItsReason) {
  write_plugin(data, "spin_plugin",
               "return {register = function(r) r:register_task('spin_task', function() while true do end end) end}");
  std::string id = add("spin_task");
  WorkerChild w(data, {}, 0, {{"LARKSPAN_PLUGIN_DEADLINES", "task=1"}});
  ASSERT_NE(w.wait_ready(), 0) << w.log_text();
  ASSERT_TRUE(eventually([&] { return status(id) == "error"; }, 30)) << w.log_text();
  EXPECT_EQ(row(id)["message"], "任务执行失败 [spin_task]: 插件代码运行超过时限（1 秒），已被中止");
}

TEST_F(TaskDispatch, ThreeRunAtOnceAndTheFourthWaitsForAFreeSlot) {
  for (std::string n : {"t1", "t2", "t3", "t4"}) add_waiting(n);
  WorkerChild w(data);
  int port = w.wait_ready();
  ASSERT_NE(port, 0) << w.log_text();

  auto running = [&] {
    std::vector<std::string> out;
    for (const auto& [n, id] : ids)
      if (status(id) == "running") out.push_back(n);
    return out;
  };
  ASSERT_TRUE(eventually([&] { return active(port) == 3; })) << w.log_text();
  EXPECT_EQ(running(), (std::vector<std::string>{"t1", "t2", "t3"})) << "oldest first";
  // More than one poll interval later the fourth still waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(status(ids["t4"]), "pending");
  EXPECT_EQ(active(port), 3);

  release("t2");
  ASSERT_TRUE(eventually([&] { return status(ids["t2"]) == "done"; })) << w.log_text();
  EXPECT_EQ(row(ids["t2"])["message"], "released t2");
  ASSERT_TRUE(eventually([&] { return status(ids["t4"]) == "running"; })) << w.log_text();
  EXPECT_TRUE(eventually([&] { return active(port) == 3; }));

  for (std::string n : {"t1", "t3", "t4"}) release(n);
  for (std::string n : {"t1", "t3", "t4"})
    EXPECT_TRUE(eventually([&] { return status(ids[n]) == "done"; })) << n << "\n" << w.log_text();
  EXPECT_TRUE(eventually([&] { return active(port) == 0; }));
}

TEST_F(TaskDispatch, StoppingTheWorkerFailsItsRunningTaskAndEndsTheChild) {
  add_waiting("held");
  WorkerChild w(data);
  int port = w.wait_ready();
  ASSERT_NE(port, 0) << w.log_text();
  ASSERT_TRUE(eventually([&] { return active(port) == 1; })) << w.log_text();
  ASSERT_EQ(status(ids["held"]), "running");
  ASSERT_TRUE(w.wait_for("插件任务已分发: wait_pipe → 子进程 PID="));
  static const Regex child_pid(R"(子进程 PID=(\d+))");
  pid_t child = 0;
  for (const auto& l : w.lines())
    if (auto m = child_pid.search(l)) child = std::stoi(m->str(1));
  ASSERT_GT(child, 0);

  w.signal(SIGTERM);
  auto st = w.wait_exit(20);
  ASSERT_TRUE(st) << w.log_text();
  EXPECT_EQ(st->code, 0);
  EXPECT_EQ(st->signal, 0);
  Json r = row(ids["held"]);
  EXPECT_EQ(r["status"], "error") << "never left running";
  EXPECT_EQ(r["message"], plugin_worker::kStoppedMessage);
  EXPECT_TRUE(eventually([&] { return ::kill(child, 0) != 0; })) << "the child went with the worker";
  EXPECT_EQ(w.count("Plugin Worker 正在退出..."), 1u);
}

TEST_F(TaskDispatch, NoPollServesRoutesButClaimsNothing) {
  std::string id = add("echo_task");
  WorkerChild w(data, {"--no-poll"});
  int port = w.wait_ready();
  ASSERT_NE(port, 0) << w.log_text();
  EXPECT_TRUE(w.wait_for("任务轮询已禁用 (--no-poll)"));
  EXPECT_EQ(http(port, "GET", "/__health").json()["registered_tasks"],
            Json::array({"echo_task", "generate_exam", "wait_pipe"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(status(id), "pending");
  // A console interrupt ends it with status 0.
  w.signal(SIGINT);
  auto st = w.wait_exit(20);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success()) << st->describe();
  EXPECT_EQ(w.count("Plugin Worker 正在退出..."), 1u);
  EXPECT_EQ(status(id), "pending");
}

}  // namespace
}  // namespace larkspan::test
