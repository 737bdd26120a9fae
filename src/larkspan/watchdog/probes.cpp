// The real probes: process table, loopback health GET, server start and stop.
#include "larkspan/watchdog/probes.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "larkspan/common/errors.h"
#include "larkspan/platform/process_table.h"
#include "larkspan/platform/socket_owner.h"

namespace larkspan::watchdog {

namespace fs = std::filesystem;

namespace {

// libcurl treats any return value other than the byte count it offered as a write error, so
// returning size * n drops the body and still lets the transfer finish. Without a callback the
// body would be printed on stdout.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

bool health_ok(int port, double timeout_seconds) {
  CURL* c = curl_easy_init();
  if (!c) return false;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  // The floor of 1 ms is needed because libcurl reads a total time-out of 0 as no limit. 3 s gives
  // 3000, while 0.0002 s gives 0.2 and is raised to 1.
  long ms = static_cast<long>(std::max(1.0, timeout_seconds * 1000));
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  // "*" switches proxies off for every host, so an http_proxy variable in the environment cannot
  // divert the loopback probe.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // Status requests probe from other threads than the loop, and libcurl's signal-based time-outs
  // do not suit multi-threaded programs.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, ms);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  long status = 0;
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  // Redirects are not followed by default, so a 302 counts as a failure just as a 500 or a refused
  // connection does.
  return rc == CURLE_OK && status == 200;
}

SystemProbes::SystemProbes(ClientNames names, Timings timings, int port, LogFn log)
    : names_(std::move(names)), timings_(timings), port_(port), log_(std::move(log)) {}

bool SystemProbes::wps_running() {
  auto t0 = std::chrono::steady_clock::now();
  bool found = platform::is_user_process_running(names_.wps, timings_.subprocess_timeout);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::uint64_t n = ++wps_calls_;
  // Calls 20, 40, 60 and so on are logged however quick they were; in between, a line appears just
  // for a lookup that took over 2 s and found nothing, which may be a time-out and not a true
  // absence.
  if (n % 20 == 0 || (!found && took > 2.0)) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", took);
    log_(std::string("WPS 检测耗时 ") + buf + "s, wps_found=" + (found ? "True" : "False"));
  }
  return found;
}

bool SystemProbes::gui_running() { return platform::is_user_process_running(names_.gui, timings_.subprocess_timeout); }

bool SystemProbes::server_running(int port, double timeout_seconds) {
  // Another user's server on the port is not the one we look after.
  if (port_held_by_other_user(port)) return false;
  return health_ok(port, timeout_seconds);
}

bool SystemProbes::port_held_by_other_user(int port) {
  bool foreign = platform::loopback_listener_owner(port) == platform::SocketOwner::OtherUser;
  // exchange returns the old value, so when several threads see the foreign owner one of them
  // logs. The flag is cleared once the port is no longer foreign, and a later takeover is logged
  // again.
  if (foreign && !foreign_seen_.exchange(true))
    log_("端口 " + std::to_string(port) + " 已被另一位用户的程序占用：看门狗不使用也不结束它");
  if (!foreign) foreign_seen_ = false;
  return foreign;
}

// True means the process was created, not that it answers yet; a caller that needs a working
// server has to probe for health afterwards.
bool SystemProbes::start_server(const std::string& server_exe, int port, const std::string& data_dir) {
  std::vector<std::string> argv = {server_exe, "--port", std::to_string(port), "--data-dir", data_dir};
  std::string joined;
  for (const auto& a : argv) joined += (joined.empty() ? "" : " ") + a;
  if (port_held_by_other_user(port)) return false;
  log_("启动 Server: " + joined);
  std::lock_guard lk(control_mu_);
  try {
    fs::create_directories(data_dir);
    platform::ProcessOptions o;
    o.argv = argv;
    o.stdin_mode = platform::StreamMode::Null;
    o.stdout_mode = platform::StreamMode::Null;
    o.stderr_mode = platform::StreamMode::Null;
    o.new_session = true;
    auto child = platform::Process::spawn(o);
    // poll() has a value once a child has ended, so exited children are dropped here and the list
    // does not grow with each restart.
    std::erase_if(started_, [](const auto& p) { return p->poll().has_value(); });
    started_.push_back(std::move(child));
    return true;
  } catch (const std::exception& e) {
    log_(std::string("启动 Server 失败: ") + e.what());
    return false;
  }
}

// The caller must hold control_mu_, because started_ is walked and trimmed here. A refusal does
// not stop the loop: the remaining processes are still tried, and error names the last PID
// refused.
bool SystemProbes::end_servers_on(int port, std::string& error) {
  bool ok = true;
  for (auto pid : platform::user_pids_listening_on(port)) {
    if (platform::kill_user_process(pid, server_file_name(), timings_.subprocess_timeout) ==
        platform::KillOutcome::Denied) {
      ok = false;
      error = "Operation not permitted: PID " + std::to_string(pid);
    }
  }
  // A child that is still starting up may not listen yet, so the lookup by port alone would miss
  // it.
  for (const auto& child : started_) {
    if (child->kill()) child->wait(timings_.subprocess_timeout);
  }
  std::erase_if(started_, [](const auto& p) { return p->poll().has_value(); });
  return ok;
}

bool SystemProbes::stop_server() {
  if (!server_running(port_, timings_.health_timeout)) {
    log_("Server 已不在运行，跳过 taskkill");
    return true;
  }
  std::lock_guard lk(control_mu_);
  try {
    std::string error;
    if (end_servers_on(port_, error)) {
      log_("已发送停止信号给 Server");
      return true;
    }
    log_("停止 Server 异常: PermissionError: " + error);
  } catch (const std::exception& e) {
    log_(std::string("停止 Server 异常: Error: ") + e.what());
  }
  return false;
}

// Makes no health check of its own, unlike stop_server: the caller must already know that the
// server does not answer, since a healthy one would be ended too.
void SystemProbes::end_hung_server(int port) {
  std::lock_guard lk(control_mu_);
  try {
    std::vector<std::int64_t> ended;
    for (auto pid : platform::user_pids_listening_on(port)) {
      if (platform::kill_user_process(pid, server_file_name(), timings_.subprocess_timeout) ==
          platform::KillOutcome::Ended) {
        log_("结束未响应的 Server 进程 (PID: " + std::to_string(pid) + ")");
        ended.push_back(pid);
      }
    }
    for (const auto& child : started_) {
      // A child already ended through the port lookup is skipped, so it is not killed and logged a
      // second time.
      if (std::find(ended.begin(), ended.end(), child->pid()) != ended.end()) continue;
      if (child->kill()) {
        log_("结束未响应的 Server 进程 (PID: " + std::to_string(child->pid()) + ")");
        child->wait(timings_.subprocess_timeout);
      }
    }
    std::erase_if(started_, [](const auto& p) { return p->poll().has_value(); });
  } catch (const std::exception& e) {
    log_(std::string("停止 Server 异常: Error: ") + e.what());
  }
}

}  // namespace larkspan::watchdog
