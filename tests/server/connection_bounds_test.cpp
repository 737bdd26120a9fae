// The HTTP layer under a real server, spoken to over raw sockets: bodies read
// as the client framed them (chunks included) within the size limit, framing
// faults answered in the envelope, heads and bodies that trickle closed at
// their deadline, idle connections that hold no thread, a declared length
// that reserves nothing before its bytes come, bodies that end early (nothing
// runs), bodies that trickle (no thread held) and each route's own limit.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <optional>
#include <thread>

#include "larkspan/db/settings.h"
#include "larkspan/platform/open_files.h"
#include "server/proc_status.h"
#include "server_harness.h"
#include "support/polling.h"
#include "support/temp_dir.h"

namespace larkspan::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string head_of(int port, const std::string& method, const std::string& target, const std::string& framing) {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\n" + framing + "Connection: close\r\n\r\n";
}

// `body` in chunks of `piece` bytes, each size line with an extension, and a
// trailer after the last.
std::string chunked(const std::string& body, size_t piece) {
  std::string out;
  char size[32];
  for (size_t at = 0; at < body.size(); at += piece) {
    std::string part = body.substr(at, piece);
    std::snprintf(size, sizeof size, "%zx", part.size());
    out += std::string(size) + ";note=x\r\n" + part + "\r\n";
  }
  return out + "0\r\nX-Trailer: end\r\n\r\n";
}

// Sends `bytes` from a second thread while this one reads the answer until
// the server closes (a server may answer before it has read everything);
// with `then_end`, the client ends its side once all is sent.
HttpReply send_while_reading(int port, bool then_end, const std::string& bytes) {
  int fd = connect_loopback(port);
  if (fd < 0) return {};
  std::thread sender([&] {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t w = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    if (then_end) ::shutdown(fd, SHUT_WR);
  });
  std::string raw = read_until_closed(fd, 30000);
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  ::close(fd);
  return parse_reply(raw);
}

TEST(RequestBodies, ChunkedBodiesAreReadWithinTheSizeLimit) {
  TempDir dir("larkspan_chunked_");
  ServerProcess server(dir.path() / "home", {}, {"--max-body-mb", "1"});
  ASSERT_NE(server.port(), 0);
  const int port = server.port();
  const fs::path config = dir.path() / "home" / "data" / "user_config.db";

  const std::string value = "分块读取的设置值 " + std::string(3000, 'v');
  auto put = send_while_reading(port, false, head_of(port, "PUT", "/api/settings", "Transfer-Encoding: chunked\r\n") +
                                chunked(Json{{"chunk_probe", value}}.dump(), 7));
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(db::get_setting("chunk_probe", config), value);

  // The body that used to read as {} ("快照名称不能为空").
  auto snap = send_while_reading(port, false, head_of(port, "POST", "/api/basket/snapshots", "Transfer-Encoding: chunked\r\n") +
                                 chunked(R"({"name": "分块快照"})", 4));
  EXPECT_EQ(snap.status, 200) << snap.body;
  auto list = request(port, "GET", "/api/basket/snapshots").json();
  ASSERT_EQ(list["data"].size(), 1u) << list.dump();
  EXPECT_EQ(list["data"][0]["name"], "分块快照");

  struct Refused {
    std::string label, body;
    int status;
    std::string answer;
  };
  const std::vector<Refused> refused = {
      {"chunks past the limit", chunked(R"({"chunk_probe": ")" + std::string(3u << 20, 'z') + "\"}", 65536), 413,
       R"({"success": false, "error": "PAYLOAD_TOO_LARGE", "message": "请求体过大：超过服务器允许的上限 1 MiB"})"},
      {"a size line that is no number", "zz\r\n{}\r\n0\r\n\r\n", 400, ""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.label);
    auto r = send_while_reading(port, false, head_of(port, "PUT", "/api/settings", "Transfer-Encoding: chunked\r\n") + c.body);
    EXPECT_EQ(r.status, c.status) << r.raw.substr(0, 300);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    if (!c.answer.empty()) EXPECT_EQ(r.body, c.answer);
    else EXPECT_EQ(r.json()["error"], "INVALID_PARAMETER") << r.body;
  }
  EXPECT_EQ(db::get_setting("chunk_probe", config), value) << "a refused body changes nothing";
  EXPECT_EQ(request(port, "GET", "/health").status, 200);
}

