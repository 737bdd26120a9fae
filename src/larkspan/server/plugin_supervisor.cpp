/*
 * Runs the plug-in worker as a child process and decides whether a process listening on its port
 * may be used or ended. A start creates the forwarder, then settles for a running child or a
 * worker of the same data folder on the port, else spawns a child, relays its output to the log
 * and polls its health. A stop ends the child, then sweeps the port. Each holds g_mu throughout,
 * readiness wait included. Restarts run on detached threads, which shutdown wakes and waits for
 * through g_shutting_down and the g_restart_* state.
 */
#include "larkspan/server/plugin_supervisor.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "larkspan/common/regex.h"
#include "larkspan/common/strings.h"
#include "larkspan/common/unicode.h"
#include "larkspan/launcher/data_dir_claim.h"
#include "larkspan/launcher/plugin_worker_key.h"
#include "larkspan/platform/paths.h"
#include "larkspan/platform/process.h"
#include "larkspan/platform/ports.h"
#include "larkspan/platform/process_table.h"
#include "larkspan/platform/socket_owner.h"
#include "larkspan/platform/system.h"
#include "larkspan/plugin/proxy.h"
#include "larkspan/db/data_dir.h"

namespace larkspan::server {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get_logger("larkspan.server"); }

std::atomic<int> g_port{PLUGIN_WORKER_PORT};
std::mutex g_timings_mu;
SupervisionTimings g_timings;

// Serialises start, stop and sweep; guards the child handle.
std::recursive_mutex g_mu;
std::shared_ptr<platform::Process> g_child;

// poll() gives a value once the child has ended, so an ended child counts as not running though
// its handle is still set.
bool running(const std::shared_ptr<platform::Process>& p) { return p && !p->poll(); }

// Set once serving ends: nothing starts a plug-in worker after that.
std::atomic<bool> g_shutting_down{false};
// Restart threads still running, and the wake-up of their pause.
std::mutex g_restart_mu;
// Used both ways: shutdown wakes pausing restart threads, and each ending thread wakes shutdown to
// look at the count again.
std::condition_variable g_restart_cv;
int g_restarts_running = 0;

// One plug-in worker of the current user's listening on the port, with the
// data folder it serves: as its health answer says, else as its command
// line's --data-dir says (a worker that does not answer); none when neither
// tells.
struct PortWorker {
  std::int64_t pid = 0;
  std::optional<std::string> data_dir;
};

// Keeps only processes that both bear the worker's executable name and listen on the port; other
// listeners are left out, so an empty result does not mean a free port.
std::vector<PortWorker> workers_on_port(int port, double probe_timeout) {
  std::set<std::int64_t> ours;
  for (const auto& p : platform::find_user_processes(plugin_worker_exe_name())) ours.insert(p.pid);
  std::vector<PortWorker> out;
  // The outer optional says whether the port was asked, the inner one whether it answered. A
  // failed probe is thus remembered, and its timeout is paid once, not per process.
  std::optional<std::optional<plugin::PluginWorkerClaim>> claim;  // asked once, when needed
  for (auto pid : platform::user_pids_listening_on(port)) {
    if (!ours.count(pid)) continue;
    if (!claim) claim = plugin::PluginWorkerProxy("127.0.0.1", port).claim(probe_timeout);
    PortWorker w;
    w.pid = pid;
    // The health answer counts only for the process it names. If 100 and 200 both listen and the
    // answer names 200, the folder of 100 comes from its command line.
    if (*claim && (*claim)->pid == pid) w.data_dir = (*claim)->data_dir;
    if (!w.data_dir) w.data_dir = launcher::argv_data_dir(platform::user_process_arguments(pid));
    out.push_back(std::move(w));
  }
  return out;
}

// A worker whose folder is unknown is never ours: it is neither adopted by a start nor ended by a
// sweep.
bool serves(const PortWorker& w, const fs::path& data_dir) {
  return w.data_dir && launcher::same_data_dir(*w.data_dir, data_dir);
}

