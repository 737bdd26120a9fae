// The server as a real process on an ephemeral loopback port, spoken to over
// raw sockets: wire format, envelope, CORS, refusals and the server's routes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "larkspan/common/regex.h"
#include "larkspan/common/time.h"
#include "larkspan/db/connection.h"
#include "larkspan/db/settings.h"
#include "larkspan/db/tasks.h"
#include "server_harness.h"
#include "support/polling.h"
#include "support/temp_dir.h"

namespace larkspan::test {
namespace {

namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

// One server for the whole suite; each test uses its own files.
class ServerTest : public ::testing::Test {
 protected:
  // The files have to exist before the server starts, and the folders reach it by name and value
  // when it is launched. Tests share what is built here, so a test that changes shared state, such
  // as the active bank, has to put it back.
  static void SetUpTestSuite() {
    dir_ = new TempDir("larkspan_server_http_");
    fs::path addin = dir_->path() / "addin", assets = dir_->path() / "assets";
    write_file(addin / "index.html", "<p>加载项</p>");
    // Upper-case extensions here and in Logo.PNG let a later test show that the content type is
    // chosen without regard to case; LICENSE has no extension at all and falls back to
    // application/octet-stream.
    write_file(addin / "App.JS", "var a = 1;");
    write_file(addin / "Logo.PNG", "\x89PNG");
    write_file(addin / "LICENSE", "plain");
    write_file(addin / "sidebar" / "index.html", "<p>侧栏</p>");
    // Lies one level above both served folders, so "../secret.txt" from either of them names a
    // file that exists. A refusal in the path tests therefore comes from the path, not from a
    // missing file.
    write_file(dir_->path() / "secret.txt", "secret");
    // The link's own path is inside the add-in folder and only its target is outside. A check on
    // the text of the path alone would let it through; out.png below does the same for the assets.
    fs::create_symlink(dir_->path() / "secret.txt", addin / "link.txt");
    write_file(assets / "live2d" / "m.moc3", "moc");
    write_file(assets / "live2d" / "m.model3.json", "{}");
    write_file(assets / "live2d" / "tex.png", "png");
    fs::create_symlink(dir_->path() / "secret.txt", assets / "out.png");
    server_ = new ServerProcess(dir_->path() / "home",
                                {{"LARKSPAN_ADDIN_DIR", addin.string()}, {"LARKSPAN_ASSETS_DIR", assets.string()}});
    // Port 0 stands for a server that did not come up; without this check each test would fail
    // later with a less telling connection error.
    ASSERT_NE(server_->port(), 0) << "server did not start";
  }
  static void TearDownTestSuite() {
    // The server goes first because its home folder, with its database and log, lies inside dir_.
    delete server_;
    delete dir_;
  }
  static int port() { return server_->port(); }
  static fs::path home() { return dir_->path() / "home"; }
  // The server's own database file, opened from the test process as well. Tests use it to look
  // behind the routes, to plant task rows and to restore settings.
  static fs::path config_db() { return home() / "data" / "user_config.db"; }
  static Json get_json(const std::string& target) { return request(port(), "GET", target).json(); }
  // Reads the stored settings directly and not through GET /api/settings, so a "nothing changed"
  // check does not rely on the server's own account of itself.
  static std::map<std::string, std::string> settings() { return db::get_all_settings(config_db()); }

  static TempDir* dir_;
  static ServerProcess* server_;
};
// Static members need one definition outside the class; they stay null until SetUpTestSuite runs.
TempDir* ServerTest::dir_ = nullptr;
ServerProcess* ServerTest::server_ = nullptr;

// Compares the raw answer, so header order, the spaces inside the JSON and the absence of any
// further header are all part of what is fixed here. A new header or another JSON writer breaks
// this test first.
TEST_F(ServerTest, HealthAnswersExactBytes) {
  auto r = request(port(), "GET", "/health");
  // The data folder tells whose server this is.
  const std::string body = R"({"success": true, "data": {"status": "ok", "version": "0.5.13", "data_dir": ")" +
                           home().string() + R"("}, "message": "操作成功"})";
  // Content-Length is taken from body.size(), which counts bytes: the four characters of 操作成功
  // alone are 12 bytes in UTF-8.
  EXPECT_EQ(r.raw,
            "HTTP/1.0 200 OK\r\n"
            "Access-Control-Allow-Origin: null\r\n"
            "Access-Control-Allow-Methods: GET, POST, PUT, DELETE, OPTIONS\r\n"
            "Access-Control-Allow-Headers: Content-Type, Authorization, X-Larkspan-Page-Token\r\n"
            "Access-Control-Max-Age: 86400\r\n"
            "Content-Type: application/json; charset=utf-8\r\n"
            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  // The same through an absolute target, trailing slashes and an HTTP/1.0 request line.
  EXPECT_EQ(request(port(), "GET", "/health//").body, body);
  // Written out by hand to control the request line. The Host header with the port is still
  // needed, since a request whose Host does not name this server gets 403.
  EXPECT_EQ(send_raw(port(), "GET /health HTTP/1.0\r\nHost: localhost:" + std::to_string(port()) + "\r\n\r\n").body,
            body);
}

// One table for refusals from different routes. Each row is checked for status, for the exact
// header list in order and for the whole envelope, so a route that builds its error answer in its
// own way shows up here.
TEST_F(ServerTest, ErrorAnswersAndTheirStatuses) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string code, message;
  };
  // The 404 text differs by path: an unknown path under /api/ may be repeated in the message,
  // while "/nothing" and the POST to /api/questions/abc get the bare sentence. The text for
  // limit=many is worded as Python's int() words it, and clients see it verbatim.
  const std::vector<Case> cases = {
      {"GET", "/", "", 404, "NOT_FOUND", "请求的资源不存在"},
      {"GET", "/nothing", "", 404, "NOT_FOUND", "请求的资源不存在"},
      {"POST", "/api/questions/abc", "", 404, "NOT_FOUND", "请求的资源不存在"},
      {"GET", "/api/no-such/thing", "", 404, "NOT_FOUND", "请求的资源不存在: /api/no-such/thing"},
      {"POST", "/api/plugins/install", "{}", 400, "INVALID_PARAMETER", "缺少 path 参数"},
      {"POST", "/api/plugins/demo/enable", "{}", 404, "NOT_FOUND", "插件 'demo' 不存在"},
      {"GET", "/api/task/no-such-id/status", "", 404, "TASK_NOT_FOUND", "任务不存在: no-such-id"},
      {"PUT", "/api/settings", "{", 400, "INVALID_PARAMETER", "请求体必须是有效的 JSON"},
      {"POST", "/api/config/read-txt", R"({"path": "/no/such/file.txt"})", 404, "FILE_NOT_FOUND",
       "文件不存在: /no/such/file.txt"},
      {"GET", "/api/metadata/change-log?limit=many", "", 400, "INVALID_PARAMETER",
       "invalid literal for int() with base 10: 'many'"},
      {"POST", "/api/pdf/rasterize", "{}", 400, "INVALID_PARAMETER", "缺少 pdf_path"},
  };
  for (const auto& c : cases) {
    auto r = request(port(), c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.header_names(), (std::vector<std::string>{"Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
                                                         "Access-Control-Allow-Headers", "Access-Control-Max-Age",
                                                         "Content-Type", "Content-Length"}));
    // Stops here on an empty body, before json() is asked to parse it.
    ASSERT_FALSE(r.body.empty()) << c.target;
    auto j = r.json();
    // Comparing the dumped objects, not single fields, also fails when the envelope gains or loses
    // a key.
    EXPECT_EQ(dumps_utf8(j), dumps_utf8(Json{{"success", false}, {"error", c.code}, {"message", c.message}}))
        << c.target;
  }
}

