/*
 * Runs the HTTP server process from its command line to its exit. main stores the options in
 * process-wide settings, opens the user configuration, probes the port, sets up logging and then
 * either serves or, with --reload, watches the sources and restarts a child server. Stop signals
 * are blocked at the very start, so that one chosen place waits for them: a thread in start_server
 * or the loop in run_dev_reload. The order in main matters, since the data folder must be set
 * before its first use and the port probed before the log file is touched.
 */
#include "larkspan/server/server_main.h"

#include <netdb.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "larkspan/common/command_line.h"
#include "larkspan/common/logging.h"
#include "larkspan/common/time.h"
#include "larkspan/platform/paths.h"
#include "larkspan/platform/process.h"
#include "larkspan/server/api_handler.h"
#include "larkspan/http/http_server.h"
#include "larkspan/db/connection.h"
#include "larkspan/db/data_dir.h"
#include "larkspan/db/task_claim.h"
#include "larkspan/db/tasks.h"
#include "larkspan/db/user_config.h"
#include "larkspan/launcher/packaging.h"
#include "larkspan/server/plugin_host.h"
#include "larkspan/server/plugin_supervisor.h"
#include "larkspan/server/server_state.h"
#include "larkspan/server/storage_fault.h"
#include "larkspan/server/routes/auto_snapshot.h"
#include "larkspan/version.h"

namespace larkspan::server {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get_logger("larkspan.server"); }

// A numeric loopback address for --host: a loopback IPv4 address as given,
// "localhost" as 127.0.0.1; no value for anything else.
std::optional<std::string> loopback_host(const std::string& host) {
  if (is_loopback_ipv4(host)) return host;
  std::string lower;
  // The cast matters because tolower is undefined for negative values, which plain char can hold
  // for non-ASCII bytes.
  for (char c : host) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "localhost") return std::string("127.0.0.1");
  return std::nullopt;
}

// A new thread inherits the mask of the one that creates it, so this must run before other threads
// start. A thread without the mask could take SIGINT or SIGTERM by its default action and end the
// process without the shutdown steps.
void block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// _Exit runs no destructors or atexit handlers and need not flush stdio, so output and logs are
// flushed by hand first. It does not return.
void run_and_exit(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  logging::flush();
  // Request threads are daemon threads: they neither hold the exit up nor see
  // the process's objects torn down under them.
  std::_Exit(code);
}

