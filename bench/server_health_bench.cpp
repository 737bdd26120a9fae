// /health latency while 50 connections hold requests that wait: each held
// connection announces a JSON body and sends only its first byte (the server
// reads bodies ahead of their handlers, so none holds a thread). And the
// owner lookup every new connection makes: a kept netlink socket
// against a new socket per lookup, in the same run, and the table fallback
// at 10,000 rows. Needs larkspan-server in
// LARKSPAN_BIN_DIR; it is started on an ephemeral loopback port with a
// temporary data folder. Reports the latency percentiles as counters.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "larkspan/platform/paths.h"
#include "larkspan/platform/process.h"
#include "larkspan/platform/socket_owner.h"
#include "loopback_server.h"
#include "same_run_pairs.h"

namespace {

// Times /health on a real server process while other requests are left incomplete, then times
// finding the owner of a loopback connection by three routes. get_health serves both as the
// start-up probe and as the timed request: it reads until the server closes, an error occurs or 5
// s pass without data, and accepts only a reply starting with "HTTP/1.0 200 OK". One sample
// therefore covers connect, request and the reply up to the close. The owner benchmark needs no
// server; it makes its own connection, and it swaps the socket tables for a generated file, which
// must be undone afterwards.
bool get_health(int port) {
  int fd = larkspan::bench::connect_loopback(port);
  if (fd < 0) return false;
  std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got.rfind("HTTP/1.0 200 OK", 0) == 0;
}

// Has no destructor that cleans up: the benchmark that starts a server also stops it and removes
// dir.
struct Server {
  std::shared_ptr<larkspan::platform::Process> proc;
  int port = 0;
  std::filesystem::path dir;
};

Server start_server() {
  Server s;
  s.dir = std::filesystem::temp_directory_path() / ("larkspan_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(s.dir);
  // Find a free ephemeral port, then start the server on it.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so the port is 0 and bind lets the kernel choose one. getsockname then reads
  // the choice, and the probe socket is closed to free the port for the server.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&sa), &len);
  s.port = ntohs(sa.sin_port);
  ::close(probe);
  larkspan::platform::ProcessOptions o;
  o.argv = {std::string(LARKSPAN_BIN_DIR) + "/larkspan-server", "--port", std::to_string(s.port), "--data-dir",
            s.dir.string()};
  // No one reads the child's output here, so it is discarded rather than piped.
  o.stdout_mode = larkspan::platform::StreamMode::Null;
  o.stderr_mode = larkspan::platform::StreamMode::Null;
  s.proc = larkspan::platform::Process::spawn(o);
  // Up to 200 probes with 25 ms pauses, about 5 s if connections are refused at once. The server
  // is returned even if it never answered; the failures counter then shows it.
  for (int i = 0; i < 200 && !get_health(s.port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  return s;
}

void BM_HealthWhileFiftyRequestsWait(benchmark::State& state) {
  Server s = start_server();
  std::vector<int> held;
  for (int i = 0; i < 50; ++i) {
    int fd = larkspan::bench::connect_loopback(s.port);
    // Announces 100 body bytes but sends one, so the server is left waiting for 99 more.
    std::string head = "PUT /api/settings HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) +
                       "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    held.push_back(fd);
  }
  // Gives the server time to take in the held requests before timing starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<double> ms;
  int failures = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // A failed request is counted and its time is still recorded, so timeouts also raise the
    // percentiles.
    if (!get_health(s.port)) ++failures;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // Needs ms sorted. With 2,000 samples p50 reads index 1000 and p99 index 1980; the clamp keeps p
  // = 1 on the last element, and no samples give 0.
  auto pct = [&](double p) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<size_t>(p * ms.size()))]; };
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p99_ms"] = pct(0.99);
  state.counters["max_ms"] = ms.empty() ? 0.0 : ms.back();
  state.counters["failures"] = failures;
  state.counters["held"] = static_cast<double>(held.size());
  // The held sockets go first, then the server is stopped and waited for, and only then is its
  // data folder deleted.
  for (int fd : held) ::close(fd);
  s.proc->terminate();
  s.proc->wait(10.0);
  std::filesystem::remove_all(s.dir);
}
// The fixed count leaves 20 samples from the p99 index upwards, so that figure does not hang on
// one or two requests.
BENCHMARK(BM_HealthWhileFiftyRequestsWait)->Iterations(2000)->Unit(benchmark::kMillisecond);

// One accepted loopback connection: our end and the client's.
struct Accepted {
  // -1 marks a descriptor that was not opened; the destructor skips those.
  int listener = -1, client = -1, conn = -1;
  // The two ends as the accepting side sees them: local is the listener's address, peer the
  // client's.
  larkspan::platform::TcpEndpoint local, peer;
  Accepted() {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listener, 4);
    socklen_t len = sizeof sa;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
    // The kernel completes the handshake from the listen backlog, so one thread can connect first
    // and accept afterwards.
    client = larkspan::bench::connect_loopback(ntohs(sa.sin_port));
    sockaddr_in p{};
    len = sizeof p;
    conn = ::accept(listener, reinterpret_cast<sockaddr*>(&p), &len);
    local = {"127.0.0.1", ntohs(sa.sin_port)};
    char ip[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &p.sin_addr, ip, sizeof ip);
    peer = {ip, ntohs(p.sin_port)};
  }
  ~Accepted() {
    for (int fd : {conn, client, listener})
      if (fd >= 0) ::close(fd);
  }
};

