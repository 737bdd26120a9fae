// The status endpoint's requests and answers.
#include "larkspan/watchdog/status_server.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "larkspan/common/json.h"
#include "larkspan/common/strings.h"
#include "larkspan/http/envelope.h"
#include "larkspan/http/request.h"
#include "larkspan/http/response_writer.h"
#include "larkspan/http/trusted_origins.h"

namespace larkspan::watchdog {

namespace {

// An answer: the status, the headers in order and the body. Written
// through the request's ResponseWriter once it is complete.
struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Writes the headers as collected and does not flush; the caller flushes the writer afterwards.
  void write_to(server::ResponseWriter& res) const {
    res.start(status);
    for (const auto& [k, v] : headers) res.header(k, v);
    res.end_headers();
    res.body(body);
  }
};

// Pages of the supervised server's own origin only (the add-in's pages).
bool origin_admitted(const StatusContext& ctx, const std::string& origin) {
  return server::origin_trusted(origin, ctx.server_port, std::nullopt);
}

// The Access-Control-Allow-Origin header for this request, if any.
void add_cors_origin(const StatusContext& ctx, const server::Request& req, Answer& a) {
  auto origin = req.header("Origin");
  // An origin that is not admitted gets no header but still gets the answer; it is the browser
  // that then keeps the page from reading it.
  if (origin && origin_admitted(ctx, *origin)) a.headers.emplace_back("Access-Control-Allow-Origin", *origin);
}

Answer json_answer(const StatusContext& ctx, const server::Request& req, std::string body, int status = 200) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  a.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  add_cors_origin(ctx, req, a);
  a.headers.emplace_back("Content-Length", std::to_string(a.body.size()));
  return a;
}

// text is put into the page as it stands, without escaping, so it has to be valid HTML already;
// the callers here pass fixed sentences.
Answer error_page(int status, const std::string& text) {
  Answer a;
  a.status = status;
  std::string reason = server::reason_phrase(status);
  a.body = "<html><head><title>" + std::to_string(status) + " " + reason + "</title></head><body><h1>" +
           std::to_string(status) + " " + reason + "</h1><p>" + text + "</p></body></html>\n";
  a.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  // size() counts bytes, which is what Content-Length carries: a Chinese character in UTF-8 adds
  // 3.
  a.headers.emplace_back("Content-Length", std::to_string(a.body.size()));
  return a;
}

Json not_found() {
  Json j = Json::object();
  j["ok"] = false;
  j["error"] = "not found";
  return j;
}

bool host_ok(const server::Request& req, int port) {
  auto host = req.header("Host");
  if (!host) return false;
  std::string h = str::to_lower_ascii(str::trim_ascii(*host));
  std::string p = std::to_string(port);
  return h == "127.0.0.1:" + p || h == "localhost:" + p;
}

// A request that changes something comes from no page at all (our programs,
// the office suite's host) or from one loopback page: a foreign page's post,
// which browsers send without asking first, is refused.
bool post_origin_ok(const StatusContext& ctx, const server::Request& req) {
  // A repeated Origin is refused outright, so the decision does not hang on which of the values
  // header() would return.
  size_t n = req.header_count("Origin");
  if (n == 0) return true;
  return n == 1 && origin_admitted(ctx, *req.header("Origin"));
}

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Lets a wake-up answer even when a probe throws. Read as false, a failed WPS probe means no
// start, while a failed server probe permits one.
bool guarded(const std::function<bool()>& fn) {
  try {
    return fn();
  } catch (...) {
    return false;
  }
}

// The server_running it reports was measured before any start, so a wake-up that has just launched
// the server still answers false; the page learns of the new server from a later request.
Answer wakeup(const StatusContext& ctx, const server::Request& req) {
  ctx.log("收到前端唤醒请求");
  bool wps = guarded([&] { return ctx.probes->wps_running(); });
  bool up = guarded([&] { return ctx.probes->server_running(ctx.server_port, ctx.health_timeout); });
  if (wps && !up) {
    ctx.log("前端唤醒：WPS 运行中但 Server 未运行，尝试启动...");
    // A missing or empty path means there is nothing to launch; the start is skipped and the
    // answer keeps the same form.
    if (auto exe = ctx.find_server_exe(); exe && !exe->empty())
      ctx.probes->start_server(*exe, ctx.server_port, ctx.resolve_data_dir());
  }
  Json j = Json::object();
  j["ok"] = true;
  j["wps_running"] = wps;
  j["server_running"] = up;
  return json_answer(ctx, req, dumps_utf8(j));
}

}  // namespace