// Runs the server as a child process and restarts it when a watched source gets a newer write
// time. The child gets no --reload, so it serves instead of watching in turn. A --data-dir value
// is not passed as an argument either; main has already put it into LARKSPAN_DATA_DIR.
void run_dev_reload(const std::string& host, int port, bool verbose, bool with_plugin_worker) {
  if (is_frozen_detect()) {
    log()->error("--reload 仅支持开发模式，编译后的 exe 不支持热重载。");
    run_and_exit(1);
  }
  fs::path watched = fs::absolute(fs::path(kSourceRoot) / "src" / "larkspan");
  fs::path script = fs::path(kSourceRoot) / "scripts" / "run-server.sh";
  std::vector<std::string> argv;
  if (fs::exists(script)) {
    argv = {"bash", script.string(), "--host", host, "--port", std::to_string(port)};
  } else {
    argv = {platform::executable_path().string(), "--host", host, "--port", std::to_string(port)};
  }
  if (verbose) argv.push_back("--verbose");
  if (with_plugin_worker) argv.push_back("--with-plugin-worker");
  // Settings at their default are left out, as the child's own option parsing fills in the same
  // value.
  if (plugin_worker_port() != PLUGIN_WORKER_PORT) {
    argv.push_back("--plugin-worker-port");
    argv.push_back(std::to_string(plugin_worker_port()));
  }
  if (max_body_mib() != kDefaultMaxBodyMiB) {
    argv.push_back("--max-body-mb");
    argv.push_back(std::to_string(max_body_mib()));
  }

  // Takes a snapshot of path and write time for the .cpp and .h files, leaving out paths that
  // contain "/build". A directory error ends the scan early with what was found so far, and a file
  // whose time cannot be read is skipped, as may happen when an editor replaces it.
  auto collect = [&]() {
    std::vector<std::pair<std::string, fs::file_time_type>> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(watched, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      std::string p = it->path().string();
      auto ext = it->path().extension().string();
      if (ext != ".cpp" && ext != ".h") continue;
      if (p.find("/build") != std::string::npos) continue;
      std::error_code e2;
      auto t = fs::last_write_time(it->path(), e2);
      if (!e2) out.emplace_back(p, t);
    }
    return out;
  };
  auto spawn = [&]() {
    platform::ProcessOptions o;
    o.argv = argv;
    o.stdout_mode = platform::StreamMode::Inherit;
    o.stderr_mode = platform::StreamMode::Inherit;
    return platform::Process::spawn(o);
  };
  // Gives the child five seconds to end by itself before its process tree is killed. A restart
  // also waits after the kill, so the old server is gone before the new one wants the port; on
  // final shutdown there is no need to.
  auto stop = [](const std::shared_ptr<platform::Process>& child, bool wait_after_kill) {
    child->terminate();
    if (!child->wait(5.0)) {
      child->kill_tree();
      if (wait_after_kill) child->wait();
    }
  };
  auto record = collect();
  log()->info("Watching {} for changes", watched.string());
  log()->info("Press Ctrl+C to stop (watcher + server).");
  auto child = spawn();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  for (;;) {
    // The wait for a stop signal doubles as the one-second polling interval: sigtimedwait returns
    // the signal's number, or -1 when the time runs out.
    timespec ts{1, 0};
    if (sigtimedwait(&set, nullptr, &ts) > 0) {
      log()->info("Shutting down watcher...");
      stop(child, false);
      return;
    }
    auto now = collect();
    std::map<std::string, fs::file_time_type> prev(record.begin(), record.end());
    std::string changed;
    for (const auto& [p, t] : now) {
      auto it = prev.find(p);
      // Only a file known from the previous scan with a later time counts as a change. A file that
      // was just added or removed enters the record below without a restart; a later edit of an
      // added file then triggers one.
      if (it != prev.end() && t > it->second) {
        changed = p;
        break;
      }
    }
    if (changed.empty()) {
      record = now;
      continue;
    }
    log()->info("[RELOAD] Detected change: {}", fs::path(changed).filename().string());
    log()->info("Restarting server...");
    stop(child, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Scanned again after the pause, so that files saved in the same burst as the first change do
    // not cause a second restart.
    record = collect();
    child = spawn();
  }
}

}  // namespace

bool is_frozen_detect() { return launcher::is_frozen(); }

// Call this once logging is set up and the port is known, since the banner goes through the logger
// and shows that port.
void print_endpoints(const std::string& host, int port) {
  static const char* const lines[] = {
#include "banner_lines.inc"
  };
  log()->info("Server starting on http://{}:{}", host, port);
  log()->info("Version: {}", kVersion);
  log()->info("Endpoints:");
  for (const char* l : lines) log()->info("{}", l);
  log()->info("  ANY  /__plugin__/*                     → Plugin Worker proxy (port {})", plugin_worker_port());
  // Plug-ins are loaded by the start-up thread after the banner: no plug-in
  // lines appear here at start-up.
  log()->info("Press Ctrl+C to stop.");
}

// Sends log lines to standard output and to server.log in the data folder. The two are set up
// separately: when the file cannot be used, a warning goes to standard error and the server runs
// on with standard output alone.
void setup_logging(bool verbose) {
  logging::Level level = verbose ? logging::Level::Debug : logging::Level::Info;
  fs::path log_dir = db::get_data_dir() / "logs";
  logging::reset();
  logging::set_level(level);
  // Static, so it outlives this function and the callback can use it without a capture. Holding it
  // over the three calls keeps a line and its newline together when several threads log.
  static std::mutex out_mu;
  logging::add_callback_sink(
      [](logging::Level, const std::string&, const std::string& line) {
        std::lock_guard<std::mutex> lock(out_mu);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
      },
      logging::SinkSpec{"%(message)s", "", level});
  try {
    fs::create_directories(log_dir);
    fs::path file = log_dir / "server.log";
    {
      // Writing the start mark first shows whether the file can be opened and written, as a stream
      // by itself reports failure only through its state. The inner block closes the stream before
      // the log sink is added for the same file.
      std::ofstream out(file, std::ios::app | std::ios::binary);
      if (!out) throw OSError(std::string("无法打开日志文件: ") + std::strerror(errno));
      out << "\n" << std::string(60, '=') << "\n"
          << "[" << local_time_hms() << "] larkspan-server 启动 (PID: " << ::getpid() << ")\n";
      if (!out) throw OSError("写入日志文件失败");
    }
    logging::add_file_sink(file, logging::SinkSpec{"%(asctime)s [%(levelname)s] %(name)s: %(message)s",
                                                   "%H:%M:%S", level});
  } catch (const std::exception& e) {
    std::cerr << "[server] 警告: 文件日志初始化失败 (log_dir=" << log_dir.string() << "): " << e.what() << "\n"
              << typeid(e).name() << ": " << e.what() << "\n";
    std::cerr.flush();
  }
}

