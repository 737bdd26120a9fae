#include "larkspan/server/server_state.h"

#include <mutex>

namespace larkspan::server {

namespace {
std::mutex mu;
std::string host = "127.0.0.1";
int port = 9274;
}  // namespace

void set_bound_address(const std::string& h, int p) {
  std::lock_guard<std::mutex> lock(mu);
  host = h;
  port = p;
}
std::string bound_host() {
  std::lock_guard<std::mutex> lock(mu);
  return host;
}
int bound_port() {
  std::lock_guard<std::mutex> lock(mu);
  return port;
}

}  // namespace larkspan::server
