// The plug-in worker's answers byte for byte, and its access lines, from a
// real worker started with --verbose: status lines, header order, the
// Connection header of each kind of connection, the plain-text answers of
// the HTTP layer and the interim 100.
#include <gtest/gtest.h>

#include "plugin_worker/harness.h"
#include "server/server_harness.h"

namespace larkspan::test {
namespace {

// Each route answers by a different way: a JSON body with the captured id, an uncaught error, a
// success envelope around the request's own body, and an error envelope. The text "kaput" must not
// reach the client, so the expected 500 body below holds a general message instead.
const char* kPlugin = R"lua(
return {register = function(registry)
  registry:register_routes({__name = "Bytes", routes = {
      {"GET", "/bytes/items/(?P<id>[^/]+)$", "get_item"},
      {"GET", "/bytes/boom$", "boom"},
      {"POST", "/bytes/echo$", "echo"},
      {"GET", "/bytes/refuse$", "refuse"},
    },
    get_item = function(self, req, groups) req:_send_json(200, {id = groups.id}) end,
    boom = function(self, req) error("kaput", 0) end,
    echo = function(self, req) req:_send_success(req:_read_body(), "回声") end,
    refuse = function(self, req) req:_send_error("X", "m") end,
  })
end})lua";

// One worker serves all tests of this suite, so its log lines pile up across them. A test that
// counts lines has to look for text that no other test causes.
class AnswerBytes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp = new TempDir("lp_pw_bytes_");
    fs::path data = tmp->path() / "data_root";
    // The plug-in has to be on disk before the worker starts, because plug-ins are loaded during
    // start-up.
    write_plugin(data, "bytes", kPlugin);
    worker = new WorkerChild(data, {"--verbose"});
    port = worker->wait_ready();
    ASSERT_NE(port, 0) << worker->log_text();
  }
  static void TearDownTestSuite() {
    // The worker goes first: its destructor stops the process and waits for it, so the data folder
    // is not removed under a running worker.
    delete worker;
    delete tmp;
  }
  static std::string host() { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }
  // The forwarder's key, as the server sends it.
  static std::string key() { return std::string(launcher::kForwarderKeyHeader) + ": " + kTestForwarderKey + "\r\n"; }
  // Builds the whole expected answer. The length is counted in bytes, as Content-Length demands
  // for the Chinese texts. The connection argument is complete header lines, each with its own
  // line end, placed after Content-Length; left empty it stands for an HTTP/1.1 connection that
  // stays open, which gets no Connection header.
  static std::string json_answer(const std::string& status, const std::string& body,
                                 const std::string& connection = "") {
    return "HTTP/1.1 " + status + "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + connection + "\r\n" + body;
  }
  static TempDir* tmp;
  static WorkerChild* worker;
  static int port;
};
TempDir* AnswerBytes::tmp = nullptr;
WorkerChild* AnswerBytes::worker = nullptr;
int AnswerBytes::port = 0;

