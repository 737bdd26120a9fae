// Linux: sock_diag netlink first (one exact lookup per connection, one dump
// of the listening sockets), /proc/net/tcp{,6} when netlink gives no answer
// (the diag modules missing, a refused socket).
#include "larkspan/platform/socket_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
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
#include <cstring>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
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

// A netlink socket that gives up on a silent kernel after a second; answers are told apart by their sequence number, so that a
// late answer to an earlier question is never taken for this one. Sockets
// are kept for reuse (KeptDiagSockets); a socket that timed out is closed.
class DiagSocket {
 public:
  DiagSocket() = default;
  ~DiagSocket() { reset(); }
  DiagSocket(const DiagSocket&) = delete;
  DiagSocket& operator=(const DiagSocket&) = delete;

  // Sends one request and collects the sockets of the answer; no value when
  // the kernel gives no usable answer (an error, including "not found",
  // which is also what a kernel without the diag module says).
  std::optional<std::vector<Row>> ask(const inet_diag_req_v2& req, bool dump) {
    if (fd_ < 0 && !open()) return std::nullopt;
    struct {
      nlmsghdr head;
      inet_diag_req_v2 body;
    } msg{};
    const std::uint32_t seq = ++seq_;
    msg.head.nlmsg_len = sizeof msg;
    msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.head.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
    msg.head.nlmsg_seq = seq;
    msg.body = req;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
      reset();
      return std::nullopt;
    }
    std::vector<Row> rows;
    alignas(nlmsghdr) char buf[32768];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        reset();  // a silent kernel: whatever it says later goes with this socket
        return std::nullopt;
      }
      int left = static_cast<int>(n);
      bool ours = false;
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_seq != seq) continue;  // the rest of an earlier answer
        ours = true;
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
      if (ours && !dump) return rows;
    }
  }

 private:
  bool open() {
    fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd_ < 0) return false;
    timeval tv{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return true;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
  std::uint32_t seq_ = 0;
};

// A few sockets kept for the lookups of all threads: each lookup borrows
// one (a new socket per lookup costs three more system calls) and gives it
// back; lookups at once beyond the few kept use sockets of their own, so
// that the descriptors kept stay few however many threads ask.
class KeptDiagSockets {
 public:
  class Loan {
   public:
    explicit Loan(KeptDiagSockets& from) : from_(from), s_(from.take()) {}
    ~Loan() { from_.give_back(std::move(s_)); }
    Loan(const Loan&) = delete;
    Loan& operator=(const Loan&) = delete;
    DiagSocket& socket() { return *s_; }

   private:
    KeptDiagSockets& from_;
    std::unique_ptr<DiagSocket> s_;
  };

