// GuiAPI: the script bridge object of the desktop program, one per run.
//
// Its public methods are what the page may call (through the method table in
// bridge.h) and what the start-up wires; the private ones are its own and the
// desktop session's. The window pointer is set
// once the window exists and stays valid for the bridge's life. The callback lists may be appended and walked
// from any thread; every placement member is read and written under a lock.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "larkspan/common/json.h"
#include "larkspan/gui/backend_seam.h"
#include "larkspan/gui/debounce.h"
#include "larkspan/platform/web_window.h"

namespace larkspan::gui {

using LogCallback = std::function<void(const std::string& msg, const std::string& level)>;
using StatusCallback = std::function<void(bool running)>;
using UpdateCallback = std::function<void(const Json& payload)>;

class GuiAPI {
 public:
  // `config_db` gives the user-configuration database (default: data
  // directory / data / user_config.db, worked out on every call).
  GuiAPI(Backend& controller, std::string version, std::function<std::filesystem::path()> config_db = {});
  ~GuiAPI();
  GuiAPI(const GuiAPI&) = delete;
  GuiAPI& operator=(const GuiAPI&) = delete;

  Backend& controller;
  const std::string version;

  // ---- back end, assets, notices, update
  Json get_info();
  // Base64 text of each asset (none for a failed download or a name with
  // blanks or control characters).
  Json preload_page_asset(const Json& asset_paths);
  void start();
  void stop();
  void restart();
  bool check_health();
  void on_log(const Json& callback);
  void on_status(const Json& callback);
  void on_update(const Json& callback);
  Json check_update();

  // Program-side registrations.
  void add_log_callback(LogCallback cb);
  void add_status_callback(StatusCallback cb);
  void add_update_callback(UpdateCallback cb);
  // Calls every status callback directly: a failing callback throws on.
  void notify_status_direct(bool running);

  // ---- dialogs, files, settings
  std::optional<std::string> save_file_dialog(const std::string& default_name, const Json& file_types,
                                              const std::string& directory);
  std::optional<std::string> open_file_dialog(const Json& file_types);
  std::optional<std::string> get_user_setting(const std::string& key);
  void set_user_setting(const std::string& key, const Json& value);

  // ---- placement
  void save_window_state();
  void restore_window_state();

  // Members set by the start-up.
  void set_window(platform::WebWindow* window);
  platform::WebWindow* window() const;
  // The update checker (none: nullptr), wired so that its results reach the
  // update callbacks and its failures the log callbacks as warnings.
  void set_update_checker(UpdateSource* source);
  std::chrono::milliseconds debounce_delay{200};

 private:
  friend class DesktopSession;
  friend class GuiAPITestAccess;  // defined by the tests

  void on_backend_status_change(bool running);
  void on_update_result(const std::optional<Json>& payload);
  void emit_log(const std::string& msg, const std::string& level = "info");
  std::filesystem::path get_config_db() const;
  // Saves the placement once the window has stayed put for debounce_delay.
  void debounced_save_window_state(std::optional<Json> width, std::optional<Json> height, std::optional<Json> x,
                                   std::optional<Json> y);
  void cancel_save_timer();
  void persist_window_geometry(std::optional<long long> x, std::optional<long long> y, long long width,
                               long long height, bool maximized);

  template <typename T>
  std::vector<T> snapshot(const std::vector<T>& list) const {
    std::lock_guard<std::mutex> g(cb_mu_);
    return list;
  }

  std::function<std::filesystem::path()> config_db_;
  mutable std::mutex cb_mu_;
  std::vector<LogCallback> log_callbacks_;
  std::vector<StatusCallback> status_callbacks_;
  std::vector<UpdateCallback> update_callbacks_;

  mutable std::mutex win_mu_;
  platform::WebWindow* window_ = nullptr;
  std::mutex place_mu_;
  std::shared_ptr<OneShotTimer> save_timer_;
  std::vector<std::shared_ptr<OneShotTimer>> fired_timers_;  // replaced while saving
  std::optional<std::pair<long long, long long>> last_size_, last_pos_;
  UpdateSource* update_checker_ = nullptr;  // set by the start-up
};

}  // namespace larkspan::gui
