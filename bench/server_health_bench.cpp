// /health latency while 50 connections hold requests that wait: each held
// connection announces a JSON body and sends only its first byte, so its
// request thread waits in the body reader. Needs larkspan-server in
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
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "larkspan/platform/paths.h"
#include "larkspan/platform/process.h"
#include "loopback_server.h"

namespace {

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
  o.stdout_mode = larkspan::platform::StreamMode::Null;
  o.stderr_mode = larkspan::platform::StreamMode::Null;
  s.proc = larkspan::platform::Process::spawn(o);
  for (int i = 0; i < 200 && !get_health(s.port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  return s;
}

void BM_HealthWhileFiftyRequestsWait(benchmark::State& state) {
  Server s = start_server();
  std::vector<int> held;
  for (int i = 0; i < 50; ++i) {
    int fd = larkspan::bench::connect_loopback(s.port);
    std::string head = "PUT /api/settings HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) +
                       "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    held.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<double> ms;
  int failures = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!get_health(s.port)) ++failures;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<size_t>(p * ms.size()))]; };
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p99_ms"] = pct(0.99);
  state.counters["max_ms"] = ms.empty() ? 0.0 : ms.back();
  state.counters["failures"] = failures;
  state.counters["held"] = static_cast<double>(held.size());
  for (int fd : held) ::close(fd);
  s.proc->terminate();
  s.proc->wait(10.0);
  std::filesystem::remove_all(s.dir);
}
BENCHMARK(BM_HealthWhileFiftyRequestsWait)->Iterations(2000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
