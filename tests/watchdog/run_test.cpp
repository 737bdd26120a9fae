// larkspan-watchdog as a real program: it follows a stand-in office-suite
// process, starts, restarts and stops a real larkspan-server on a free port
// with a data folder of its own, and guards its single instance. Timings are
// shortened through LARKSPAN_WATCHDOG_TIMINGS; the clients' names are unique
// to each run, so nothing else on the machine counts as a client.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "larkspan/common/json.h"
#include "larkspan/common/regex.h"
#include "larkspan/platform/paths.h"
#include "larkspan/platform/process.h"
#include "larkspan/platform/process_table.h"
#include "larkspan/watchdog/probes.h"
#include "server/server_harness.h"
#include "support/polling.h"
#include "support/temp_dir.h"
#include "support/tiny_http_server.h"

namespace larkspan::watchdog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kTimings =
    "check_interval=0.25,wps_gone_grace=1.5,health_timeout=1,subprocess_timeout=2,"
    "start_probe_pause=0.25,start_probe_timeout=1,start_probes=80,stop_probe_pause=0.25";

using test::free_port;

template <class F>
bool eventually(F&& ok, std::chrono::seconds limit = 60s) {
  return test::eventually(std::forward<F>(ok), limit);
}

// "S" (sleeping), "Z" (zombie), ... and the parent id; no value when gone.
std::optional<std::pair<char, long>> proc_state(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = all.rfind(')');
  if (!in || close == std::string::npos) return std::nullopt;
  std::istringstream rest(all.substr(close + 2));
  char state;
  long ppid;
  rest >> state >> ppid;
  return std::make_pair(state, ppid);
}

std::vector<long> zombie_children_of(long parent) {
  std::vector<long> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto st = proc_state(std::stol(name));
    if (st && st->second == parent && st->first == 'Z') out.push_back(std::stol(name));
  }
  return out;
}

// One test's world: folders, names, and the programs it started.
struct World {
  larkspan::test::TempDir tmp{"lk_watchdog_"};
  fs::path data = tmp.path() / "data";
  int port = free_port();
  std::string wps_name = "lkwps-" + tmp.path().filename().string();
  std::string gui_name = "lkgui-" + tmp.path().filename().string();
  std::string timings = kTimings;

  World() { fs::create_directories(tmp.path() / "run"); }
  // Whatever still holds the server port at the end is a server of this
  // test: end it, so no test leaves a server behind.
  ~World() {
    for (auto pid : platform::user_pids_listening_on(port)) platform::kill_user_process(pid, "larkspan-server", 5);
  }

  std::map<std::string, std::string> env() const {
    return {{"XDG_RUNTIME_DIR", (tmp.path() / "run").string()},
            {"LARKSPAN_WPS_PROCESS", wps_name + ".exe"},
            {"LARKSPAN_GUI_PROCESS", gui_name + ".exe"},
            {"LARKSPAN_WATCHDOG_TIMINGS", timings}};
  }

  // A harmless program under the office suite's name.
  std::shared_ptr<platform::Process> stand_in() {
    fs::path exe = tmp.path() / wps_name;
    if (!fs::exists(exe)) fs::copy_file("/bin/sleep", exe);
    platform::ProcessOptions o;
    o.argv = {exe.string(), "600"};
    o.stdout_mode = o.stderr_mode = platform::StreamMode::Null;
    return platform::Process::spawn(o);
  }

