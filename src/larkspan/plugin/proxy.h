// The server's forwarder to the plug-in worker (127.0.0.1:19275 by default).
//
// One current PluginWorkerProxy per process (init_plugin_proxy replaces it;
// holders of an older instance may keep using it). An instance keeps only
// its address and the forwarder's key of the worker it last found alive
// (launcher/plugin_worker_key.h), and every call opens and closes its own
// connection, so any number of calls may run on one instance at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace larkspan::plugin {

inline constexpr const char* PLUGIN_WORKER_DEFAULT_HOST = "127.0.0.1";
inline constexpr int PLUGIN_WORKER_DEFAULT_PORT = 19275;

struct ProxyResponse {
  long status = 0;
  // One entry per header name as the plug-in worker sent it (first value kept),
  // in the order received.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(const std::string& name) const;  // case-insensitive
};

// What a plug-in worker says of itself in its health answer.
struct PluginWorkerClaim {
  std::optional<std::int64_t> pid;
  std::optional<std::string> data_dir;  // the data folder it serves
};

// The forwarder of one data folder's server: it uses only the plug-in worker
// that serves that folder.
class PluginWorkerProxy {
 public:
  // `data_dir` empty: the process's data directory.
  explicit PluginWorkerProxy(const std::string& host = PLUGIN_WORKER_DEFAULT_HOST,
                             int port = PLUGIN_WORKER_DEFAULT_PORT, std::filesystem::path data_dir = {});
  const std::string& base_url() const { return base_url_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

  // True when a plug-in worker of the current user's listens on the port,
  // GET /__health answers 200 within `timeout` seconds and the answer names
  // our data folder; that worker's key is what forward sends. Never throws.
  bool is_alive(double timeout = 1.0) const;

  // Whether our plug-in worker serves the port, for forwarding to it: as
  // is_alive, and also when the health answer does not come within
  // `timeout` while the current user's plug-in worker that listens on the
  // port was started for our data folder (its command line's --data-dir). A
  // worker kept busy on a loaded machine answers late, but it answers: it is
  // not down. The worker found is the one whose key forward sends. Never
  // throws.
  bool is_serving(double timeout = 1.0) const;

  // The health answer's claim when a program of the current user's on the
  // port answers GET /__health with 200 within `timeout`, else none;
  // `timed_out` tells whether the answer did not come in time. Never throws.
  std::optional<PluginWorkerClaim> claim(double timeout = 1.0, bool* timed_out = nullptr) const;

  // Sends one request (path joined to the base address as it is) with the
  // forwarder's key of the worker is_alive or is_serving last found, and returns any HTTP
  // answer, error statuses included. A worker that refuses the key (one
  // started meanwhile) is asked once more with its own. Throws OSError when
  // no answer is obtained (a connection that cannot be made is logged first,
  // "Plugin Worker 不可达: ...") and when the worker refuses the forwarder
  // for want of a key it can be given.
  ProxyResponse forward(const std::string& method, const std::string& path,
                        const std::optional<std::string>& body = std::nullopt,
                        const std::vector<std::pair<std::string, std::string>>& headers = {},
                        double timeout = 30.0) const;

 private:
  ProxyResponse send(const std::string& method, const std::string& path, const std::optional<std::string>& body,
                     const std::vector<std::pair<std::string, std::string>>& headers, double timeout,
                     const std::optional<std::string>& key) const;
  void remember_worker(std::optional<std::int64_t> pid) const;
  // The key of worker `pid` (kept from the last look), or none.
  std::optional<std::string> key_of(std::int64_t pid) const;

  std::string base_url_;
  int port_;
  std::filesystem::path data_dir_;
  mutable std::mutex key_mu_;
  mutable std::optional<std::int64_t> alive_pid_;  // the worker is_alive or is_serving found last
  mutable std::optional<std::int64_t> key_pid_;    // the worker `key_` was read from
  mutable std::optional<std::string> key_;
};

std::shared_ptr<PluginWorkerProxy> get_plugin_proxy();
std::shared_ptr<PluginWorkerProxy> init_plugin_proxy(const std::string& host = PLUGIN_WORKER_DEFAULT_HOST,
                                                     int port = PLUGIN_WORKER_DEFAULT_PORT);

}  // namespace larkspan::plugin