// Why the plug-in worker port, which something listens on, is not ours to
// use: another data folder's plug-in worker, another user's program or
// another program holds it. None when our data folder's plug-in worker does.
std::optional<std::string> port_holder_problem(int port, const fs::path& data_dir, double probe_timeout) {
  auto workers = workers_on_port(port, probe_timeout);
  // One worker of our folder is enough, even if others share the port.
  for (const auto& w : workers)
    if (serves(w, data_dir)) return std::nullopt;
  if (!workers.empty() && workers.front().data_dir)
    return "Plugin Worker 端口 " + std::to_string(port) + " 已被另一个数据目录（" + *workers.front().data_dir +
           "）的 Plugin Worker 占用：本 Server 不使用也不结束它，插件功能暂不可用。请关闭那个数据目录的澜岫题库，"
           "或用 --plugin-worker-port 为本 Server 另选端口";
  if (platform::loopback_listener_owner(port) == platform::SocketOwner::OtherUser)
    return "Plugin Worker 端口 " + std::to_string(port) +
           " 已被另一位用户的程序占用：不使用也不结束它，无法启动 Plugin Worker";
  return "Plugin Worker 端口 " + std::to_string(port) + " 已被其他程序占用，无法启动 Plugin Worker";
}

void start_drain(const std::shared_ptr<platform::Process>& proc) {
  // The level of the child's last record, for the lines that continue it.
  auto previous = std::make_shared<std::optional<logging::Level>>();
  // The callback shares ownership of `previous`, because the detached thread goes on calling it
  // after this function has returned.
  std::thread t = proc->forward_lines(platform::Stream::Stdout, [previous](std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) return;
    std::string text = unicode::sanitize_utf8(line);
    logging::Level level = plugin_worker_line_level(text, *previous);
    // Only a line without a leading blank sets the level. After an ERROR record, all its indented
    // lines are therefore logged as errors until the next unindented line.
    if (text[0] != ' ' && text[0] != '\t') *previous = level;
    switch (level) {
      case logging::Level::Error:
        log()->error("[plugin-worker] {}", text);
        break;
      case logging::Level::Warning:
        log()->warn("[plugin-worker] {}", text);
        break;
      default:
        log()->info("[plugin-worker] {}", text);
    }
  });
  t.detach();
}

}  // namespace

void set_plugin_worker_port(int port) { g_port = port; }
int plugin_worker_port() { return g_port; }

void set_supervision_timings(const SupervisionTimings& t) {
  std::lock_guard<std::mutex> lock(g_timings_mu);
  g_timings = t;
}
// Returns a copy, so a caller works with one consistent set even if the timings are replaced
// meanwhile.
SupervisionTimings supervision_timings() {
  std::lock_guard<std::mutex> lock(g_timings_mu);
  return g_timings;
}

std::string plugin_worker_exe_name() {
  return platform::program_file_name("larkspan-plugin-worker");
}

logging::Level plugin_worker_line_level(std::string_view line, std::optional<logging::Level> previous) {
  static const Regex own_form("^\\[plugin-worker\\] \\d{2}:\\d{2}:\\d{2} (DEBUG|INFO|WARNING|ERROR|CRITICAL): ");
  // The child's own form is tested before the word search: "[plugin-worker] 10:20:30 INFO: ERROR
  // in text" gives Info, while a bare "ERROR in text" gives Error.
  if (auto m = own_form.match(line)) {
    std::string_view name = m->group(1);
    if (name == "DEBUG" || name == "INFO") return logging::Level::Info;
    if (name == "WARNING") return logging::Level::Warning;
    return logging::Level::Error;
  }
  if (previous && !line.empty() && (line[0] == ' ' || line[0] == '\t')) return *previous;
  if (line.find("ERROR") != std::string_view::npos || line.find("CRITICAL") != std::string_view::npos)
    return logging::Level::Error;
  if (line.find("WARNING") != std::string_view::npos) return logging::Level::Warning;
  return logging::Level::Info;
}

