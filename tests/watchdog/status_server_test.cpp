// The status endpoint on a real loopback socket, with a scripted world behind it.
#include "larkspan/watchdog/status_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "server/server_harness.h"
#include "support/loopback_listener.h"
#include "support/tiny_http_server.h"
#include "watchdog/fakes.h"

namespace larkspan::watchdog {
namespace {

using larkspan::test::send_raw;

// The supervised server's socket: its origin is the one page origin the
// endpoint answers across origins (the add-in's pages).
using ServerSocket = larkspan::test::LoopbackListener;

// Runs a StatusServer on a thread of its own over a shared WatchdogState and FakeProbes, and
// checks what comes back over a real socket. A test sets the state or the probes, sends a request
// through ask or send_raw, and then reads the reply, the collected log lines and the probes'
// recorded events. Setting comes before the request and reading after the reply, because the
// serving thread uses the same objects. The bind test uses an Endpoint merely to occupy a port,
// and the health probe test does without one and asks small HTTP servers instead.
struct Endpoint {
  ServerSocket supervised;
  WatchdogState state;
  test::FakeProbes probes;
  std::vector<std::string> lines;
  // Declared after state, probes and lines, so it is destroyed before them: its context holds
  // pointers to the first two, and its log callback writes to the third.
  std::unique_ptr<StatusServer> server;
  std::thread thread;

