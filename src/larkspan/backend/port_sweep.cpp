// Port sweeps, through the process table.
#include "larkspan/backend/port_sweep.h"

#include <set>

#include "larkspan/platform/process_table.h"

namespace larkspan::backend {

namespace {

constexpr double kKillWait = 5.0;
const std::set<std::int64_t> kUnkillablePids = {0, 4};

}  // namespace

SweepResult sweep_port(int port, const std::vector<std::string>& exe_names,
                       const std::shared_ptr<spdlog::logger>& log,
                       const std::function<void(std::int64_t pid)>& found) {
  SweepResult out;
  try {
    std::set<std::int64_t> handled;
    for (auto pid : platform::user_pids_listening_on(port)) {
      if (kUnkillablePids.count(pid) || !handled.insert(pid).second) continue;
      if (found) found(pid);
      bool ended = false, denied = false;
      for (const auto& name : exe_names) {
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
    log->debug("netstat 端口清理异常: {}", e.what());
  }
  return out;
}

}  // namespace larkspan::backend