TEST(RequestBodies, BadLengthsAndCodingsAreAnsweredInTheEnvelope) {
  TempDir dir("larkspan_framing_");
  ServerProcess server(dir.path() / "home");
  ASSERT_NE(server.port(), 0);
  const int port = server.port();
  const std::string bad_length =
      R"({"success": false, "error": "INVALID_PARAMETER", "message": "请求头 Content-Length 无效"})";
  const std::string bad_coding =
      R"({"success": false, "error": "INVALID_PARAMETER", "message": "请求头 Transfer-Encoding 无效（仅支持 chunked）"})";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Content-Length: abc\r\n", bad_length},
      {"Content-Length: -1\r\n", bad_length},
      {"Content-Length: 5\r\nContent-Length: 6\r\n", bad_length},
      {"Content-Length: 99999999999999999999999\r\n", bad_length},
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", bad_length},
      {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", bad_coding},
      {"Transfer-Encoding: gzip\r\n", bad_coding},
      {"Transfer-Encoding: chunked, gzip\r\n", bad_coding},
      {"Transfer-Encoding: gzip, chunked\r\n", bad_coding},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", bad_coding},
  };
  for (const auto& [framing, answer] : cases) {
    SCOPED_TRACE(framing);
    auto r = send_raw(port, head_of(port, "PUT", "/api/settings", framing) + "{}", 20000);
    EXPECT_EQ(r.status_line, "HTTP/1.0 400 Bad Request");
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.body, answer);
  }
}

// True when the peer closes `fd` within `timeout` (bytes it sends first are
// read and dropped); false when it is still open then.
bool peer_closes(int fd, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

// A client that sends `first`, then one byte of `drip` every 100 ms: true
// when the server closes the connection while it still sends (within 30 s,
// far past the deadline under test), with what it answered.
bool closed_while_trickling(int port, const std::string& first, std::string& answer) {
  int fd = connect_loopback(port);
  if (fd < 0) return false;
  ::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
  bool closed = false;
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!closed && std::chrono::steady_clock::now() < until) {
    if (::send(fd, "a", 1, MSG_NOSIGNAL) != 1) closed = true;
    pollfd p{fd, POLLIN, 0};
    if (!closed && ::poll(&p, 1, 100) > 0) {
      char buf[4096];
      ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) closed = true;
      else answer.append(buf, static_cast<size_t>(got));
    }
  }
  ::close(fd);
  return closed;
}

TEST(Deadlines, AHeadOrBodyThatTricklesIsClosedAtItsDeadline) {
  TempDir dir("larkspan_deadline_");
  ServerProcess server(dir.path() / "home",
                       {{"LARKSPAN_HTTP_HEAD_DEADLINE_MS", "1000"}, {"LARKSPAN_HTTP_BODY_DEADLINE_MS", "1000"}});
  ASSERT_NE(server.port(), 0);
  const int port = server.port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";

  // A head that never ends: closed without an answer.
  std::string answer;
  EXPECT_TRUE(closed_while_trickling(port, "GET /health HTTP/1.1\r\n" + host + "X-Slow: ", answer));
  EXPECT_EQ(answer, "");
  // A body that comes a byte at a time: refused and closed.
  answer.clear();
  EXPECT_TRUE(closed_while_trickling(
      port, "PUT /api/settings HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n",
      answer));
  EXPECT_EQ(parse_reply(answer).status, 400) << answer;
  EXPECT_NE(answer.find("读取请求体超时"), std::string::npos) << answer;

  // A connection that never says anything is closed too.
  int silent = connect_loopback(port);
  ASSERT_GE(silent, 0);
  EXPECT_TRUE(peer_closes(silent, 30s));
  ::close(silent);
  EXPECT_EQ(request(port, "GET", "/health").status, 200);
}

