// What the running server knows about itself: the address and port its socket
// is bound to (reported by /api/config), and the largest request body it
// accepts (the --max-body-mb option; larger bodies are refused with 413).
#pragma once

#include <cstdint>
#include <string>

namespace larkspan::server {

void set_bound_address(const std::string& host, int port);
std::string bound_host();  // "127.0.0.1" until a server has bound
int bound_port();          // 9274 until a server has bound

inline constexpr std::uint64_t kDefaultMaxBodyMiB = 256;
void set_max_body_mib(std::uint64_t mib);
std::uint64_t max_body_mib();    // kDefaultMaxBodyMiB until set
std::uint64_t max_body_bytes();  // max_body_mib() * 1024 * 1024

}  // namespace larkspan::server
