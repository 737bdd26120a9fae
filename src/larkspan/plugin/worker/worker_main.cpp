/*
 * Start-up runs in a fixed order on the main thread: signals are blocked, options read, plug-ins
 * loaded into one registry, and then an HTTP thread and, where task types exist, the task poller
 * start on top of it. The main thread then sleeps until a stop signal arrives. Request handling
 * sees the registry and the dispatcher's load through a WorkerContext that lives in the main
 * function's frame. On a stop the HTTP side ends first and the tasks second, and the process
 * leaves without unwinding that frame.
 */
#include "larkspan/plugin/worker/worker_main.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include "larkspan/common/command_line.h"
#include "larkspan/common/logging.h"
#include "larkspan/common/strings.h"
#include "larkspan/launcher/plugin_worker_key.h"
#include "larkspan/platform/paths.h"
#include "larkspan/plugin/loader.h"
#include "larkspan/plugin/lua_runtime.h"
#include "larkspan/plugin/registry.h"
#include "larkspan/plugin/worker/request_handler.h"
#include "larkspan/plugin/worker/task_dispatch.h"
#include "larkspan/http/http_server.h"

namespace larkspan::plugin_worker {

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get_logger("larkspan.plugin.worker"); }

// The process's one registry: filled before any other thread starts, only
// read afterwards.
plugin::PluginRegistry& plugin_registry() {
  static plugin::PluginRegistry registry;
  return registry;
}

void load_enabled_plugins() { plugin::load_plugins(plugin_registry()); }

// _Exit runs no destructors or atexit handlers and need not flush stdio, so whatever is still
// buffered has to be pushed out by hand first.
[[noreturn]] void exit_now(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  logging::flush();
  // Request threads are daemon threads: they must not hold the exit up.
  std::_Exit(code);
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::vector<std::string> parts;
  for (const auto& n : names) parts.push_back("'" + n + "'");
  return "[" + str::join(parts, ", ") + "]";
}

}  // namespace

