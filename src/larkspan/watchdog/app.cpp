// The watchdog's start-up and its last-chance handlers.
#include "larkspan/watchdog/app.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>

#include "larkspan/common/command_line.h"
#include "larkspan/common/errors.h"
#include "larkspan/common/time.h"
#include "larkspan/db/data_dir.h"
#include "larkspan/launcher/packaging.h"
#include "larkspan/platform/instance_lock.h"
#include "larkspan/platform/paths.h"
#include "larkspan/watchdog/log.h"
#include "larkspan/watchdog/loop.h"
#include "larkspan/watchdog/probes.h"
#include "larkspan/watchdog/settings.h"
#include "larkspan/watchdog/state.h"
#include "larkspan/watchdog/status_server.h"

namespace larkspan::watchdog {

namespace fs = std::filesystem;

namespace {

// Copy of --debug for on_crash, which as a terminate handler can take no arguments.
bool g_debug = false;

// Waits for one line of standard input after the prompt; a closed input is
// an error like any other (it ends the program through the top-level handler).
void prompt_enter() {
  std::fputs("按 Enter 键退出...", stdout);
  std::fflush(stdout);
  std::string line;
  if (!std::getline(std::cin, line)) throw OSError("EOF when reading a line");
}

// Rethrows the stored exception to learn its type. A null pointer and an exception not derived
// from std::exception both fall through to the fixed text.
std::string error_report(std::exception_ptr ep) {
  try {
    if (ep) std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return error_kind(e) + ": " + e.what();
  } catch (...) {
  }
  return "Exception: unknown";
}

// Terminate handler, so it must neither return nor throw: a failure to log or to read the key is
// swallowed. _Exit runs no static destructors, which other threads might still depend on, and need
// not flush stdio, hence the explicit fflush.
[[noreturn]] void on_crash() {
  try {
    log("未捕获异常:\n" + error_report(std::current_exception()));
    if (g_debug) prompt_enter();
  } catch (...) {
  }
  std::fflush(stdout);
  std::_Exit(1);
}

// A console break (SIGINT) ends the watchdog with its own line; the server
// it started keeps running.
void watch_interrupts() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  // Must run before further threads are created, because a new thread inherits its creator's mask.
  // A thread that left SIGINT unblocked could take the signal with its default action, ending the
  // process without the log line.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    // sigwait returns nonzero on error, in which case no signal was taken, so the wait is
    // repeated.
    while (sigwait(&set, &sig) != 0) {
    }
    log("看门狗收到中断信号，退出");
    std::fflush(stdout);
    std::_Exit(0);
  }).detach();
}

// Uses the same epoch and unit as SystemClock::now, because the idle heartbeat subtracts
// start_time from that clock.
double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

const char* running_text(bool b) { return b ? "运行中" : "未运行"; }

