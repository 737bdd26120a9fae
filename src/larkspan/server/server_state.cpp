/*
 * Holds the process-wide bound address and request-body limit. Host and port are written together
 * under one mutex, while the limit is a separate atomic that needs no lock.
 */
#include "larkspan/server/server_state.h"

#include <atomic>
#include <mutex>

namespace larkspan::server {

namespace {
std::mutex mu;
std::string host = "127.0.0.1";
int port = 9274;
std::atomic<std::uint64_t> body_mib{kDefaultMaxBodyMiB};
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

void set_max_body_mib(std::uint64_t mib) { body_mib = mib; }
std::uint64_t max_body_mib() { return body_mib; }
std::uint64_t max_body_bytes() { return body_mib.load() * 1024 * 1024; }

}  // namespace larkspan::server
