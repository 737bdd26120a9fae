// The status endpoint on 127.0.0.1: GET /status (the state record as JSON),
// POST /wakeup (start the server when the office suite runs and the server
// does not answer), OPTIONS (cross-origin preflight). Built on the shared
// HTTP layer (each request read as a server::Request and answered through a
// server::ResponseWriter); requests are answered one at a time.
//
// Only a Host of 127.0.0.1 or localhost with the endpoint's own port passes
// (403 otherwise); a cross-origin answer names the request's Origin only when
// it is the supervised server's own origin (the add-in's pages), and no
// answer names "*". Connections of another user's processes get a 403 page
// and nothing else.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "larkspan/http/http_server.h"
#include "larkspan/watchdog/probes.h"
#include "larkspan/watchdog/state.h"

namespace larkspan::watchdog {

struct StatusContext {
  WatchdogState* state = nullptr;
  Probes* probes = nullptr;
  int server_port = DEFAULT_PORT;  // the port a wake-up probes and starts
  double health_timeout = 3;
  std::function<std::optional<std::string>()> find_server_exe;
  std::function<std::string()> resolve_data_dir;
  std::function<void(const std::string&)> log;
};

// The GET /status document, serialised.
std::string status_report(const WatchdogState& state, double now);

class StatusServer {
 public:
  // Binds 127.0.0.1:port at once (0: any free port); throws
  // server::BindError when that fails.
  StatusServer(int port, StatusContext context);
  int port() const { return http_.port(); }
  void serve_forever() { http_.serve_forever(); }
  void shutdown() { http_.shutdown(); }

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  server::ThreadedHTTPServer http_;
};

// Binds the endpoint, serves it on a background thread for the rest of the
// process and logs the outcome; never throws.
void start_status_server(int status_port, StatusContext context);

}  // namespace larkspan::watchdog
