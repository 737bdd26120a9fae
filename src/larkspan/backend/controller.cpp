// BackendController: construction, health probe, status poll, the probes of
// the watchdog and the office suite, the program finders and the output
// re-logging of children.
#include "larkspan/backend/controller.h"

#include <algorithm>
#include <chrono>

#include "larkspan/backend/http_probe.h"
#include "larkspan/common/logging.h"
#include "larkspan/common/unicode.h"
#include "larkspan/db/data_dir.h"
#include "larkspan/launcher/data_dir_claim.h"
#include "larkspan/launcher/packaging.h"
#include "larkspan/platform/process_table.h"

namespace larkspan::backend {

namespace {

std::string resolve_data_dir(const std::optional<std::string>& given) {
  if (given) return *given;
  return db::get_data_dir().string();
}

// The port of "http://127.0.0.1:<port>/...", or none.
std::optional<int> url_port(const std::string& url) {
  const std::string prefix = "http://127.0.0.1:";
  if (url.rfind(prefix, 0) != 0) return std::nullopt;
  size_t end = url.find('/', prefix.size());
  std::string digits = url.substr(prefix.size(), end == std::string::npos ? std::string::npos : end - prefix.size());
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoi(digits);
}

}  // namespace

BackendController::BackendController(std::string server_exe_path, int server_port)
    : BackendController([&] {
        ControllerOptions o;
        o.server_exe = std::move(server_exe_path);
        o.port = server_port;
        return o;
      }()) {}

BackendController::BackendController(ControllerOptions options)
    : server_exe(options.server_exe),
      port(options.port),
      data_dir(resolve_data_dir(options.data_dir)),
      opts_(std::move(options)),
      log_(logging::get_logger("larkspan.gui")) {
  pw_exe_ = opts_.pw_exe ? opts_.pw_exe : find_plugin_worker_exe();
}

BackendController::~BackendController() {
  closing_ = true;
  heartbeat_running_ = false;
  ++heartbeat_generation_;
  wake_cv_.notify_all();
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(threads_mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

BackendController::ServerOnPort BackendController::server_on_port(double timeout) const {
  ServerOnPort out;
  // Another user's server on our port is not ours to use, healthy or not.
  if (!port_is_current_users(port)) return out;
  HttpRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  r.timeout = timeout;
  r.keep_body = true;
  auto answer = http_request(r);
  if (answer.failed() || answer.status != 200) return out;
  // Whose server it is: its answer says, or, for an answer that names no
  // folder, the command line of the one process listening there. An answer
  // that names no folder from a program that is not ours is another web
  // server's: no server of ours at all.
  out.data_dir = launcher::health_data_dir(answer.body);
  if (!out.data_dir) {
    if (!our_program_on_port()) return out;
    auto pids = platform::user_pids_listening_on(port);
    if (pids.size() == 1) out.data_dir = launcher::argv_data_dir(platform::user_process_arguments(pids[0]));
  }
  out.healthy = true;
  out.ours = out.data_dir && launcher::same_data_dir(*out.data_dir, data_dir);
  return out;
}

bool BackendController::our_program_on_port() const {
  const auto listeners = platform::user_pids_listening_on(port);
  if (listeners.empty()) return false;
  for (const auto& name : our_exe_names())
    for (const auto& p : platform::find_user_processes(name))
      if (std::find(listeners.begin(), listeners.end(), p.pid) != listeners.end()) return true;
  return false;
}

bool BackendController::is_running(double timeout) const {
  // A server of another data folder serves other banks and refuses this
  // window's page: it is not ours either.
  return server_on_port(timeout).ours;
}

std::optional<std::string> BackendController::port_problem() const {
  if (port_is_other_users(port)) return other_user_port_message(port);
  auto s = server_on_port(2.0);
  if (s.ours) return std::nullopt;
  if (s.healthy) return other_data_dir_port_message(port, s.data_dir.value_or("未知"), data_dir);
  // Some other program listens there (a web server of another application):
  // no server of ours can start on the port while it holds it.
  if (port_accepts(port, 0.3) && !our_program_on_port()) return foreign_program_port_message(port);
  return std::nullopt;
}

void BackendController::start_heartbeat() {
  if (heartbeat_running_.exchange(true)) return;
  std::uint64_t generation = ++heartbeat_generation_;
  {
    std::lock_guard lk(threads_mu_);
    last_status_.reset();
    threads_.emplace_back([this, generation] { heartbeat_loop(generation); });
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", opts_.heartbeat_interval);
  log_->info("状态轮询已启动 (interval={}s)", buf);
}

void BackendController::stop_heartbeat() {
  heartbeat_running_ = false;
  ++heartbeat_generation_;
  wake_cv_.notify_all();
  log_->info("状态轮询已停止");
}

void BackendController::on_status_change(StatusCallback callback) {
  if (callback) on_status_change_.push_back(std::move(callback));
}

void BackendController::heartbeat_loop(std::uint64_t generation) {
  auto current = [&] { return heartbeat_running_.load() && heartbeat_generation_.load() == generation; };
  while (current()) {
    {
      std::unique_lock lk(threads_mu_);
      wake_cv_.wait_for(lk, std::chrono::duration<double>(opts_.heartbeat_interval),
                        [&] { return !current() || closing_.load(); });
    }
    if (!current() || closing_) return;
    bool running = is_running(opts_.heartbeat_timeout);
    bool changed = false;
    {
      std::lock_guard lk(threads_mu_);
      if (!current()) return;
      if (!last_status_ || *last_status_ != running) {
        last_status_ = running;
        changed = true;
      }
    }
    if (changed) notify_status_change(running);
  }
}

void BackendController::notify_status_change(bool running) {
  for (const auto& cb : on_status_change_) {
    try {
      cb(running);
    } catch (...) {
    }
  }
}

bool BackendController::is_watchdog_running() const {
  try {
    // Only our own user's watchdog looks after our server.
    if (auto p = url_port(opts_.watchdog_status_url); !p || !port_is_current_users(*p)) return false;
    return get_is_200(opts_.watchdog_status_url, 2.0);
  } catch (...) {
    return false;
  }
}

bool BackendController::is_wps_running() const {
  try {
    return platform::is_process_running(opts_.wps_process_name, 5.0);
  } catch (...) {
    return false;
  }
}

std::optional<std::int64_t> BackendController::server_pid() const {
  std::lock_guard lk(lock_);
  if (!process_) return std::nullopt;
  return process_->pid();
}

std::optional<std::int64_t> BackendController::pw_pid() const {
  std::lock_guard lk(pw_lock_);
  if (!pw_process_) return std::nullopt;
  return pw_process_->pid();
}

bool BackendController::sleep_unless_stopping(double seconds) {
  std::unique_lock lk(threads_mu_);
  return !wake_cv_.wait_for(lk, std::chrono::duration<double>(seconds), [&] { return closing_.load(); });
}

void BackendController::run_in_background(std::function<void()> fn) {
  std::lock_guard lk(threads_mu_);
  if (closing_) return;
  threads_.emplace_back(std::move(fn));
}

std::vector<std::string> BackendController::our_exe_names() const {
  return {platform_exe_name(opts_.server_exe_name), platform_exe_name(opts_.pw_exe_name)};
}

void BackendController::relog_pw_line(const std::shared_ptr<spdlog::logger>& log, std::string_view raw) {
  std::string line = unicode::sanitize_utf8(raw);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  while (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) return;
  auto has = [&](const char* s) { return line.find(s) != std::string::npos; };
  bool tagged = has("[plugin-worker]");
  if (tagged && (has(" ERROR ") || has("ERROR:")))
    log->error("[plugin-worker] {}", line);
  else if (tagged && (has(" WARNING ") || has("WARNING:")))
    log->warn("[plugin-worker] {}", line);
  else
    log->info("[plugin-worker] {}", line);
}

std::shared_ptr<BackendController::Drain> BackendController::start_drain(
    const std::shared_ptr<platform::Process>& proc, bool pw) {
  auto drain = std::make_shared<Drain>();
  if (!proc->has_pipe(platform::Stream::Stdout)) {
    drain->done = true;
    return drain;
  }
  auto log = log_;
  // The reading thread holds the pipe, the logger and its flag by itself, so
  // it may outlive the controller (a kept server goes on writing).
  std::thread t = proc->forward_lines(platform::Stream::Stdout, [log, pw](std::string_view raw) {
    if (pw) {
      relog_pw_line(log, raw);
      return;
    }
    std::string line = unicode::sanitize_utf8(raw);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) log->debug("[server] {}", line);
  });
  // forward_lines returns once the stream ends; the flag follows the thread.
  std::thread watcher([t = std::move(t), drain]() mutable {
    t.join();
    drain->done = true;
  });
  watcher.detach();
  return drain;
}

std::optional<std::string> find_server_exe() {
  return launcher::find_executable_in_siblings(platform_exe_name(SERVER_EXE_NAME));
}

std::optional<std::string> find_plugin_worker_exe() {
  return launcher::find_executable_in_siblings(platform_exe_name(PLUGIN_WORKER_EXE_NAME));
}

}  // namespace larkspan::backend