  Endpoint() {
    StatusContext ctx;
    ctx.state = &state;
    ctx.probes = &probes;
    // This port decides which page origin the endpoint accepts, so the origin helpers below are
    // built from the same listener.
    ctx.server_port = supervised.port();
    ctx.find_server_exe = [] { return std::optional<std::string>("/opt/lk/larkspan-server"); };
    ctx.resolve_data_dir = [] { return std::string("/data/lk"); };
    ctx.log = [this](const std::string& m) { lines.push_back(m); };
    server = std::make_unique<StatusServer>(0, std::move(ctx));
    thread = std::thread([this] { server->serve_forever(); });
  }
  ~Endpoint() {
    // Shutdown has to come before the join: it makes serve_forever return, and without it the join
    // would wait forever.
    server->shutdown();
    thread.join();
  }
  int port() const { return server->port(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
  // The supervised server's origin under both names.
  std::string server_origin() const { return "http://127.0.0.1:" + std::to_string(supervised.port()); }
  std::string server_origin_lo() const { return "http://localhost:" + std::to_string(supervised.port()); }

  // An empty host_header leaves the Host line out altogether, which is how a request without Host
  // is tested. Entries of extra are whole header lines without their line ending. No body is sent.
  larkspan::test::HttpReply ask(const std::string& method, const std::string& target,
                                std::optional<std::string> host_header,
                                const std::vector<std::string>& extra = {}) {
    std::string req = method + " " + target + " HTTP/1.0\r\n";
    if (host_header) req += "Host: " + *host_header + "\r\n";
    for (const auto& h : extra) req += h + "\r\n";
    return send_raw(port(), req + "\r\n");
  }
};

TEST(StatusServerTest, StatusIsTheRecordByteForByte) {
  // start_time is never set here and the record then shows an uptime of 0, which lets both bodies
  // be written out in full.
  Endpoint ep;
  // Before the first cycle.
  ep.state.pid = 4242;
  auto r = ep.ask("GET", "/status", ep.host());
  const std::string idle_body =
      R"({"ok": true, "watchdog": {"pid": 4242, "state": "IDLE", "uptime_seconds": 0}, "wps": {"running": false}, )"
      R"("gui": {"running": false}, "server": {"running": false}, "restart_attempts": 0, "cooldown_remaining": 0, )"
      R"("last_check_time": 0.0})";
  EXPECT_EQ(r.raw, "HTTP/1.0 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                       std::to_string(idle_body.size()) + "\r\n\r\n" + idle_body);

  ep.state.state = LoopState::Cooldown;
  ep.state.wps_running = true;
  ep.state.server_running = true;
  ep.state.restart_attempts = 5;
  ep.state.cooldown_remaining = 295;
  // A quarter is exact in binary, so the number prints as 1766755200.25 with no rounding digits.
  ep.state.last_check_time = 1766755200.25;
  // Differs from the first request in two ways: the Host uses the name localhost, and an accepted
  // Origin is sent. The latter adds the Access-Control-Allow-Origin line between Content-Type and
  // Content-Length.
  r = ep.ask("GET", "/status", "localhost:" + std::to_string(ep.port()), {"Origin: " + ep.server_origin()});
  const std::string body =
      R"({"ok": true, "watchdog": {"pid": 4242, "state": "COOLDOWN", "uptime_seconds": 0}, "wps": {"running": true}, )"
      R"("gui": {"running": false}, "server": {"running": true}, "restart_attempts": 5, "cooldown_remaining": 295, )"
      R"("last_check_time": 1766755200.25})";
  EXPECT_EQ(r.raw, "HTTP/1.0 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
                   "Access-Control-Allow-Origin: " + ep.server_origin() + "\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST(StatusServerTest, UptimeCountsWholeSecondsFromTheStart) {
  Endpoint ep;
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // 125.7 seconds ago must show as at least 125 once the fraction is dropped. The upper limit of
  // 135 leaves about ten seconds for a slow machine.
  ep.state.start_time = now - 125.7;
  long long up = ep.ask("GET", "/status", ep.host()).json()["watchdog"]["uptime_seconds"].get<long long>();
  EXPECT_GE(up, 125);
  EXPECT_LE(up, 135);
}

TEST(StatusServerTest, HostOriginPathAndMethodTable) {
  Endpoint ep;
  const std::string own = ep.host();
  const std::string p = std::to_string(ep.port());
  struct Case {
    std::string method, target;
    std::optional<std::string> host;
    std::optional<std::string> origin;
    int status;
    // No value means the header must be absent from the reply, not merely empty.
    std::optional<std::string> allow_origin;
    // An empty string is found in any body, so such rows leave the body unchecked here.
    std::string body_part;
  };
  const std::string nf = R"({"ok": false, "error": "not found"})";
  const std::string srv = ep.server_origin(), srv_lo = ep.server_origin_lo();
  const std::vector<Case> cases = {
      {"GET", "/status", own, std::nullopt, 200, std::nullopt, R"("state": "IDLE")"},
      {"GET", "/status", "LOCALHOST:" + p, std::nullopt, 200, std::nullopt, "\"ok\": true"},
      {"GET", "/status", std::nullopt, std::nullopt, 403, std::nullopt, ""},
      {"GET", "/status", "127.0.0.1", std::nullopt, 403, std::nullopt, ""},
      {"GET", "/status", "127.0.0.1:1" + p, std::nullopt, 403, std::nullopt, ""},
      {"GET", "/status", "127.0.0.1.evil.example:" + p, std::nullopt, 403, std::nullopt, ""},
      {"GET", "/status", "evil.example", srv, 403, std::nullopt, ""},
      {"POST", "/wakeup", "attacker.localhost:" + p, std::nullopt, 403, std::nullopt, ""},
      // A page of another site may post without asking first: refused, and
      // so are the opaque origins a sandboxed frame or a file sends.
      {"POST", "/wakeup", own, "https://evil.example", 403, std::nullopt, ""},
      {"POST", "/wakeup", own, "http://localhost:80.evil.example", 403, std::nullopt, ""},
      {"POST", "/wakeup", own, "null", 403, std::nullopt, ""},
      {"POST", "/wakeup", own, "file://", 403, std::nullopt, ""},
      // So is a page of another local web server.
      {"POST", "/wakeup", own, "http://localhost:5173", 403, std::nullopt, ""},
      {"GET", "/status", own, "http://localhost:5173", 200, std::nullopt, ""},
      {"GET", "/status/", own, std::nullopt, 404, std::nullopt, nf},
      {"GET", "/status?x=1", own, srv_lo, 404, srv_lo, nf},
      {"POST", "/status", own, std::nullopt, 404, std::nullopt, nf},
      {"GET", "/status", own, "null", 200, std::nullopt, ""},
      {"GET", "/status", own, "file://", 200, std::nullopt, ""},
      {"GET", "/status", own, "https://evil.example", 200, std::nullopt, ""},
      {"GET", "/status", own, "http://localhost:80.evil.example", 200, std::nullopt, ""},
      {"OPTIONS", "/anything", "evil.example", srv, 204, srv, ""},
      {"OPTIONS", "/status", std::nullopt, "null", 204, std::nullopt, ""},
      {"PUT", "/status", own, std::nullopt, 501, std::nullopt, ""},
      {"DELETE", "/status", own, std::nullopt, 501, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> extra;
    if (c.origin) extra.push_back("Origin: " + *c.origin);
    auto r = ep.ask(c.method, c.target, c.host, extra);
    // Names the row in a failure message, since the checks below are the same lines for each row.
    SCOPED_TRACE(c.method + " " + c.target + " Host=" + c.host.value_or("-") + " Origin=" + c.origin.value_or("-"));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), c.allow_origin);
    EXPECT_NE(r.body.find(c.body_part), std::string::npos) << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.status_line, "HTTP/1.0 403 Forbidden");
    }
    if (c.status == 204) {
      EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
      EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "Content-Type");
      EXPECT_TRUE(r.body.empty());
    }
  }
  // The rows with status 200 are covered too: reading /status logs nothing and starts nothing.
  EXPECT_TRUE(ep.lines.empty());  // refused requests did nothing
  EXPECT_TRUE(ep.probes.events.empty());
}

TEST(StatusServerTest, EveryKindOfAnswerByteForByte) {
  Endpoint ep;
  const std::string own = "Host: " + ep.host() + "\r\n";
  // The shape of the 400, 403 and 501 answers: HTML rather than JSON, and with no allow header.
  // The newline at the end of the body counts towards Content-Length.
  auto page = [](const std::string& status, const std::string& text) {
    std::string body = "<html><head><title>" + status + "</title></head><body><h1>" + status + "</h1><p>" + text +
                       "</p></body></html>\n";
    return "HTTP/1.0 " + status + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // The cors argument is either empty or one complete header line with its ending, and its place
  // before Content-Length is part of what is compared.
  auto json = [](const std::string& status, const std::string& cors, const std::string& body) {
    return "HTTP/1.0 " + status + "\r\nContent-Type: application/json; charset=utf-8\r\n" + cors +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string srv = ep.server_origin_lo();
  const std::string cors = "Access-Control-Allow-Origin: " + srv + "\r\n";
  struct Case {
    std::string request, answer;
  };
  // The wakeup row is sent as HTTP/1.1 and with a body, yet the answer is HTTP/1.0. The 204
  // answers carry neither Content-Type nor Content-Length, and they need no Host in the request.
  const std::vector<Case> cases = {
      {"GET /nothing HTTP/1.0\r\n" + own + "Origin: " + srv + "\r\n\r\n",
       json("404 Not Found", cors, R"({"ok": false, "error": "not found"})")},
      {"POST /wakeup HTTP/1.1\r\n" + own + "Origin: " + srv + "\r\nContent-Length: 2\r\n\r\n{}",
       json("200 OK", cors, R"({"ok": true, "wps_running": false, "server_running": false})")},
      {"GET /status HTTP/1.0\r\nHost: evil.example\r\n\r\n", page("403 Forbidden", "Forbidden")},
      {"PUT /status HTTP/1.0\r\n" + own + "\r\n", page("501 Not Implemented", "Unsupported method")},
      {"GARBAGE\r\n\r\n", page("400 Bad Request", "Bad request")},
      {"OPTIONS /status HTTP/1.0\r\nOrigin: " + srv + "\r\n\r\n",
       "HTTP/1.0 204 No Content\r\n" + cors +
           "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\nAccess-Control-Allow-Headers: Content-Type\r\n\r\n"},
      {"OPTIONS /status HTTP/1.0\r\n\r\n",
       "HTTP/1.0 204 No Content\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
       "Access-Control-Allow-Headers: Content-Type\r\n\r\n"},
  };
  // Comparing the raw text means that one added header, such as Date, or a changed order fails the
  // test.
  for (const auto& c : cases) EXPECT_EQ(send_raw(ep.port(), c.request).raw, c.answer) << c.request;
}

TEST(StatusServerTest, MalformedRequestIs400) {
  Endpoint ep;
  EXPECT_EQ(send_raw(ep.port(), "GARBAGE\r\n\r\n").status, 400);
}

TEST(StatusServerTest, WakeupStartsOnlyWhenTheSuiteRunsAndTheServerIsDown) {
  struct Case {
    bool wps, up;
    bool starts;
  };
  // The four rows are all the combinations of suite and server. Just one of them, suite running
  // and server down, leads to a start.
  for (const Case& c : std::vector<Case>{{false, false, false}, {true, true, false}, {true, false, true}, {false, true, false}}) {
    // A new Endpoint for each row keeps the log and the events of earlier rows out of the front,
    // back and equality checks.
    Endpoint ep;
    ep.probes.wps = c.wps;
    ep.probes.up = c.up;
    ep.probes.gui = true;  // the desktop program alone never leads to a start
    auto r = ep.ask("POST", "/wakeup", ep.host());
    SCOPED_TRACE(std::to_string(c.wps) + std::to_string(c.up));
    EXPECT_EQ(r.status, 200);
    // The answer shows what was measured before any start.
    EXPECT_EQ(r.body, std::string(R"({"ok": true, "wps_running": )") + (c.wps ? "true" : "false") +
                          R"(, "server_running": )" + (c.up ? "true" : "false") + "}");
    // The request is logged first, whether or not a start follows.
    EXPECT_EQ(ep.lines.front(), "收到前端唤醒请求");
    if (c.starts) {
      // Exactly one start, put together from three sources in the context: the path from
      // find_server_exe, the supervised port and the folder from resolve_data_dir.
      EXPECT_EQ(ep.probes.events, std::vector<std::string>{"start /opt/lk/larkspan-server " +
                                                           std::to_string(ep.supervised.port()) + " /data/lk"});
      EXPECT_EQ(ep.lines.back(), "前端唤醒：WPS 运行中但 Server 未运行，尝试启动...");
    } else {
      EXPECT_TRUE(ep.probes.events.empty());
    }
  }
}

TEST(StatusServerTest, BindFailureIsLoggedAndSwallowed) {
  // This endpoint already holds its port, so a second one asked to use the same number cannot
  // bind.
  Endpoint taken;
  std::vector<std::string> lines;
  StatusContext ctx;
  // Only the log is set: binding fails before a request could need the state or the probes.
  ctx.log = [&](const std::string& m) { lines.push_back(m); };
  start_status_server(taken.port(), ctx);
  // Fatal on failure, because the next check indexes the first line. Reaching it also shows that
  // the call returned and threw nothing.
  ASSERT_EQ(lines.size(), 1u);
  // Only the start of the line is compared, since the text after the colon gives the cause and is
  // not fixed here.
  EXPECT_EQ(lines[0].rfind("状态端点启动失败（端口 " + std::to_string(taken.port()) + " 可能被占用）: ", 0), 0u) << lines[0];
}

TEST(HealthProbeTest, OnlyA200InTimeCountsAsUp) {
  struct Case {
    int status;
    bool up;
  };
  // The 204 row shows that the exact status 200 is required, not just a success code.
  for (const Case& c : std::vector<Case>{{200, true}, {404, false}, {500, false}, {503, false}, {204, false}}) {
    larkspan::test::TinyHttpServer srv([&](const larkspan::test::RecordedRequest&) {
      larkspan::test::CannedResponse resp;
      resp.status = c.status;
      resp.reason = "X";
      resp.body = "{}";
      return resp;
    });
    EXPECT_EQ(health_ok(srv.port(), 3), c.up) << c.status;
    // Shows that the probe reached the server, so a false result comes from the status and not
    // from a failed connection. It also guards the back() calls below.
    ASSERT_FALSE(srv.requests().empty());
    EXPECT_EQ(srv.requests().back().target, "/health");
    EXPECT_FALSE(srv.requests().back().has_header("origin:"));
  }
  // Nobody listening.
  int closed;
  {
    larkspan::test::TinyHttpServer srv([](const auto&) { return larkspan::test::CannedResponse{}; });
    // The number is kept while srv ends with the block, which leaves a port that was valid a
    // moment ago but no longer has this server behind it.
    closed = srv.port();
  }
  EXPECT_FALSE(health_ok(closed, 1));
}

}  // namespace
}  // namespace larkspan::watchdog