// Opens `n` loopback connections that send nothing; the descriptors, or none
// when the test cannot hold that many.
std::vector<int> open_idle(int port, size_t n) {
  std::vector<int> fds;
  for (size_t i = 0; i < n; ++i) {
    int fd = connect_loopback(port);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  return fds;
}

TEST(IdleConnections, AFewThousandHoldNoThreadsAndHealthAnswers) {
  constexpr size_t kIdle = 3000;
  if (platform::raise_open_file_limit() < kIdle + 200) GTEST_SKIP() << "this machine allows too few descriptors";
  TempDir dir("larkspan_idle_");
  ServerProcess server(dir.path() / "home");
  ASSERT_NE(server.port(), 0);
  const auto pid = server.process().pid();
  const size_t before = open_descriptors(pid);
  auto idle = open_idle(server.port(), kIdle);
  ASSERT_EQ(idle.size(), kIdle);
  // Every one accepted and held open by the server.
  EXPECT_TRUE(eventually([&] { return open_descriptors(pid) >= before + kIdle; }, 30s)) << open_descriptors(pid);
  for (int i = 0; i < 5; ++i) {
    auto r = request(server.port(), "GET", "/health");
    EXPECT_EQ(r.status, 200) << "round " << i;
  }
  // The threads stay within the request pool's bound (128) and the program's own few.
  EXPECT_LE(proc_status(pid, "Threads"), 128 + 16);
  for (int fd : idle) ::close(fd);
}

// Started with a low soft limit (as a desktop session may give), the server
// takes all the system allows before it serves a connection.
TEST(OpenFiles, TheServerRaisesItsSoftDescriptorLimitToTheHardOne) {
  TempDir dir("larkspan_nofile_");
  std::optional<ServerProcess> server;
  long long hard = -1;
  {
    LoweredOpenFileLimit low(256);
    if (!low.lowered() || low.hard() < 0) GTEST_SKIP() << "this machine's descriptor limits cannot be lowered here";
    hard = low.hard();
    server.emplace(dir.path() / "home");
  }
  ASSERT_NE(server->port(), 0);
  EXPECT_EQ(soft_open_file_limit(server->process().pid()), hard);
  EXPECT_EQ(request(server->port(), "GET", "/health").status, 200);
}

TEST(IdleConnections, PastTheBoundTheLongestWaitingIsClosedToMakeRoom) {
  TempDir dir("larkspan_idle_bound_");
  ServerProcess server(dir.path() / "home", {{"LARKSPAN_HTTP_MAX_CONNECTIONS", "50"}});
  ASSERT_NE(server.port(), 0);
  const auto pid = server.process().pid();
  const size_t before = open_descriptors(pid);
  auto idle = open_idle(server.port(), 200);
  ASSERT_EQ(idle.size(), 200u);
  EXPECT_EQ(request(server.port(), "GET", "/health").status, 200);
  // 50 connections, and a few descriptors the program opens meanwhile (its
  // log, a database) as slack; without the bound it would hold all 200.
  EXPECT_LE(open_descriptors(pid), before + 50 + 10);
  // The oldest were closed by the server, the newest are still open.
  EXPECT_TRUE(peer_closes(idle.front(), 10s));
  pollfd p{idle.back(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 200), 0) << "the newest connection is still waiting, untouched";
  for (int fd : idle) ::close(fd);
}

TEST(DeclaredBodies, AHugeLengthReservesNothingBeforeItsBytesCome) {
  TempDir dir("larkspan_declared_");
  ServerProcess server(dir.path() / "home");
  ASSERT_NE(server.port(), 0);
  const int port = server.port();
  const auto pid = server.process().pid();
  auto hold = [&](const std::string& length, size_t n) {
    std::vector<int> fds;
    for (size_t i = 0; i < n; ++i) {
      int fd = connect_loopback(port);
      std::string head = "POST /api/questions/batch-import HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                         "\r\nContent-Type: application/json\r\nContent-Length: " + length + "\r\n\r\n{";
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      fds.push_back(fd);
    }
    return fds;
  };
  // The start-up thread has done its work: the memory holds still.
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& line : server.stdout_lines())
          if (line.find("Plugin Worker 交由 GUI 控制") != std::string::npos) return true;
        return false;
      },
      20s));
  // Warm the threads that read heads and bodies, so that their stacks and
  // allocator arenas are counted before the measure.
  auto warm = hold("100", 8);
  EXPECT_EQ(request(port, "GET", "/health").status, 200);
  for (int fd : warm) ::close(fd);
  std::this_thread::sleep_for(500ms);

  const long long data_before = proc_status(pid, "VmData"), rss_before = proc_status(pid, "VmRSS");
  auto held = hold(std::to_string(std::uint64_t{256} << 20), 8);  // exactly the limit: allowed
  EXPECT_EQ(request(port, "GET", "/health").status, 200);
  std::this_thread::sleep_for(300ms);
  const long long data_after = proc_status(pid, "VmData"), rss_after = proc_status(pid, "VmRSS");
  EXPECT_LT(data_after - data_before, 256 * 1024) << "kB of address space taken for bytes that never came";
  EXPECT_LT(rss_after - rss_before, 64 * 1024);
  EXPECT_EQ(request(port, "GET", "/health").status, 200);
  for (int fd : held) ::close(fd);
}

}  // namespace
}  // namespace larkspan::test