std::optional<fs::path> find_plugin_worker_exe() {
  std::vector<fs::path> folders;
  std::error_code ec;
  fs::path started = fs::weakly_canonical(fs::absolute(platform::invocation_path(), ec), ec);
  if (!ec) folders.push_back(started.parent_path());
  ec.clear();
  fs::path image = fs::weakly_canonical(platform::executable_path(), ec);
  if (!ec) folders.push_back(image.parent_path());
  for (const auto& f : folders) {
    fs::path candidate = f / plugin_worker_exe_name();
    std::error_code e;
    // The error code overload does not throw: a candidate that cannot be examined counts as absent
    // and the next folder is tried.
    if (fs::is_regular_file(candidate, e)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> plugin_worker_port_problem(const fs::path& data_dir) {
  const int port = plugin_worker_port();
  const SupervisionTimings t = supervision_timings();
  try {
    if (!platform::loopback_port_accepts(port, t.port_probe)) return std::nullopt;
    return port_holder_problem(port, data_dir, t.probe_timeout);
  } catch (...) {
    // A probe that throws proves nothing about the holder, so no problem is reported.
    return std::nullopt;
  }
}

std::optional<long long> plugin_worker_child_pid() {
  // Waits while a start, stop or sweep holds g_mu, which may last as long as the readiness wait.
  std::lock_guard<std::recursive_mutex> lock(g_mu);
  if (running(g_child)) return g_child->pid();
  return std::nullopt;
}

PluginWorkerStart start_plugin_worker(const fs::path& data_dir, std::string* problem) {
  const int port = plugin_worker_port();
  const SupervisionTimings t = supervision_timings();
  plugin::init_plugin_proxy("127.0.0.1", port);
  std::lock_guard<std::recursive_mutex> lock(g_mu);
  // Tested under g_mu, which the final stop also takes: a start already past this test finishes
  // first and its child is then stopped, and a later start sees the flag.
  if (g_shutting_down) {
    log()->info("Server 正在退出，不再启动 Plugin Worker");
    return PluginWorkerStart::Skipped;
  }
  // No health check here: a child that missed its readiness wait earlier also counts as Started.
  if (running(g_child)) {
    log()->info("Plugin Worker 已在运行中 (PID: {})", g_child->pid());
    return PluginWorkerStart::Started;
  }
  try {
    if (platform::loopback_port_accepts(port, t.port_probe)) {
      auto why = port_holder_problem(port, data_dir, t.probe_timeout);
      // An adopted worker leaves g_child empty, so a later stop reaches it only through the port
      // sweep.
      if (!why) {
        log()->info("Plugin Worker 端口 {} 已被占用，跳过启动（可能由 GUI 管理）", port);
        return PluginWorkerStart::Started;
      }
      log()->warn("{}", *why);
      if (problem) *problem = *why;
      return PluginWorkerStart::PortTaken;
    }
  } catch (...) {
    // a failing probe is no answer: go on with the start
  }
  auto exe = find_plugin_worker_exe();
  if (!exe) {
    log()->info("Plugin Worker 可执行文件/源码不存在，跳过启动（代理已就绪，可等待 GUI 补启动）");
    return PluginWorkerStart::Skipped;
  }
  platform::ProcessOptions o;
  // workers_on_port reads --data-dir back from this command line when the worker does not answer
  // its health request.
  o.argv = {exe->string(), "--port", std::to_string(port), "--data-dir", data_dir.string()};
  o.stdout_mode = platform::StreamMode::Pipe;
  // Both streams share one pipe, so the single drain thread relays them together.
  o.stderr_mode = platform::StreamMode::Stdout;
  // The key the forwarder's requests carry (found again in the child's
  // environment by the forwarder, launcher/plugin_worker_key.h).
  o.env_add[launcher::kPluginWorkerKeyEnv] = launcher::new_plugin_worker_key();
  log()->info("启动 Plugin Worker: {}", str::join(o.argv, " "));
  try {
    g_child = platform::Process::spawn(o);
  } catch (const std::exception& e) {
    log()->error("启动 Plugin Worker 失败: {}", e.what());
    g_child.reset();
    return PluginWorkerStart::Skipped;
  }
  auto child = g_child;
  // Must come before the wait: with nobody reading, a child that fills the pipe would block and
  // never become ready.
  start_drain(child);

  // Readiness: a deadline over the whole wait, so that a hanging probe does
  // not stretch it; a child that has ended cannot become ready.
  auto proxy = plugin::get_plugin_proxy();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(t.ready_total);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::duration<double>(t.ready_interval));
    double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || child->poll() || g_shutting_down) break;
    // The probe is cut to the time left: with 0.3 s to the deadline and a probe timeout of 1.0 s,
    // it gets 0.3 s.
    if (proxy && proxy->is_alive(std::min(t.probe_timeout, left))) {
      log()->info("Plugin Worker 就绪 (PID: {}, port: {})", child->pid(), port);
      return PluginWorkerStart::Started;
    }
  }
  // Also reached when the child has ended or serving ends. g_child stays set, so a later stop can
  // still end a slow child.
  log()->warn("Plugin Worker 启动超时（PID: {}），将继续运行但插件功能暂不可用", child->pid());
  return PluginWorkerStart::Skipped;
}

void stop_plugin_worker() {
  const SupervisionTimings t = supervision_timings();
  std::lock_guard<std::recursive_mutex> lock(g_mu);
  if (running(g_child)) {
    auto child = g_child;
    log()->info("停止 Plugin Worker (PID: {})", child->pid());
    try {
      child->terminate();
      // A false result means that the child outlived term_wait; only then is it killed.
      if (!child->wait(t.term_wait)) {
        log()->warn("Plugin Worker 未响应 SIGTERM，强制终止");
        child->kill();
        child->wait(t.kill_wait);
      }
    } catch (const std::exception& e) {
      log()->error("停止 Plugin Worker 异常: {}", e.what());
    }
  }
  // Dropped even when ending the child threw; if it still listens on the port, the sweep below
  // deals with it.
  g_child.reset();
  // Takes g_mu again on this thread, which is why that mutex is recursive.
  kill_pw_port_processes();
}