// HEAD is answered as its GET is, headers and all, without the body: the add-in
// pages and the API alike.
TEST_F(ServerTest, HeadAnswersAsGetWithoutTheBody) {
  // The three targets cover a JSON answer, a file from the add-in folder and a 404, so a HEAD that
  // is handled in only one of these places is noticed.
  for (std::string target : {"/health", "/wps-addin/", "/api/no/such/route"}) {
    auto get = request(port(), "GET", target);
    auto head = request(port(), "HEAD", target);
    EXPECT_EQ(head.status, get.status) << target;
    EXPECT_EQ(head.header_names(), get.header_names()) << target;
    EXPECT_EQ(head.header("Content-Type"), get.header("Content-Type")) << target;
    // The length announced is that of the body GET would send, not 0, although no body follows.
    EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size())) << target;
    EXPECT_TRUE(head.body.empty()) << target;
  }
}

TEST_F(ServerTest, MethodsWithoutEntryGet501OutsideTheEnvelope) {
  // HTTP method names are case-sensitive, so "get" is an unknown method and not another spelling
  // of GET.
  for (std::string method : {"PATCH", "get"}) {
    auto r = request(port(), method, "/health");
    EXPECT_EQ(r.status, 501) << method;
    EXPECT_EQ(r.body.find("\"success\""), std::string::npos);
  }
  // Has the three words of a request line, but the third is not an HTTP version, so the line
  // cannot be read and the answer is 400, not 501.
  auto bad = send_raw(port(), "NOT A REQUEST\r\n\r\n");
  EXPECT_EQ(bad.status, 400);
  // The layer's plain answers, byte for byte.
  const std::string unsupported = "Unsupported method ('PATCH')\n";
  // Unlike the enveloped answers, this one is plain text, carries Connection: close and has no
  // Access-Control headers.
  EXPECT_EQ(request(port(), "PATCH", "/health").raw,
            "HTTP/1.0 501 Not Implemented\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: " + std::to_string(unsupported.size()) + "\r\n\r\n" + unsupported);
  EXPECT_EQ(bad.status_line, "HTTP/1.0 400 Bad Request");
  EXPECT_EQ(bad.header_names(), (std::vector<std::string>{"Connection", "Content-Type", "Content-Length"}));
  EXPECT_EQ(bad.header("Connection"), "close");
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
  // rest of the message is left open. The same idiom is used for prefixes further down.
  EXPECT_EQ(bad.body.rfind("Bad request (", 0), 0u) << bad.body;
  EXPECT_EQ(bad.header("Content-Length"), std::to_string(bad.body.size()));
  // Each logged as the refusal, then as an access line when the request line was read.
  fs::path log = dir_->path() / "home" / "logs" / "server.log";
  // Reads the log afresh on each call, because the server process keeps appending to it.
  auto logged = [&](const std::string& text) { return read_file(log).find(text) != std::string::npos; };
  // The log is written by another process and the answer can reach the client before the line
  // reaches the file, so the first look is repeated for up to ten seconds.
  EXPECT_TRUE(eventually([&] { return logged("[INFO] larkspan.server: 127.0.0.1 - code 501, message Unsupported "
                                             "method ('PATCH')"); },
                         std::chrono::seconds(10)));
  EXPECT_TRUE(logged("[INFO] larkspan.server: 127.0.0.1 - \"PATCH /health HTTP/1.1\" 501 -"));
  EXPECT_TRUE(logged("[INFO] larkspan.server: 127.0.0.1 - code 400, message Bad request ("));
}

// The origin rule applies to preflights and to plain requests alike: the server's own two loopback
// origins are echoed back, a request without Origin is served with "null", and the others in the
// table get 403.
TEST_F(ServerTest, CorsAndPreflight) {
  // (Origin, the answer's Access-Control-Allow-Origin); "" in the second
  // place: the request is refused with 403.
  const std::string own = std::to_string(port());
  // An origin has to match in scheme, host and port: the right host without a port or with https
  // is refused. The last row takes the neighbouring port, for example 8001 for a server on 8000;
  // at 65535 it takes 1, since 65536 is no port.
  const std::vector<std::pair<std::string, std::string>> origins = {
      {"http://localhost:" + own, "http://localhost:" + own}, {"http://127.0.0.1:" + own, "http://127.0.0.1:" + own},
      {"", "null"}, {"file://", ""}, {"null", ""}, {"http://localhost", ""},
      {"https://localhost:" + own, ""}, {"http://evil.example", ""},
      // Another local web server's page is not one of ours.
      {"http://localhost:5173", ""}, {"http://127.0.0.1:" + std::to_string(port() == 65535 ? 1 : port() + 1), ""},
  };
  for (const auto& [origin, allowed] : origins) {
    Headers h;
    // An empty string in the table means that no Origin header is sent, which is not the same as
    // sending an empty one.
    if (!origin.empty()) h.emplace_back("Origin", origin);
    // The second target has no route, yet gets the same answer, so the preflight is decided
    // without looking at the route.
    for (std::string target : {"/api/settings", "/no/such/route"}) {
      auto r = request(port(), "OPTIONS", target, "", h);
      if (allowed.empty()) {
        EXPECT_EQ(r.status, 403) << origin;
        // A refusal does not echo the origin it refuses; the header falls back to "null".
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "null") << origin;
        EXPECT_EQ(r.json()["error"], "FORBIDDEN");
        continue;
      }
      EXPECT_EQ(r.status_line, "HTTP/1.0 204 No Content");
      EXPECT_EQ(r.header("Access-Control-Allow-Origin"), allowed) << origin;
      // A 204 has no content, so Content-Type and Content-Length are missing from the list.
      EXPECT_EQ(r.header_names(), (std::vector<std::string>{"Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
                                                           "Access-Control-Allow-Headers", "Access-Control-Max-Age"}));
      EXPECT_TRUE(r.body.empty());
    }
    // Browsers send a simple GET without a preflight, so refusing OPTIONS alone would still let
    // the request itself run. That is why the GET is checked for each origin too.
    auto g = request(port(), "GET", "/health", "", h);
    EXPECT_EQ(g.status, allowed.empty() ? 403 : 200) << origin;
    EXPECT_EQ(g.header("Access-Control-Allow-Origin"), allowed.empty() ? "null" : allowed);
  }
}