  std::string log_text() const {
    std::ifstream in(data / "logs" / "watchdog.log", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

// A running watchdog with its output collected.
struct Watchdog {
  std::shared_ptr<platform::Process> proc;
  std::thread reader;
  mutable std::mutex mu;
  std::vector<std::string> lines;

  // `data_dir_arg`: the --data-dir value; no value: the world's folder.
  Watchdog(const World& w, std::vector<std::string> extra = {}, fs::path exe = {}, fs::path cwd = {},
           std::optional<std::string> data_dir_arg = std::nullopt) {
    platform::ProcessOptions o;
    o.argv = {exe.empty() ? std::string(LARKSPAN_BIN_DIR) + "/larkspan-watchdog" : exe.string(), "--port",
              std::to_string(w.port), "--status-port", "0", "--data-dir", data_dir_arg.value_or(w.data.string())};
    o.argv.insert(o.argv.end(), extra.begin(), extra.end());
    o.env_add = w.env();
    o.cwd = cwd;
    o.stderr_mode = platform::StreamMode::Stdout;
    proc = platform::Process::spawn(o);
    reader = proc->forward_lines(platform::Stream::Stdout, [this](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    });
  }
  ~Watchdog() {
    proc->kill();
    proc->wait(30);
    reader.join();
  }
  bool has(const std::string& needle) const {
    std::lock_guard lk(mu);
    for (const auto& l : lines)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  bool wait_for(const std::string& needle, std::chrono::seconds limit = 60s) const {
    return eventually([&] { return has(needle); }, limit);
  }
  int status_port() const {
    std::lock_guard lk(mu);
    static const Regex re("状态端点已启动: http://127\\.0\\.0\\.1:(\\d+)/status");
    for (const auto& l : lines) {
      if (auto m = re.search(l)) return std::stoi(m->str(1));
    }
    return 0;
  }
  Json status() const {
    auto r = larkspan::test::request(status_port(), "GET", "/status");
    return r.status == 200 ? r.json() : Json();
  }
  std::optional<platform::ExitStatus> wait_exit(double seconds = 60) const { return proc->wait(seconds); }
};

std::optional<long> server_pid(int port) {
  auto pids = platform::user_pids_listening_on(port);
  if (pids.size() != 1) return std::nullopt;
  return pids[0];
}

TEST(WatchdogRunTest, FollowsTheOfficeSuiteWithARealServer) {
  World w;
  auto w1 = std::make_unique<Watchdog>(w);
  ASSERT_TRUE(w1->wait_for("看门狗已启动")) << "watchdog did not start";
  ASSERT_GT(w1->status_port(), 0);

  // The status document, exactly shaped, and a foreign Host refused.
  auto r = larkspan::test::request(w1->status_port(), "GET", "/status");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
  EXPECT_EQ(r.header_names(), (std::vector<std::string>{"Content-Type", "Content-Length"}));
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  Regex shape(
      R"(\{"ok": true, "watchdog": \{"pid": )" + std::to_string(w1->proc->pid()) +
      R"(, "state": "IDLE", "uptime_seconds": \d+\}, "wps": \{"running": false\}, "gui": \{"running": false\}, )"
      R"("server": \{"running": false\}, "restart_attempts": 0, "cooldown_remaining": 0, "last_check_time": [0-9.e+]+\})");
  EXPECT_TRUE(shape.fullmatch(r.body)) << r.body;
  auto foreign = larkspan::test::send_raw(w1->status_port(), "GET /status HTTP/1.0\r\nHost: evil.example\r\n\r\n");
  EXPECT_EQ(foreign.status, 403);
  EXPECT_FALSE(foreign.header("Access-Control-Allow-Origin"));
  // A foreign page's post of /wakeup is refused before anything happens.
  auto foreign_post = larkspan::test::request(w1->status_port(), "POST", "/wakeup", "",
                                              {{"Origin", "https://evil.example"}});
  EXPECT_EQ(foreign_post.status, 403);
  EXPECT_FALSE(w1->has("收到前端唤醒请求"));
  EXPECT_FALSE(health_ok(w.port, 1));

  // The office suite appears: the server comes up at the first cycle, without a debounce.
  auto suite = w.stand_in();
  ASSERT_TRUE(eventually([&] { return health_ok(w.port, 1); })) << "server never came up";
  EXPECT_TRUE(w1->wait_for("Server 首次启动成功"));
  EXPECT_TRUE(w1->has("检测到客户端启动，立即启动 Server（首次启动跳过防抖）"));
  EXPECT_FALSE(w1->has("后尝试启动"));
  EXPECT_TRUE(eventually([&] { return w1->status()["watchdog"]["state"] == "ACTIVE"; }));
  EXPECT_EQ(w1->status()["wps"]["running"], true);

  auto s1 = server_pid(w.port);
  ASSERT_TRUE(s1);
  // Detached: a session of its own, standard streams on the null device,
  // and nothing of the watchdog's guard.
  EXPECT_EQ(::getsid(static_cast<pid_t>(*s1)), *s1);
  for (int fd : {0, 1, 2})
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*s1) + "/fd/" + std::to_string(fd)), "/dev/null") << fd;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(*s1) + "/fd")) {
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(e.path(), ec).string().find(".lock"), std::string::npos);
  }
  EXPECT_TRUE(fs::exists(w.data / "data" / "user_config.db"));  // the server works in the watchdog's folder

  // Killed hard, the server is collected (no zombie) and started again.
  ASSERT_EQ(::kill(static_cast<pid_t>(*s1), SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return !proc_state(*s1); })) << "the killed server was left a zombie";
  ASSERT_TRUE(eventually([&] { return w1->has("Server 启动成功 (第 1 次尝试)"); })) << "no restart";
  ASSERT_TRUE(eventually([&] { return health_ok(w.port, 1); }));
  auto s2 = server_pid(w.port);
  ASSERT_TRUE(s2);
  EXPECT_NE(*s2, *s1);

  // A second watchdog of the same user refuses to run.
  {
    Watchdog second(w);
    auto st = second.wait_exit();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 1);
    EXPECT_TRUE(second.wait_for("已有 watchdog 实例在运行（Mutex），退出", 5s));
  }
  EXPECT_TRUE(health_ok(w.port, 1));
  std::string log = w.log_text();
  size_t starts = 0;
  for (size_t p = log.find("Watchdog 启动 (PID: "); p != std::string::npos; p = log.find("Watchdog 启动 (PID: ", p + 1))
    ++starts;
  EXPECT_EQ(starts, 2u);
  EXPECT_NE(log.find("] [watchdog] 已有 watchdog 实例在运行（Mutex），退出\r\n"), std::string::npos);

  // Killed, the watchdog leaves its server running; a new one takes over.
  w1.reset();
  auto w3 = std::make_unique<Watchdog>(w);
  ASSERT_TRUE(w3->wait_for("看门狗已启动"));
  EXPECT_FALSE(w3->wait_exit(0.5));
  EXPECT_TRUE(eventually([&] { return w3->status()["watchdog"]["state"] == "ACTIVE"; }));
  EXPECT_EQ(server_pid(w.port), s2);
  EXPECT_FALSE(w3->has("启动 Server:"));

  // The office suite goes away: after the grace the server is stopped.
  suite->kill();
  suite->wait(30);
  ASSERT_TRUE(w3->wait_for("Server 已关闭")) << "server not stopped";
  EXPECT_TRUE(w3->has("客户端已退出，1.5s 后关闭 Server（防抖）"));
  EXPECT_TRUE(w3->has("宽限期已过，关闭 Server"));
  EXPECT_FALSE(health_ok(w.port, 1));
  EXPECT_TRUE(eventually([&] {
    auto st = proc_state(*s2);
    return !st || st->first == 'Z';
  }));
  EXPECT_TRUE(eventually([&] { return w3->status()["watchdog"]["state"] == "IDLE"; }));
  EXPECT_TRUE(zombie_children_of(w3->proc->pid()).empty());
}