 private:
  static constexpr size_t kKept = 4;
  std::unique_ptr<DiagSocket> take() {
    std::lock_guard<std::mutex> lock(mu_);
    if (free_.empty()) return std::make_unique<DiagSocket>();
    auto s = std::move(free_.back());
    free_.pop_back();
    return s;
  }
  void give_back(std::unique_ptr<DiagSocket> s) {
    std::lock_guard<std::mutex> lock(mu_);
    if (free_.size() < kKept) free_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::unique_ptr<DiagSocket>> free_;
};

KeptDiagSockets& kept_diag_sockets() {
  static auto* kept = new KeptDiagSockets;  // never destroyed: lookups may run while the program ends
  return *kept;
}

inet_diag_req_v2 tcp_request(int family, std::uint32_t states) {
  inet_diag_req_v2 req{};
  req.sdiag_family = static_cast<std::uint8_t>(family);
  req.sdiag_protocol = IPPROTO_TCP;
  req.idiag_states = states;
  req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return req;
}

std::optional<SocketOwner> peer_from_diag(DiagSocket& s, std::uint32_t local_addr, int local_port,
                                          std::uint32_t peer_addr, int peer_port) {
  // The client's socket: its own end is the peer, its far end is us. IPv6
  // sockets that reach us through IPv4-mapped addresses are found by the
  // IPv4 lookup as well.
  inet_diag_req_v2 req = tcp_request(AF_INET, ~0u);
  req.id.idiag_sport = htons(static_cast<std::uint16_t>(peer_port));
  req.id.idiag_dport = htons(static_cast<std::uint16_t>(local_port));
  req.id.idiag_src[0] = peer_addr;
  req.id.idiag_dst[0] = local_addr;
  auto rows = s.ask(req, false);
  if (!rows || rows->empty()) return std::nullopt;
  const Row& r = rows->front();
  if (r.state == kTimeWait) return SocketOwner::Unknown;  // no owner is kept for these
  return owner_of_uid(r.uid);
}

std::optional<SocketOwner> listeners_from_diag(int port) {
  std::vector<Row> all;
  KeptDiagSockets::Loan loan(kept_diag_sockets());
  DiagSocket& s = loan.socket();
  for (int family : {AF_INET, AF_INET6}) {
    auto rows = s.ask(tcp_request(family, 1u << kListen), true);
    if (!rows) return std::nullopt;
    all.insert(all.end(), rows->begin(), rows->end());
  }
  return owner_of_listeners(all, port);
}

// ---- /proc/net ----

// Where the tables are read, and whether netlink is asked first.
struct TableSource {
  bool netlink = true;
  std::string tcp = "/proc/net/tcp", tcp6 = "/proc/net/tcp6";
};

std::mutex source_mu;
std::atomic<bool> source_changed{false};
TableSource changed_source;

TableSource table_source() {
  if (!source_changed.load()) return TableSource{};
  std::lock_guard<std::mutex> lock(source_mu);
  return changed_source;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The next field of a row, blanks skipped; empty at the row's end.
std::string_view next_field(const char*& p, const char* end) {
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  const char* start = p;
  while (p < end && *p != ' ' && *p != '\t') ++p;
  return {start, static_cast<size_t>(p - start)};
}

// A hexadecimal number of at most 8 digits, the whole of `text`.
bool parse_hex(std::string_view text, std::uint32_t& out) {
  if (text.empty() || text.size() > 8) return false;
  std::uint32_t v = 0;
  for (char c : text) {
    int d = hex_digit(c);
    if (d < 0) return false;
    v = (v << 4) | static_cast<std::uint32_t>(d);
  }
  out = v;
  return true;
}

// "0100007F:1F90": the address as the tables print it (each 32-bit word of
// the address in network order, printed as a number of this machine), then
// the port.
bool parse_endpoint(std::string_view text, int family, std::array<std::uint32_t, 4>& addr, int& port) {
  const size_t words = family == AF_INET ? 1 : 4;
  if (text.size() <= words * 8 || text[words * 8] != ':') return false;
  for (size_t i = 0; i < words; ++i)
    if (!parse_hex(text.substr(i * 8, 8), addr[i])) return false;
  std::uint32_t p = 0;
  if (!parse_hex(text.substr(words * 8 + 1), p) || p > 0xffff) return false;
  port = static_cast<int>(p);
  return true;
}

// One row of a table: "sl local remote st tx:rx tr:when retrnsmt uid ...".
bool parse_row(const char* p, const char* end, int family, Row& r) {
  next_field(p, end);  // slot
  std::string_view local = next_field(p, end), remote = next_field(p, end), state = next_field(p, end);
  next_field(p, end);  // queues
  next_field(p, end);  // timer
  next_field(p, end);  // retransmits
  std::string_view uid = next_field(p, end);
  r.family = family;
  std::uint32_t st = 0;
  if (!parse_endpoint(local, family, r.local, r.local_port) ||
      !parse_endpoint(remote, family, r.remote, r.remote_port) || !parse_hex(state, st) || uid.empty() ||
      uid.size() > 10)
    return false;
  std::uint64_t u = 0;
  for (char c : uid) {
    if (c < '0' || c > '9') return false;
    u = u * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (u > 0xffffffffu) return false;
  r.state = static_cast<int>(st);
  r.uid = static_cast<std::uint32_t>(u);
  return true;
}

// Hands each row of the table at `path` to `take` until it returns true.
// No value when the table cannot be read; true when `take` stopped it.
template <class Take>
std::optional<bool> scan_table(const std::string& path, int family, Take&& take) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[65536];
  size_t have = 0;
  bool header = true, stopped = false, failed = false;
  for (;;) {
    ssize_t n = ::read(fd, buf + have, sizeof buf - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    have += static_cast<size_t>(n);
    const char* line = buf;
    const char* end = buf + have;
    for (;;) {
      const char* nl = static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
      if (!nl) {
        if (n == 0 && line < end) nl = end;  // the last row, without its line end
        else break;
      }
      Row r;
      if (header) header = false;
      else if (parse_row(line, nl, family, r) && take(r)) stopped = true;
      line = nl < end ? nl + 1 : end;
      if (stopped) break;
    }
    if (stopped || n == 0) break;
    have = static_cast<size_t>(end - line);
    if (have == sizeof buf) have = 0;  // a row longer than any the kernel writes: dropped
    std::memmove(buf, line, have);
  }
  ::close(fd);
  if (failed && !stopped) return std::nullopt;
  return stopped;
}

// Every row of one table; no value when it cannot be read.
std::optional<std::vector<Row>> read_table(const std::string& path, int family) {
  std::vector<Row> rows;
  if (!scan_table(path, family, [&](const Row& r) {
        rows.push_back(r);
        return false;
      }))
    return std::nullopt;
  return rows;
}

}  // namespace

SocketOwner detail::connection_peer_owner_from_proc(const TcpEndpoint& local, const TcpEndpoint& peer) {
  auto local_addr = ipv4(local.address), peer_addr = ipv4(peer.address);
  if (!local_addr || !peer_addr) return SocketOwner::Unknown;
  const TableSource source = table_source();
  // The client's row: its own end is the peer, its far end is us; read only
  // up to it.
  std::optional<Row> found;
  auto take = [&](const Row& r) {
    if (r.local_port != peer.port || r.remote_port != local.port) return false;
    bool same = r.family == AF_INET ? r.local[0] == *peer_addr && r.remote[0] == *local_addr
                                    : r.local == mapped(*peer_addr) && r.remote == mapped(*local_addr);
    if (same) found = r;
    return same;
  };
  scan_table(source.tcp, AF_INET, take);
  if (!found) scan_table(source.tcp6, AF_INET6, take);
  if (!found) return SocketOwner::Unknown;  // no such row, or no table to read
  if (found->state == kTimeWait) return SocketOwner::Unknown;  // no owner is kept for these
  return owner_of_uid(found->uid);
}

SocketOwner detail::loopback_listener_owner_from_proc(int port) {
  std::vector<Row> all;
  bool any_table = false;
  const TableSource source = table_source();
  for (auto [path, family] : {std::pair{&source.tcp, AF_INET}, std::pair{&source.tcp6, AF_INET6}}) {
    if (auto rows = read_table(*path, family)) {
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
    if (table_source().netlink) {
      KeptDiagSockets::Loan loan(kept_diag_sockets());
      if (auto owner = peer_from_diag(loan.socket(), *local_addr, local.port, *peer_addr, peer.port)) return *owner;
    }
    return detail::connection_peer_owner_from_proc(local, peer);
  } catch (...) {
    return SocketOwner::Unknown;
  }
}

SocketOwner loopback_listener_owner(int port) {
  try {
    if (table_source().netlink)
      if (auto owner = listeners_from_diag(port)) return *owner;
    return detail::loopback_listener_owner_from_proc(port);
  } catch (...) {
    return SocketOwner::Unknown;
  }
}

void detail::set_socket_tables(bool netlink, const std::string& tcp, const std::string& tcp6) {
  std::lock_guard<std::mutex> lock(source_mu);
  changed_source = TableSource{netlink, tcp, tcp6};
  source_changed = true;
}

void detail::reset_socket_tables() {
  std::lock_guard<std::mutex> lock(source_mu);
  changed_source = TableSource{};
  source_changed = false;
}

SocketOwner detail::connection_peer_owner_new_socket(const TcpEndpoint& local, const TcpEndpoint& peer) {
  try {
    auto local_addr = ipv4(local.address), peer_addr = ipv4(peer.address);
    if (!local_addr || !peer_addr) return SocketOwner::Unknown;
    DiagSocket s;
    if (auto owner = peer_from_diag(s, *local_addr, local.port, *peer_addr, peer.port)) return *owner;
    return detail::connection_peer_owner_from_proc(local, peer);
  } catch (...) {
    return SocketOwner::Unknown;
  }
}

}  // namespace larkspan::platform
