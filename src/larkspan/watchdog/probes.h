// What the watchdog asks of the machine: are the clients running, does the
// server answer, and starting and stopping the server.
//
// Probes is the seam the supervision loop and the status server see; the
// loop's tests hand it a scripted fake. SystemProbes is the real one: the
// process table (the current user's processes, by executable file name), a
// health GET over loopback, and the server started detached in a session of
// its own with every standard stream on the null device. A port that another
// user's program holds is neither used nor ended: the server counts as not
// running, no server is started on it, and the log says so once. Starts, stops and
// the ending of a hung server are serialised, so a wake-up request and the
// loop never interleave them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "larkspan/platform/process.h"
#include "larkspan/watchdog/settings.h"

namespace larkspan::watchdog {

class Probes {
 public:
  virtual ~Probes() = default;
  // The probes may throw; the loop logs the error and reads it as false.
  virtual bool wps_running() = 0;
  virtual bool gui_running() = 0;
  // True exactly when GET /health on 127.0.0.1:port answers 200 in time.
  virtual bool server_running(int port, double timeout_seconds) = 0;
  // False when the process could not be created (logged by the probe).
  virtual bool start_server(const std::string& server_exe, int port, const std::string& data_dir) = 0;
  // Ends the server on the supervised port; true when it was ended or did
  // not answer.
  virtual bool stop_server() = 0;
  // Ends a server of ours that holds `port` without answering, so that a
  // restart can bind it.
  virtual void end_hung_server(int port) = 0;
};

// True when GET http://127.0.0.1:<port>/health answers status 200 within
// `timeout_seconds`; every failure answers false.
bool health_ok(int port, double timeout_seconds);

class SystemProbes : public Probes {
 public:
  using LogFn = std::function<void(const std::string&)>;
  // `port` is the supervised port (the one stop_server ends the server on).
  SystemProbes(ClientNames names, Timings timings, int port, LogFn log);

  bool wps_running() override;
  bool gui_running() override;
  bool server_running(int port, double timeout_seconds) override;
  bool start_server(const std::string& server_exe, int port, const std::string& data_dir) override;
  bool stop_server() override;
  void end_hung_server(int port) override;

  const ClientNames& names() const { return names_; }

 private:
  // Ends our own server processes that listen on `port`, and a child we
  // started that still runs; false when the system refused a signal.
  bool end_servers_on(int port, std::string& error);
  // True (logged once while it lasts) when another user's program listens on `port`.
  bool port_held_by_other_user(int port);

  ClientNames names_;
  Timings timings_;
  int port_;
  LogFn log_;
  std::atomic<std::uint64_t> wps_calls_{0};
  std::atomic<bool> foreign_seen_{false};
  std::mutex control_mu_;
  std::vector<std::shared_ptr<platform::Process>> started_;
};

}  // namespace larkspan::watchdog