TEST(WatchdogRunTest, EndsAHungServerOfOursBeforeRestarting) {
  World w;
  w.timings += ",start_probes=4";
  // A server of ours that holds the port but no longer answers, and one on
  // another port that must be left alone.
  fs::create_directories(w.tmp.path() / "hung");
  fs::copy_file(std::string(LARKSPAN_BIN_DIR) + "/hung_listener", w.tmp.path() / "hung" / "larkspan-server");
  auto listen = [&](int port) {
    platform::ProcessOptions o;
    o.argv = {(w.tmp.path() / "hung" / "larkspan-server").string(), std::to_string(port)};
    o.stdout_mode = o.stderr_mode = platform::StreamMode::Null;
    auto p = platform::Process::spawn(o);
    // Until it listens, or has ended because the port was not to be had.
    eventually([&] {
      auto pids = platform::user_pids_listening_on(port);
      return p->poll().has_value() || std::find(pids.begin(), pids.end(), p->pid()) != pids.end();
    });
    return p;
  };
  auto hung = listen(w.port);
  // The bystander's free port may be taken by another program between its
  // choice and the bind (the bystander then ends at once): another port.
  int other_port = 0;
  std::shared_ptr<platform::Process> bystander;
  for (int attempt = 0; attempt < 5; ++attempt) {
    other_port = free_port();
    bystander = listen(other_port);
    if (!bystander->poll()) break;
  }
  ASSERT_EQ(platform::user_pids_listening_on(other_port), std::vector<std::int64_t>{bystander->pid()});
  struct Ender {
    std::shared_ptr<platform::Process> p;
    ~Ender() {
      p->kill();
      p->wait(30);
    }
  } end_hung{hung}, end_bystander{bystander};
  ASSERT_EQ(platform::user_pids_listening_on(w.port), std::vector<std::int64_t>{hung->pid()});
  auto suite = w.stand_in();

  Watchdog wd(w);
  ASSERT_TRUE(wd.wait_for("Server 首次启动超时，后续走正常防抖流程"));
  ASSERT_TRUE(wd.wait_for("Server 启动成功 (第 1 次尝试)")) << "restart never succeeded";
  EXPECT_TRUE(wd.has("结束未响应的 Server 进程 (PID: " + std::to_string(hung->pid()) + ")"));
  auto st = hung->wait(30);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_TRUE(health_ok(w.port, 1));
  EXPECT_FALSE(bystander->poll()) << "a server on another port was ended";
}

