// Basket route latency on a basket of 360 questions with images, automatic
// snapshots on (written after a change once the basket settles): add each
// question (latency reported for the first 50 adds and for adds 300-360),
// score and sort the full basket, and list it (GET /api/basket) in same-run
// pairs with the store's own read of the same items. Then a basket of 500
// questions with formulas, pictures, answers and analyses is listed in
// same-run pairs with the stock sqlite3 shell reading the same rows as JSON
// (a process of its own, started and ended each round, as the route's request
// is a connection made and closed). Needs larkspan-server in
// LARKSPAN_BIN_DIR; it runs on an ephemeral loopback port with a temporary
// data folder. Reports latency percentiles (ms) as counters.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "larkspan/common/json.h"
#include "larkspan/db/bank_schema.h"
#include "larkspan/db/basket.h"
#include "larkspan/db/snapshots.h"
#include "larkspan/db/media.h"
#include "larkspan/db/questions.h"
#include "larkspan/platform/process.h"
#include "loopback_server.h"

namespace {

namespace fs = std::filesystem;
using larkspan::Json;

// Must stay above 300 and at most kLargeBasket: the add case indexes the fixture's questions up to
// this count and also takes a separate median from add 300 on.
constexpr int kItems = 360;
constexpr int kLargeBasket = 500;

// Opens one connection per request and returns the raw reply, status line and headers included.
// The end of a reply is known only by the peer closing, so a connection left open would add the
// full poll wait to the measured time. A failed connect gives an empty string, which ok() rejects.
std::string http(int port, const std::string& method, const std::string& target, const std::string& body = "") {
  int fd = larkspan::bench::connect_loopback(port);
  if (fd < 0) return "";
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nContent-Type: application/json\r\n" +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The 20 s limit applies to each wait for more data, not to the whole reply. On a timeout or
    // error the part received so far is returned.
    if (::poll(&p, 1, 20000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

// Searching backwards from position 0 makes this a prefix test. The protocol version is part of
// the match, so a 200 sent as HTTP/1.1 would count as a failure.
bool ok(const std::string& reply) { return reply.rfind("HTTP/1.0 200", 0) == 0; }

// Skips the four characters of the blank line and parses the rest. Callers check ok() first,
// because a reply without a blank line yields an empty Json that has no id to read.
Json data_of(const std::string& reply) {
  auto at = reply.find("\r\n\r\n");
  return at == std::string::npos ? Json() : Json::parse(reply.substr(at + 4))["data"];
}

// Owns the server process, its data folder and a bank of kLargeBasket questions. The bank is
// filled by store calls in this process, not through the routes, so only the basket traffic
// reaches the server.
struct Fixture {
  std::shared_ptr<larkspan::platform::Process> proc;
  int port = 0;
  fs::path dir;
  std::string bank;
  std::vector<std::pair<std::string, std::string>> questions;  // id, content

  Fixture() {
    dir = fs::temp_directory_path() / ("larkspan_basket_bench_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and bind lets the kernel pick a free one; getsockname then tells
    // which. The probe socket is closed before the spawn because the server has to bind that port
    // itself.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    ::close(probe);
    larkspan::platform::ProcessOptions o;
    o.argv = {std::string(LARKSPAN_BIN_DIR) + "/larkspan-server", "--port", std::to_string(port), "--data-dir",
              dir.string()};
    o.stdout_mode = larkspan::platform::StreamMode::Null;
    o.stderr_mode = larkspan::platform::StreamMode::Null;
    proc = larkspan::platform::Process::spawn(o);
    // Tries up to 200 times with 25 ms pauses, about 5 s of sleeping in all. Construction goes on
    // even if no try succeeds; the first add then fails and ends its benchmark with an error.
    for (int i = 0; i < 200 && !ok(http(port, "GET", "/health")); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    bank = (dir / "bench.lqbx").string();
    larkspan::db::create_question_db(bank, std::string("bench"));
    // A fixed seed gives the same picture bytes on every run.
    std::mt19937 rng(7);
    for (int i = 0; i < kLargeBasket; ++i) {
      larkspan::db::NewQuestion q;
      std::string content = "<w:p><w:r><w:t>第 " + std::to_string(i) + " 题：计算下图阴影部分的面积。</w:t></w:r>"
                            "<w:r><w:drawing><a:blip r:embed=\"rId5\"/></w:drawing></w:r></w:p>";
      // The stem refers to its picture as rId5, the same id the picture is stored under below;
      // change both together.
      q.content_opc = content;
      q.answer_opc = "<w:p><w:r><w:t>答案 " + std::to_string(i) + "</w:t></w:r></w:p>";
      q.question_type = "choice";
      Json rec = larkspan::db::add_question(bank, q);
      // 20,000 random bytes under a .png name, not a decodable image. Over 500 questions that is
      // about 10 MB of picture data in the bank.
      std::string image(20000, '\0');
      for (auto& c : image) c = static_cast<char>(rng());
      larkspan::db::add_question_media_batch(bank, rec["id"].get<std::string>(), {{"rId5", "image1.png", image}});
      questions.emplace_back(rec["id"].get<std::string>(), content);
    }
  }
  // The server is stopped and waited for, up to 10 s, before its data folder is deleted from under
  // it.
  ~Fixture() {
    proc->terminate();
    proc->wait(10.0);
    fs::remove_all(dir);
  }
};

// Takes the times by value because it sorts them; the add case still needs its own copy in request
// order afterwards.
void report(benchmark::State& state, std::vector<double> ms, int failures) {
  std::sort(ms.begin(), ms.end());
  // Picks the sample at index p * n, rounded down and capped at the last one. With 360 samples p50
  // is index 180 and p99 is index 356; with 40 samples p99 is index 39, the same as the maximum.
  auto pct = [&](double p) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<size_t>(p * ms.size()))]; };
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p99_ms"] = pct(0.99);
  state.counters["max_ms"] = ms.empty() ? 0.0 : ms.back();
  state.counters["failures"] = failures;
}

// A failed call is counted, but its time is returned all the same, so failures also weigh on the
// percentiles.
double timed(const std::function<bool()>& f, int& failures) {
  auto t0 = std::chrono::steady_clock::now();
  if (!f()) ++failures;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Built on the first call and shared by all the cases. Each case calls it before its timing loop,
// which keeps the server start and bank filling out of the measured iterations.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Filled by BM_BasketAddTo360 and read by the 360-item cases after it, so registration order
// matters. If a filter leaves the add case out, those cases skip themselves.
std::vector<std::string> item_ids;

void BM_BasketAddTo360(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<double> ms;
  int failures = 0;
  for (auto _ : state) {
    // Empties the basket and the id list together, so that item_ids matches what the server holds.
    http(f.port, "DELETE", "/api/basket/clear");
    item_ids.clear();
    for (int n = 0; n < kItems; ++n) {
      const auto& [qid, content] = f.questions[static_cast<size_t>(n)];
      Json body = {{"question_id", qid}, {"source_db", f.bank}, {"question_type", "choice"}, {"content_opc", content}};
      std::string reply;
      // Serialising the body and opening the connection fall inside the measured time. The reply
      // is kept outside the lambda because the new item's id is read from it.
      ms.push_back(timed([&] {
        reply = http(f.port, "POST", "/api/basket/add", larkspan::dumps_utf8(body));
        return ok(reply);
      }, failures));
      // The first failure ends the case, with the reply from its blank line on as the message. Ids
      // collected before it stay in item_ids.
      if (ok(reply)) {
        item_ids.push_back(data_of(reply)["id"].get<std::string>());
      } else if (failures == 1) {
        state.SkipWithError(("add failed: " + reply.substr(reply.find("\r\n\r\n") == std::string::npos ? 0 : reply.find("\r\n\r\n"))).c_str());
        return;
      }
    }
  }
  report(state, ms, failures);
  auto p50 = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  // The samples are still in request order here, so position n is the add made with n items
  // already in the basket. The slices cover adds 0-49 and 300-359; comparing their medians shows
  // whether an add gets slower as the basket grows.
  if (ms.size() >= static_cast<size_t>(kItems)) {
    state.counters["first50_p50_ms"] = p50({ms.begin(), ms.begin() + 50});
    state.counters["from300_p50_ms"] = p50({ms.begin() + 300, ms.begin() + kItems});
  }
}
BENCHMARK(BM_BasketAddTo360)->Iterations(1)->Unit(benchmark::kMillisecond);

// GET /api/basket of the full basket, each round paired with the store's
// read of the same items in this process (list_basket_items).
void BM_BasketListOf360(benchmark::State& state) {
  Fixture& f = fixture();
  if (item_ids.empty()) return state.SkipWithError("no basket items");
  // The server's own basket file, opened directly by the store while the server is running.
  fs::path stl = f.dir / "data" / "default.stl";
  std::vector<double> route_ms, store_ms, ratio;
  int failures = 0;
  for (auto _ : state) {
    route_ms.push_back(timed([&] { return ok(http(f.port, "GET", "/api/basket")); }, failures));
    // Counts as a failure unless the store finds exactly as many items as were added.
    store_ms.push_back(timed([&] { return larkspan::db::list_basket_items(stl).size() == item_ids.size(); }, failures));
    // The ratio is taken per round, so a slow spell of the machine tends to affect both sides. The
    // median of these ratios need not equal the ratio of the two medians.
    ratio.push_back(route_ms.back() / store_ms.back());
  }
  report(state, route_ms, failures);
  std::sort(store_ms.begin(), store_ms.end());
  std::sort(ratio.begin(), ratio.end());
  state.counters["store_p50_ms"] = store_ms[store_ms.size() / 2];
  state.counters["route_over_store_p50"] = ratio[ratio.size() / 2];
}
BENCHMARK(BM_BasketListOf360)->Iterations(40)->Unit(benchmark::kMillisecond);

void BM_BasketScoreOf300(benchmark::State& state) {
  Fixture& f = fixture();
  if (item_ids.empty()) return state.SkipWithError("no basket items");
  std::vector<double> ms;
  int failures = 0;
  size_t i = 0;
  for (auto _ : state) {
    // After a full add the basket holds 360 items; 300 is the number of rounds, so items 0 to 299
    // are each scored once. Scores cycle from 0.5 to 6.5, and round 7 starts again at 0.5.
    Json body = {{"item_id", item_ids[i % item_ids.size()]}, {"score", static_cast<double>(i % 7) + 0.5}};
    ms.push_back(timed([&] { return ok(http(f.port, "PUT", "/api/basket/score", larkspan::dumps_utf8(body))); },
                       failures));
    ++i;
  }
  report(state, ms, failures);
}
BENCHMARK(BM_BasketScoreOf300)->Iterations(300)->Unit(benchmark::kMillisecond);

void BM_BasketSortOf300(benchmark::State& state) {
  Fixture& f = fixture();
  if (item_ids.empty()) return state.SkipWithError("no basket items");
  std::vector<double> ms;
  int failures = 0;
  std::mt19937 rng(11);
  for (auto _ : state) {
    // Shuffles a copy, so item_ids keeps its order. Each request sends a complete new order,
    // numbered from 1, and is built before the clock starts.
    std::vector<std::string> ids = item_ids;
    std::shuffle(ids.begin(), ids.end(), rng);
    Json orders = Json::array();
    for (size_t k = 0; k < ids.size(); ++k) orders.push_back({{"item_id", ids[k]}, {"sort_order", k + 1}});
    std::string body = larkspan::dumps_utf8(Json{{"orders", orders}});
    ms.push_back(timed([&] { return ok(http(f.port, "PUT", "/api/basket/sort", body)); }, failures));
  }
  report(state, ms, failures);
}
BENCHMARK(BM_BasketSortOf300)->Iterations(50)->Unit(benchmark::kMillisecond);

// Where a changing request spends its time: the store calls it makes, on the
// same 300-item basket, in this process.
void BM_StoreCallsOf300(benchmark::State& state) {
  Fixture& f = fixture();
  if (item_ids.empty()) return state.SkipWithError("no basket items");
  fs::path stl = f.dir / "data" / "default.stl";
  std::vector<double> score_ms, list_ms, snap_ms;
  int failures = 0;
  size_t i = 0;
  for (auto _ : state) {
    // Scores from 1000 up differ from the 0.5 to 6.5 set through the route and from one another,
    // so each write changes the stored value.
    score_ms.push_back(timed([&] { return larkspan::db::update_basket_item_score(stl, item_ids[i % item_ids.size()], 1000.0 + i); }, failures));
    list_ms.push_back(timed([&] { return !larkspan::db::list_basket_items(stl).empty(); }, failures));
    snap_ms.push_back(timed([&] { return larkspan::db::create_basket_snapshot(stl, std::string("x"), "auto").is_object(); }, failures));
    ++i;
  }
  auto med = [](std::vector<double> v) { std::sort(v.begin(), v.end()); return v.empty() ? 0.0 : v[v.size() / 2]; };
  state.counters["score_p50_ms"] = med(score_ms);
  state.counters["list_p50_ms"] = med(list_ms);
  state.counters["snapshot_p50_ms"] = med(snap_ms);
  state.counters["failures"] = failures;
}
BENCHMARK(BM_StoreCallsOf300)->Iterations(40)->Unit(benchmark::kMillisecond);

// A question as teachers' baskets hold them: a stem with a formula and a
// picture, an answer with a formula and an analysis of a few sentences.
Json large_item(const std::string& qid, const std::string& bank, int i) {
  const std::string n = std::to_string(i);
  // For i = 7 this is 2x+√7. It goes into both the stem and the answer, and the plain-text answer
  // below spells the same expression.
  const std::string formula = "<m:oMath><m:r><m:t>2</m:t></m:r><m:r><m:t>x</m:t></m:r><m:r><m:t>+</m:t></m:r>"
                              "<m:rad><m:deg/><m:e><m:r><m:t>" + n + "</m:t></m:r></m:e></m:rad></m:oMath>";
  std::string analysis;
  for (int k = 0; k < 4; ++k) analysis += "<w:p><w:r><w:t>由题意，第 " + n + " 题先移项再化简，得到结果。</w:t></w:r></w:p>";
  // Every third item, starting with 0, is "fill" and the others are "choice": 167 and 333 of 500.
  return {{"question_id", qid},
          {"source_db", bank},
          {"question_type", i % 3 ? "choice" : "fill"},
          {"content_opc", "<w:p><w:r><w:t>第 " + n + " 题：已知 </w:t></w:r>" + formula +
                              "<w:r><w:t>，计算下图阴影部分的面积。</w:t></w:r><w:r><w:drawing><a:blip r:embed=\"rId5\"/>"
                              "</w:drawing></w:r></w:p>"},
          {"answer_opc", "<w:p>" + formula + "</w:p>"},
          {"answer", "2x+√" + n},
          {"analysis_opc", analysis},
          {"analysis", "由题意，先移项再化简。"},
          {"difficulty", "中等"}};
}

// GET /api/basket of 500 questions, each round paired with the sqlite3 shell
// reading the same rows as JSON.
void BM_BasketListOf500AgainstTheShell(benchmark::State& state) {
  Fixture& f = fixture();
  // This removes the items that item_ids names, so this case has to come after those that use the
  // list.
  http(f.port, "DELETE", "/api/basket/clear");
  for (int i = 0; i < kLargeBasket; ++i) {
    const std::string reply = http(f.port, "POST", "/api/basket/add",
                                   larkspan::dumps_utf8(large_item(f.questions[static_cast<size_t>(i)].first, f.bank, i)));
    if (!ok(reply)) return state.SkipWithError("add failed");
  }
  const std::string stl = (f.dir / "data" / "default.stl").string();
  size_t route_bytes = 0, shell_bytes = 0;
  // The measured time covers starting the shell, collecting its whole output and its exit. No
  // result within 60 s, or an unsuccessful exit status, counts as a failure.
  auto shell = [&] {
    larkspan::platform::ProcessOptions o;
    o.argv = {"sqlite3", "-json", stl, "SELECT * FROM basket_items ORDER BY sort_order ASC, rowid ASC"};
    auto r = larkspan::platform::Process::spawn(o)->communicate(60.0);
    shell_bytes = r ? r->out.size() : 0;
    return r && r->status.success();
  };
  // An untimed trial run, so that a shell that cannot do the query skips the case instead of
  // yielding meaningless ratios.
  if (!shell()) return state.SkipWithError("sqlite3 shell failed");
  std::vector<double> route_ms, shell_ms, ratio;
  int failures = 0;
  for (auto _ : state) {
    route_ms.push_back(timed([&] {
      const std::string reply = http(f.port, "GET", "/api/basket");
      route_bytes = reply.size();
      return ok(reply);
    }, failures));
    shell_ms.push_back(timed(shell, failures));
    // Below 1 the route was faster: 30 ms against 20 ms gives 1.5.
    ratio.push_back(route_ms.back() / shell_ms.back());
  }
  report(state, route_ms, failures);
  std::sort(shell_ms.begin(), shell_ms.end());
  std::sort(ratio.begin(), ratio.end());
  state.counters["shell_p50_ms"] = shell_ms[shell_ms.size() / 2];
  state.counters["route_over_shell_min"] = ratio.front();
  state.counters["route_over_shell_p50"] = ratio[ratio.size() / 2];
  state.counters["route_over_shell_max"] = ratio.back();
  // Sizes come from the last round. The route's figure includes the HTTP headers, as http()
  // returns the reply unstripped.
  state.counters["route_KB"] = static_cast<double>(route_bytes) / 1024.0;
  state.counters["shell_KB"] = static_cast<double>(shell_bytes) / 1024.0;
}
BENCHMARK(BM_BasketListOf500AgainstTheShell)->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
