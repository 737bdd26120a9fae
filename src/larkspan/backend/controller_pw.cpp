// BackendController: the plug-in worker, started through the server or
// directly as the desktop program's own child, and its port clean-up.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "larkspan/backend/controller.h"
#include "larkspan/backend/http_probe.h"
#include "larkspan/backend/port_sweep.h"
#include "larkspan/launcher/data_dir_claim.h"
#include "larkspan/launcher/plugin_worker_key.h"
#include "larkspan/platform/process_table.h"

namespace larkspan::backend {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPwAttempts = 40;
constexpr double kPwStep = 0.5;
// The health window of one direct start: 40 probes 0.5 s apart, as a
// deadline, so probes that hang cannot stretch it.
constexpr double kPwWindow = kPwAttempts * kPwStep;

Clock::time_point after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

namespace {

// Another user's plug-in worker on our port is never asked anything.
HttpResult pw_health(int pw_port) {
  if (port_is_other_users(pw_port)) {
    HttpResult refused;
    refused.error_type = "PermissionError";
    refused.error_text = "端口 " + std::to_string(pw_port) + " 上是另一位用户的程序";
    return refused;
  }
  HttpRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(pw_port) + "/__health";
  r.timeout = 2.0;
  r.follow_redirects = false;
  r.keep_body = true;
  return http_request(r);
}

// The plug-in worker that answered serves `data_dir`: its health answer
// says so, or, for an answer that names no folder, its command line does.
bool serves_data_dir(const HttpResult& health, int pw_port, const std::string& data_dir) {
  if (health.failed() || health.status != 200) return false;
  auto theirs = launcher::health_data_dir(health.body);
  if (!theirs) {
    auto pids = platform::user_pids_listening_on(pw_port);
    if (pids.size() == 1) theirs = launcher::argv_data_dir(platform::user_process_arguments(pids[0]));
  }
  return theirs && launcher::same_data_dir(*theirs, data_dir);
}

// The one process of the current user's listening on the port was started
// for `data_dir` (its command line's --data-dir).
bool listener_serves_data_dir(int pw_port, const std::string& data_dir) {
  auto pids = platform::user_pids_listening_on(pw_port);
  if (pids.size() != 1) return false;
  auto theirs = launcher::argv_data_dir(platform::user_process_arguments(pids[0]));
  return theirs && launcher::same_data_dir(*theirs, data_dir);
}

// How long a plug-in worker of our data folder that does not answer its
// health probe is given before it counts as hung.
constexpr double kBusyGrace = 10.0;

// The data folder another plug-in worker on the port names, for the log.
std::string named_data_dir(const HttpResult& health) {
  return launcher::health_data_dir(health.body).value_or("未知");
}

HttpResult server_post(int port, const std::string& path, double timeout) {
  if (!port_is_current_users(port)) {
    HttpResult none;
    none.error_type = "ConnectionError";
    none.error_text = "端口 " + std::to_string(port) + " 上没有本用户的 Server";
    return none;
  }
  HttpRequest r;
  r.method = "POST";
  r.url = "http://127.0.0.1:" + std::to_string(port) + path;
  r.json_body = "{}";
  r.timeout = timeout;
  return http_request(r);
}

// A final status outside 2xx reads as a failure of the request.
HttpResult as_accepted(HttpResult r) {
  if (!r.failed() && (r.status < 200 || r.status > 299)) {
    r.error_type = "HTTPError";
    r.error_text = "HTTP Error " + std::to_string(r.status);
  }
  return r;
}

}  // namespace

void BackendController::start_pw_via_server() {
  auto r = as_accepted(server_post(port, "/api/plugin-worker/start", 15.0));
  if (!r.failed()) {
    log_->info("Plugin Worker 经 Server 端点启动，status={}", r.status);
    if (is_pw_healthy(8.0)) {
      log_->info("Plugin Worker 健康检查通过（经 Server 端点启动）");
      return;
    }
    log_->warn("Server 端点返回成功但 PW 健康检查失败，尝试 GUI 直启兜底");
  } else {
    log_->warn("Plugin Worker 端点启动失败（{}）: {}", r.error_type, r.error_text);
  }
  log_->info("尝试 GUI 直启 Plugin Worker...");
  if (start_pw())
    log_->info("Plugin Worker GUI 直启成功");
  else
    log_->warn("Plugin Worker GUI 直启也失败（PW exe 不存在或启动超时）");
}

bool BackendController::is_pw_healthy(double timeout, double interval) const {
  auto deadline = after(timeout);
  while (Clock::now() < deadline) {
    auto r = pw_health(opts_.pw_port);
    if (serves_data_dir(r, opts_.pw_port, data_dir)) return true;
    if (closing_) return false;
    std::this_thread::sleep_for(std::chrono::duration<double>(interval));
  }
  return false;
}

bool BackendController::start_pw() {
  // Direct starts are serialised by a flag, so the lock itself is never
  // held across the health windows.
  {
    std::unique_lock lk(pw_lock_);
    pw_cv_.wait(lk, [&] { return !pw_starting_; });
    pw_starting_ = true;
  }
  FlagReset done{pw_lock_, pw_cv_, pw_starting_};

  std::error_code ec;
  if (!pw_exe_ || pw_exe_->empty() || !fs::is_regular_file(*pw_exe_, ec)) {
    log_->debug("Plugin Worker exe 不存在，跳过启动");
    return false;
  }
  {
    std::lock_guard lk(pw_lock_);
    if (pw_process_ && !pw_process_->poll()) {
      log_->info("Plugin Worker 已在运行中");
      return true;
    }
    if (pw_process_) {
      log_->debug("Plugin Worker 旧进程已退出，清理引用");
      pw_process_.reset();
    }
  }
  if (port_is_other_users(opts_.pw_port)) {
    log_->warn("Plugin Worker 端口 {} 已被另一位用户的程序占用，不使用也不结束它", opts_.pw_port);
    return false;
  }
  if (port_accepts(opts_.pw_port, 0.5)) {
    log_->info("Plugin Worker 端口 {} 已被占用，跳过启动（可能由 Server 管理）", opts_.pw_port);
    auto r = pw_health(opts_.pw_port);
    if (serves_data_dir(r, opts_.pw_port, data_dir)) {
      log_->info("Plugin Worker 健康检查通过（由 Server 管理）");
      return true;
    }
    if (!r.failed() && r.status == 200) {
      // Another data folder's plug-in worker: neither used nor ended.
      log_->warn("Plugin Worker 端口 {} 已被另一个数据目录（{}）的 Plugin Worker 占用：本窗口不使用也不结束它，插件功能暂不可用",
                 opts_.pw_port, named_data_dir(r));
      return false;
    }
    // Our own data folder's plug-in worker may only be busy on a loaded
    // machine: it answers late, and a busy worker is never restarted. Only
    // one that stays silent is a leftover to clear.
    if (listener_serves_data_dir(opts_.pw_port, data_dir)) {
      log_->info("Plugin Worker 端口 {} 上本数据目录的 Plugin Worker 未及时回答健康检查，等待它回答（至多 {:.0f}s）",
                 opts_.pw_port, kBusyGrace);
      if (is_pw_healthy(kBusyGrace)) {
        log_->info("Plugin Worker 健康检查通过（它刚才正忙）");
        return true;
      }
    }
    log_->info("Plugin Worker 端口 {} 被占用但健康检查失败，清理残留进程", opts_.pw_port);
    kill_pw_port();
    wait_for_pw_port_release(5.0);
  }
  if (do_start_pw()) return true;
  log_->info("PW 第 1 次启动失败，清理端口后重试...");
  kill_pw_port();
  if (wait_for_pw_port_release(10.0)) {
    log_->info("PW 端口已释放，重试启动（第 2 次）");
    return do_start_pw();
  }
  log_->warn("PW 端口在重试等待后仍未释放，放弃启动");
  return false;
}

bool BackendController::do_start_pw() {
  std::vector<std::string> argv = {*pw_exe_, "--port", std::to_string(opts_.pw_port), "--data-dir", data_dir};
  std::string joined;
  for (const auto& a : argv) joined += (joined.empty() ? "" : " ") + a;
  log_->info("启动 Plugin Worker: {}", joined);
  std::shared_ptr<platform::Process> proc;
  try {
    platform::ProcessOptions o;
    o.argv = argv;
    o.stdin_mode = platform::StreamMode::Null;
    o.stdout_mode = platform::StreamMode::Pipe;
    o.stderr_mode = platform::StreamMode::Stdout;
    // The key the server's forwarder finds in the child's environment when
    // it adopts this worker (launcher/plugin_worker_key.h).
    o.env_add[launcher::kPluginWorkerKeyEnv] = launcher::new_plugin_worker_key();
    proc = platform::Process::spawn(o);
  } catch (const std::exception& e) {
    log_->error("启动 Plugin Worker 失败: {}", e.what());
    std::lock_guard lk(pw_lock_);
    pw_process_.reset();
    return false;
  }
  {
    std::lock_guard lk(pw_lock_);
    pw_process_ = proc;
    pw_drain_ = start_drain(proc, true);
  }
  auto deadline = after(kPwWindow);
  std::string last_type = "N/A", last_text;
  for (int n = 1; n <= kPwAttempts && Clock::now() < deadline; ++n) {
    if (auto st = proc->poll()) {
      log_->error("Plugin Worker 进程已异常退出 (exit_code={})", st->describe());
      std::lock_guard lk(pw_lock_);
      if (pw_process_ == proc) pw_process_.reset();
      return false;
    }
    if (!sleep_unless_stopping(kPwStep)) break;
    auto r = pw_health(opts_.pw_port);
    if (serves_data_dir(r, opts_.pw_port, data_dir)) {
      log_->info("Plugin Worker 启动成功 (耗时 {:.1f}s)", n * kPwStep);
      return true;
    }
    if (!r.failed()) {
      log_->debug("PW 健康检查返回非 200: {} (第 {} 次)", r.status, n);
      continue;
    }
    if (r.status == 0 || r.failed()) {
      last_type = r.error_type;
      last_text = r.error_text;
      if (n == 1 || n % 10 == 0) log_->debug("PW 健康检查第 {} 次失败 ({}): {}", n, r.error_type, r.error_text);
    }
  }
  log_->warn("Plugin Worker 启动超时（20s），最后一次错误: {}: {}", last_type, last_text);
  if (auto st = proc->poll()) log_->warn("PW 进程已异常退出，exit_code={}", st->describe());
  proc->kill();
  proc->wait(1.0);
  std::lock_guard lk(pw_lock_);
  if (pw_process_ == proc) pw_process_.reset();
  return false;
}

void BackendController::stop_pw_via_server(double timeout) {
  // Another data folder's server is not asked to stop anything.
  if (auto s = server_on_port(std::min(timeout, 2.0)); s.healthy && !s.ours) {
    log_->info("端口 {} 上是另一个数据目录的 Server，不请它停止 Plugin Worker", port);
    return;
  }
  auto r = as_accepted(server_post(port, "/api/plugin-worker/stop", timeout));
  if (!r.failed())
    log_->info("Plugin Worker 经 Server 端点停止，status={}", r.status);
  else
    log_->warn("Plugin Worker 端点停止失败（{}）: {}", r.error_type, r.error_text);
}

void BackendController::kill_pw_port() {
  sweep_port(
      opts_.pw_port, our_exe_names(), log_,
      [&](std::int64_t pid) { log_->info("检测到 PW 残留进程 PID={} 在端口 {}，清理中", pid, opts_.pw_port); },
      OwnerCheck{"/__health", data_dir});
}

bool BackendController::wait_for_pw_port_release(double timeout, double interval) {
  auto t0 = Clock::now();
  auto deadline = after(timeout);
  while (Clock::now() < deadline) {
    if (!port_accepts(opts_.pw_port, 0.5)) {
      log_->debug("PW 端口 {} 已释放 (等待 {:.1f}s)", opts_.pw_port,
                  std::chrono::duration<double>(Clock::now() - t0).count());
      return true;
    }
    if (!sleep_unless_stopping(interval)) return false;
  }
  log_->warn("PW 端口 {} 在 {:.1f}s 内未释放", opts_.pw_port, timeout);
  return false;
}

void BackendController::ensure_plugin_worker() {
  auto r = pw_health(opts_.pw_port);
  if (serves_data_dir(r, opts_.pw_port, data_dir)) {
    log_->debug("Plugin Worker 已就绪（健康检查通过）");
    return;
  }
  if (!r.failed())
    log_->debug("PW 健康检查返回非 200: {}", r.status);
  else
    log_->debug("PW 预检失败 ({}): {}", r.error_type, r.error_text);
  log_->info("Plugin Worker 未就绪，GUI 兜底启动...");
  if (start_pw())
    log_->info("Plugin Worker GUI 兜底启动成功");
  else
    log_->warn("Plugin Worker GUI 兜底启动失败（PW exe 不存在或启动超时）");
}

void BackendController::stop_pw() {
  std::shared_ptr<platform::Process> proc;
  std::shared_ptr<Drain> drain;
  {
    std::lock_guard lk(pw_lock_);
    proc.swap(pw_process_);
    drain = pw_drain_;
  }
  if (!proc) return;
  try {
    log_->info("停止 Plugin Worker (PID: {})", proc->pid());
    proc->kill_tree();
    if (!proc->wait(1.0)) log_->warn("Plugin Worker 未在 1s 内退出（已通过 taskkill 强制终止）");
  } catch (const std::exception& e) {
    log_->error("停止 Plugin Worker 异常: {}", e.what());
  }
  if (drain) {
    auto until = after(0.5);
    while (!drain->done && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill_pw_port();
  wait_for_pw_port_release(5.0);
}

}  // namespace larkspan::backend