TEST(WatchdogRunTest, ExitStatusesAndTheOneShotCheck) {
  World w;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string output;
    int port = 0;  // the server port; 0: the world's
  };
  larkspan::test::TinyHttpServer healthy([](const auto&) { return larkspan::test::CannedResponse{}; });
  const std::vector<Case> cases = {
      {{"--bogus"}, 2, ""},
      {{"--port", "many"}, 2, ""},
      {{"--help"}, 0, "监控 WPS 进程并管理后端 Server 生命周期"},
      {{"--once", "--no-status-server"}, 0, "WPS: ✗  |  Server: ✗"},
      {{"--once", "--no-status-server", "--portable"}, 0, "  模式: 便携模式（不注册开机自启）"},
      {{"--once"}, 0, "WPS: ✗  |  Server: ✓", healthy.port()},
  };
  const int own_port = w.port;
  for (const auto& c : cases) {
    w.port = c.port ? c.port : own_port;
    Watchdog wd(w, c.args);
    auto st = wd.wait_exit();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, c.code) << c.args[0];
    wd.reader.join();
    wd.reader = std::thread([] {});
    if (!c.output.empty()) {
      EXPECT_TRUE(wd.has(c.output)) << c.args[0];
    }
  }
  w.port = own_port;
  // A console break ends the supervising watchdog with status 0.
  {
    Watchdog wd(w);
    ASSERT_TRUE(wd.wait_for("看门狗已启动"));
    ::kill(static_cast<pid_t>(wd.proc->pid()), SIGINT);
    auto st = wd.wait_exit();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 0);
    EXPECT_EQ(st->signal, 0);
    EXPECT_TRUE(wd.wait_for("看门狗收到中断信号，退出", 5s));
  }
  // With a client the one-shot check sees it, and starts nothing.
  auto suite = w.stand_in();
  {
    Watchdog wd(w, {"--once"});
    ASSERT_TRUE(wd.wait_exit());
    EXPECT_TRUE(wd.wait_for("WPS: ✓  |  Server: ✗", 5s));
    EXPECT_TRUE(wd.has("  启动时 WPS 状态: 运行中  |  GUI 状态: 未运行"));
    EXPECT_FALSE(wd.has("启动 Server:"));
  }
  EXPECT_FALSE(health_ok(w.port, 1));
}

TEST(WatchdogRunTest, DataFolderFollowsTheServersRule) {
  // An empty --data-dir counts as absent: LARKSPAN_DATA_DIR decides, as it
  // does for the server, and the log goes below it.
  World w;
  fs::path env_dir = w.tmp.path() / "from-env";
  struct EnvDir {
    std::optional<std::string> saved = platform::getenv_str("LARKSPAN_DATA_DIR");
    explicit EnvDir(const fs::path& p) { platform::setenv_str("LARKSPAN_DATA_DIR", p.string()); }
    ~EnvDir() {
      if (saved) platform::setenv_str("LARKSPAN_DATA_DIR", *saved);
    }
  } env(env_dir);
  Watchdog wd(w, {"--once", "--no-status-server"}, {}, {}, std::string());
  ASSERT_TRUE(wd.wait_exit());
  EXPECT_TRUE(wd.wait_for("  Data Dir: " + env_dir.string(), 5s));
  EXPECT_TRUE(fs::exists(env_dir / "logs" / "watchdog.log"));
  EXPECT_FALSE(fs::exists(w.data));
}

TEST(WatchdogRunTest, WithoutAServerBesideItTheWatchdogExitsOne) {
  World w;
  fs::create_directories(w.tmp.path() / "alone");
  fs::copy_file(std::string(LARKSPAN_BIN_DIR) + "/larkspan-watchdog", w.tmp.path() / "alone" / "larkspan-watchdog");
  Watchdog wd(w, {}, w.tmp.path() / "alone" / "larkspan-watchdog", w.tmp.path() / "alone");
  auto st = wd.wait_exit();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 1);
  EXPECT_TRUE(wd.wait_for("错误: 无法找到 larkspan-server，看门狗退出", 5s));
  EXPECT_TRUE(wd.has("  CWD: " + (w.tmp.path() / "alone").string()));
  EXPECT_TRUE(wd.has("  frozen: False"));
  EXPECT_FALSE(wd.has("状态端点已启动"));
}

}  // namespace
}  // namespace larkspan::watchdog
