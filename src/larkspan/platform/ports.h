// Loopback ports: does something accept connections on 127.0.0.1:<port>.
#pragma once

namespace larkspan::platform {

// True when a TCP connection to 127.0.0.1:port succeeds within
// `timeout_seconds`; the connection is closed at once. Refused, timed out
// and every failure to make or use the socket give false.
bool loopback_port_accepts(int port, double timeout_seconds);

}  // namespace larkspan::platform
