// The desktop program's back end and update check: the back-end controller
// and the update checker behind the window's two interfaces.
#include "larkspan/gui/backend_wiring.h"

#include <atomic>

#include "larkspan/backend/controller.h"
#include "larkspan/backend/update_checker.h"
#include "larkspan/common/logging.h"
#include "larkspan/platform/paths.h"

namespace larkspan::gui {

namespace {

// Once the shut-down's release has begun, no server is started any more.
class ControllerBackend final : public Backend {
 public:
  // Takes the options by value and moves them into the controller, which this object then owns.
  // The getters below read the port and paths back from it.
  explicit ControllerBackend(backend::ControllerOptions o) : c_(std::move(o)) {}
  int port() const override { return c_.port; }
  std::string data_dir() const override { return c_.data_dir; }
  std::string server_exe() const override { return c_.server_exe; }
  bool is_running(double timeout) override { return c_.is_running(timeout); }
  bool start() override {
    if (shutting_down_) return false;
    return c_.start();
  }
  bool stop(bool for_shutdown) override {
    // The flag goes up before the stop begins, so a start(), restart() or heartbeat request that
    // comes from another thread during a slow stop is turned away. A plain stop() leaves the flag
    // alone, and the server can be started again later.
    if (for_shutdown) shutting_down_ = true;
    return c_.stop(for_shutdown);
  }
  bool restart() override {
    if (shutting_down_) return false;
    return c_.restart();
  }
  void start_heartbeat() override {
    if (!shutting_down_) c_.start_heartbeat();
  }
  void on_status_change(std::function<void(bool)> cb) override { c_.on_status_change(std::move(cb)); }
  void start_pw_via_server() override {
    if (!shutting_down_) c_.start_pw_via_server();
  }
  bool is_watchdog_running() override { return c_.is_watchdog_running(); }
  std::optional<std::string> port_problem() override { return c_.port_problem(); }

 private:
  backend::BackendController c_;
  // Atomic because the start-up threads read it while the clean-up thread sets it. It is not
  // reset: after stop(true) this object refuses to start anything.
  std::atomic<bool> shutting_down_{false};
};

Json payload(const backend::UpdateInfo& info, bool with_size) {
  Json p = Json::object();
  p["has_update"] = true;
  p["version"] = info.version;
  p["release_date"] = info.release_date;
  p["download_url"] = info.download_url;
  p["changelog"] = info.changelog;
  p["changelog_lines"] = info.changelog_lines();
  // A missing optional value is written as null, so the key is present either way and the page
  // needs no separate test for it.
  p["min_required_version"] = info.min_required_version ? Json(*info.min_required_version) : Json(nullptr);
  if (with_size) p["file_size"] = info.file_size ? Json(*info.file_size) : Json(nullptr);
  return p;
}

class CheckerUpdates final : public UpdateSource {
 public:
  // The two handlers capture this object and look up on_result and on_error only when a result
  // arrives, so the owner may set them after construction. An unset one drops the event.
  CheckerUpdates(const std::string& version, const std::string& url) : c_(version, url) {
    c_.on_result = [this](const std::optional<backend::UpdateInfo>& info) {
      if (!on_result) return;
      on_result(info ? std::optional<Json>(payload(*info, true)) : std::nullopt);
    };
    c_.on_error = [this](const std::string& e) {
      if (on_error) on_error(e);
    };
  }
  void check(bool force) override { c_.check(force); }
  std::optional<Json> check_sync() override {
    auto info = c_.check_sync();
    if (!info) return std::nullopt;
    return payload(*info, true);
  }

 private:
  backend::UpdateChecker c_;
};

}  // namespace

std::unique_ptr<Backend> make_backend(const std::string& server_exe, int port) {
  backend::ControllerOptions o;
  o.server_exe = server_exe;
  o.port = port;
  // Tests move the plug-in worker off its fixed port.
  if (auto v = platform::getenv_str("LARKSPAN_PLUGIN_WORKER_PORT")) {
    try {
      // Text that is no number, or one too large for int, makes stoi throw; the empty catch then
      // keeps the default port.
      int p = std::stoi(*v);
      // stoi stops at the first non-digit, so "8080x" yields 8080. Writing the number back and
      // comparing rejects that, as well as "08080" and "+8080". 65536 fails the range test.
      if (p > 0 && p < 65536 && std::to_string(p) == *v) o.pw_port = p;
    } catch (...) {
    }
  }
  return std::make_unique<ControllerBackend>(std::move(o));
}

std::unique_ptr<UpdateSource> make_update_source(const std::string& version, const std::string& update_url) {
  return std::make_unique<CheckerUpdates>(version, update_url);
}

std::optional<std::string> find_server_exe() { return backend::find_server_exe(); }

std::string update_url_setting() { return backend::update_url_from_environment(); }

}  // namespace larkspan::gui
