// BackendController: the desktop program's control of the local server and
// the plug-in worker.
//
// One object per desktop program. Constructing it starts nothing. It probes
// the server's health on its own port, polls that health on a thread of its
// own and tells registered callbacks when it changes, starts the server (and
// then the plug-in worker, through the server or directly), and stops or
// restarts them, keeping a shared server alive when the watchdog looks after
// it. Every wait runs against a deadline; no lock is held across a wait
// longer than one probe. A process is ended only as our own child or as the
// listener of one of our two ports, and then only when it is the current
// user's and runs our server or plug-in worker executable; other servers and
// plug-in workers of the same user (other ports, other data folders) are
// never touched.
//
// Ports, addresses, the office suite's process name, the executable names
// a port sweep may end and the poll timings are options, so tests run on free
// ports with stand-in programs. The destructor stops the status poll and
// waits for the controller's own threads (not for the children).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "larkspan/backend/names.h"
#include "larkspan/platform/process.h"

namespace larkspan::backend {

struct ControllerOptions {
  std::string server_exe;
  int port = DEFAULT_PORT;
  std::optional<std::string> data_dir;  // none: the resolved data directory
  std::optional<std::string> pw_exe;    // none: find_plugin_worker_exe()
  int pw_port = PLUGIN_WORKER_PORT;
  std::string watchdog_status_url = WATCHDOG_STATUS_URL;
  std::string wps_process_name = WPS_PROCESS_NAME;
  // Executables a port sweep may end (platform suffix added).
  std::string server_exe_name = SERVER_EXE_NAME;
  std::string pw_exe_name = PLUGIN_WORKER_EXE_NAME;
  double heartbeat_interval = 10.0;
  double heartbeat_timeout = 3.0;
};

// Calls `callback` with a running flag; exceptions it raises are swallowed.
using StatusCallback = std::function<void(bool running)>;

// Defined by the tests only.
class ControllerTestAccess;

class BackendController {
 public:
  static constexpr double HEARTBEAT_INTERVAL = 10.0;
  static constexpr double HEARTBEAT_TIMEOUT = 3.0;

  explicit BackendController(std::string server_exe, int port = DEFAULT_PORT);
  explicit BackendController(ControllerOptions options);
  ~BackendController();
  BackendController(const BackendController&) = delete;
  BackendController& operator=(const BackendController&) = delete;

  const std::string server_exe;
  const int port;
  const std::string data_dir;

  // The current user's program listens on 127.0.0.1:port, GET /health
  // answers 200 within `timeout`, and it is the server of our data folder.
  bool is_running(double timeout = 2.0) const;
  // The plain message for the window when another user's program, a server
  // of another data folder, or a program that is not ours at all (another
  // web server) holds our port (such a program is never used or ended), else
  // none.
  std::optional<std::string> port_problem() const;

  void start_heartbeat();
  void stop_heartbeat();
  void on_status_change(StatusCallback callback);

  // Starts (or adopts) the server; true when it answers health at the end.
  // A port that another user's program holds is left alone: false at once.
  bool start();
  // Ends the desktop program's use of the back end: keeps a shared server
  // the watchdog looks after, else ends ours (rule beside the code); true
  // unless a forced kill left a server answering. Never throws.
  bool stop(bool for_shutdown = false);
  bool restart();

  // Plug-in worker control the desktop window starts: asks our server to
  // start its worker, else starts one of our own, in the background.
  void start_pw_via_server();

  // Our own user's watchdog's status endpoint answers; never throws.
  bool is_watchdog_running() const;

  // For tests and the desktop window: what the controller holds now.
  std::optional<std::int64_t> server_pid() const;
  std::optional<std::int64_t> pw_pid() const;
  bool heartbeat_running() const { return heartbeat_running_.load(); }

  // Logs one line of the plug-in worker's output at the level its text
  // calls for (exposed for tests).
  static void relog_pw_line(const std::shared_ptr<spdlog::logger>& log, std::string_view raw);

 private:
  friend class ControllerTestAccess;  // the tests' narrow way in

  // ---- plug-in worker control ----
  bool is_pw_healthy(double timeout = 5.0, double interval = 0.5) const;
  bool start_pw();
  void stop_pw_via_server(double timeout = 10.0);
  // Ends our plug-in worker listening on our plug-in worker port.
  void kill_pw_port();
  bool wait_for_pw_port_release(double timeout = 10.0, double interval = 0.5);
  void ensure_plugin_worker();
  void stop_pw();

  // What answers health on our port.
  struct ServerOnPort {
    bool healthy = false;                 // the current user's program answered 200
    std::optional<std::string> data_dir;  // the data folder it works on, when it tells
    bool ours = false;                    // healthy and of our data folder
  };
  ServerOnPort server_on_port(double timeout) const;
  // A process of the current user that runs our server or plug-in worker
  // executable listens on our port (a server of ours, maybe hung).
  bool our_program_on_port() const;

  // ---- server start, stop and port clean-up ----
  std::string spawn_server_once();
  bool backend_port_listening() const;
  std::string prepare_backend_port();
  void kill_backend_port();
  bool wait_for_backend_port_release(double timeout = 10.0, double interval = 0.5);
  bool force_kill();
  void kill_server_by_port();
  bool wait_for_server_port_release(double timeout = 5.0, double interval = 0.5);

  // The office suite's probe; never throws.
  bool is_wps_running() const;

  // Set once a child's output has been read to its end.
  struct Drain {
    std::atomic<bool> done{false};
  };
  // Clears a "start in progress" flag under its mutex when it goes out of
  // scope, and wakes whoever waits for the flag to clear.
  struct FlagReset {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& flag;
    ~FlagReset() {
      {
        std::lock_guard lk(mu);
        flag = false;
      }
      cv.notify_all();
    }
  };

  void heartbeat_loop(std::uint64_t generation);
  void notify_status_change(bool running);
  bool do_start_pw();
  bool sleep_unless_stopping(double seconds);
  std::shared_ptr<Drain> start_drain(const std::shared_ptr<platform::Process>& proc, bool pw);
  void sweep_server_port(const char* found_message);
  void run_in_background(std::function<void()> fn);
  std::vector<std::string> our_exe_names() const;

  ControllerOptions opts_;
  std::shared_ptr<spdlog::logger> log_;

  // Server child and its creation.
  mutable std::mutex lock_;
  std::condition_variable spawn_cv_;
  bool spawning_ = false;
  std::shared_ptr<platform::Process> process_;
  std::shared_ptr<Drain> drain_;

  // Direct plug-in worker start.
  std::optional<std::string> pw_exe_;
  mutable std::mutex pw_lock_;
  std::condition_variable pw_cv_;
  bool pw_starting_ = false;
  std::shared_ptr<platform::Process> pw_process_;
  std::shared_ptr<Drain> pw_drain_;

  // Status poll.
  std::atomic<bool> heartbeat_running_{false};
  std::atomic<std::uint64_t> heartbeat_generation_{0};
  std::optional<bool> last_status_;  // written by the poll thread only, read after join
  std::vector<StatusCallback> on_status_change_;

  // Threads the controller owns (poll, background starts); joined at the end.
  std::mutex threads_mu_;
  std::condition_variable wake_cv_;
  std::atomic<bool> closing_{false};
  std::vector<std::thread> threads_;
};

// Paths of the server and plug-in worker programs, or none.
std::optional<std::string> find_server_exe();
std::optional<std::string> find_plugin_worker_exe();

}  // namespace larkspan::backend