// The server listens on loopback, but a web page can reach it under any name that resolves to
// 127.0.0.1. The browser then sends that name in Host, which is what the check goes by.
TEST_F(ServerTest, HostMustNameThisServer) {
  const std::string p = std::to_string(port());
  // Host names are compared without regard to case and the port has to be there and match.
  // "localhost.evil.example" begins with an accepted name, so a prefix comparison would wrongly
  // pass it; the last row sends a Host header with an empty value.
  const std::vector<std::pair<std::string, int>> cases = {
      {"127.0.0.1:" + p, 200}, {"localhost:" + p, 200}, {"LOCALHOST:" + p, 200},
      {"evil.example", 403},   {"evil.example:" + p, 403}, {"127.0.0.1", 403},
      {"127.0.0.1:1", 403},    {"localhost.evil.example:" + p, 403}, {"", 403},
  };
  for (const auto& [host, status] : cases) {
    // Sent raw because the Host value is what the test varies.
    auto r = send_raw(port(), "GET /health HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    EXPECT_EQ(r.status, status) << host;
    if (status == 403) {
      EXPECT_EQ(r.json()["error"], "FORBIDDEN");
    }
  }
  // A rebound name cannot change settings either.
  auto before = settings();
  // Apart from its Host this is a complete and valid settings write: {"theme": "bad"} is exactly
  // the 16 bytes announced. Only the Host can be the reason for the refusal.
  auto r = send_raw(port(), "PUT /api/settings HTTP/1.1\r\nHost: attacker.example\r\nContent-Type: application/json\r\n"
                            "Content-Length: 16\r\n\r\n{\"theme\": \"bad\"}");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(settings(), before);
}

// The first three types are the ones an HTML form can send. Demanding JSON for a write keeps such
// forms from changing settings, even when their body happens to be valid JSON as here.
TEST_F(ServerTest, StateChangingBodiesMustBeJson) {
  auto before = settings();
  for (std::string type : {"text/plain", "application/x-www-form-urlencoded", "multipart/form-data; boundary=x", ""}) {
    Headers h;
    // With an empty type no Content-Type goes into the headers, so this row stands for a body that
    // does not say what it is.
    if (!type.empty()) h.emplace_back("Content-Type", type);
    auto r = request(port(), "PUT", "/api/settings", R"({"theme": "evil"})", h, false);
    EXPECT_EQ(r.status, 415) << type;
    EXPECT_EQ(r.json()["error"], "UNSUPPORTED_MEDIA_TYPE");
  }
  EXPECT_EQ(settings(), before);
  // The media type is matched without regard to case and its charset parameter is ignored.
  auto ok = request(port(), "PUT", "/api/settings", R"({"font_size": "large"})",
                    {{"Content-Type", "Application/JSON; charset=utf-8"}}, false);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(settings()["font_size"], "large");
}

TEST_F(ServerTest, BodiesInOtherEncodingsAndBadJson) {
  using namespace std::string_literals;
  // {"enc": "utf16"} in UTF-16-LE with a byte-order mark
  std::string utf16 = "\xFF\xFE"s;
  // Each ASCII character becomes its byte followed by a zero byte, so '{' turns into 7B 00. The s
  // suffix matters: a plain "\0" would be taken as an empty C string and add nothing.
  for (char c : std::string(R"({"enc": "utf16"})")) utf16 += std::string(1, c) + "\0"s;
  auto r = request(port(), "PUT", "/api/settings", utf16);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(settings()["enc"], "utf16");

  auto before = settings();
  // In order: cut off, a missing value, UTF-16 cut off after its first character, and a C3 byte
  // that opens a two-byte UTF-8 sequence but is followed by 28, which cannot continue it. The last
  // two parse well but hold a nested object or are not an object at all.
  const std::vector<std::string> bad = {"{", R"({"theme": })", "\xFF\xFE{\0"s, "{\"theme\": \"\xC3\x28\"}",
                                        R"({"a": 1, "b": {"nested": true}})", "[1, 2]"};
  for (const auto& body : bad) {
    auto b = request(port(), "PUT", "/api/settings", body);
    EXPECT_EQ(b.status, 400) << body;
    EXPECT_EQ(b.json()["error"], "INVALID_PARAMETER");
  }
  // Comparing the whole map also catches a half-done write: in {"a": 1, "b": {...}} the first
  // entry is acceptable by itself and must not be stored when the second is refused.
  EXPECT_EQ(settings(), before) << "a refused body must change nothing";
}

// Bodies up to the server's limit are read whole; a larger declared body is
// refused with 413 in the envelope before anything reads it, and the server
// goes on serving.
TEST_F(ServerTest, RequestBodiesUpToTheConfiguredLimit) {
  // A route that takes question contents reads 20 MB (a settings write
  // takes at most 1 MiB).
  const std::string big_value(20 * 1000 * 1000, 'a');
  // The 400 is the expected outcome: the 20,000,000 byte body was taken in and then judged by the
  // route, which finds nothing to import in it. A limit that was too low would show as 413
  // instead.
  auto ok = request(port(), "POST", "/api/questions/batch-import", "{\"big_body_probe\": \"" + big_value + "\"}");
  ASSERT_EQ(ok.status, 400) << ok.body.substr(0, 200);
  EXPECT_NE(ok.json()["error"], "PAYLOAD_TOO_LARGE");
  // The same body sent to the settings route is over that route's smaller limit, so the limit
  // depends on the route and not only on the server.
  EXPECT_EQ(request(port(), "PUT", "/api/settings", "{\"big_body_probe\": \"" + big_value + "\"}").status, 413);
  EXPECT_EQ(settings().count("big_body_probe"), 0u);

  // 300 MiB is 314,572,800 bytes, above the server's 256 MiB or 268,435,456. Only the size is
  // handed to send_streamed, so the test itself does not build a string of that length.
  const size_t body = size_t{300} << 20;
  std::string head = "POST /api/questions/batch-import HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body) + "\r\n\r\n";
  auto r = send_streamed(port(), head, body);
  ASSERT_EQ(r.status, 413) << r.raw.substr(0, 300);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(dumps_utf8(r.json()), R"({"success": false, "error": "PAYLOAD_TOO_LARGE", )"
                                  R"("message": "请求体过大：超过服务器允许的上限 256 MiB"})");
  EXPECT_EQ(request(port(), "GET", "/health").status, 200) << "the server must stay up";
  // A length of more digits than a 64-bit count of bytes holds safely is over the limit too.
  auto huge = send_raw(port(), "PUT /api/settings HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
                                   "\r\nContent-Type: application/json\r\nContent-Length: 9000000000000000000\r\n\r\n{}");
  // The declared number still fits a signed 64-bit integer, whose largest value is about 9.22e18,
  // and only two bytes of body follow. The refusal goes by the announced length and does not wait
  // for the bytes.
  EXPECT_EQ(huge.status, 413) << huge.raw;
}

// Needs a server of its own because the limit is given on the command line at start. It also shows
// that the message names the configured number and not a fixed one.
TEST(ServerBodyLimit, ConfiguredLimitIsNamedInTheRefusal) {
  TempDir dir("larkspan_server_limit_");
  ServerProcess server(dir.path() / "home", {}, {"--max-body-mb", "1"});
  ASSERT_NE(server.port(), 0);
  // The JSON around the value takes 13 bytes, so this body has 1,048,576 - 64 + 13 = 1,048,525
  // bytes, 51 under the limit. The next one has 1,048,589, 13 over it.
  const std::string under = "{\"probe\": \"" + std::string((1 << 20) - 64, 'b') + "\"}";
  EXPECT_EQ(request(server.port(), "PUT", "/api/settings", under).status, 200);
  const std::string over = "{\"probe\": \"" + std::string(1 << 20, 'b') + "\"}";
  auto r = request(server.port(), "PUT", "/api/settings", over);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.json()["message"], "请求体过大：超过服务器允许的上限 1 MiB");
  // The stored length is that of the first value, which shows both that it was kept whole and that
  // the refused second write did not replace it.
  EXPECT_EQ(db::get_setting("probe", dir.path() / "home" / "data" / "user_config.db")->size(), (1u << 20) - 64);
}