void kill_pw_port_processes() {
  const int port = plugin_worker_port();
  try {
    std::lock_guard<std::recursive_mutex> lock(g_mu);
    const fs::path data_dir = db::get_data_dir();
    std::set<std::int64_t> handled;
    const std::int64_t self = ::getpid();
    auto workers = workers_on_port(port, supervision_timings().probe_timeout);
    for (auto pid : platform::user_pids_listening_on(port)) {
      // Skips the server itself and repeated ids. Ids of zero or below are no single process;
      // kill() would take them as process groups.
      if (pid <= 0 || pid == self || !handled.insert(pid).second) continue;
      auto w = std::find_if(workers.begin(), workers.end(), [pid](const PortWorker& x) { return x.pid == pid; });
      // Ending a process needs a positive match of both name and folder; a worker with no known
      // folder is logged as 未知 and left running.
      if (w != workers.end() && !serves(*w, data_dir)) {
        log()->warn("PW 端口 {} 上的 Plugin Worker (PID={}) 属于另一个数据目录（{}），不予结束", port, pid,
                    w->data_dir.value_or("未知"));
        continue;
      }
      if (w == workers.end()) {
        log()->warn("PW 端口 {} 被其他程序占用 (PID={})，不是本程序的 Plugin Worker，不予结束", port, pid);
        continue;
      }
      switch (platform::kill_user_process(pid, plugin_worker_exe_name(), supervision_timings().kill_wait)) {
        case platform::KillOutcome::Ended:
          log()->info("清理占用 PW 端口 {} 的残留进程 PID={}", port, pid);
          break;
        case platform::KillOutcome::NotFound:
          log()->warn("PW 端口 {} 被其他程序占用 (PID={})，不是本程序的 Plugin Worker，不予结束", port, pid);
          break;
        case platform::KillOutcome::Denied:
          log()->warn("结束 PID={} 失败: 系统拒绝", pid);
          break;
      }
    }
  } catch (const std::exception& e) {
    log()->warn("清理 PW 端口残留进程异常: {}", e.what());
  }
}

void restart_plugin_worker_async() {
  if (g_shutting_down) return;
  // Resolved on the caller's thread, so the restart uses the folder in force at the time of the
  // call.
  fs::path data_dir = db::get_data_dir();
  {
    std::lock_guard<std::mutex> lk(g_restart_mu);
    // Counted before the thread exists, so shutdown cannot find zero while a restart is about to
    // begin.
    ++g_restarts_running;
  }
  std::thread([data_dir] {
    try {
      stop_plugin_worker();
      // The pause ends early when serving ends; the start then refuses.
      std::unique_lock<std::mutex> lk(g_restart_mu);
      g_restart_cv.wait_for(lk, std::chrono::duration<double>(supervision_timings().restart_pause),
                            [] { return g_shutting_down.load(); });
      // The start may take the whole readiness wait; holding g_restart_mu through it would keep
      // shutdown from even beginning its own wait.
      lk.unlock();
      start_plugin_worker(data_dir);
    } catch (...) {
      // a failed restart ends this thread only
    }
    // Reached after a failure too, since the catch above swallows everything; a missed decrement
    // would make shutdown wait its full bound.
    std::lock_guard<std::mutex> lk(g_restart_mu);
    --g_restarts_running;
    g_restart_cv.notify_all();
  }).detach();
  log()->info("Plugin Worker 异步重启已启动");
}

void shutdown_plugin_worker() {
  // Set before anything else, as the pause, the readiness loop and the start all test it to give
  // up early.
  g_shutting_down = true;
  {
    // Restarts under way end first (their start refuses from now on), so
    // none starts a child after the stop below.
    std::unique_lock<std::mutex> lk(g_restart_mu);
    // Notifying under g_restart_mu loses no wake-up: a restart thread has either not yet tested
    // the flag or is already waiting.
    g_restart_cv.notify_all();
    // Bounded, so a stuck restart cannot hold up the end of serving here for more than 30 seconds.
    g_restart_cv.wait_for(lk, std::chrono::seconds(30), [] { return g_restarts_running == 0; });
  }
  stop_plugin_worker();
}

}  // namespace larkspan::server
