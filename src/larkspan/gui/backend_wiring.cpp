// The desktop program's back end and update check.
//
// Until the back-end controller is linked in, the back end here only probes
// the server's health on the configured port: it starts, stops and restarts
// nothing (each answers false) and the update check reports no release.
#include "larkspan/gui/backend_wiring.h"

#include <curl/curl.h>

#include "larkspan/common/logging.h"
#include "larkspan/db/data_dir.h"
#include "larkspan/launcher/packaging.h"
#include "larkspan/platform/paths.h"

namespace larkspan::gui {

namespace {

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

bool health_200(int port, double timeout) {
  CURL* c = curl_easy_init();
  if (!c) return false;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout * 1000));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  return rc == CURLE_OK && status == 200;
}

class ProbeOnlyBackend final : public Backend {
 public:
  ProbeOnlyBackend(std::string exe, int port) : exe_(std::move(exe)), port_(port) {}
  int port() const override { return port_; }
  std::string data_dir() const override { return db::get_data_dir().string(); }
  std::string server_exe() const override { return exe_; }
  bool is_running(double timeout) override { return health_200(port_, timeout); }
  bool start() override { return is_running(2.0); }
  bool stop(bool) override { return true; }
  bool restart() override { return is_running(2.0); }
  void start_heartbeat() override {}
  void on_status_change(std::function<void(bool)>) override {}
  void start_pw_via_server() override {}
  bool is_watchdog_running() override { return false; }

 private:
  std::string exe_;
  int port_;
};

class NoUpdates final : public UpdateSource {
 public:
  void check(bool) override {}
  std::optional<Json> check_sync() override { return std::nullopt; }
};

}  // namespace

std::unique_ptr<Backend> make_backend(const std::string& server_exe, int port) {
  return std::make_unique<ProbeOnlyBackend>(server_exe, port);
}

std::unique_ptr<UpdateSource> make_update_source(const std::string&, const std::string&) {
  return std::make_unique<NoUpdates>();
}

std::optional<std::string> find_server_exe() { return launcher::find_executable_in_siblings("larkspan-server"); }

std::string update_url_setting() {
  if (auto v = platform::getenv_str("LARKSPAN_UPDATE_URL")) return *v;
  return "https://update.larkspan.app/updates/latest.json";
}

}  // namespace larkspan::gui
