// The server's peak memory (VmHWM) while it takes large request bodies:
// several clients at once each sending a batch import of about 200 MB
// (questions with their pictures, as the add-in sends a long document), one
// 256 MiB body alone, and six creates of one question whose stem is 200 MB
// of text. Each case runs on a server of its own, so that its peak is its
// own; the figures are reported as counters (MiB, and the peak over the
// largest single body). The bodies are written as they are sent, so the
// benchmark itself holds little of them.
//
// LARKSPAN_BENCH_SERVER names another larkspan-server to measure (an
// earlier build, say; its worker beside it), for a before/after pair on the
// same machine. Needs larkspan-server in LARKSPAN_BIN_DIR otherwise.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "larkspan/platform/process.h"
#include "loopback_server.h"

namespace {

namespace fs = std::filesystem;
using larkspan::bench::connect_loopback;

long long status_kb(std::int64_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  return -1;
}

struct Server {
  fs::path dir;
  int port = 0;
  std::shared_ptr<larkspan::platform::Process> proc;
  Server() {
    dir = fs::temp_directory_path() / ("larkspan_body_memory_" + std::to_string(::getpid()) + "_" +
                                       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir);
    port = larkspan::bench::free_loopback_port();
    const char* other = std::getenv("LARKSPAN_BENCH_SERVER");
    larkspan::platform::ProcessOptions o;
    o.argv = {other && *other ? std::string(other) : std::string(LARKSPAN_BIN_DIR) + "/larkspan-server", "--port",
              std::to_string(port), "--data-dir", dir.string()};
    o.stdout_mode = larkspan::platform::StreamMode::Null;
    o.stderr_mode = larkspan::platform::StreamMode::Null;
    proc = larkspan::platform::Process::spawn(o);
    for (int i = 0; i < 400 && !larkspan::bench::answered_ok(larkspan::bench::http_request(port, "GET", "/health")); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ~Server() {
    proc->terminate();
    proc->wait(20.0);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::int64_t pid() const { return proc->pid(); }
};

// A body made of a head, `n` repeated items and a tail, produced piece by
// piece as it is sent.
struct Body {
  std::string head;
  std::function<std::string(size_t)> item;  // item i, with its separator
  size_t n = 0;
  std::string tail;
  size_t size() const {
    size_t s = head.size() + tail.size();
    for (size_t i = 0; i < n; ++i) s += item(i).size();
    return s;
  }
};

// A base64 text of `chars` characters (a picture as the add-in sends it).
std::string picture_text(size_t chars, size_t seed) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s(chars, 'A');
  size_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    c = kAlphabet[(x >> 33) % 64];
  }
  return s;
}

// A batch import of `questions` questions, each with a picture of `chars`
// base64 characters, into `bank`.
Body batch_import(const fs::path& bank, size_t questions, size_t chars) {
  Body b;
  b.n = questions * 2;
  const std::string picture = picture_text(chars, questions);
  b.head = "{\"db_path\": \"" + bank.string() + "\", \"questions\": [";
  b.item = [questions, picture, chars](size_t i) -> std::string {
    if (i < questions) {
      return std::string(i ? ", " : "") + "{\"stem_opc\": \"<w:p><w:r><w:t>第 " + std::to_string(i + 1) +
             " 题</w:t></w:r><w:r><w:drawing><a:blip r:embed=\\\"rId" + std::to_string(i + 1) +
             "\\\"/></w:drawing></w:r></w:p>\"}";
    }
    const size_t k = i - questions;
    std::string out = k == 0 ? "], \"rels_map\": {" : "";
    if (k == 0) {
      for (size_t j = 0; j < questions; ++j)
        out += std::string(j ? ", " : "") + "\"rId" + std::to_string(j + 1) + "\": \"media/image" + std::to_string(j + 1) + ".png\"";
      out += "}, \"media_map\": {";
    }
    // Each picture differs in its first characters, so none is a duplicate.
    std::string text = picture;
    const std::string tag = std::to_string(k + 1);
    text.replace(0, tag.size(), tag);
    out += std::string(k ? ", " : "") + "\"image" + std::to_string(k + 1) + ".png\": \"" + text.substr(0, chars / 4 * 4) + "\"";
    return out;
  };
  b.tail = "}}";
  return b;
}

// A create whose stem is `chars` characters of text, in paragraphs of 1 MiB.
Body huge_stem(const fs::path& bank, size_t chars) {
  Body b;
  b.n = chars / (1 << 20);
  b.head = "{\"db_path\": \"" + bank.string() + "\", \"content_opc\": \"";
  const std::string piece = "<w:p><w:r><w:t>" + picture_text(1 << 20, 7) + "</w:t></w:r></w:p>";
  b.item = [piece](size_t) { return piece; };
  b.tail = "\"}";
  return b;
}

// Sends the body to `target` and waits for the answer's status line.
int post(int port, const std::string& target, const Body& body) {
  int fd = connect_loopback(port);
  if (fd < 0) return -1;
  const std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n";
  auto send_all = [fd](const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t k = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (k <= 0) return false;
      off += static_cast<size_t>(k);
    }
    return true;
  };
  bool ok = send_all(head) && send_all(body.head);
  for (size_t i = 0; ok && i < body.n; ++i) ok = send_all(body.item(i));
  ok = ok && send_all(body.tail);
  std::string got;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 600000) <= 0) break;
    ssize_t k = ::recv(fd, buf, sizeof buf, 0);
    if (k <= 0) break;
    got.append(buf, static_cast<size_t>(k));
    if (got.find("\r\n") != std::string::npos && got.size() > 12) break;
  }
  ::close(fd);
  return got.size() > 12 ? std::atoi(got.c_str() + 9) : -1;
}

