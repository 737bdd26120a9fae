// A scripted world for the supervision loop and the status endpoint: a clock
// that only moves when slept on, and probes that answer what the test says.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "larkspan/common/errors.h"
#include "larkspan/watchdog/loop.h"
#include "larkspan/watchdog/probes.h"

namespace larkspan::watchdog::test {

class FakeClock : public Clock {
 public:
  double t = 1'800'000'000.0;
  std::vector<double> sleeps;
  double now() override { return t; }
  void sleep(double s) override {
    sleeps.push_back(s);
    t += s;
  }
};

class FakeProbes : public Probes {
 public:
  bool wps = false, gui = false, up = false;
  // Answers taken before `wps` while any are left.
  std::deque<bool> wps_script;
  bool start_creates = true;     // the process can be made
  bool start_brings_up = true;   // and then answers
  bool stop_brings_down = true;
  bool throw_on_wps = false;
  bool throw_on_start = false;
  std::vector<std::string> events;  // "start <exe> <port> <dir>", "stop", "end_hung <port>"
  std::vector<double> health_timeouts;

  bool wps_running() override {
    if (throw_on_wps) throw std::runtime_error("table unreadable");
    if (!wps_script.empty()) {
      bool v = wps_script.front();
      wps_script.pop_front();
      return v;
    }
    return wps;
  }
  bool gui_running() override { return gui; }
  bool server_running(int, double timeout) override {
    health_timeouts.push_back(timeout);
    return up;
  }
  bool start_server(const std::string& exe, int port, const std::string& dir) override {
    events.push_back("start " + exe + " " + std::to_string(port) + " " + dir);
    if (throw_on_start) throw OSError("spawn table full");
    if (!start_creates) return false;
    if (start_brings_up) up = true;
    return true;
  }
  bool stop_server() override {
    events.push_back("stop");
    if (stop_brings_down) up = false;
    return true;
  }
  void end_hung_server(int port) override { events.push_back("end_hung " + std::to_string(port)); }
};

}  // namespace larkspan::watchdog::test