std::string status_report(const WatchdogState& state, double now) {
  double start = state.start_time;
  // Both times are epoch seconds: a start of 1000.0 and a now of 1012.9 give 12. A start of 0
  // means none was recorded, and without the test the uptime would be counted from 1970.
  long long uptime = start != 0.0 ? static_cast<long long>(now - start) : 0;
  Json j = Json::object();
  j["ok"] = true;
  j["watchdog"] = Json::object();
  j["watchdog"]["pid"] = static_cast<long long>(state.pid);
  j["watchdog"]["state"] = state_name(state.state);
  j["watchdog"]["uptime_seconds"] = uptime;
  j["wps"] = {{"running", state.wps_running.load()}};
  j["gui"] = {{"running", state.gui_running.load()}};
  j["server"] = {{"running", state.server_running.load()}};
  j["restart_attempts"] = state.restart_attempts.load();
  j["cooldown_remaining"] = state.cooldown_remaining.load();
  j["last_check_time"] = state.last_check_time.load();
  return dumps_utf8(j);
}

namespace {

// The shared limits, with the endpoint's shorter wait for a silent client.
server::ConnectionLimits limits() {
  server::ConnectionLimits l = server::ConnectionLimits::from_environment();
  // min can shorten the configured wait but not lengthen it: 60 s becomes 10 s, and 3 s stays 3 s.
  l.io_timeout = std::min(l.io_timeout, std::chrono::milliseconds(10000));
  return l;
}

}  // namespace

// The request callback holds its own shared_ptr to this, so the context stays alive for as long as
// the HTTP server keeps that callback.
struct StatusServer::Shared {
  StatusContext ctx;
  // The port really bound, which differs from the requested one when that was 0; host_ok compares
  // against it.
  std::atomic<int> port{0};
  std::mutex serve_mu;  // one request at a time

  static void bad_head(server::HttpConnection& conn) {
    server::ResponseWriter res(conn);
    error_page(400, "Bad request").write_to(res);
    res.flush();
  }

  // One request per connection: always false.
  bool handle(server::Request& req) {
    server::ResponseWriter res(req.connection());
    const std::string& m = req.method();
    // Tested before serve_mu is taken, so an unsupported method does not wait behind a slow
    // wake-up.
    if (m != "GET" && m != "POST" && m != "OPTIONS") {
      error_page(501, "Unsupported method").write_to(res);
      res.flush();
      return false;
    }
    // Held until the answer is flushed, so a second wake-up begins its probes after the first has
    // finished its start attempt.
    std::lock_guard lk(serve_mu);
    Answer a;
    // The preflight is answered ahead of the Host and Origin checks. It changes nothing, and
    // without an admitted origin it lacks the allow-origin header, so the browser does not send
    // the request it asked about.
    if (m == "OPTIONS") {
      a.status = 204;
      add_cors_origin(ctx, req, a);
      a.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
      a.headers.emplace_back("Access-Control-Allow-Headers", "Content-Type");
    } else if (!host_ok(req, port) || (m == "POST" && !post_origin_ok(ctx, req))) {
      a = error_page(403, "Forbidden");
    } else if (m == "GET" && req.target() == "/status") {
      a = json_answer(ctx, req, status_report(*ctx.state, wall_now()));
    } else if (m == "POST" && req.target() == "/wakeup") {
      a = wakeup(ctx, req);
    } else {
      a = json_answer(ctx, req, dumps_utf8(not_found()), 404);
    }
    a.write_to(res);
    res.flush();
    return false;
  }
};

StatusServer::StatusServer(int port, StatusContext context)
    : shared_(std::make_shared<Shared>()),
      http_("127.0.0.1", port, [s = shared_](server::Request& req) { return s->handle(req); },
            [](server::HttpConnection& conn, const server::HeadError&) { Shared::bad_head(conn); }, limits()) {
  // The handler reads both fields, so they must be filled in before serve_forever is called. The
  // port can be read here because http_ has already bound it.
  shared_->ctx = std::move(context);
  shared_->port = http_.port();
  http_.set_refusal([](server::HttpConnection& conn) {
    server::ResponseWriter res(conn);
    error_page(403, "拒绝访问：看门狗只接受本机当前用户的程序连接").write_to(res);
    // The refused peer may have hung up already; a failed write to it is dropped.
    try {
      res.flush();
    } catch (...) {
    }
  });
}

void start_status_server(int status_port, StatusContext context) {
  // Copied before context is moved away below, because success and failure are both logged through
  // it.
  auto log = context.log;
  try {
    // Binding happens in the constructor, on the calling thread, so a taken port reaches the
    // BindError handler below; just the serving moves to the background.
    auto* endpoint = new StatusServer(status_port, std::move(context));  // lives as long as the process
    std::thread([endpoint] {
      // An exception that left the thread function would terminate the whole watchdog; swallowed
      // here, it ends the endpoint alone.
      try {
        endpoint->serve_forever();
      } catch (...) {
      }
    }).detach();
    log("状态端点已启动: http://127.0.0.1:" + std::to_string(endpoint->port()) + "/status");
  } catch (const server::BindError& e) {
    log("状态端点启动失败（端口 " + std::to_string(status_port) + " 可能被占用）: " + e.what());
  } catch (const std::exception& e) {
    log(std::string("状态端点启动异常: ") + e.what());
  }
}

}  // namespace larkspan::watchdog