namespace larkspan::test {
namespace {

// A body shorter than its head declares (or chunks without their end) is
// refused whatever the route, and the route does nothing: no setting saved,
// no bank made, nothing forwarded.
TEST(RequestBodies, ABodyThatEndsEarlyIsRefusedAndNothingHappens) {
  TempDir dir("larkspan_early_body_");
  ServerProcess server(dir.path() / "home");
  ASSERT_NE(server.port(), 0);
  const int port = server.port();
  const fs::path config = dir.path() / "home" / "data" / "user_config.db";
  const fs::path banks = dir.path() / "home" / "data" / "banks";

  const std::string setting = R"({"early_probe": "saved"})";
  const std::string bank = R"({"name": "半截题库"})";
  struct Case {
    std::string method, target, framing, sent;
  };
  const std::vector<Case> cases = {
      {"PUT", "/api/settings", "Content-Length: 500\r\n", setting},
      {"POST", "/api/banks/create", "Content-Length: 500\r\n", bank},
      {"PUT", "/api/settings", "Transfer-Encoding: chunked\r\n", chunked(setting, 8).substr(0, 30)},
      {"POST", "/api/banks/create", "Transfer-Encoding: chunked\r\n",
       chunked(bank, 100).substr(0, chunked(bank, 100).size() - 5)},  // every byte but the last chunk's end
      {"POST", "/__plugin__/demo/save", "Content-Length: 500\r\n", setting},
  };
  for (const Case& c : cases) {
    auto r = send_while_reading(port, true, head_of(port, c.method, c.target, c.framing) + c.sent);
    EXPECT_EQ(r.status, 400) << c.method << " " << c.target << "\n" << r.raw;
    EXPECT_EQ(dumps_utf8(r.json()), R"({"success": false, "error": "INVALID_PARAMETER", )"
                                    R"("message": "请求体不完整：连接在请求体读完之前关闭"})")
        << c.target;
  }
  EXPECT_FALSE(db::get_setting("early_probe", config).has_value());
  EXPECT_FALSE(fs::exists(banks / "半截题库.lqbx"));
  EXPECT_EQ(request(port, "GET", "/api/banks").body.find("半截题库"), std::string::npos);

  // The same bodies sent whole are acted on.
  EXPECT_EQ(request(port, "PUT", "/api/settings", setting).status, 200);
  EXPECT_EQ(db::get_setting("early_probe", config).value_or(""), "saved");
  EXPECT_EQ(request(port, "POST", "/api/banks/create", bank).status, 200);
  EXPECT_TRUE(fs::exists(banks / "半截题库.lqbx"));
}

// Bodies that trickle in hold no request thread: with 200 of them arriving a
// byte at a time (more than the server has threads), /health and a whole
// request still answer at once.
TEST(SlowBodies, TwoHundredTricklingBodiesLeaveOtherRequestsQuick) {
  if (platform::raise_open_file_limit() < 600) GTEST_SKIP() << "this machine allows too few descriptors";
  TempDir dir("larkspan_slow_bodies_");
  ServerProcess server(dir.path() / "home");
  ASSERT_NE(server.port(), 0);
  const int port = server.port();
  std::vector<int> slow;
  for (int i = 0; i < 200; ++i) {
    int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    const std::string head = head_of(port, "PUT", "/api/settings", "Content-Length: 100000\r\n") + "{\"k\": \"";
    ASSERT_GT(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), 0);
    slow.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread trickle([&] {
    while (!stop) {
      for (int fd : slow) ::send(fd, "x", 1, MSG_NOSIGNAL);
      ++rounds;
      for (int i = 0; i < 20 && !stop; ++i) std::this_thread::sleep_for(10ms);
    }
  });
  ASSERT_TRUE(eventually([&] { return rounds >= 3; }, 30s));
  using Clock = std::chrono::steady_clock;
  for (int i = 0; i < 5; ++i) {
    auto t0 = Clock::now();
    EXPECT_EQ(request(port, "GET", "/health", "", {}, true, 5000).status, 200);
    EXPECT_LT(Clock::now() - t0, 1s) << "/health while 200 bodies trickle";
  }
  auto t0 = Clock::now();
  EXPECT_EQ(request(port, "PUT", "/api/settings", R"({"quick": "1"})", {}, true, 5000).status, 200);
  EXPECT_LT(Clock::now() - t0, 1s) << "a whole request while 200 bodies trickle";
  stop = true;
  trickle.join();
  for (int fd : slow) ::close(fd);
  EXPECT_EQ(request(port, "GET", "/health").status, 200);
}

// Each route takes what it can need: a settings write is refused at 1 MiB
// while a question import takes far more.
TEST(RequestBodies, EachRouteHasTheLimitItNeeds) {
  TempDir dir("larkspan_route_limits_");
  ServerProcess server(dir.path() / "home");
  ASSERT_NE(server.port(), 0);
  const int port = server.port();
  const std::string big = "{\"probe\": \"" + std::string(2 << 20, 'a') + "\"}";
  auto settings = request(port, "PUT", "/api/settings", big);
  EXPECT_EQ(settings.status, 413);
  EXPECT_EQ(settings.json()["message"], "请求体过大：超过服务器允许的上限 1 MiB");
  auto chunks = send_while_reading(port, false, head_of(port, "PUT", "/api/settings", "Transfer-Encoding: chunked\r\n") +
                                             chunked(big, 1 << 16));
  EXPECT_EQ(chunks.status, 413) << chunks.raw.substr(0, 300);
  EXPECT_NE(request(port, "PUT", "/api/banks/reorder", big).status, 413) << "a list route takes 2 MiB";
  auto import = request(port, "POST", "/api/questions/batch-import", big);
  EXPECT_NE(import.status, 413) << import.body.substr(0, 300);
  EXPECT_FALSE(db::get_setting("probe", dir.path() / "home" / "data" / "user_config.db").has_value());
}

}  // namespace
}  // namespace larkspan::test