TEST_F(AnswerBytes, ClosingConnectionsGetExactlyTheseBytes) {
  const std::string close = "Connection: close\r\n";
  const std::string items = R"({"id": "7"})";
  const std::string unsupported = "Unsupported method ('PATCH')\n";
  const std::string refused = R"({"error": "拒绝访问：插件路由只回应本数据目录的 Server 转发的请求"})";
  struct Case {
    std::string request;
    std::string answer;
  };
  // The answers say HTTP/1.1 even to HTTP/1.0 requests, and all of them close. The foreign Origin
  // and Host requests also lack the key, yet get their own messages and no refused marker, so
  // those refusals win over the one for the key. OPTIONS and PATCH are answered without a key, and
  // PATCH closes although the request did not ask for it.
  const std::vector<Case> cases = {
      {"GET /bytes/items/7 HTTP/1.1\r\n" + host() + key() + close + "\r\n", json_answer("200 OK", items, close)},
      {"GET /bytes/items/7 HTTP/1.0\r\n" + key() + "\r\n", json_answer("200 OK", items, close)},
      {"GET /missing HTTP/1.0\r\n" + key() + "\r\n",
       json_answer("404 Not Found", R"({"error": "请求的插件资源不存在"})", close)},
      {"GET /bytes/boom HTTP/1.0\r\n" + key() + "\r\n",
       json_answer("500 Internal Server Error", R"({"error": "插件服务内部错误，请稍后重试"})", close)},
      {"GET /bytes/refuse HTTP/1.0\r\n" + key() + "\r\n",
       json_answer("400 Bad Request", R"({"success": false, "error": "X", "message": "m"})", close)},
      // Without the key: no route runs, and the marker tells the forwarder so.
      {"GET /bytes/items/7 HTTP/1.1\r\n" + host() + close + "\r\n",
       json_answer("403 Forbidden", refused, std::string(launcher::kForwarderKeyHeader) + ": refused\r\n" + close)},
      {"GET /bytes/items/7 HTTP/1.0\r\nOrigin: http://127.0.0.1:9\r\n\r\n",
       json_answer("403 Forbidden", R"({"error": "拒绝访问：插件服务不接受来自网页的请求"})", close)},
      {"GET /bytes/items/7 HTTP/1.0\r\nHost: evil.example\r\n\r\n",
       json_answer("403 Forbidden", R"({"error": "拒绝访问：请求的 Host 不是本机服务地址"})", close)},
      {"OPTIONS /x HTTP/1.0\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Methods: GET, POST, PUT, DELETE, OPTIONS\r\n"
       "Access-Control-Allow-Headers: Content-Type\r\nConnection: close\r\n\r\n"},
      {"PATCH /bytes/items/7 HTTP/1.1\r\n" + host() + "\r\n",
       "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(unsupported.size()) + "\r\nConnection: close\r\n\r\n" + unsupported},
  };
  for (const auto& c : cases) EXPECT_EQ(send_raw(port, c.request, 20000).raw, c.answer) << c.request;

  // A head the parser refuses: the layer's plain answer, then the end.
  HttpReply bad = send_raw(port, "GET /x HTTP/1.1\r\nBad Header\r\n\r\n", 20000);
  EXPECT_EQ(bad.status_line, "HTTP/1.1 400 Bad Request");
  // The order differs from the 501 answer above, which is plain text too but has Connection last.
  EXPECT_EQ(bad.header_names(), (std::vector<std::string>{"Connection", "Content-Type", "Content-Length"}));
  EXPECT_EQ(bad.header("Connection"), "close");
  // The parser's reason inside the parentheses is left open; only the start, the final newline and
  // a matching length are fixed.
  EXPECT_EQ(bad.body.rfind("Bad request (", 0), 0u) << bad.body;
  EXPECT_EQ(bad.body.back(), '\n');
  EXPECT_EQ(bad.header("Content-Length"), std::to_string(bad.body.size()));
  // Standard error is collected on another thread, so the line may arrive after the answer and has
  // to be waited for.
  EXPECT_TRUE(worker->wait_for("DEBUG: 127.0.0.1 - code 400, message ")) << worker->log_text();
}

TEST_F(AnswerBytes, KeptAliveConnectionsAndTheInterimAnswer) {
  const std::string body = R"({"k": "中"})";
  const std::string echoed = R"({"success": true, "data": {"k": "中"}, "message": "回声"})";
  {
    // Both requests use this one client, so the second succeeds only if the worker kept the
    // connection open after the first.
    HttpClient c(port);
    c.send_raw("GET /bytes/items/1 HTTP/1.1\r\n" + host() + key() + "\r\n");
    c.receive();
    EXPECT_EQ(c.last_raw(), json_answer("200 OK", R"({"id": "1"})"));
    // Only the head goes out here. The announced length is 12 bytes for 10 characters, since the
    // Chinese one takes three bytes in UTF-8.
    c.send_raw("POST /bytes/echo HTTP/1.1\r\n" + host() + key() + "Expect: 100-continue\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n");
    // The interim answer has no Content-Length, so receive() stops at its blank line. A worker
    // that waited for the body instead would let this call run into the client's receive timeout.
    c.receive();
    EXPECT_EQ(c.last_raw(), "HTTP/1.1 100 Continue\r\n\r\n");
    c.send_raw(body);
    c.receive();
    EXPECT_EQ(c.last_raw(), json_answer("200 OK", echoed));
  }
  {
    HttpClient c(port);
    // HTTP/1.0 closes by default, so the client must ask to keep the connection, and the answer
    // has to confirm it in a header.
    c.send_raw("GET /bytes/items/2 HTTP/1.0\r\n" + key() + "Connection: keep-alive\r\n\r\n");
    c.receive();
    EXPECT_EQ(c.last_raw(), json_answer("200 OK", R"({"id": "2"})", "Connection: keep-alive\r\n"));
  }
  // One access line per answer, at DEBUG, with the request line as sent.
  EXPECT_TRUE(worker->wait_for("DEBUG: 127.0.0.1 - \"GET /bytes/items/1 HTTP/1.1\" 200 -")) << worker->log_text();
  EXPECT_TRUE(worker->wait_for("DEBUG: 127.0.0.1 - \"POST /bytes/echo HTTP/1.1\" 200 -"));
  EXPECT_TRUE(worker->wait_for("DEBUG: 127.0.0.1 - \"GET /bytes/items/2 HTTP/1.0\" 200 -"));
  // The searched text leaves out the status, so a line for the 100 would be counted too. It would
  // have been written before the 200 line already waited for.
  EXPECT_EQ(worker->count("\"POST /bytes/echo HTTP/1.1\""), 1u) << "the interim 100 logs no line";
}

}  // namespace
}  // namespace larkspan::test
