// BackendController: starting, stopping and restarting the server, and
// freeing its port.
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "larkspan/backend/controller.h"
#include "larkspan/backend/http_probe.h"
#include "larkspan/backend/port_sweep.h"

namespace larkspan::backend {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int MAX_SPAWN_ATTEMPTS = 3;
constexpr int kHealthChecks = 59;
constexpr double kCheckStep = 0.5;
// The start-up window of one attempt: the first pause and 59 checks 0.5 s
// apart, as a deadline, so a hanging health answer cannot stretch it.
constexpr double kStartWindow = kCheckStep + kHealthChecks * kCheckStep;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

bool BackendController::backend_port_listening() const { return port_accepts(port, 0.3); }

void BackendController::sweep_server_port(const char* found_message) {
  sweep_port(
      port, our_exe_names(), log_,
      [&](std::int64_t pid) {
        if (std::string(found_message) == "backend")
          log_->info("检测到后端端口 {} 残留进程 PID={}，清理中", port, pid);
        else
          log_->info("检测到 Server 残留进程 PID={} 在端口 {}，清理中", pid, port);
      },
      OwnerCheck{"/health", data_dir});
}

void BackendController::kill_backend_port() { sweep_server_port("backend"); }

void BackendController::kill_server_by_port() { sweep_server_port("server"); }

bool BackendController::wait_for_backend_port_release(double timeout, double interval) {
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
  while (Clock::now() < deadline) {
    if (!backend_port_listening()) return true;
    if (!sleep_unless_stopping(interval)) return false;
  }
  log_->warn("后端端口 {} 在 {:.1f}s 内未释放", port, timeout);
  return false;
}

bool BackendController::wait_for_server_port_release(double timeout, double interval) {
  auto t0 = Clock::now();
  auto deadline = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
  while (Clock::now() < deadline) {
    if (!port_accepts(port, 0.5)) {
      log_->debug("Server 端口 {} 已释放 (等待 {:.1f}s)", port, seconds_since(t0));
      return true;
    }
    if (!sleep_unless_stopping(interval)) return false;
  }
  log_->warn("Server 端口 {} 在 {:.1f}s 内未释放", port, timeout);
  return false;
}

std::string BackendController::prepare_backend_port() {
  if (!backend_port_listening()) return "free";
  if (port_is_other_users(port)) {
    log_->warn("后端端口 {} 已被另一位用户的程序占用，不使用也不结束它", port);
    return "foreign";
  }
  auto found = server_on_port(2.0);
  if (found.ours) return "reuse";
  if (found.healthy) {
    log_->warn("后端端口 {} 上是另一个数据目录（{}）的 Server，不使用也不结束它", port, found.data_dir.value_or("未知"));
    return "foreign";
  }
  // Only a program of ours is swept and replaced; another program's server
  // would make every server of ours exit at once, start after start.
  if (!our_program_on_port()) {
    log_->warn("后端端口 {} 被其他程序（不是澜岫题库后端）占用，不使用也不结束它", port);
    return "foreign";
  }
  log_->warn("后端端口 {} 被残留进程占用且健康检查失败，清理后重试", port);
  kill_backend_port();
  wait_for_backend_port_release(5.0);
  return "cleaned";
}

std::string BackendController::spawn_server_once() {
  // Child creation is exclusive, but the port preparation (probe, health
  // check, sweep, release wait) runs without the lock: other callers wait on
  // the "spawning" flag instead.
  {
    std::unique_lock lk(lock_);
    spawn_cv_.wait(lk, [&] { return !spawning_; });
    if (process_ && !process_->poll()) {
      log_->info("后端进程已在运行中，跳过 spawn，锁外做健康检查 + 启动 PW");
      return "running";
    }
    std::error_code ec;
    if (!fs::is_regular_file(server_exe, ec)) {
      log_->error("Server exe 不存在: {}", server_exe);
      return "missing";
    }
    spawning_ = true;
  }
  FlagReset done{lock_, spawn_cv_, spawning_};

  std::string prepared = prepare_backend_port();
  if (prepared == "reuse") {
    log_->info("后端端口 {} 已有健康 Server 在运行，复用（不重复启动）", port);
    return "running";
  }
  if (prepared == "foreign") return "foreign";
  fs::create_directories(data_dir);
  std::vector<std::string> argv = {server_exe, "--port", std::to_string(port), "--data-dir", data_dir};
  // A plug-in worker port other than the usual one is handed on, so the
  // server starts its plug-in worker where this controller looks for it.
  if (opts_.pw_port != PLUGIN_WORKER_PORT) {
    argv.push_back("--plugin-worker-port");
    argv.push_back(std::to_string(opts_.pw_port));
  }
  std::string joined;
  for (const auto& a : argv) joined += (joined.empty() ? "" : " ") + a;
  log_->info("启动后端: {}", joined);
  std::lock_guard lk(lock_);
  try {
    platform::ProcessOptions o;
    o.argv = argv;
    o.stdin_mode = platform::StreamMode::Null;
    o.stdout_mode = platform::StreamMode::Pipe;
    o.stderr_mode = platform::StreamMode::Stdout;
    process_ = platform::Process::spawn(o);
  } catch (const std::exception& e) {
    log_->error("启动后端失败: {}", e.what());
    process_.reset();
    return "error";
  }
  drain_ = start_drain(process_, false);
  return "spawned";
}

bool BackendController::start() {
  for (int attempt = 1; attempt <= MAX_SPAWN_ATTEMPTS; ++attempt) {
    std::string outcome = spawn_server_once();
    if (outcome == "missing" || outcome == "foreign") return false;
    if (outcome == "error") {
      if (attempt < MAX_SPAWN_ATTEMPTS) {
        double pause = 1.5 * attempt;
        log_->warn("Server 进程创建失败 (第 {}/{} 次)，{:.1f}s 后重试...", attempt, MAX_SPAWN_ATTEMPTS, pause);
        if (!sleep_unless_stopping(pause)) return false;
        continue;
      }
      return false;
    }
    auto t0 = Clock::now();
    auto deadline = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kStartWindow));
    if (!sleep_unless_stopping(kCheckStep)) return false;
    bool crashed = false;
    for (int n = 1; n <= kHealthChecks && Clock::now() < deadline; ++n) {
      std::shared_ptr<platform::Process> proc;
      {
        std::lock_guard lk(lock_);
        proc = process_;
      }
      if (proc) {
        if (auto st = proc->poll()) {
          // A child that exits may have found the port taken by a server
          // that answers: adopt that one instead of sweeping it.
          if (is_running()) {
            log_->info("后端进程已退出 (exit_code={})，端口 {} 上已有健康 Server，复用", st->describe(), port);
            {
              std::lock_guard lk(lock_);
              if (process_ == proc) process_.reset();
            }
          } else {
            log_->error("后端进程已退出 (exit_code={}, 第 {}/{} 次尝试)", st->describe(), attempt,
                        MAX_SPAWN_ATTEMPTS);
            std::lock_guard lk(lock_);
            if (process_ == proc) process_.reset();
            crashed = true;
            break;
          }
        }
      }
      if (is_running()) {
        log_->info("后端启动成功 (第 {} 次尝试, 第 {} 次检测, 耗时 {:.1f}s)", attempt, n, n * kCheckStep + 0.5);
        run_in_background([this] { start_pw_via_server(); });
        start_heartbeat();
        return true;
      }
      if (!sleep_unless_stopping(kCheckStep)) return false;
    }
    if (crashed) {
      if (attempt < MAX_SPAWN_ATTEMPTS) {
        double pause = 2.0 * attempt;
        kill_backend_port();
        wait_for_backend_port_release(5.0);
        log_->warn("Server 启动期间崩溃，{:.1f}s 后重试 spawn（第 {}/{} 次）...", pause, attempt,
                   MAX_SPAWN_ATTEMPTS);
        if (!sleep_unless_stopping(pause)) return false;
        continue;
      }
      log_->error("Server 连续 {} 次启动均崩溃，放弃", MAX_SPAWN_ATTEMPTS);
      return false;
    }
    log_->warn("后端启动超时（~30s），进程仍在运行，交由补偿线程继续检测");
    return is_running();
  }
  return false;
}

