// The supervision loop: every cycle it sleeps, probes the two clients and the
// server, publishes what it saw in the state record and decides, by the first
// matching row:
//   1 cool-down running          -> COOLDOWN, nothing else
//   2 client, server healthy     -> ACTIVE
//   3 client, server down, idle  -> first start at once (no debounce)
//   4 client, server down        -> every MAX_FAILURES-th failing cycle a
//                                   restart after a back-off of 1, 2, 4, 8,
//                                   16 s; after MAX_RESTART_ATTEMPTS a cool-down
//   5 no client, server healthy  -> WPS_GONE: stop after the grace period
//   6 no client, server down     -> IDLE
// The clock, the probes, the timings and the log are handed in, so the whole
// table runs in tests without waiting. Before a restart a hung server of
// ours that still holds the port is ended, so the new one can bind it.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "larkspan/watchdog/probes.h"
#include "larkspan/watchdog/settings.h"
#include "larkspan/watchdog/state.h"

namespace larkspan::watchdog {

// The kind of an error as the log lines name it ("OSError", "ValueError",
// ..., "Exception" for one of no known kind).
std::string error_kind(const std::exception& e);

class Clock {
 public:
  virtual ~Clock() = default;
  virtual double now() = 0;  // wall-clock seconds since the epoch
  virtual void sleep(double seconds) = 0;
};

class SystemClock : public Clock {
 public:
  double now() override;
  void sleep(double seconds) override;
};

struct LoopConfig {
  std::string server_exe;
  int port = DEFAULT_PORT;
  std::string data_dir;
  int status_port = STATUS_PORT;
  ClientNames names;  // shown in the banner
};

class Supervisor {
 public:
  using LogFn = std::function<void(const std::string&)>;
  Supervisor(LoopConfig config, Timings timings, Probes& probes, Clock& clock, WatchdogState& state, LogFn log);

  // The loop's header lines.
  void banner();
  // One cycle: sleep, probe, publish, decide.
  void cycle();
  // banner(), then cycles until an error leaves the loop.
  [[noreturn]] void run();

 private:
  bool probe(const char* what, const std::function<bool()>& fn);
  void first_start();
  void restart_rule(double now);
  void grace_and_stop(double now);
  void idle_heartbeat();
  // Up to `tries` probes after a pause each; true at the first healthy one.
  bool wait_healthy(int tries, double pause, double timeout);

  LoopConfig config_;
  Timings t_;
  Probes& probes_;
  Clock& clock_;
  WatchdogState& state_;
  LogFn log_;

  int failure_count_ = 0;
  int restart_attempts_ = 0;
  bool was_idle_ = true;
  std::optional<double> wps_gone_since_;
  double cooldown_until_ = 0.0;
  double idle_heartbeat_counter_ = 0;
  std::int64_t iter_count_ = 0;
  double iter_last_log_ = 0.0;
};

}  // namespace larkspan::watchdog