// Settings are stored as text, so each JSON type has one fixed spelling that readers of the table
// depend on: true is "1", false is "0", null is "None". An entry called "key" is dropped without
// an error.
TEST_F(ServerTest, SettingsStoreTextForms) {
  auto r = request(port(), "PUT", "/api/settings",
                   R"({"b1": true, "b0": false, "i": 3, "f": 2.5, "n": null, "t": "文本", "key": "skip"})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["message"], "设置已更新");
  auto s = get_json("/api/settings")["data"];
  EXPECT_EQ(s["b1"], "1");
  EXPECT_EQ(s["b0"], "0");
  EXPECT_EQ(s["i"], "3");
  EXPECT_EQ(s["f"], "2.5");
  EXPECT_EQ(s["n"], "None");
  EXPECT_EQ(s["t"], "文本");
  EXPECT_FALSE(s.contains("key"));
  // An empty body counts as a write without any settings and succeeds, while a broken one such as
  // "{" gets 400.
  EXPECT_EQ(request(port(), "PUT", "/api/settings", "").json()["message"], "设置已更新");

  // A null active bank clears it instead of naming a bank "None".
  auto saved = settings()["last_opened_db"];
  request(port(), "PUT", "/api/settings", R"({"last_opened_db": null})");
  EXPECT_EQ(settings()["last_opened_db"], "");
  // With no active bank, reading the log gives an empty list, but cleaning it up is refused until
  // a bank is named: a read has a harmless answer, a deletion needs a target.
  auto list = get_json("/api/metadata/change-log");
  EXPECT_EQ(dumps_utf8(list["data"]), R"({"logs": [], "total": 0})");
  auto cleanup = request(port(), "POST", "/api/metadata/change-log/cleanup", "{}");
  EXPECT_EQ(cleanup.status, 400);
  EXPECT_EQ(cleanup.json()["message"], "需要指定 db_path 参数");
  // Puts the active bank back for the tests that share this server; ChangeLogOnTheActiveBank needs
  // one. It is written straight to the database, so it does not depend on the route under test.
  db::set_setting("last_opened_db", saved, config_db());
}

// A running task that has not been updated for too long is reported as failed when its status is
// asked for. The test ages rows by writing their time directly instead of waiting.
TEST_F(ServerTest, TaskStatusMarksSilentRunningTasks) {
  // Writes over a connection of its own and commits, so that the server process can see the row.
  // Progress is set to 40 so the answer can be checked against a value that is not a default.
  auto set_row = [&](const std::string& id, const std::string& status, const std::string& updated_at,
                     const db::Value& result) {
    auto c = db::Connection::open_raw(config_db());
    c.execute("UPDATE tasks SET status = ?, updated_at = ?, result = ?, progress = 40 WHERE id = ?",
              {status, updated_at, result, id});
    c.commit();
  };
  // Gives the time that many seconds ago; a negative number gives a time in the future. The cast
  // is needed because a duration in double does not convert by itself to the clock's integer
  // duration.
  auto iso_ago = [](double seconds) {
    return utc_iso(std::chrono::system_clock::now() -
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds)));
  };
  struct Case {
    std::string status, updated_at;
    db::Value result;
    std::string want_status;
  };
  // The cut-off lies between 290 and 301.4 seconds and applies only to running rows: a pending one
  // two hours old stays pending and a finished one stays done. A time in the future or an empty
  // one gives no proof of silence, so the task still counts as running.
  const std::vector<Case> cases = {
      {"running", iso_ago(290), db::Value(), "running"},
      {"running", iso_ago(301.4), db::Value(), "error"},
      {"running", iso_ago(-3600), db::Value(), "running"},
      {"pending", iso_ago(7200), db::Value(), "pending"},
      {"running", "", db::Value(), "running"},
      {"done", iso_ago(7200), db::Value("{\"status\": \"done\", \"pages\": 2}"), "done"},
      {"error", iso_ago(10), db::Value("not json"), "error"},
  };
  for (const auto& c : cases) {
    auto row = db::add_task("rasterize_pdf", Json::object(), config_db());
    std::string id = row["id"];
    set_row(id, c.status, c.updated_at, c.result);
    auto r = request(port(), "GET", "/api/task/" + id + "/status");
    ASSERT_EQ(r.status, 200);
    auto d = r.json()["data"];
    EXPECT_EQ(d["task_id"], id);
    EXPECT_EQ(d["status"], c.want_status) << c.updated_at;
    EXPECT_EQ(d["progress"], 40);
    // The row's parameters and its two times stay inside the server.
    EXPECT_FALSE(d.contains("params") || d.contains("created_at") || d.contains("updated_at"));
    // Picks the one row that the server itself turned from running to error; the row planted as
    // error is not a timeout and has no such message.
    if (c.want_status == "error" && c.status == "running") {
      std::string msg = d["message"];
      // The brackets in the message are full-width characters, so the only group in the pattern is
      // the number of seconds.
      static const Regex form(R"re(^任务超时: Worker 进程可能已崩溃（(\d+) 秒无响应）$)re");
      auto m = form.match(msg);
      ASSERT_TRUE(m) << msg;
      // A lower bound, not an exact number: the row was dated when the table was built, and more
      // time has passed by the time the request is answered.
      EXPECT_GE(std::stoi(m->str(1)), 301);
      EXPECT_EQ(dumps_utf8(d["result"]), dumps_utf8(Json{{"status", "failed"}, {"message", msg}}));
      // Asking for the status also writes: the timeout is stored in the row and not just shown, so
      // later readers of the database see the error too.
      EXPECT_EQ((*db::get_task(id, config_db()))["status"], "error");
    }
    // A row without a result must not gain one in the answer. Running rows are left out of this
    // because a timeout supplies a result of its own.
    if (c.result.is_null()) {
      EXPECT_FALSE(d.contains("result") && c.status != "running");
    }
  }
  // A result that does not parse as JSON is handed out as the plain string instead of failing the
  // request.
  auto done = db::add_task("x", Json::object(), config_db());
  set_row(done["id"], "done", iso_ago(1), db::Value("not json"));
  EXPECT_EQ(get_json("/api/task/" + done["id"].get<std::string>() + "/status")["data"]["result"], "not json");
}

