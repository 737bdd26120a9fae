// What the running server knows about itself: the address and port its socket
// is bound to (reported by /api/config).
#pragma once

#include <string>

namespace larkspan::server {

void set_bound_address(const std::string& host, int port);
std::string bound_host();  // "127.0.0.1" until a server has bound
int bound_port();          // 9274 until a server has bound

}  // namespace larkspan::server
