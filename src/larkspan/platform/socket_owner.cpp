// Linux: sock_diag netlink first (one exact lookup per connection, one dump
// of the listening sockets), /proc/net/tcp{,6} when netlink gives no answer
// (the diag modules missing, a refused socket).
#include "larkspan/platform/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace larkspan::platform {
namespace {

// What the tables tell of one socket.
struct Row {
  int family = AF_INET;
  std::array<std::uint32_t, 4> local{}, remote{};  // network byte order words
  int local_port = 0, remote_port = 0;
  int state = 0;
  std::uint32_t uid = 0;
};

constexpr int kListen = TCP_LISTEN;
constexpr int kTimeWait = TCP_TIME_WAIT;

std::optional<std::uint32_t> ipv4(const std::string& text) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return a.s_addr;
}

// The address words of an IPv6 socket that stands for IPv4 `v4`
// (::ffff:a.b.c.d).
std::array<std::uint32_t, 4> mapped(std::uint32_t v4) { return {0, 0, htonl(0xffff), v4}; }

bool is_loopback_or_any(const Row& r) {
  if (r.family == AF_INET) return r.local[0] == htonl(INADDR_LOOPBACK) || r.local[0] == htonl(INADDR_ANY);
  const auto& a = r.local;
  bool any = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0;
  bool loop6 = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == htonl(1);
  bool mapped_v4 = a[0] == 0 && a[1] == 0 && a[2] == htonl(0xffff) &&
                   (a[3] == htonl(INADDR_LOOPBACK) || a[3] == htonl(INADDR_ANY));
  return any || loop6 || mapped_v4;
}

SocketOwner owner_of_uid(std::uint32_t uid) {
  return uid == static_cast<std::uint32_t>(::geteuid()) ? SocketOwner::CurrentUser : SocketOwner::OtherUser;
}

SocketOwner owner_of_listeners(const std::vector<Row>& rows, int port) {
  bool any = false;
  for (const auto& r : rows) {
    if (r.state != kListen || r.local_port != port || !is_loopback_or_any(r)) continue;
    if (owner_of_uid(r.uid) == SocketOwner::OtherUser) return SocketOwner::OtherUser;
    any = true;
  }
  return any ? SocketOwner::CurrentUser : SocketOwner::Unknown;
}

// ---- sock_diag ----

// A netlink socket that gives up on a silent kernel after a second.
class DiagSocket {
 public:
  DiagSocket() {
    fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd_ < 0) return;
    timeval tv{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~DiagSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  DiagSocket(const DiagSocket&) = delete;
  DiagSocket& operator=(const DiagSocket&) = delete;

  // Sends one request and collects the sockets of the answer; no value when
  // the kernel gives no usable answer (an error, including "not found",
  // which is also what a kernel without the diag module says).
  std::optional<std::vector<Row>> ask(const inet_diag_req_v2& req, bool dump) {
    if (fd_ < 0) return std::nullopt;
    struct {
      nlmsghdr head;
      inet_diag_req_v2 body;
    } msg{};
    msg.head.nlmsg_len = sizeof msg;
    msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.head.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
    msg.head.nlmsg_seq = 1;
    msg.body = req;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
      return std::nullopt;
    std::vector<Row> rows;
    alignas(nlmsghdr) char buf[32768];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      int left = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_DONE) return rows;
        if (h->nlmsg_type == NLMSG_ERROR) {
          auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
          if (e->error == 0 && !dump) return rows;
          return std::nullopt;
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
        auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
        Row r;
        r.family = m->idiag_family;
        std::memcpy(r.local.data(), m->id.idiag_src, sizeof m->id.idiag_src);
        std::memcpy(r.remote.data(), m->id.idiag_dst, sizeof m->id.idiag_dst);
        r.local_port = ntohs(m->id.idiag_sport);
        r.remote_port = ntohs(m->id.idiag_dport);
        r.state = m->idiag_state;
        r.uid = m->idiag_uid;
        rows.push_back(r);
      }
      // An exact lookup answers in one message.
      if (!dump) return rows;
    }
  }

 private:
  int fd_ = -1;
};

inet_diag_req_v2 tcp_request(int family, std::uint32_t states) {
  inet_diag_req_v2 req{};
  req.sdiag_family = static_cast<std::uint8_t>(family);
  req.sdiag_protocol = IPPROTO_TCP;
  req.idiag_states = states;
  req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return req;
}

std::optional<SocketOwner> peer_from_diag(std::uint32_t local_addr, int local_port, std::uint32_t peer_addr,
                                          int peer_port) {
  // The client's socket: its own end is the peer, its far end is us. IPv6
  // sockets that reach us through IPv4-mapped addresses are found by the
  // IPv4 lookup as well.
  inet_diag_req_v2 req = tcp_request(AF_INET, ~0u);
  req.id.idiag_sport = htons(static_cast<std::uint16_t>(peer_port));
  req.id.idiag_dport = htons(static_cast<std::uint16_t>(local_port));
  req.id.idiag_src[0] = peer_addr;
  req.id.idiag_dst[0] = local_addr;
  DiagSocket s;
  auto rows = s.ask(req, false);
  if (!rows || rows->empty()) return std::nullopt;
  const Row& r = rows->front();
  if (r.state == kTimeWait) return SocketOwner::Unknown;  // no owner is kept for these
  return owner_of_uid(r.uid);
}