// Serves until a stop signal arrives or serving throws, and blocks the calling thread meanwhile.
// Both ways out record waiting snapshots first and then stop the plug-in worker; an exception goes
// on to main, which exits with 1.
void start_server(const std::string& host, int port, bool auto_start_pw) {
  ConnectionLimits limits = ConnectionLimits::from_environment();
  limits.max_body_bytes = max_body_bytes();
  // The total for bodies held at once must hold at least one body of the largest size. With a
  // total of 100 MiB and a body limit of 256 MiB, the total is raised to 256 MiB.
  limits.body_bytes_in_flight = std::max(limits.body_bytes_in_flight, limits.max_body_bytes);
  ThreadedHTTPServer server(host, port, handle_request, handle_bad_head, limits);
  server.set_refusal(refuse_connection);
  server.set_body_plan(request_body_limit);
  server.set_accept_timeout(std::chrono::seconds(30));
  // With port 0 the system picks the port at bind, so this step and the banner ask the server for
  // it instead of using the argument.
  set_bound_address(server.host(), server.port());
  print_endpoints(host, server.port());
  // Detached, so serving begins without waiting for the start-up work.
  std::thread([auto_start_pw] { background_init(auto_start_pw); }).detach();
  std::thread([&server]() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int sig = 0;
    // sigwait takes a blocked signal as a return value, so the shutdown below runs as ordinary
    // thread code, free of the limits of a signal handler. A nonzero result is an error, and the
    // wait is repeated.
    while (sigwait(&set, &sig) != 0) {
    }
    log()->info("Shutting down server.");
    server.shutdown();
  }).detach();
  try {
    server.serve_forever();
  } catch (...) {
    routes::flush_auto_snapshots();
    shutdown_plugin_worker();
    throw;
  }
  // Basket changes whose snapshot is still waiting are recorded before exit.
  routes::flush_auto_snapshots();
  shutdown_plugin_worker();
}