void report(benchmark::State& state, const Server& s, double body_mib, const std::vector<int>& statuses) {
  const long long hwm = status_kb(s.pid(), "VmHWM");
  state.counters["peak_MiB"] = static_cast<double>(hwm) / 1024.0;
  state.counters["body_MiB"] = body_mib;
  state.counters["peak_per_body"] = static_cast<double>(hwm) / 1024.0 / body_mib;
  int ok = 0;
  std::string all;
  for (int st : statuses) {
    ok += st == 200 ? 1 : 0;
    all += (all.empty() ? "" : " ") + std::to_string(st);
  }
  state.SetLabel("statuses " + all);
  state.counters["answered_200"] = ok;
  state.counters["requests"] = static_cast<double>(statuses.size());
}

void run_clients(benchmark::State& state, size_t clients, size_t questions, size_t chars) {
  for (auto _ : state) {
    Server s;
    std::vector<Body> bodies;
    for (size_t c = 0; c < clients; ++c)
      bodies.push_back(batch_import(s.dir / ("导入" + std::to_string(c) + ".lqbx"), questions, chars));
    const double mib = static_cast<double>(bodies[0].size()) / (1 << 20);
    const long long before = status_kb(s.pid(), "VmHWM");
    std::vector<int> statuses(clients, -1);
    std::vector<std::thread> threads;
    for (size_t c = 0; c < clients; ++c)
      threads.emplace_back([&, c] { statuses[c] = post(s.port, "/api/questions/batch-import", bodies[c]); });
    for (auto& t : threads) t.join();
    report(state, s, mib, statuses);
    state.counters["idle_MiB"] = static_cast<double>(before) / 1024.0;
  }
}

void BM_SixBatchImportsOf200MB(benchmark::State& state) { run_clients(state, 6, 1000, 200 * 1000); }
BENCHMARK(BM_SixBatchImportsOf200MB)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_OneBatchImportOf256MiB(benchmark::State& state) { run_clients(state, 1, 1250, 209715); }
BENCHMARK(BM_OneBatchImportOf256MiB)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_SixCreatesOfA200MBStem(benchmark::State& state) {
  for (auto _ : state) {
    Server s;
    const Body body = huge_stem(s.dir / "大题.lqbx", size_t{200} << 20);
    const double mib = static_cast<double>(body.size()) / (1 << 20);
    std::vector<int> statuses(6, -1);
    std::vector<std::thread> threads;
    for (size_t c = 0; c < 6; ++c)
      threads.emplace_back([&, c] { statuses[c] = post(s.port, "/api/questions", body); });
    for (auto& t : threads) t.join();
    report(state, s, mib, statuses);
  }
}
BENCHMARK(BM_SixCreatesOfA200MBStem)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