TEST_F(ServerTest, AddinFilesStayInsideTheirFolder) {
  // The folder with and without its slash and the page by name give the same answer directly, with
  // no redirect.
  for (std::string target : {"/wps-addin", "/wps-addin/", "/wps-addin/index.html"}) {
    auto r = request(port(), "GET", target);
    ASSERT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.body, "<p>加载项</p>");
    // After the usual headers come three that forbid caching and two that restrict framing; the
    // order is part of the check.
    EXPECT_EQ(r.header_names(),
              (std::vector<std::string>{"Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
                                        "Access-Control-Allow-Headers", "Access-Control-Max-Age", "Content-Type",
                                        "Content-Length", "Cache-Control", "Pragma", "Expires", "X-Frame-Options",
                                        "Content-Security-Policy"}));
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  }
  // No other site may frame the add-in: its pages and its refusals say so.
  for (std::string target : {"/wps-addin/index.html", "/wps-addin/Logo.PNG", "/wps-addin/nothing.html",
                             "/wps-addin/../secret.txt"}) {
    auto r = request(port(), "GET", target);
    EXPECT_EQ(r.header("X-Frame-Options"), "SAMEORIGIN") << target << " " << r.status;
    EXPECT_EQ(r.header("Content-Security-Policy"), "frame-ancestors 'self'") << target;
  }
  auto js = request(port(), "GET", "/wps-addin/App.JS");
  EXPECT_EQ(js.header("Content-Type"), "application/javascript; charset=utf-8");
  EXPECT_EQ(js.header("Cache-Control"), "no-cache, no-store, must-revalidate");
  auto png = request(port(), "GET", "/wps-addin/Logo.PNG");
  EXPECT_EQ(png.header("Content-Type"), "image/png");
  // The no-cache headers go with the page and the script, not with images.
  EXPECT_FALSE(png.header("Cache-Control"));
  EXPECT_EQ(request(port(), "GET", "/wps-addin/LICENSE").header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(request(port(), "GET", "/wps-addin/sidebar/index.html").body, "<p>侧栏</p>");
  // Only the top folder stands for its index.html. A subfolder is answered as a missing file
  // although it has an index page, and the message names it without the trailing slash.
  for (std::string target : {"/wps-addin/sidebar", "/wps-addin/sidebar/"}) {
    auto r = request(port(), "GET", target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.json()["message"], "文件不存在: sidebar");
  }
  const std::string outside = (dir_->path() / "secret.txt").string();
  // These reach outside by plain and percent-encoded dots and slashes, by an absolute path with
  // its first slash plain or encoded, and by the link. %00 puts a zero byte after index.html,
  // where C file calls would stop reading. The subpath query tries to replace the path taken from
  // the URL. The last target does not exist and still gets 403, so the answer does not tell what
  // is there.
  for (const std::string& target : std::vector<std::string>{"/wps-addin/../secret.txt", "/wps-addin/%2e%2e%2fsecret.txt", "/wps-addin/%2E%2E/secret.txt",
        "/wps-addin/sidebar/..%2f..%2fsecret.txt", "/wps-addin/" + outside, "/wps-addin/%2F" + outside.substr(1),
        "/wps-addin/link.txt", "/wps-addin/index.html%00.png", "/wps-addin/x?subpath=../secret.txt",
        "/wps-addin/../no-such-file"}) {
    auto r = request(port(), "GET", target);
    EXPECT_EQ(r.status, 403) << target;
    EXPECT_EQ(r.body.find("secret\""), std::string::npos);
    if (r.status == 403) {
      EXPECT_EQ(dumps_utf8(r.json()), R"({"success": false, "error": "INVALID_PARAMETER", "message": "无效的文件路径"})");
    }
  }
}

TEST_F(ServerTest, AssetFilesStayInsideTheirFolder) {
  auto moc = request(port(), "GET", "/api/assets/live2d/m.moc3");
  ASSERT_EQ(moc.status, 200);
  EXPECT_EQ(moc.body, "moc");
  // The extension .moc3 has no type of its own and is sent as plain bytes.
  EXPECT_EQ(moc.header("Content-Type"), "application/octet-stream");
  // Assets may be cached for a day (86,400 seconds), in contrast to the add-in's pages.
  EXPECT_EQ(moc.header("Cache-Control"), "public, max-age=86400");
  EXPECT_EQ(request(port(), "GET", "/api/assets/live2d/m.model3.json").header("Content-Type"), "application/json");
  EXPECT_EQ(request(port(), "GET", "/api/assets/live2d/tex.png").header("Content-Type"), "image/png");
  // A folder is not listed; it is answered like a missing asset, with the slash trimmed from the
  // name.
  auto folder = request(port(), "GET", "/api/assets/live2d/");
  EXPECT_EQ(folder.status, 404);
  EXPECT_EQ(folder.json()["message"], "素材不存在: live2d");
  const std::string outside = (dir_->path() / "secret.txt").string();
  // The same kinds of target as for the add-in folder, but this route has its own refusal message,
  // so the two are checked separately.
  for (const std::string& target : std::vector<std::string>{"/api/assets/../secret.txt", "/api/assets/%2e%2e%2fsecret.txt",
                             "/api/assets/live2d%2F..%2F..%2Fsecret.txt", "/api/assets/" + outside,
                             "/api/assets/out.png", "/api/assets/tex%00.png", "/api/assets/x?subpath=../secret.txt"}) {
    auto r = request(port(), "GET", target);
    EXPECT_EQ(r.status, 403) << target;
    if (r.status == 403) {
      EXPECT_EQ(r.json()["message"], "禁止访问该路径");
    }
  }
}

