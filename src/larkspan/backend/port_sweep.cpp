// Port sweeps, through the process table.
#include "larkspan/backend/port_sweep.h"

#include <set>

#include "larkspan/backend/http_probe.h"
#include "larkspan/launcher/data_dir_claim.h"
#include "larkspan/platform/process_table.h"

namespace larkspan::backend {

namespace {

// The wait handed to kill_user_process with each kill attempt.
constexpr double kKillWait = 5.0;
// Listeners with these ids are passed over before `found` is called and appear in neither result
// list.
const std::set<std::int64_t> kUnkillablePids = {0, 4};

}  // namespace

// Asks the port's health address first and falls back on the process's command line when the
// answer fails, is not 200, does not speak for `pid` or names no folder.
std::optional<std::string> listener_data_dir(int port, std::int64_t pid, const std::string& health_path) {
  auto listeners = platform::user_pids_listening_on(port);
  // The health answer speaks for the port; it names the process only when it
  // is the one listener there (or names its id).
  HttpRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(port) + health_path;
  r.timeout = 2.0;
  r.follow_redirects = false;
  r.keep_body = true;
  auto answer = http_request(r);
  if (!answer.failed() && answer.status == 200) {
    auto said_pid = launcher::health_pid(answer.body);
    // An id in the answer decides alone. Without one, `pid` must be the sole listener: with
    // listeners {812, 900} the answer could come from either, so it is not used for 812.
    bool speaks_for_pid = said_pid ? *said_pid == pid : listeners.size() == 1 && listeners[0] == pid;
    if (speaks_for_pid)
      if (auto dir = launcher::health_data_dir(answer.body)) return dir;
  }
  return launcher::argv_data_dir(platform::user_process_arguments(pid));
}

SweepResult sweep_port(int port, const std::vector<std::string>& exe_names,
                       const std::shared_ptr<spdlog::logger>& log,
                       const std::function<void(std::int64_t pid)>& found,
                       const std::optional<OwnerCheck>& owner) {
  SweepResult out;
  try {
    std::set<std::int64_t> handled, ours;
    // Filled only when an owner check is asked for; without one, no listener is asked for its data
    // folder.
    if (owner)
      for (const auto& name : exe_names)
        for (const auto& p : platform::find_user_processes(name)) ours.insert(p.pid);
    for (auto pid : platform::user_pids_listening_on(port)) {
      // The insert fails for an id already seen, so a process listed twice is dealt with and
      // reported once.
      if (kUnkillablePids.count(pid) || !handled.insert(pid).second) continue;
      if (found) found(pid);
      if (owner && ours.count(pid)) {
        auto theirs = listener_data_dir(port, pid, owner->health_path);
        if (!theirs || !launcher::same_data_dir(*theirs, owner->data_dir)) {
          out.left.push_back(pid);
          log->warn("端口 {} 上的进程 PID={} 属于另一个数据目录（{}），未结束", port, pid,
                    theirs.value_or("未知"));
          continue;
        }
      }
      bool ended = false, denied = false;
      for (const auto& name : exe_names) {
        // Each name is tried in turn until one attempt ends the process; a denial is kept only for
        // the wording of the warning.
        auto outcome = platform::kill_user_process(pid, name, kKillWait);
        if (outcome == platform::KillOutcome::Ended) {
          ended = true;
          break;
        }
        denied = denied || outcome == platform::KillOutcome::Denied;
      }
      if (ended) {
        out.ended.push_back(pid);
      } else {
        out.left.push_back(pid);
        log->warn("端口 {} 上的进程 PID={} 不是本程序的 Server 或 Plugin Worker{}，未结束", port, pid,
                  denied ? "（系统拒绝）" : "");
      }
    }
  } catch (const std::exception& e) {
    // Ids sorted into `out` before the exception are still returned.
    log->debug("netstat 端口清理异常: {}", e.what());
  }
  return out;
}

}  // namespace larkspan::backend
