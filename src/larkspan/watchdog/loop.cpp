// The supervision loop's cycle and decision table.
#include "larkspan/watchdog/loop.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "larkspan/common/errors.h"

namespace larkspan::watchdog {

namespace {

const char* py_bool(bool b) { return b ? "True" : "False"; }

}  // namespace

// The first match wins, so specific kinds stand before general ones; a class tested after its own
// base would never be named.
std::string error_kind(const std::exception& e) {
  if (dynamic_cast<const TimeoutError*>(&e)) return "TimeoutError";
  if (dynamic_cast<const PermissionError*>(&e)) return "PermissionError";
  if (dynamic_cast<const FileNotFoundError*>(&e)) return "FileNotFoundError";
  if (dynamic_cast<const OSError*>(&e)) return "OSError";
  if (dynamic_cast<const ValueError*>(&e)) return "ValueError";
  if (dynamic_cast<const DatabaseError*>(&e)) return "DatabaseError";
  if (dynamic_cast<const Error*>(&e)) return "RuntimeError";
  return "Exception";
}

double SystemClock::now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void SystemClock::sleep(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Probes, clock and state are kept as references and must outlive the supervisor. The
// configuration, timings and log function are its own.
Supervisor::Supervisor(LoopConfig config, Timings timings, Probes& probes, Clock& clock, WatchdogState& state,
                       LogFn log)
    : config_(std::move(config)), t_(timings), probes_(probes), clock_(clock), state_(state), log_(std::move(log)) {}

void Supervisor::banner() {
  log_("看门狗已启动");
  log_("  检测间隔: " + seconds_text(t_.check_interval) + "s");
  log_("  客户端退出宽限期: " + seconds_text(t_.wps_gone_grace) + "s");
  log_("  最大连续失败: " + std::to_string(MAX_FAILURES) + " 次");
  log_("  最大重启次数: " + std::to_string(MAX_RESTART_ATTEMPTS) + " 次");
  log_("  冷却期: " + seconds_text(t_.cooldown_seconds) + "s");
  log_("  监控客户端: WPS (" + config_.names.wps + ") + GUI (" + config_.names.gui + ")");
  log_("  数据目录: " + config_.data_dir);
  log_("  Server 路径: " + config_.server_exe);
  log_("  Server 端口: " + std::to_string(config_.port));
  log_("  状态端点端口: " + std::to_string(config_.status_port));
  log_(std::string(40, '-'));
  // Starts the period for the diagnostic line in cycle, so the first one is due a full
  // diagnostic_period after the banner.
  iter_count_ = 0;
  iter_last_log_ = clock_.now();
}

void Supervisor::run() {
  banner();
  for (;;) cycle();
}

// A probe that throws is logged and counts as "not running", so one bad check does not end the
// loop. For the server this means it adds to the failure count like a refused health check.
bool Supervisor::probe(const char* what, const std::function<bool()>& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    log_(std::string(what) + " 检测异常: " + error_kind(e) + ": " + e.what());
    return false;
  }
}

// Pauses before each probe, the first included, to give a new process time to come up. The loop is
// blocked meanwhile, for up to tries times the pause plus the time the probes take.
bool Supervisor::wait_healthy(int tries, double pause, double timeout) {
  for (int i = 0; i < tries; ++i) {
    clock_.sleep(pause);
    if (probe("Server", [&] { return probes_.server_running(config_.port, timeout); })) return true;
  }
  return false;
}

// The probe results are published before the decision, so the status record is current even when a
// start or stop below blocks for long. Those branches then correct the fields they change.
void Supervisor::cycle() {
  double started = clock_.now();
  ++iter_count_;
  clock_.sleep(t_.check_interval);

  bool wps = probe("WPS", [&] { return probes_.wps_running(); });
  bool gui = probe("GUI", [&] { return probes_.gui_running(); });
  bool client = wps || gui;
  bool healthy = probe("Server", [&] { return probes_.server_running(config_.port, t_.health_timeout); });

  double after = clock_.now();
  if (after - iter_last_log_ >= t_.diagnostic_period) {
    char took[32];
    // The measured time includes the sleep at the top of the cycle, so it is normally a little
    // above check_interval.
    std::snprintf(took, sizeof took, "%.1f", after - started);
    log_("性能诊断: 第 " + std::to_string(iter_count_) + " 次迭代, 本次耗时 " + took + "s, wps_active=" +
         py_bool(wps) + ", gui_active=" + py_bool(gui) + ", server_active=" + py_bool(healthy));
    iter_last_log_ = after;
  }

  state_.last_check_time = after;
  state_.wps_running = wps;
  state_.gui_running = gui;
  state_.server_running = healthy;
  state_.restart_attempts = restart_attempts_;

  double now = clock_.now();
  // Cool-down wins over every other row, even when the server has become healthy or the clients
  // have gone; probing and publishing still go on.
  if (now < cooldown_until_) {
    int remaining = static_cast<int>(cooldown_until_ - now);
    state_.cooldown_remaining = remaining;
    // Logs about once per cooldown_log_period, without a timer of its own. With a period of 60 and
    // an interval of 5, 123 s left gives 3 and logs, while 118 s left gives 58 and stays silent.
    if (std::fmod(static_cast<double>(remaining), t_.cooldown_log_period) < t_.check_interval)
      log_("冷却中（剩余 " + std::to_string(remaining) + "s）...");
    state_.state = LoopState::Cooldown;
    return;
  }
  if (client) {
    state_.cooldown_remaining = 0;
    // A client seen again cancels a running grace period, so the next departure is timed from its
    // own start.
    wps_gone_since_.reset();
    if (healthy) {
      if (failure_count_ > 0) log_("Server 恢复健康（之前连续失败 " + std::to_string(failure_count_) + " 次）");
      failure_count_ = 0;
      restart_attempts_ = 0;
      was_idle_ = false;
      state_.state = LoopState::Active;
    } else if (was_idle_) {
      state_.state = LoopState::Degraded;
      first_start();
    } else {
      state_.state = LoopState::Degraded;
      restart_rule(now);
    }
    return;
  }
  // With no client there is nothing to restart for, so the failure history is dropped and the next
  // client begins with a full set of attempts.
  failure_count_ = 0;
  restart_attempts_ = 0;
  state_.restart_attempts = 0;
  state_.cooldown_remaining = 0;
  if (healthy) {
    state_.state = LoopState::WpsGone;
    grace_and_stop(now);
  } else {
    wps_gone_since_.reset();
    was_idle_ = true;
    state_.state = LoopState::Idle;
    idle_heartbeat();
  }
}

void Supervisor::first_start() {
  // Cleared before the attempt, so the immediate start is tried once per idle spell. If it fails,
  // later cycles go through restart_rule.
  was_idle_ = false;
  log_("检测到客户端启动，立即启动 Server（首次启动跳过防抖）");
  if (!probes_.start_server(config_.server_exe, config_.port, config_.data_dir)) return;
  if (wait_healthy(t_.start_probes, t_.start_probe_pause, t_.start_probe_timeout)) {
    log_("Server 首次启动成功");
    state_.server_running = true;
    state_.state = LoopState::Active;
    failure_count_ = 0;
    restart_attempts_ = 0;
  } else {
    log_("Server 首次启动超时，后续走正常防抖流程");
  }
}

void Supervisor::restart_rule(double now) {
  // Counts failing cycles and acts on the MAX_FAILURES-th, then counts from zero again, so each
  // further attempt needs a full run of failures.
  if (++failure_count_ < MAX_FAILURES) return;
  failure_count_ = 0;
  ++restart_attempts_;
  state_.restart_attempts = restart_attempts_;
  // MAX_RESTART_ATTEMPTS starts are allowed; the next time the threshold is reached, the cool-down
  // begins instead of another start. The attempt count is cleared here, so the rule begins afresh
  // afterwards.
  if (restart_attempts_ > MAX_RESTART_ATTEMPTS) {
    log_("连续重启失败 " + std::to_string(MAX_RESTART_ATTEMPTS) + " 次，进入冷却期 (" +
         seconds_text(t_.cooldown_seconds) + "s)");
    restart_attempts_ = 0;
    cooldown_until_ = now + t_.cooldown_seconds;
    return;
  }
  // Doubles with each attempt up to backoff_cap: attempt 1 gives 2^0 = 1 s, attempt 3 gives 4 s,
  // attempt 5 gives 16 s if the cap allows.
  double backoff = std::min(std::pow(2.0, restart_attempts_ - 1), t_.backoff_cap);
  const std::string n = std::to_string(restart_attempts_);
  log_("客户端运行中但 Server 未响应，" + seconds_text(backoff) + "s 后尝试启动 (第 " + n + "/" +
       std::to_string(MAX_RESTART_ATTEMPTS) + " 次)...");
  clock_.sleep(backoff);
  // A server of ours that holds the port without answering would make the
  // new one exit at once; end it first.
  probes_.end_hung_server(config_.port);
  // A start that fails outright still counts as an attempt, since the counter was raised above.
  if (!probes_.start_server(config_.server_exe, config_.port, config_.data_dir)) return;
  if (wait_healthy(t_.start_probes, t_.start_probe_pause, t_.start_probe_timeout)) {
    log_("Server 启动成功 (第 " + n + " 次尝试)");
    state_.server_running = true;
    state_.state = LoopState::Active;
    restart_attempts_ = 0;
    state_.restart_attempts = 0;
  } else {
    log_("Server 启动超时 (第 " + n + " 次尝试)");
  }
}

// Called once per cycle while the server runs without clients. The first call only notes the time:
// with a grace of 30 s and a departure noted at 100, a call at 125 returns and one at 130 goes on
// to the stop.
void Supervisor::grace_and_stop(double now) {
  if (!wps_gone_since_) {
    wps_gone_since_ = now;
    log_("客户端已退出，" + seconds_text(t_.wps_gone_grace) + "s 后关闭 Server（防抖）");
    return;
  }
  if (now - *wps_gone_since_ < t_.wps_gone_grace) return;
  // Probes again right before stopping, because a client may have started since this cycle's first
  // probes. The server must also still be up, or there is nothing to stop.
  bool still_gone = !probe("WPS", [&] { return probes_.wps_running(); }) &&
                    !probe("GUI", [&] { return probes_.gui_running(); }) &&
                    probe("Server", [&] { return probes_.server_running(config_.port, t_.health_timeout); });
  if (still_gone) {
    log_("宽限期已过，关闭 Server");
    probes_.stop_server();
    // Waits a bounded number of probes for the server to go. If it still answers after the last
    // one, the reset below makes the next clientless cycle begin a new grace period, which leads
    // to another stop.
    for (int i = 0; i < t_.stop_probes; ++i) {
      clock_.sleep(t_.stop_probe_pause);
      if (!probe("Server", [&] { return probes_.server_running(config_.port, t_.health_timeout); })) {
        log_("Server 已关闭");
        state_.server_running = false;
        break;
      }
    }
  } else {
    log_("客户端重新上线，取消关闭 Server");
  }
  wps_gone_since_.reset();
}

void Supervisor::idle_heartbeat() {
  // Adds the nominal interval per idle cycle instead of reading the clock: with an interval of 5
  // and a log interval of 300, every 60th idle cycle logs. The sum is kept when a client
  // interrupts the idle spell.
  idle_heartbeat_counter_ += t_.check_interval;
  if (idle_heartbeat_counter_ < t_.idle_log_interval) return;
  idle_heartbeat_counter_ = 0;
  double start = state_.start_time;
  long long minutes = static_cast<long long>((clock_.now() - start) / 60);
  log_("IDLE — 等待客户端启动... (运行 " + std::to_string(minutes) + " 分钟)");
}

}  // namespace larkspan::watchdog