void BM_OwnerLookup(benchmark::State& state) {
  namespace platform = larkspan::platform;
  using larkspan::bench::SameRunPairs;
  Accepted a;
  constexpr int kLookups = 500;
  int wrong = 0;
  // Returns the mean seconds of one lookup over 500 calls. The client socket belongs to this very
  // process, so any answer but CurrentUser counts as wrong.
  auto lookups = [&](auto lookup) {
    return larkspan::bench::seconds_of([&] {
             for (int i = 0; i < kLookups; ++i)
               if (lookup(a.local, a.peer) != platform::SocketOwner::CurrentUser) ++wrong;
           }) /
           kLookups;
  };
  SameRunPairs pairs;
  // The repetition is inside: 20 rounds of 500 lookups each way. A further iteration would
  // overwrite pairs, which is why one is registered.
  for (auto _ : state)
    pairs = larkspan::bench::time_pairs(
        20, [&] { return lookups(platform::connection_peer_owner); },
        [&] { return lookups(platform::detail::connection_peer_owner_new_socket); });
  state.counters["kept_socket_us"] = SameRunPairs::best(pairs.first) * 1e6;
  state.counters["new_socket_us"] = SameRunPairs::best(pairs.second) * 1e6;
  // New-socket time over kept-socket time per round, then the median: 6 us against 2 us gives 3,
  // and values above 1 favour the kept socket.
  state.counters["new_over_kept"] = SameRunPairs::median(SameRunPairs::sorted_ratios(pairs.second, pairs.first));

  // The fallback with netlink refused, at 10,000 rows with the client's last.
  const auto dir = std::filesystem::temp_directory_path() / ("larkspan_bench_tcp_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // Imitates the layout of Linux's /proc/net/tcp for the table reader.
    std::ofstream out(dir / "tcp", std::ios::binary);
    out << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    in_addr lo{}, other{}, peer{};
    ::inet_pton(AF_INET, "127.0.0.1", &lo);
    ::inet_pton(AF_INET, "127.0.0.2", &other);
    ::inet_pton(AF_INET, a.peer.address.c_str(), &peer);
    char line[256];
    auto row = [&](int slot, std::uint32_t l, int lp, std::uint32_t r, int rp, unsigned uid) {
      std::snprintf(line, sizeof line,
                    "%4d: %08X:%04X %08X:%04X 01 00000000:00000000 00:00000000 00000000 %5u        0 %d 1 "
                    "0000000000000000 20 4 30 10 -1\n",
                    slot, l, lp, r, rp, uid, 100000 + slot);
      out << line;
    };
    for (int i = 0; i < 10000; ++i) row(i, other.s_addr, 20000 + i % 40000, lo.s_addr, a.local.port, 4242);
    // The client's own row, seen from its side: its address is the local one and ours the remote.
    // Coming last, it makes a scan from the top pass all the others.
    row(10000, peer.s_addr, a.peer.port, lo.s_addr, a.local.port, ::geteuid());
  }
  platform::detail::set_socket_tables(false, (dir / "tcp").string(), (dir / "tcp6").string());
  std::vector<double> fallback;
  for (int i = 0; i < 50; ++i)
    fallback.push_back(larkspan::bench::seconds_of([&] {
      if (platform::connection_peer_owner(a.local, a.peer) != platform::SocketOwner::CurrentUser) ++wrong;
    }));
  // Restores the normal lookup before the generated file is deleted.
  platform::detail::reset_socket_tables();
  std::filesystem::remove_all(dir);
  state.counters["fallback_10k_rows_ms"] = SameRunPairs::best(fallback) * 1e3;
  state.counters["fallback_10k_rows_median_ms"] = SameRunPairs::median(fallback) * 1e3;
  // Covers all three routes; anything above 0 means the timings include wrong answers.
  state.counters["wrong_answers"] = wrong;
}
BENCHMARK(BM_OwnerLookup)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
