// The shared state record.
#include "larkspan/watchdog/state.h"

namespace larkspan::watchdog {

const char* state_name(LoopState s) {
  switch (s) {
    case LoopState::Idle: return "IDLE";
    case LoopState::Active: return "ACTIVE";
    case LoopState::WpsGone: return "WPS_GONE";
    case LoopState::Degraded: return "DEGRADED";
    case LoopState::Cooldown: return "COOLDOWN";
  }
  // Reached just for a value outside the enumeration. Having no default case lets the compiler
  // warn when a new state lacks a name.
  return "IDLE";
}

WatchdogState& watchdog_state() {
  static WatchdogState state;
  return state;
}

}  // namespace larkspan::watchdog