std::optional<SocketOwner> listeners_from_diag(int port) {
  std::vector<Row> all;
  for (int family : {AF_INET, AF_INET6}) {
    DiagSocket s;
    auto rows = s.ask(tcp_request(family, 1u << kListen), true);
    if (!rows) return std::nullopt;
    all.insert(all.end(), rows->begin(), rows->end());
  }
  return owner_of_listeners(all, port);
}

// ---- /proc/net ----

// The address as the tables print it: each 32-bit word of the address in
// network order, printed as a number of this machine ("0100007F" for
// 127.0.0.1 on a little-endian machine).
bool parse_words(const std::string& hex, std::array<std::uint32_t, 4>& out, int family) {
  size_t words = family == AF_INET ? 1 : 4;
  if (hex.size() != words * 8) return false;
  for (size_t i = 0; i < words; ++i) {
    unsigned long v = 0;
    if (std::sscanf(hex.c_str() + i * 8, "%8lX", &v) != 1) return false;
    out[i] = static_cast<std::uint32_t>(v);
  }
  return true;
}

bool parse_endpoint(const std::string& text, int family, std::array<std::uint32_t, 4>& addr, int& port) {
  size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  if (!parse_words(text.substr(0, colon), addr, family)) return false;
  try {
    port = std::stoi(text.substr(colon + 1), nullptr, 16);
  } catch (...) {
    return false;
  }
  return true;
}

// Every row of one table; no value when it cannot be read.
std::optional<std::vector<Row>> read_table(const char* path, int family) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::vector<Row> rows;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream cols(line);
    std::string slot, local, remote, state, queues, timer, retr, uid;
    if (!(cols >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid)) continue;
    Row r;
    r.family = family;
    if (!parse_endpoint(local, family, r.local, r.local_port) ||
        !parse_endpoint(remote, family, r.remote, r.remote_port))
      continue;
    try {
      r.state = std::stoi(state, nullptr, 16);
      r.uid = static_cast<std::uint32_t>(std::stoul(uid));
    } catch (...) {
      continue;
    }
    rows.push_back(r);
  }
  return rows;
}

}  // namespace

SocketOwner detail::connection_peer_owner_from_proc(const TcpEndpoint& local, const TcpEndpoint& peer) {
  auto local_addr = ipv4(local.address), peer_addr = ipv4(peer.address);
  if (!local_addr || !peer_addr) return SocketOwner::Unknown;
  auto v4 = read_table("/proc/net/tcp", AF_INET);
  auto v6 = read_table("/proc/net/tcp6", AF_INET6);
  if (!v4 && !v6) return SocketOwner::Unknown;
  auto matches = [&](const Row& r) {
    if (r.local_port != peer.port || r.remote_port != local.port) return false;
    if (r.family == AF_INET) return r.local[0] == *peer_addr && r.remote[0] == *local_addr;
    return r.local == mapped(*peer_addr) && r.remote == mapped(*local_addr);
  };
  for (const auto* table : {&v4, &v6}) {
    if (!*table) continue;
    for (const auto& r : **table) {
      if (!matches(r)) continue;
      if (r.state == kTimeWait) return SocketOwner::Unknown;
      return owner_of_uid(r.uid);
    }
  }
  return SocketOwner::Unknown;
}

SocketOwner detail::loopback_listener_owner_from_proc(int port) {
  std::vector<Row> all;
  bool any_table = false;
  for (auto [path, family] : {std::pair{"/proc/net/tcp", AF_INET}, std::pair{"/proc/net/tcp6", AF_INET6}}) {
    if (auto rows = read_table(path, family)) {
      any_table = true;
      all.insert(all.end(), rows->begin(), rows->end());
    }
  }
  if (!any_table) return SocketOwner::Unknown;
  return owner_of_listeners(all, port);
}

SocketOwner connection_peer_owner(const TcpEndpoint& local, const TcpEndpoint& peer) {
  try {
    auto local_addr = ipv4(local.address), peer_addr = ipv4(peer.address);
    if (!local_addr || !peer_addr) return SocketOwner::Unknown;
    if (auto owner = peer_from_diag(*local_addr, local.port, *peer_addr, peer.port)) return *owner;
    return detail::connection_peer_owner_from_proc(local, peer);
  } catch (...) {
    return SocketOwner::Unknown;
  }
}

SocketOwner loopback_listener_owner(int port) {
  try {
    if (auto owner = listeners_from_diag(port)) return *owner;
    return detail::loopback_listener_owner_from_proc(port);
  } catch (...) {
    return SocketOwner::Unknown;
  }
}

}  // namespace larkspan::platform
