// Shared pieces of the back-end control tests: the way into the controller's
// private steps, free ports, waiting for a condition, and programs linked
// under names unique to one test (so a sweep's check of the executable and
// the office-suite probe see this test's processes only).
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <csignal>
#include <string>
#include <thread>

#include "larkspan/backend/controller.h"
#include "larkspan/backend/http_probe.h"
#include "larkspan/platform/process.h"
#include "support/polling.h"
#include "support/temp_dir.h"

namespace larkspan::backend {

// The controller's steps the tests drive one by one.
class ControllerTestAccess {
 public:
  explicit ControllerTestAccess(BackendController& c) : c_(c) {}
  bool start_pw() { return c_.start_pw(); }
  void ensure_plugin_worker() { c_.ensure_plugin_worker(); }
  void stop_pw_via_server(double timeout) { c_.stop_pw_via_server(timeout); }
  void stop_pw() { c_.stop_pw(); }
  void kill_pw_port() { c_.kill_pw_port(); }
  bool backend_port_listening() const { return c_.backend_port_listening(); }
  void kill_backend_port() { c_.kill_backend_port(); }
  void kill_server_by_port() { c_.kill_server_by_port(); }
  bool force_kill() { return c_.force_kill(); }
  bool wait_for_server_port_release(double timeout = 5.0, double interval = 0.5) {
    return c_.wait_for_server_port_release(timeout, interval);
  }
  bool is_wps_running() const { return c_.is_wps_running(); }

 private:
  BackendController& c_;
};

}  // namespace larkspan::backend

namespace larkspan::backend::testing {

inline ControllerTestAccess steps(BackendController& c) { return ControllerTestAccess(c); }

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::free_port;

template <class F>
bool eventually(F&& ok, std::chrono::milliseconds limit = 30s) {
  return test::eventually(std::forward<F>(ok), limit);
}

inline bool alive(std::int64_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

// A temporary folder with the programs a test needs, each linked under a
// name of its own: <tag>-server (the real server), <tag>-pw (a plug-in worker
// stand-in that answers health), and the stand-ins a test asks for.
struct Bench {
  test::TempDir tmp{"larkspan_backend_"};
  std::string tag;
  int port = free_port();
  int pw_port = free_port();
  std::vector<std::shared_ptr<platform::Process>> kids;

  Bench() {
    static std::atomic<int> n{0};
    tag = "lkb" + std::to_string(::getpid()) + "x" + std::to_string(n++);
    fs::create_directories(tmp.path() / "bin");
    fs::create_directories(tmp.path() / "other");
  }
  ~Bench() {
    for (auto& k : kids) {
      k->kill_tree();
      k->wait(5.0);
    }
  }

  std::string server_name() const { return tag + "-server"; }
  std::string pw_name() const { return tag + "-pw"; }

  // Links build/bin/<program> as <folder>/<name>; the path.
  std::string link(const std::string& program, const std::string& name, const std::string& folder = "bin") {
    fs::path to = tmp.path() / folder / name;
    fs::remove(to);
    fs::create_hard_link(fs::path(LARKSPAN_BIN_DIR) / program, to);
    return to.string();
  }

  // The data folder of the controller that options() makes: a stand-in of
  // ours on a port is given it as --data-dir.
  std::string data_dir() const { return (tmp.path() / "data").string(); }

  ControllerOptions options() {
    ControllerOptions o;
    o.server_exe = link("larkspan-server", server_name());
    o.port = port;
    o.data_dir = (tmp.path() / "data").string();
    o.pw_exe = link("health_stub", pw_name());
    o.pw_port = pw_port;
    o.watchdog_status_url = "http://127.0.0.1:" + std::to_string(free_port()) + "/status";
    o.wps_process_name = tag + "-wps";
    o.server_exe_name = server_name();
    o.pw_exe_name = pw_name();
    o.heartbeat_interval = 0.3;
    o.heartbeat_timeout = 1.0;
    return o;
  }

  // Starts `path` with `args` as a child of the test; waits until `port`
  // accepts connections when one is given.
  std::shared_ptr<platform::Process> run(const std::string& path, std::vector<std::string> args,
                                         std::optional<int> wait_port = std::nullopt) {
    platform::ProcessOptions o;
    o.argv = {path};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.stdout_mode = platform::StreamMode::Null;
    o.stderr_mode = platform::StreamMode::Null;
    auto p = platform::Process::spawn(o);
    kids.push_back(p);
    if (wait_port) eventually([&] { return port_accepts(*wait_port, 0.3); });
    return p;
  }

  // A real server of our own name on the port, started by the test.
  std::shared_ptr<platform::Process> run_server() {
    auto p = run(link("larkspan-server", server_name()),
                 {"--port", std::to_string(port), "--data-dir", (tmp.path() / "data").string()});
    eventually([&] { return get_is_200("http://127.0.0.1:" + std::to_string(port) + "/health", 1.0); });
    return p;
  }
};

}  // namespace larkspan::backend::testing
