// The watchdog's shared state record: written by the supervision loop (and
// by start-up before any other thread exists), read by the status server.
//
// Every field is atomic on its own: a reader sees each value whole, old or
// new; values of different fields may come from different cycles.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace larkspan::watchdog {

enum class LoopState { Idle, Active, WpsGone, Degraded, Cooldown };

// "IDLE", "ACTIVE", "WPS_GONE", "DEGRADED", "COOLDOWN".
const char* state_name(LoopState s);

struct WatchdogState {
  std::atomic<bool> wps_running{false};
  std::atomic<bool> gui_running{false};
  std::atomic<bool> server_running{false};
  std::atomic<LoopState> state{LoopState::Idle};
  std::atomic<double> last_check_time{0.0};  // seconds since the epoch
  std::atomic<int> restart_attempts{0};
  std::atomic<int> cooldown_remaining{0};     // whole seconds
  std::atomic<double> start_time{0.0};        // seconds since the epoch
  std::atomic<std::int64_t> pid{0};
};

// The process's one record.
WatchdogState& watchdog_state();

}  // namespace larkspan::watchdog