TEST_F(ServerTest, TextFilesSaveReadAndRefuseProtectedPaths) {
  TempDir tmp;
  std::string path = (tmp.path() / "a" / "b" / "c.txt").string();
  // The path is trimmed of the blanks around it, and the folders a and b, which do not exist yet,
  // are created on the way.
  auto saved = request(port(), "POST", "/api/config/save-txt", Json{{"path", "  " + path + " "}, {"content", "一\n二"}}.dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json()["message"], "配置文件已保存");
  EXPECT_EQ(read_file(path), "一\n二");
  // A body without the text is refused and the file keeps what it holds;
  // an empty text, sent as one, empties it.
  for (const std::string& body : {Json{{"path", path}}.dump(), Json{{"path", path}, {"content", nullptr}}.dump()}) {
    auto refused = request(port(), "POST", "/api/config/save-txt", body);
    EXPECT_EQ(refused.status, 400) << body;
    EXPECT_EQ(refused.json()["message"], "缺少 content 参数（要保存的文本），文件未改动");
    EXPECT_EQ(read_file(path), "一\n二");
  }
  ASSERT_EQ(request(port(), "POST", "/api/config/save-txt", Json{{"path", path}, {"content", ""}}.dump()).status, 200);
  EXPECT_EQ(read_file(path), "");
  // Begins with a UTF-8 byte-order mark and mixes two line endings. On reading, the mark is kept
  // while both \r\n and a lone \r come back as \n.
  write_file(path, "\xEF\xBB\xBFx\r\ny\rz");
  auto read = request(port(), "POST", "/api/config/read-txt", Json{{"path", path}}.dump()).json();
  EXPECT_EQ(read["data"]["content"], "\xEF\xBB\xBFx\ny\nz");
  // A path of blanks only is empty after trimming and so counts as missing.
  EXPECT_EQ(request(port(), "POST", "/api/config/save-txt", R"({"path": "   "})").json()["message"], "缺少 path 参数");
  auto dir_read = request(port(), "POST", "/api/config/read-txt", Json{{"path", tmp.path().string()}}.dump());
  EXPECT_EQ(dir_read.status, 400);
  EXPECT_EQ(dir_read.json()["message"].get<std::string>().rfind("读取文件失败: ", 0), 0u);

  // Protected by place are the server's database, anything in the banks folder whatever its
  // extension, and config.json beside the executable. Protected by extension, in any folder, are
  // .lqbx and .stl files.
  const std::vector<std::string> protected_paths = {
      config_db().string(), (home() / "data" / "banks" / "x.txt").string(),
      (server_exe().parent_path() / "config.json").string(), (tmp.path() / "mine.lqbx").string(),
      (tmp.path() / "basket.stl").string(),
  };
  for (const auto& p : protected_paths) {
    for (std::string route : {"/api/config/save-txt", "/api/config/read-txt"}) {
      auto r = request(port(), "POST", route, Json{{"path", p}, {"content", "x"}}.dump());
      EXPECT_EQ(r.status, 403) << route << " " << p;
    }
  }
  // Checks the disk as well as the status: no config.json has appeared, and the database is larger
  // than the single byte "x" the save requests carried, so it was not overwritten.
  EXPECT_FALSE(fs::exists(server_exe().parent_path() / "config.json"));
  EXPECT_TRUE(fs::file_size(config_db()) > 1);
}

// read-txt reads regular files only, and not huge ones: a FIFO without a
// writer, an endless device and a folder are refused at once, each answered
// within the client's wait (a reader blocked on them would never answer).
TEST_F(ServerTest, ReadTxtRefusesWhatIsNoRegularFileAtOnce) {
  TempDir tmp;
  const fs::path fifo = tmp.path() / "pipe.txt", big = tmp.path() / "big.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  write_file(big, "");
  // One byte over the 64 MiB limit, the smallest size that has to be refused.
  fs::resize_file(big, (std::uintmax_t{64} << 20) + 1);  // sparse: no bytes on disk
  const std::string not_regular = "读取文件失败: 不是普通文件（管道、设备或套接字）";
  struct Case {
    std::string path, message;
    int status;  // 400: the path names no file to read
  };
  const std::vector<Case> cases = {
      {fifo.string(), not_regular, 400},
      {"/dev/zero", not_regular, 400},
      {tmp.path().string(), "读取文件失败: 是一个文件夹，不是文件", 400},
      {big.string(), "读取文件失败: 文件过大：超过 64 MiB 上限", 500},
  };
  for (const auto& c : cases) {
    auto r = request(port(), "POST", "/api/config/read-txt", Json{{"path", c.path}}.dump(), {}, true, 20000);
    ASSERT_EQ(r.status, c.status) << c.path << ": " << r.raw;
    // A path that names no readable file is the caller's mistake, while a file that is too large
    // is reported as an internal error, hence the two codes.
    EXPECT_EQ(r.json()["error"], c.status == 400 ? "INVALID_PARAMETER" : "INTERNAL_ERROR");
    EXPECT_EQ(r.json()["message"], c.message) << c.path;
  }
}

TEST_F(ServerTest, ChangeLogOnTheActiveBank) {
  // An empty limit is treated as if it had not been given, unlike "many", which is refused.
  auto list = get_json("/api/metadata/change-log?limit=&offset=0");
  ASSERT_TRUE(list["success"]) << list.dump();
  EXPECT_EQ(list["data"]["total"], 0);
  // The bank is taken from the body and not from the query, and an empty db_path there means the
  // active bank. Without an active bank the same request would be refused.
  auto cleanup = request(port(), "POST", "/api/metadata/change-log/cleanup?db_path=ignored", R"({"db_path": ""})");
  ASSERT_EQ(cleanup.status, 200) << cleanup.body;
  EXPECT_EQ(cleanup.json()["message"], "已清理 0 条变更日志");
  EXPECT_EQ(cleanup.json()["data"]["deleted_count"], 0);
}

