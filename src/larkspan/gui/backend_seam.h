// What the desktop window needs of the back end and of the update check.
//
// The window code talks to these two interfaces only; the program fills them
// with the back-end controller and the update checker, and tests with fakes.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "larkspan/common/json.h"

namespace larkspan::gui {

class Backend {
 public:
  virtual ~Backend() = default;
  virtual int port() const = 0;
  virtual std::string data_dir() const = 0;
  virtual std::string server_exe() const = 0;
  // Health of our own user's server on the configured port; never throws.
  virtual bool is_running(double timeout = 2.0) = 0;
  virtual bool start() = 0;
  virtual bool stop(bool for_shutdown = false) = 0;
  virtual bool restart() = 0;
  virtual void start_heartbeat() = 0;
  virtual void on_status_change(std::function<void(bool running)> callback) = 0;
  // Asks the server to start the plug-in worker; blocks; never throws.
  virtual void start_pw_via_server() = 0;
  virtual bool is_watchdog_running() = 0;
  // The window's plain words when a program the window may not use holds
  // the port (another user's, a server of another data folder, another
  // application's web server: it is then neither used nor ended), else
  // none; never throws.
  virtual std::optional<std::string> port_problem() { return std::nullopt; }
};

// A newer release, as the page sees it (keys in this order: has_update,
// version, release_date, download_url, changelog, changelog_lines,
// min_required_version, file_size).
class UpdateSource {
 public:
  virtual ~UpdateSource() = default;
  // Returns at once; a newer release reaches on_result (payload without
  // file_size), failures of forced checks reach on_error.
  virtual void check(bool force = false) = 0;
  // The payload of a newer release, none otherwise; never throws.
  virtual std::optional<Json> check_sync() = 0;

  std::function<void(const std::optional<Json>& payload)> on_result;
  std::function<void(const std::string& error)> on_error;
};

}  // namespace larkspan::gui
