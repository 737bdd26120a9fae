// The Word preview as a user waits for it: POST /api/questions/parse-docx to
// a real larkspan-server on a loopback port, against the work behind it, on
// two documents made by pandoc: 1,000 questions with a picture of about
// 55 KB in every tenth question (about 5.5 MB, like a teacher's paper with
// scanned figures), and 3 questions with one picture. Each round, in the
// same run:
//   - the route: from the request to the last byte of its answer,
//   - the larkspan-worker process alone on the same queued preview task,
//   - the answer's transfer: as many bytes through a loopback connection,
//   - `pandoc -f docx -t html` of the same file.
// Printed per document: medians, per-round ratios route / (worker +
// transfer) and route / pandoc, the answer's size against the file's, and
// the load average. --pairs-only skips the Google Benchmark runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "larkspan/common/json.h"
#include "larkspan/platform/paths.h"
#include "loopback_server.h"
#include "question_docx.h"
#include "same_run_pairs.h"
#include "worker_task.h"

namespace {

using namespace larkspan;
namespace fs = std::filesystem;

platform::ScopedTempDir& temp() {
  static platform::ScopedTempDir dir("larkspan_preview_route_bench_");
  return dir;
}

bench::LoopbackServer& server() {
  static bench::LoopbackServer s(temp().path() / "server");
  return s;
}

const fs::path& large_docx() {
  static const fs::path p = bench::make_question_docx(temp().path(), "q1000", 1000, 135);
  return p;
}

const fs::path& small_docx() {
  static const fs::path p = bench::make_question_docx(temp().path(), "q3", 3, 135);
  return p;
}

// Seconds of one preview through the route; `answer_bytes` gets the size of
// the answer's body. Negative when the route did not answer 200.
double route_seconds(const fs::path& docx, size_t* answer_bytes = nullptr) {
  const std::string body = dumps_utf8(Json{{"path", docx.string()}});
  std::string reply;
  const double s = bench::seconds_of(
      [&] { reply = bench::http_request(server().port(), "POST", "/api/questions/parse-docx", body); });
  if (!bench::answered_ok(reply)) {
    std::fprintf(stderr, "preview route failed: %s\n", reply.substr(0, 300).c_str());
    return -1;
  }
  if (answer_bytes) *answer_bytes = reply.size() - reply.find("\r\n\r\n") - 4;
  return s;
}

double worker_seconds(const fs::path& docx) {
  const Json params{{"docx_path", docx.string()}, {"strict_mode", false}, {"require_number", false}, {"db_path", ""}};
  double s = 0;
  if (!bench::run_worker_task(temp().path() / "worker", "parse_docx_preview", params, &s))
    std::fprintf(stderr, "worker preview task failed\n");
  return s;
}

// Seconds to move `bytes` bytes from one thread to another through a
// loopback TCP connection (connect included), as an answer of that size
// travels from the server to its client.
double transfer_seconds(size_t bytes) {
  const int port = bench::free_loopback_port();
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener, 1) != 0) {
    ::close(listener);
    return -1;
  }
  const std::string payload(bytes, 'x');
  std::thread sender([&] {
    int fd = ::accept(listener, nullptr, nullptr);
    for (size_t at = 0; fd >= 0 && at < payload.size();) {
      ssize_t n = ::send(fd, payload.data() + at, payload.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    if (fd >= 0) ::close(fd);
  });
  const double s = bench::seconds_of([&] {
    int fd = bench::connect_loopback(port);
    std::string buf(1 << 20, '\0');
    size_t got = 0;
    while (fd >= 0 && got < bytes) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (fd >= 0) ::close(fd);
  });
  sender.join();
  ::close(listener);
  return s;
}

double pandoc_seconds(const fs::path& docx) {
  const std::string cmd = "pandoc -f docx -t html '" + docx.string() + "' -o /dev/null";
  return bench::seconds_of([&] {
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "pandoc failed\n");
  });
}

void BM_PreviewRoute(benchmark::State& state) {
  const fs::path& docx = state.range(0) == 1000 ? large_docx() : small_docx();
  size_t bytes = 0;
  for (auto _ : state)
    if (route_seconds(docx, &bytes) < 0) state.SkipWithError("preview route failed");
  state.counters["answer_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_PreviewRoute)->Arg(1000)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_PreviewWorkerAlone(benchmark::State& state) {
  const fs::path& docx = state.range(0) == 1000 ? large_docx() : small_docx();
  for (auto _ : state) worker_seconds(docx);
}
BENCHMARK(BM_PreviewWorkerAlone)->Arg(1000)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void print_load() {
  std::ifstream load("/proc/loadavg");
  double one = 0, five = 0, fifteen = 0;
  if (load >> one >> five >> fifteen) std::printf("load average: %.2f, %.2f, %.2f\n", one, five, fifteen);
}

void print_pairs(const char* name, const fs::path& docx, int rounds) {
  using P = bench::SameRunPairs;
  route_seconds(docx);  // the first preview warms the server's caches
  std::vector<double> route, worker, transfer, pandoc;
  size_t bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    route.push_back(route_seconds(docx, &bytes));
    worker.push_back(worker_seconds(docx));
    transfer.push_back(transfer_seconds(bytes));
    pandoc.push_back(pandoc_seconds(docx));
  }
  std::vector<double> behind;
  for (int r = 0; r < rounds; ++r) behind.push_back(worker[r] + transfer[r]);
  const std::vector<double> vs_worker = P::sorted_ratios(route, behind);
  const std::vector<double> vs_pandoc = P::sorted_ratios(route, pandoc);
  const double file_mb = static_cast<double>(fs::file_size(docx)) / 1e6;
  std::printf("%s (%.2f MB .docx, answer %.2f MB = %.2fx the file), medians of %d rounds: route %.1f ms, "
              "worker alone %.1f ms, transfer %.1f ms, pandoc %.1f ms\n",
              name, file_mb, static_cast<double>(bytes) / 1e6, static_cast<double>(bytes) / 1e6 / file_mb, rounds,
              P::median(route) * 1000, P::median(worker) * 1000, P::median(transfer) * 1000,
              P::median(pandoc) * 1000);
  std::printf("  route / (worker + transfer) per round: min %.2f, median %.2f, max %.2f\n", vs_worker.front(),
              vs_worker[vs_worker.size() / 2], vs_worker.back());
  std::printf("  route / pandoc per round: min %.2f, median %.2f, max %.2f\n", vs_pandoc.front(),
              vs_pandoc[vs_pandoc.size() / 2], vs_pandoc.back());
}

}  // namespace

int main(int argc, char** argv) {
  bool pairs_only = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--pairs-only") {
      pairs_only = true;
      for (int k = i; k + 1 < argc; ++k) argv[k] = argv[k + 1];
      --argc;
      break;
    }
  }
  // The worker-alone runs queue their tasks in the benchmark's own folder.
  ::setenv("LARKSPAN_DATA_DIR", (temp().path() / "worker").c_str(), 1);
  if (!pairs_only) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  std::printf("\n--- preview route ---\n");
  print_load();
  print_pairs("1,000 questions", large_docx(), 7);
  print_pairs("3 questions", small_docx(), 15);
  print_load();
  return 0;
}