int plugin_worker_main(int argc, char** argv) {
  // SIGINT and SIGTERM are taken by the main thread alone (sigwait below);
  // every thread started from here inherits the blocked mask.
  sigset_t stop_set;
  sigemptyset(&stop_set);
  sigaddset(&stop_set, SIGINT);
  sigaddset(&stop_set, SIGTERM);
  // From here on a stop signal stays pending until sigwait takes it, so a SIGTERM that arrives
  // while plug-ins load still leads to the ordinary shutdown below.
  pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  platform::set_invocation(argc > 0 ? argv[0] : nullptr);

  CLI::App app{"澜岫题库 Plugin Worker — 插件路由 + 插件任务执行", "larkspan-plugin-worker"};
  int port = kPluginWorkerDefaultPort;
  std::string data_dir;
  bool no_poll = false, verbose = false;
  app.add_option("--port", port, "HTTP 端口（默认 " + std::to_string(kPluginWorkerDefaultPort) + "）");
  app.add_option("--data-dir", data_dir, "数据目录路径（覆盖环境变量 LARKSPAN_DATA_DIR）");
  app.add_flag("--no-poll", no_poll, "禁用任务轮询（调试模式）");
  app.add_flag("-v,--verbose", verbose, "启用详细日志输出");
  if (auto status = cli::parse(app, argc, argv)) return *status;
  // 0 passes this check; the port given to the context and the log is read back from the server,
  // not from this option.
  if (port < 0 || port > 65535) {
    std::cerr << "larkspan-plugin-worker: error: --port 无效: " << port << "\n";
    return 2;
  }
  if (!data_dir.empty()) platform::setenv_str("LARKSPAN_DATA_DIR", data_dir);
  // The forwarder's key, from whoever started this worker; kept from the
  // task workers started from here.
  std::string forwarder_key = platform::getenv_str(launcher::kPluginWorkerKeyEnv).value_or("");
  platform::unsetenv_str(launcher::kPluginWorkerKeyEnv);

  logging::Level level = verbose ? logging::Level::Debug : logging::Level::Info;
  logging::configure_stderr({"[plugin-worker] %(asctime)s %(levelname)s: %(message)s", "%H:%M:%S", level});
  logging::set_level(level);

  // A missing key is no reason to stop: loading, serving and task polling go on as usual.
  if (forwarder_key.empty())
    log()->warn("未收到转发凭据（{}）：插件路由与插件设置路由不会回应任何请求；请由澜岫题库的 Server 或窗口启动 Plugin Worker",
                launcher::kPluginWorkerKeyEnv);

  auto& registry = plugin_registry();
  log()->info("加载插件...");
  // A failed load does not end the worker. The task types below are read from whatever the
  // registry holds at that point.
  try {
    load_enabled_plugins();
  } catch (const std::exception& e) {
    std::string details = e.what();
    if (auto* pe = dynamic_cast<const plugin::PluginCodeError*>(&e)) details += "\n" + pe->trace();
    log()->error("插件加载失败: {}", details);
    log()->warn("插件加载异常，Plugin Worker 将以无插件模式运行（P9: 错误隔离）");
  }
  auto types = registry.list_task_types();
  if (!types.empty()) log()->info("已注册插件任务: {}", quoted_list(types));
  else log()->info("无已注册的插件任务");

  TaskDispatcher dispatcher(registry);
  WorkerContext ctx;
  ctx.registry = &registry;
  ctx.forwarder_key = forwarder_key;
  ctx.max_concurrent = dispatcher.max_concurrent();
  // A callback, because the number of running children changes between requests, while
  // max_concurrent is fixed and copied once.
  ctx.active_tasks = [&dispatcher] { return dispatcher.active_count(); };
  auto handler = build_plugin_handler(registry);

  std::unique_ptr<server::ThreadedHTTPServer> http;
  try {
    http = std::make_unique<server::ThreadedHTTPServer>(
        "127.0.0.1", port, [handler, &ctx](server::Request& req) { return serve_request(req, *handler, ctx); },
        send_bad_head);
  } catch (const std::exception& e) {
    log()->error("Plugin Worker 无法监听 127.0.0.1:{}: {}", port, e.what());
    // The poller has not started yet, so no task is claimed and there are no children to deal
    // with.
    exit_now(1);
  }
  // These settings and ctx.port are in place before the serving thread exists, so its first
  // request already sees them.
  http->set_refusal(refuse_connection);
  http->set_accept_timeout(std::chrono::seconds(1));
  ctx.port = http->port();
  pid_t pid = ::getpid();
  // An exception leaving a thread function would terminate the process; caught here, it is logged
  // and the main thread keeps waiting for its signal.
  std::thread http_thread([&http] {
    try {
      http->serve_forever();
    } catch (const std::exception& e) {
      log()->error("Plugin Worker HTTP 服务异常: {}", e.what());
    }
  });
  log()->info("Plugin Worker HTTP Server 已启动: http://127.0.0.1:{} (PID: {})", http->port(), pid);

  if (!no_poll && !types.empty()) {
    dispatcher.start();
    log()->info("插件任务轮询器已启动");
  } else if (no_poll) {
    log()->info("任务轮询已禁用 (--no-poll)");
  } else {
    log()->info("无插件任务，跳过任务轮询");
  }
  log()->info("Plugin Worker 就绪 (PID: {})", pid);

  int sig = 0;
  // sigwait returns 0 once it has taken a signal, so the loop repeats on an error alone.
  while (sigwait(&stop_set, &sig) != 0) {
  }
  log()->info("Plugin Worker 正在退出...");
  http->shutdown();
  http_thread.join();
  http.reset();  // the port is free from here on
  // Called explicitly because exit_now skips the dispatcher's destructor; without it running
  // children would keep their rows unfinished. It can wait for the whole stop budget.
  dispatcher.stop();
  exit_now(0);
}

}  // namespace larkspan::plugin_worker