bool BackendController::force_kill() {
  {
    std::lock_guard lk(lock_);
    process_.reset();
  }
  kill_server_by_port();
  kill_pw_port();
  return !is_running();
}

// The server is shared with the office suite's add-in. It keeps running,
// and only the handle is dropped, while the office suite runs and the
// watchdog answers, or when the program closes and the watchdog answers.
// Otherwise our own child is killed with its tree and the port swept; with
// no child of ours, the forced kill sweeps our server port and our plug-in
// worker port. Nothing is ended by program name: a server of this user on
// another port, with its own data folder, is someone else's. The status
// poll always stops and the server is always asked to stop the plug-in
// worker first.
bool BackendController::stop(bool for_shutdown) {
  stop_heartbeat();
  stop_pw_via_server(for_shutdown ? 2.0 : 10.0);
  auto forget = [&] {
    std::unique_lock lk(lock_);
    spawn_cv_.wait(lk, [&] { return !spawning_; });
    process_.reset();
  };
  if (is_wps_running() && is_watchdog_running()) {
    log_->info("WPS 加载项仍在运行且有看门狗托管，GUI 关闭保留共享 Server（交 watchdog 管理）");
    forget();
    return true;
  }
  if (for_shutdown && is_watchdog_running()) {
    log_->info("watchdog 托管 Server 生命周期，GUI 关闭释放引用（交 watchdog 宽限期内停止）");
    forget();
    return true;
  }
  // The handle is taken under the lock (after a creation in progress); the
  // kill and the wait for the child run without it.
  std::shared_ptr<platform::Process> proc;
  std::shared_ptr<Drain> drain;
  {
    std::unique_lock lk(lock_);
    spawn_cv_.wait(lk, [&] { return !spawning_; });
    proc.swap(process_);
    drain = drain_;
  }
  if (!proc) return force_kill();
  try {
    log_->info("停止后端 (PID: {})", proc->pid());
    proc->kill_tree();
    if (!proc->wait(1.0)) log_->warn("后端进程树未在 1s 内退出（已通过 taskkill 强制终止）");
  } catch (const std::exception& e) {
    log_->error("停止后端异常: {}", e.what());
  }
  kill_server_by_port();
  if (drain) {
    auto until = Clock::now() + std::chrono::milliseconds(500);
    while (!drain->done && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // On the close path too: a tree kill here does not reach a plug-in worker
  // that leads a process group of its own (the server's, or the one this
  // program started), and one left behind would hold its port. Only the
  // port is swept: plug-in workers of other servers of this user stay.
  kill_pw_port();
  return true;
}

bool BackendController::restart() {
  log_->info("重启后端...");
  stop();
  kill_pw_port();
  wait_for_pw_port_release(5.0);
  wait_for_server_port_release(5.0);
  return start();
}

}  // namespace larkspan::backend
