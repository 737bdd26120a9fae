// Whose program is at the other end of a loopback TCP socket.
//
// Our programs serve and adopt only processes of their own user. The
// kernel's socket tables say which user made each socket: on Linux the
// sock_diag netlink interface (an exact lookup of one connection, a dump of
// the listening sockets), and /proc/net/tcp and tcp6 where netlink cannot be
// used. A Windows build fills the same two questions from the TCP table with
// owning processes (GetExtendedTcpTable) and the user of each process's
// token.
//
// "The current user" is the effective user of the calling process. Both
// calls are thread-safe and never throw; a table that cannot be read answers
// Unknown, which callers treat as "not ours".
#pragma once

#include <string>

namespace larkspan::platform {

enum class SocketOwner {
  CurrentUser,  // made by a process of the current user
  OtherUser,    // made by a process of another user
  Unknown,      // no such socket, or the tables cannot be read
};

// A TCP endpoint: a numeric IPv4 address and a port.
struct TcpEndpoint {
  std::string address;
  int port = 0;
};

// The owner of the client's socket of a connection this process accepted:
// `local` is our end of it (as getsockname gives it), `peer` the client's
// (as accept gives it). Both ends are on this machine for a loopback
// connection; a client on another machine answers Unknown.
SocketOwner connection_peer_owner(const TcpEndpoint& local, const TcpEndpoint& peer);

// The owner of what listens on `port` where a client of the loopback name
// connects: IPv4 127.0.0.1 or any address, IPv6 ::1 or any address (and the
// IPv4-mapped forms). CurrentUser when every such listener is the current
// user's, OtherUser when any is another user's, Unknown when none listens.
SocketOwner loopback_listener_owner(int port);

namespace detail {
// The same two questions answered from the text of /proc/net/tcp and
// /proc/net/tcp6 alone (the fallback), for tests that compare both ways.
SocketOwner connection_peer_owner_from_proc(const TcpEndpoint& local, const TcpEndpoint& peer);
SocketOwner loopback_listener_owner_from_proc(int port);
// Where both questions read the tables from now on, and whether netlink is
// asked first (tests of the fallback: netlink refused, tables they wrote);
// reset_socket_tables goes back to the kernel's.
void set_socket_tables(bool netlink, const std::string& tcp, const std::string& tcp6);
void reset_socket_tables();
// connection_peer_owner with a netlink socket of its own for this one
// lookup rather than a kept one (for the benchmark that compares both).
SocketOwner connection_peer_owner_new_socket(const TcpEndpoint& local, const TcpEndpoint& peer);
}  // namespace detail

}  // namespace larkspan::platform