// The steps depend on their order: the data directory is settled before the log that lives in it,
// and the log is opened before the lock so that a refused start is recorded. The lock comes before
// any probing or serving, so a second instance leaves without touching the server.
int run(int argc, char** argv) {
  CLI::App app{"澜岫题库独立看门狗 — 监控 WPS 进程并管理后端 Server 生命周期", "larkspan-watchdog"};
  int port = DEFAULT_PORT, status_port = STATUS_PORT;
  std::string data_dir_opt;
  bool debug = false, once = false, no_status_server = false, portable = false;
  app.add_option("--port", port, "后端端口");
  app.add_option("--data-dir", data_dir_opt, "数据目录路径");
  app.add_option("--status-port", status_port, "状态端点端口");
  app.add_flag("--debug", debug, "调试模式：异常时暂停等待按键（防止窗口闪退）");
  app.add_flag("--once", once, "只执行一次检测后退出（调试用）");
  app.add_flag("--no-status-server", no_status_server, "禁用状态端点 HTTP 服务");
  app.add_flag("--portable", portable, "便携模式：不注册开机自启，数据目录优先使用 exe 同级 data/");
  if (auto status = cli::parse(app, argc, argv)) return *status;
  g_debug = debug;
  if (argc > 0) platform::set_invocation(argv[0]);
  ::signal(SIGPIPE, SIG_IGN);

  // Has to be set before resolve_data_dir, which gives this variable precedence; that is how the
  // option overrides the default directory.
  if (!data_dir_opt.empty()) platform::setenv_str("LARKSPAN_DATA_DIR", data_dir_opt);
  const std::string data_dir = resolve_data_dir();
  init_logging(data_dir);

  platform::InstanceLock::Result lock_result;
  std::string lock_error;
  // Static, so the lock stays held after run returns, including while watchdog_main waits for a
  // key after a fatal error.
  static std::unique_ptr<platform::InstanceLock> guard = platform::InstanceLock::try_acquire(
      platform::instance_lock_path(INSTANCE_LOCK_NAME), lock_result, lock_error);
  // A lock that could not be created is treated like one that is held: not running is preferred to
  // two watchdogs managing the same server.
  if (lock_result != platform::InstanceLock::Result::Acquired) {
    if (lock_result == platform::InstanceLock::Result::Held) {
      log("已有 watchdog 实例在运行（Mutex），退出");
    } else {
      log("Mutex 创建失败 (GetLastError=" + lock_error + ")，为安全起见假定已有实例在运行，退出");
    }
    if (debug) prompt_enter();
    return 1;
  }

  WatchdogState& state = watchdog_state();
  state.start_time = wall_now();
  state.pid = ::getpid();
  // Covers exceptions that escape on other threads; those on the main thread are caught by
  // supervise or watchdog_main.
  std::set_terminate(on_crash);
  watch_interrupts();

  auto server_exe = find_server_exe();
  if (!server_exe || server_exe->empty()) {
    std::error_code ec;
    fs::path argv0 = argc > 0 ? fs::path(argv[0]) : fs::path();
    log("错误: 无法找到 " + server_file_name() + "，看门狗退出");
    log("  argv[0]: " + argv0.string());
    log("  executable: " + platform::executable_path().string());
    log("  CWD: " + fs::current_path(ec).string());
    log("  argv0 目录: " + fs::absolute(argv0, ec).parent_path().string());
    log(std::string("  frozen: ") + (launcher::is_frozen() ? "True" : "False"));
    if (debug) prompt_enter();
    return 1;
  }

  const Timings timings = timings_from_environment();
  const ClientNames names = client_names_from_environment();
  // Static because the status server is given its address and may still use it after run has
  // returned.
  static SystemProbes probes(names, timings, port, [](const std::string& m) { log(m); });

  log("澜岫题库看门狗 v1.0");
  log("  PID: " + std::to_string(::getpid()));
  log("  Server: " + *server_exe);
  log("  Port: " + std::to_string(port));
  log(std::string("  模式: ") + (portable ? "便携模式（不注册开机自启）" : "标准模式"));
  log("  Data Dir: " + data_dir);
  bool wps_now = probes.wps_running();
  bool gui_now = probes.gui_running();
  log(std::string("  启动时 WPS 状态: ") + running_text(wps_now) + "  |  GUI 状态: " + running_text(gui_now));

  if (!no_status_server) {
    StatusContext ctx;
    ctx.state = &state;
    ctx.probes = &probes;
    // A wake-up acts on the port this watchdog supervises.
    ctx.server_port = port;
    ctx.health_timeout = timings.health_timeout;
    ctx.find_server_exe = find_server_exe;
    ctx.resolve_data_dir = resolve_data_dir;
    ctx.log = [](const std::string& m) { log(m); };
    start_status_server(status_port, std::move(ctx));
  }

  // The one-shot check ends before supervise, so it starts and stops no server, and it returns 0
  // whatever the probes found.
  if (once) {
    bool wps = probes.wps_running();
    bool up = probes.server_running(port, timings.health_timeout);
    log(std::string("WPS: ") + (wps ? "✓" : "✗") + "  |  Server: " + (up ? "✓" : "✗"));
    return 0;
  }

  LoopConfig config;
  config.server_exe = *server_exe;
  config.port = port;
  config.data_dir = data_dir;
  config.status_port = status_port;
  config.names = names;
  SystemClock clock;
  int rc = supervise(config, timings, probes, clock);
  if (debug) prompt_enter();
  return rc;
}

}  // namespace

// Supervisor::run has no normal return, so the return of 1 is reached only after a caught
// exception. Anything not derived from std::exception passes through to the caller.
int supervise(const LoopConfig& config, const Timings& timings, Probes& probes, Clock& clock) {
  try {
    Supervisor sup(config, timings, probes, clock, watchdog_state(), [](const std::string& m) { log(m); });
    sup.run();
  } catch (const std::exception&) {
    log("看门狗异常退出:\n" + error_report(std::current_exception()));
  }
  return 1;
}

std::string resolve_data_dir() { return db::get_data_dir().string(); }

std::optional<std::string> find_server_exe() { return launcher::find_executable_in_siblings(server_file_name()); }

// The last handler formats its own line and writes it to standard output without going through
// log. It waits for a key even without --debug, and the inner try keeps a closed input, which
// makes prompt_enter throw, from changing the exit status of 1.
int watchdog_main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (...) {
    try {
      std::string line = "[" + local_time_format("%Y-%m-%d %H:%M:%S") +
                         "] [watchdog] 致命错误: " + error_report(std::current_exception()) + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
      prompt_enter();
    } catch (...) {
    }
    return 1;
  }
}

}  // namespace larkspan::watchdog