TEST_F(ServerTest, PdfRasterizeChecksItsBody) {
  // Counted before the first request and compared at the end, so a task queued by any of the
  // refused requests in between is found.
  size_t tasks_before = db::list_tasks(std::nullopt, config_db()).size();
  // A body that is empty or not JSON is reported as a missing pdf_path, not as bad JSON. The dpi
  // row gets its number error although the test creates no /tmp/i.pdf, so the form of the values
  // is checked before the source file.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "缺少 pdf_path"}, {"not json", "缺少 pdf_path"}, {R"({"output_path": "/tmp/o.pdf"})", "缺少 pdf_path"},
      {R"({"pdf_path": "/tmp/i.pdf"})", "缺少 output_path"},
      {R"({"pdf_path": "/tmp/i.pdf", "output_path": "/tmp/o.pdf", "dpi": "many"})",
       "invalid literal for int() with base 10: 'many'"},
  };
  for (const auto& [body, message] : cases) {
    auto r = request(port(), "POST", "/api/pdf/rasterize", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.json()["message"], message);
  }
  // Writing the output over the server's database is refused as a protected path, again without
  // the source having to exist.
  auto prot = request(port(), "POST", "/api/pdf/rasterize",
                      Json{{"pdf_path", "/tmp/i.pdf"}, {"output_path", config_db().string()}}.dump());
  EXPECT_EQ(prot.status, 403);
  // What the task would refuse is refused before one is queued.
  TempDir tmp;
  // A real PDF, so that in the rows using it the dpi or the output path is the only thing wrong.
  const std::string pdf = (fs::path(LARKSPAN_TEST_FIXTURES) / "pdf" / "three_sizes.pdf").string();
  const std::string missing = (tmp.path() / "missing.pdf").string(), out = (tmp.path() / "o.pdf").string();
  const std::vector<std::pair<Json, std::string>> refused = {
      {{{"pdf_path", missing}, {"output_path", out}}, "源 PDF 不存在: " + missing},
      {{{"pdf_path", tmp.path().string()}, {"output_path", out}}, "源 PDF 不存在: " + tmp.path().string()},
      {{{"pdf_path", pdf}, {"output_path", out}, {"dpi", -1}}, "DPI 必须为正整数: -1"},
      {{{"pdf_path", pdf}, {"output_path", out}, {"dpi", 0}}, "DPI 必须为正整数: 0"},
      {{{"pdf_path", pdf}, {"output_path", tmp.path().string()}}, "输出路径是一个文件夹: " + tmp.path().string()},
  };
  for (const auto& [body, message] : refused) {
    auto r = request(port(), "POST", "/api/pdf/rasterize", body.dump());
    EXPECT_EQ(r.status, 400) << body.dump();
    EXPECT_EQ(r.json()["message"], message);
  }
  EXPECT_EQ(db::list_tasks(std::nullopt, config_db()).size(), tasks_before) << "no task may be queued";
}

TEST_F(ServerTest, APdfTheWorkerCannotOpenIsBadInputNotABusyWorker) {
  // Files only the worker can judge: it refuses them with its own reason,
  // which the route answers as bad input when the worker ends at once, and
  // the task's status carries when it ends later. Never 503 WORKER_BUSY.
  TempDir tmp;
  write_file(tmp.path() / "empty.pdf", "");
  write_file(tmp.path() / "text.pdf", "这不是 PDF");
  // The first 300 bytes of a real PDF: it starts properly but is cut off before its end.
  write_file(tmp.path() / "cut.pdf", read_file(fs::path(LARKSPAN_TEST_FIXTURES) / "pdf" / "three_sizes.pdf").substr(0, 300));
  for (const char* name : {"empty.pdf", "text.pdf", "cut.pdf"}) {
    Json body = {{"pdf_path", (tmp.path() / name).string()}, {"output_path", (tmp.path() / "o.pdf").string()}};
    auto r = request(port(), "POST", "/api/pdf/rasterize", body.dump());
    std::string message;
    // Either answer is correct, depending on whether the worker gives up before or after the route
    // replies. Both branches end with the reason in message, which is then checked once.
    if (r.status == 200) {
      const std::string id = r.json()["data"]["task_id"];
      Json st;
      // st is declared outside the lambda and filled by reference, so the last status polled is
      // still there for the checks below.
      ASSERT_TRUE(eventually([&] {
        st = get_json("/api/task/" + id + "/status")["data"];
        return st["status"] == "error" || st["status"] == "failed" || st["status"] == "done";
      }, std::chrono::seconds(60)));
      ASSERT_NE(st["status"], "done") << name;
      message = st["message"];
    } else {
      ASSERT_EQ(r.status, 400) << name << " " << r.body;
      EXPECT_EQ(r.json()["error"], "INVALID_PARAMETER");
      message = r.json()["message"];
    }
    EXPECT_EQ(message.rfind("无法打开 PDF", 0), 0u) << name << ": " << message;
  }
  // A source that cannot be opened must not leave an output file behind.
  EXPECT_FALSE(fs::exists(tmp.path() / "o.pdf"));
}

TEST_F(ServerTest, TempFileDeletionOnlyInTheTempFolder) {
  fs::path tmp = fs::temp_directory_path();
  // The process id keeps the names of parallel test runs apart in the shared temp folder.
  fs::path mine = tmp / ("lp_xml_" + std::to_string(::getpid()) + "test.docx");
  write_file(mine, "x");
  TempDir sub;
  write_file(sub.path() / "lp_xml_nested.docx", "x");
  fs::path other = tmp / ("LP_XML_" + std::to_string(::getpid()) + ".docx");
  write_file(other, "x");
  // Each fails in one respect: the first has the right name but lies in a folder of its own, the
  // second is in the temp folder but has the prefix in capitals, and the third is elsewhere
  // entirely. The check after the loop's request needs /etc/hostname to exist on the machine
  // running the test.
  for (auto p : {sub.path() / "lp_xml_nested.docx", other, fs::path("/etc/hostname")}) {
    auto r = request(port(), "POST", "/api/util/temp-file", Json{{"path", p.string()}}.dump());
    EXPECT_EQ(r.status, 400) << p;
    EXPECT_EQ(r.json()["message"], "不允许删除该路径下的文件");
    EXPECT_TRUE(fs::exists(p));
  }
  auto del = request(port(), "POST", "/api/util/temp-file", Json{{"path", mine.string()}}.dump());
  EXPECT_EQ(del.json()["data"]["deleted"], true);
  EXPECT_FALSE(fs::exists(mine));
  // Deleting a file that is already gone is no error; the request succeeds and says that nothing
  // was deleted.
  EXPECT_EQ(request(port(), "POST", "/api/util/temp-file", Json{{"path", mine.string()}}.dump()).json()["data"]["deleted"],
            false);
  EXPECT_EQ(request(port(), "POST", "/api/util/temp-file", R"({"path": ""})").json()["message"], "path 不能为空");
  // Blank text counts as empty here, and so does the number 0 given as opc below.
  EXPECT_EQ(request(port(), "POST", "/api/util/xml-to-docx", R"({"xml": "   "})").json()["message"], "xml 内容不能为空");
  EXPECT_EQ(request(port(), "POST", "/api/util/opc-to-html", R"({"opc": 0})").json()["message"], "opc 内容不能为空");
  // The server rightly refused to delete this one and it lies outside the test's own folder, so
  // the test removes it.
  fs::remove(other);
}