// Returns 2 for a refused host or port number and 1 for a failed start. A normal stop and a port
// already in use both exit with 0.
int main(int argc, char** argv) {
  block_stop_signals();
  // A parent that stopped reading our standard output must not kill the
  // server on its next log line.
  ::signal(SIGPIPE, SIG_IGN);
  if (argc > 0) platform::set_invocation(argv[0]);
  CLI::App app{"澜岫题库 HTTP API 服务器（WPS 加载项后端）", "larkspan-server"};
  std::string host = "127.0.0.1";
  int port = 9274;
  std::string data_dir;
  bool verbose = false, reload = false, with_plugin_worker = false;
  std::uint64_t max_body_mb = kDefaultMaxBodyMiB;
  int pw_port = PLUGIN_WORKER_PORT;
  app.add_option("--host", host, "监听地址（默认 127.0.0.1）");
  app.add_option("--port", port, "监听端口（默认 9274）");
  app.add_option("--data-dir", data_dir, "数据目录路径（覆盖环境变量 LARKSPAN_DATA_DIR）");
  // The upper bound of 2^20 MiB is 2^40 bytes, which leaves ample room in a 64-bit byte count.
  app.add_option("--max-body-mb", max_body_mb, "请求体大小上限，单位 MiB（默认 256）")
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1} << 20));
  app.add_option("--plugin-worker-port", pw_port, "Plugin Worker 端口（默认 19275）")
      ->check(CLI::Range(1, 65535));
  app.add_flag("-v,--verbose", verbose, "启用详细日志输出");
  app.add_flag("--reload", reload, "开发模式：监测源码变更时自动重启服务器");
  app.add_flag("--with-plugin-worker", with_plugin_worker,
               "随 Server 自动启动 Plugin Worker（默认关；插件是 GUI 独有功能，正常由 GUI 经端点驱动）");
  if (auto status = cli::parse(app, argc, argv)) return *status;
  // The server answers on loopback only.
  auto bind_host = loopback_host(host);
  if (!bind_host) {
    std::cerr << "[larkspan] 拒绝监听非本机地址 " << host << "：服务只允许绑定 127.0.0.1 或 localhost。\n";
    return 2;
  }
  if (port < 0 || port > 65535) {
    std::cerr << "[larkspan] 端口无效: " << port << "\n";
    return 2;
  }
  // Must come before the first use of the data folder below. An empty option leaves the
  // environment variable as it was.
  if (!data_dir.empty()) platform::setenv_str("LARKSPAN_DATA_DIR", data_dir);
  set_max_body_mib(max_body_mb);
  // Tests shorten (or, with 0, switch off) the settle time of automatic
  // basket snapshots.
  if (auto settle = platform::getenv_str("LARKSPAN_SNAPSHOT_SETTLE_MS"); settle && !settle->empty()) {
    try {
      // Text without a leading number, or a number out of range, throws and leaves the timing
      // unchanged. stoll stops at the first non-digit, so "250ms" counts as 250.
      routes::set_auto_snapshot_timing(std::chrono::milliseconds(std::stoll(*settle)));
    } catch (const std::exception&) {
    }
  }
  set_plugin_worker_port(pw_port);

  try {
    db::ensure_user_config_db();
  } catch (const std::exception& e) {
    // A full disk or a data folder that cannot be written does not keep the
    // server from starting: it serves what it can read, and every request
    // that meets the fault says so in plain words.
    auto fault = storage_fault(e);
    if (!fault) {
      std::cerr << "启动失败: " << e.what() << "\n";
      return 1;
    }
    std::cerr << "[larkspan] 警告: " << fault->message << "（" << db::get_data_dir().string()
              << "），服务照常启动，无法保存的操作将被拒绝: " << e.what() << "\n";
  }

  // Probed before logging and the check for lost workers, so a second start on a taken port ends
  // without writing to server.log or marking tasks of the running server.
  int err = probe_bind(*bind_host, port);
  if (err == EADDRINUSE) {
    std::cout << "[larkspan] 端口 " << port << " 已被占用，Server 可能已在运行中。退出。" << std::endl;
    run_and_exit(0);
  }
  if (err != 0) {
    std::cerr << "[larkspan] 无法绑定 " << *bind_host << ":" << port << ": " << std::strerror(err) << "\n";
    return 1;
  }

  // Requests take a bank's lock as soon as a worker's import lets go of it
  // between two runs of questions, instead of waiting out the workers.
  db::set_busy_poll(db::BusyPoll::Eager);
  try {
    setup_logging(verbose);
  } catch (const std::exception& e) {
    std::cerr << "启动失败: " << e.what() << "\n";
    return 1;
  }
  db::warn_if_data_dir_open(db::get_data_dir());
  // Tasks left running by a worker that ended while no server watched it.
  try {
    // A failure here is only logged, since the server can serve without this check.
    auto lost = db::fail_tasks_of_lost_workers();
    if (!lost.empty()) log()->warn("启动时发现 {} 个 Worker 已结束的运行中任务，已标记为 error", lost.size());
  } catch (const std::exception& e) {
    log()->warn("启动时检查运行中任务失败: {}", e.what());
  }
  if (reload) {
    // Returns after a stop signal has ended the child. The child runs main from the top, so it
    // does its own probe and logging setup.
    run_dev_reload(*bind_host, port, verbose, with_plugin_worker);
    run_and_exit(0);
  }
  try {
    start_server(*bind_host, port, with_plugin_worker);
  } catch (const std::exception& e) {
    log()->error("{}", e.what());
    std::cerr << "服务器异常退出: " << e.what() << "\n";
    run_and_exit(1);
  }
  try {
    // Runs after serving has ended. An error at this point is logged and does not change the exit
    // code.
    db::close_task_queue_log();
  } catch (const std::exception& e) {
    log()->warn("关闭任务队列日志失败: {}", e.what());
  }
  run_and_exit(0);
  return 0;
}

}  // namespace larkspan::server