TEST_F(ServerTest, ConfigReportsTheBoundAddress) {
  auto d = get_json("/api/config")["data"];
  EXPECT_EQ(d["version"], "0.5.13");
  EXPECT_EQ(d["server"]["host"], "127.0.0.1");
  // The port really bound, which is known only once the server runs, not a configured value.
  EXPECT_EQ(d["server"]["port"], port());
  // The same folder is reported under two names, and both have to stay in step.
  EXPECT_EQ(d["paths"]["data_dir"], d["paths"]["larkspan_data"]);
  EXPECT_EQ(d["paths"]["default_bank"], (home() / "data" / "banks" / "default.lqbx").string());
  EXPECT_EQ(dumps_utf8(d["wps_integration"]),
            R"({"export_pdf_supported": true, "file_dialog_supported": true, "file_system_supported": true, "plugin_storage_supported": true})");
  EXPECT_EQ(get_json("/api/version")["data"]["version"], "0.5.13");
}

TEST_F(ServerTest, HealthAnswersWhileOtherRequestsWait) {
  // Connections that announce a body and never send it keep their threads
  // waiting; /health is still answered.
  std::vector<int> held;
  // Each connection sends one byte of the 100 it announces, which leaves the server waiting for
  // the rest. A server that handled one request at a time would be stuck at the first.
  for (int i = 0; i < 8; ++i) {
    int fd = connect_loopback(port());
    ASSERT_GE(fd, 0);
    std::string head = "PUT /api/settings HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
                       "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{";
    // MSG_NOSIGNAL turns a connection closed by the server into an error from send; otherwise
    // SIGPIPE would end the whole test process.
    ASSERT_GT(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), 0);
    held.push_back(fd);
  }
  auto r = request(port(), "GET", "/health");
  EXPECT_EQ(r.status, 200);
  // Closed only after /health has answered, as the connections have to stay open until then. They
  // are bare descriptors that nothing else releases.
  for (int fd : held) ::close(fd);
}

}  // namespace
}  // namespace larkspan::test

namespace larkspan::test {
namespace {

TEST_F(ServerTest, PdfRasterizeQueuesATask) {
  TempDir tmp;
  // No dpi gives 200, the string "300" is read as a number and 150.7 is cut to 150, not rounded to
  // 151.
  const std::vector<std::pair<Json, int64_t>> dpis = {{Json(), 200}, {Json("300"), 300}, {Json(150.7), 150}};
  const std::string pdf = (fs::path(LARKSPAN_TEST_FIXTURES) / "pdf" / "three_sizes.pdf").string();
  for (const auto& [dpi, want] : dpis) {
    Json body = {{"pdf_path", pdf}, {"output_path", (tmp.path() / "o.pdf").string()}};
    // A null in the table means the field is left out of the body.
    if (!dpi.is_null()) body["dpi"] = dpi;
    auto r = request(port(), "POST", "/api/pdf/rasterize", body.dump());
    auto j = r.json();
    std::string id;
    // Whether a worker can be started depends on the machine, so both outcomes are accepted. In
    // both a row must have been queued, and the checks after the branch look at it.
    if (r.status == 200) {
      EXPECT_EQ(j["message"], "PDF 栅格化任务已创建");
      ASSERT_EQ(j["data"].size(), 1u);
      id = j["data"]["task_id"];
    } else {
      // A worker that cannot start: the launcher has marked the queued row.
      ASSERT_EQ(r.status, 503) << r.body;
      EXPECT_EQ(j["error"], "WORKER_BUSY");
      EXPECT_EQ(j["message"].get<std::string>().rfind("Worker 进程启动失败: ", 0), 0u);
      // A 503 carries no task id, so the row is taken from the front of the task list; this relies
      // on the list having the newest task first.
      id = db::list_tasks(std::nullopt, config_db()).front()["id"];
      EXPECT_EQ(get_json("/api/task/" + id + "/status")["data"]["status"], "error");
    }
    auto row = db::get_task(id, config_db());
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)["task_type"], "rasterize_pdf");
    // The parameters are kept as JSON text with non-ASCII characters escaped, and with the dpi
    // already turned into an integer, so the worker does not have to interpret it again.
    EXPECT_EQ((*row)["params"].get<std::string>(),
              dumps_ascii(Json{{"pdf_path", body["pdf_path"]}, {"output_path", body["output_path"]}, {"dpi", want}}));
  }
}

TEST_F(ServerTest, XmlToDocxAndBack) {
  // A bare paragraph with blanks around it and no declaration of the w prefix is enough; the route
  // supplies what a document needs.
  auto r = request(port(), "POST", "/api/util/xml-to-docx",
                   R"({"xml": "  <w:p><w:r><w:t>你好</w:t></w:r></w:p> "})");
  ASSERT_EQ(r.status, 200) << r.body;
  fs::path docx = r.json()["data"]["docx_path"].get<std::string>();
  EXPECT_EQ(docx.parent_path(), fs::temp_directory_path());
  EXPECT_EQ(docx.filename().string().rfind("lp_xml_", 0), 0u);
  EXPECT_EQ(docx.extension(), ".docx");
  ASSERT_TRUE(fs::exists(docx));
  // A docx is a ZIP archive, and those begin with the letters PK.
  EXPECT_EQ(read_file(docx).substr(0, 2), "PK");
  // The place and prefix checked above are the ones the deletion route accepts, so the two routes
  // have to change together. This call also clears the file away.
  auto del = request(port(), "POST", "/api/util/temp-file", Json{{"path", docx.string()}}.dump());
  EXPECT_EQ(del.json()["data"]["deleted"], true);
  EXPECT_FALSE(fs::exists(docx));
}

TEST_F(ServerTest, OpcToHtmlReportsMathml) {
  // A formula inside a bare paragraph, without the package around it. The second case has only
  // text, so has_mathml has to follow the content and cannot be constant.
  const std::string math =
      R"(<w:p xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" )"
      R"(xmlns:m="http://schemas.openxmlformats.org/officeDocument/2006/math"><m:oMath><m:r><m:t>x</m:t></m:r></m:oMath></w:p>)";
  auto with_math = request(port(), "POST", "/api/util/opc-to-html", Json{{"opc", math}}.dump());
  ASSERT_EQ(with_math.status, 200) << with_math.body;
  EXPECT_EQ(with_math.json()["data"]["has_mathml"], true);
  const std::string plain =
      R"(<w:p xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:r><w:t>文字</w:t></w:r></w:p>)";
  // The question_id may be sent along and does not disturb the conversion.
  auto d = request(port(), "POST", "/api/util/opc-to-html", Json{{"opc", plain}, {"question_id", 17}}.dump()).json();
  EXPECT_EQ(d["data"]["has_mathml"], false);
  EXPECT_NE(d["data"]["html"].get<std::string>().find("文字"), std::string::npos);
}

}  // namespace
}  // namespace larkspan::test
