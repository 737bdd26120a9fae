// Installing, switching and removing a Lua plug-in through a real server and
// its real plug-in worker: the plug-in's route appears and goes away through
// /__plugin__/, and a cross-site upload installs nothing.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>

#include "server/plugins/hosting_fixture.h"
#include "server/plugins/zip_builder.h"
#include "server/proc_status.h"

namespace larkspan::test {
namespace {

const char* kHelloPlugin = R"lua(
return {register = function(registry)
  registry:register_routes({__name = "HelloRoutes", routes = {{"GET", "/api/hello/ping$", "ping"}},
    ping = function(self, req) req:_send_json(200, {pong = "hello"}) end,
  })
end})lua";

std::string hello_zip() {
  return make_zip({{"hello-1.0/manifest.json", R"({"name": "hello", "version": "1.0.0", "display_name": "问候"})"},
                   {"hello-1.0/__init__.lua", kHelloPlugin}});
}

class PluginInstallFlow : public PluginHosting {
 protected:
  HttpReply upload(const std::string& zip, std::vector<std::pair<std::string, std::string>> extra = {}) {
    extra.emplace_back("Content-Type", "multipart/form-data; boundary=\"XyZ\"");
    return request(server->port(), "POST", "/api/plugins/install", multipart_upload(zip), extra, false, 60000);
  }
  HttpReply del(const std::string& target) { return request(server->port(), "DELETE", target, "", {}, true, 60000); }
  bool route_answers() {
    auto r = get("/__plugin__/api/hello/ping");
    return r.status == 200 && r.body.find("\"pong\"") != std::string::npos;
  }
  fs::path user() { return data / "plugins"; }
  // The restarted worker is up (demo answers) and serves no hello route: the
  // old worker, still running before the restart, answers both.
  bool hello_gone_after_restart() {
    auto d = get("/__plugin__/api/demo/x");
    return d.status == 200 && !route_answers();
  }
};

TEST_F(PluginInstallFlow, InstallSwitchAndRemoveAPluginWhileItsRouteFollows) {
  start_server(true);
  fs::path zip = tmp.path() / "HELLO.ZIP";
  write_file(zip, hello_zip());

  auto r = post("/api/plugins/install", Json{{"path", zip.string()}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["data"]["name"], "hello");
  EXPECT_EQ(r.json()["data"]["message"], "插件 问候 v1.0.0 安装成功，Plugin Worker 正在后台更新...");
  EXPECT_TRUE(fs::is_regular_file(user() / "hello" / "__init__.lua"));
  EXPECT_FALSE(fs::exists(user() / "hello-1.0"));
  EXPECT_EQ(db::get_setting("enabled_plugins", data / "data" / "user_config.db"),
            R"(["demo", "alpha", "beta", "broken", "hello"])");
  ASSERT_TRUE(eventually([&] { return route_answers(); }, 40)) << log_text();

  r = post("/api/plugins/hello/disable");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["message"], "插件 'hello' 已禁用，Plugin Worker 正在后台更新...");
  ASSERT_TRUE(eventually([&] { return hello_gone_after_restart(); }, 40)) << log_text();
  r = post("/api/plugins/hello/enable");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(eventually([&] { return route_answers(); }, 40)) << log_text();

  // A switched-off plug-in whose dependency is not installed stays off.
  r = upload(make_zip({{"needy/manifest.json",
                        R"({"name": "needy", "version": "1.0.0", "requires": {"plugins": {"ghost": ""}}})"},
                       {"needy/__init__.lua", "return {register = function(registry) end}"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(post("/api/plugins/needy/disable").status, 200);
  r = post("/api/plugins/needy/enable");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(r.json()["error"], "DEPENDENCY_UNMET");
  EXPECT_EQ(r.json()["message"], "无法启用插件 'needy'，以下依赖未满足: 'ghost'（未安装）");

  r = del("/api/plugins/hello");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["message"], "插件 'hello' 已卸载，Plugin Worker 正在后台更新...");
  EXPECT_FALSE(fs::exists(user() / "hello"));
  ASSERT_TRUE(eventually([&] { return hello_gone_after_restart(); }, 40)) << log_text();
  EXPECT_EQ(db::get_setting("enabled_plugins", data / "data" / "user_config.db"),
            R"(["demo", "alpha", "beta", "broken"])");
  EXPECT_EQ(del("/api/plugins/hello").status, 404);

  // Uploaded the same archive comes back.
  r = upload(hello_zip());
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(eventually([&] { return route_answers(); }, 40)) << log_text();
}

TEST_F(PluginInstallFlow, CrossSiteOrBadlyTypedRequestsChangeNothing) {
  start_server(false);
  fs::path config = data / "data" / "user_config.db";
  auto before = db::get_setting("enabled_plugins", config);
  std::string evil = make_zip({{"evil/manifest.json", R"({"name": "evil", "version": "1.0.0"})"},
                               {"evil/__init__.lua", "return {register = function(registry) end}"}});
  for (const char* origin : {"http://evil.example", "null"}) {
    SCOPED_TRACE(origin);
    auto r = upload(evil, {{"Origin", origin}});
    EXPECT_EQ(r.status, 403) << r.body;
    r = request(server->port(), "POST", "/api/plugins/demo/disable", "", {{"Origin", origin}}, true, 60000);
    EXPECT_EQ(r.status, 403) << r.body;
    r = request(server->port(), "DELETE", "/api/plugins/demo", "", {{"Origin", origin}}, true, 60000);
    EXPECT_EQ(r.status, 403) << r.body;
  }
  std::string body = multipart_upload(evil);
  auto r = send_raw(server->port(),
                    "POST /api/plugins/install HTTP/1.1\r\nHost: evil.example\r\n"
                    "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
                    60000);
  EXPECT_EQ(r.status, 403) << r.body;
  // The JSON form needs a real JSON type; a form-like type is not one.
  fs::path zip = tmp.path() / "evil.zip";
  write_file(zip, evil);
  r = request(server->port(), "POST", "/api/plugins/install", Json{{"path", zip.string()}}.dump(),
              {{"Content-Type", "text/plain; x=application/json"}}, false, 60000);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.json()["message"], "请使用 multipart/form-data 上传或 application/json 指定 path");
  EXPECT_FALSE(fs::exists(data / "plugins" / "evil"));
  EXPECT_TRUE(fs::is_directory(data / "plugins" / "demo"));
  EXPECT_EQ(db::get_setting("enabled_plugins", config), before);
}

// An archive named by path is sized before it is read and copied in pieces:
// a 10 GiB file is refused at once, and one within the limit never sits
// whole in the server's memory.
TEST_F(PluginInstallFlow, AnArchiveNamedByPathIsSizedFirstAndNeverReadWhole) {
  start_server(false);
  const auto pid = server->process().pid();
  const fs::path huge = tmp.path() / "huge.zip", large = tmp.path() / "large.zip";
  write_file(huge, "");
  fs::resize_file(huge, std::uintmax_t{10} << 30);  // sparse: no bytes on disk
  write_file(large, "");
  fs::resize_file(large, std::uintmax_t{120} << 20);
  const long long peak_before = proc_status(pid, "VmHWM");

  auto r = post("/api/plugins/install", Json{{"path", huge.string()}}.dump());
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(dumps_utf8(r.json()), R"({"success": false, "error": "INVALID_FILE", "message": "插件包过大：超过 300 MB 上限"})");
  // Within the limit, but no archive: copied, then refused as no ZIP.
  r = post("/api/plugins/install", Json{{"path", large.string()}}.dump());
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_LT(proc_status(pid, "VmHWM") - peak_before, 64 * 1024) << "kB of peak memory for the archives";
  // A FIFO under a .zip name is answered at once, never waited on.
  const fs::path fifo = tmp.path() / "pipe.zip";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  r = post("/api/plugins/install", Json{{"path", fifo.string()}}.dump());
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.json()["message"], "指定的文件不存在或不是 .zip 文件");
  EXPECT_FALSE(fs::exists(data / "plugins" / "huge"));
}

TEST_F(PluginInstallFlow, UninstallRemovesLinksButNeverWhatTheyPointAt) {
  fs::path outside = tmp.path() / "outside";
  write_file(outside / "keep.txt", "keep");
  start_server(false);
  fs::create_directory_symlink(outside, user() / "demo" / "escape");
  fs::create_directory_symlink(outside, user() / "linked");
  auto r = del("/api/plugins/linked");  // a link named like a plug-in is no plug-in folder
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(r.json()["message"], "插件 'linked' 不存在或不是用户插件");
  r = del("/api/plugins/demo");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(fs::exists(fs::symlink_status(user() / "demo")));
  EXPECT_EQ(read_file(outside / "keep.txt"), "keep");
  for (const char* bad : {"..", "Demo", "a%5Cb"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(del(std::string("/api/plugins/") + bad).status, 404);
  }
  EXPECT_TRUE(fs::is_directory(user() / "alpha"));
}

}  // namespace
}  // namespace larkspan::test

namespace larkspan::test {
namespace {

// With no enabled list stored, the first list written keeps every installed
// plug-in on, also one held back because its dependency was missing: once
// the dependency is installed, that plug-in loads too.
TEST(PluginFirstEnabledList, InstallingADependencyBringsInThePluginThatNeededIt) {
  TempDir tmp("lp_first_list_");
  fs::path data = tmp.path() / "root";
  write_plugin(data, "needs_dep", "return {register = function(registry) end}",
               R"(, "requires": {"plugins": {"dep": ""}})");
  write_plugin(data, "plain", "return {register = function(registry) end}");
  ServerProcess server(data, {}, {});
  ASSERT_NE(server.port(), 0);
  auto names_enabled = [&] {
    std::vector<std::string> on;
    Json list = request(server.port(), "GET", "/api/plugins").json();
    for (const auto& p : list["data"]["plugins"])
      if (p["enabled"] == true) on.push_back(p["name"]);
    return on;
  };
  ASSERT_TRUE(eventually([&] { return names_enabled() == std::vector<std::string>{"plain"}; }, 30))
      << request(server.port(), "GET", "/api/plugins").body;
  fs::path zip = tmp.path() / "dep.zip";
  write_file(zip, make_zip({{"dep/manifest.json", R"({"name": "dep", "version": "1.0.0"})"},
                            {"dep/__init__.lua", "return {register = function(registry) end}"}}));
  auto r = request(server.port(), "POST", "/api/plugins/install", Json{{"path", zip.string()}}.dump(), {}, true, 60000);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(db::get_setting("enabled_plugins", data / "data" / "user_config.db"),
            R"(["plain", "dep", "needs_dep"])");
  EXPECT_TRUE(eventually([&] {
    return names_enabled() == std::vector<std::string>{"dep", "needs_dep", "plain"};
  }, 30));
  server.stop();
}

// Sends `bytes` and returns the answer as soon as its head and the body its
// Content-Length announces are in, without waiting for the server to close.
HttpReply first_answer(int port, const std::string& bytes) {
  int fd = connect_loopback(port);
  if (fd < 0) return {};
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[4096];
  for (;;) {
    size_t end = raw.find("\r\n\r\n");
    if (end != std::string::npos) {
      auto length = parse_reply(raw).header("Content-Length");
      if (!length || raw.size() >= end + 4 + std::stoul(*length)) break;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) break;
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got <= 0) break;
    raw.append(buf, static_cast<size_t>(got));
  }
  ::close(fd);
  return parse_reply(raw);
}

// The install answers before it reloads the plug-ins. A list or dependency
// graph asked for the moment that answer is in, on other connections, already
// holds the new plug-in however long the reload takes: the page that shows
// the list right after the answer must show it. A plug-in whose register()
// takes a second makes each reload that long.
TEST(PluginInstallAnswer, ListsAskedForRightAfterTheAnswerHoldTheNewPlugin) {
  TempDir tmp("lp_install_list_");
  fs::path data = tmp.path() / "root";
  write_plugin(data, "slow_start",
               "return {register = function(registry) local t = os.clock() while os.clock() - t < 1 do end end}");
  ServerProcess server(data, {}, {});
  ASSERT_NE(server.port(), 0);
  auto names = [](const Json& items) {
    std::vector<std::string> out;
    for (const auto& p : items) out.push_back(p["name"]);
    return out;
  };
  ASSERT_TRUE(eventually([&] {
    return names(request(server.port(), "GET", "/api/plugins").json()["data"]["plugins"]) ==
           std::vector<std::string>{"slow_start"};
  }, 30));

  fs::path zip = tmp.path() / "fresh.zip";
  write_file(zip, make_zip({{"fresh/manifest.json", R"({"name": "fresh", "version": "1.0.0", "display_name": "新插件"})"},
                            {"fresh/__init__.lua", "return {register = function(registry) end}"}}));
  const std::string body = Json{{"path", zip.string()}}.dump();
  auto r = first_answer(server.port(), "POST /api/plugins/install HTTP/1.1\r\nHost: 127.0.0.1:" +
                                           std::to_string(server.port()) +
                                           "\r\nContent-Type: application/json\r\nContent-Length: " +
                                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  ASSERT_EQ(r.status, 200) << r.raw;
  auto list = std::async(std::launch::async, [&] { return request(server.port(), "GET", "/api/plugins"); });
  auto graph = std::async(std::launch::async, [&] { return request(server.port(), "GET", "/api/plugins/dependencies"); });
  const std::vector<std::string> both{"fresh", "slow_start"};
  auto listed = list.get();
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(names(listed.json()["data"]["plugins"]), both) << listed.body;
  auto graphed = graph.get();
  ASSERT_EQ(graphed.status, 200) << graphed.body;
  auto in_graph = names(graphed.json()["data"]["graph"]);
  std::sort(in_graph.begin(), in_graph.end());
  EXPECT_EQ(in_graph, both) << graphed.body;
  server.stop();
}

// The schema beside the program is found whatever folder the server was
// started in, so an install is checked against it: a root alias climbing out
// of the plug-in, a missing version and an overlong one are each refused, and
// nothing of them is unpacked.
TEST_F(PluginInstallFlow, SchemaIsFoundBesideTheProgramFromAnotherWorkingFolder) {
  server_cwd = tmp.path() / "elsewhere";
  fs::create_directories(server_cwd);
  start_server(false);
  struct Case {
    std::string name, manifest_tail, reason;
  };
  const std::vector<Case> cases = {
      {"climber", R"(, "version": "1.0.0", "root_aliases": ["../../etc"])",
       "root_aliases[0]: '../../etc' 不匹配模式 ^[A-Za-z0-9_-]*$"},
      {"noversion", "", "根对象缺少必需字段: version"},
      {"longversion", R"(, "version": ")" + std::string(1000, '1') + "\"", "version: 长度 1000 大于最大长度 64"},
  };
  for (const auto& c : cases) {
    auto r = upload(make_zip({{c.name + "/manifest.json", R"({"name": ")" + c.name + "\"" + c.manifest_tail + "}"},
                              {c.name + "/__init__.lua", "return {register = function(registry) end}"}}));
    EXPECT_EQ(r.status, 400) << c.name << " " << r.body;
    EXPECT_EQ(r.json()["error"], "INVALID_FILE") << c.name;
    EXPECT_EQ(r.json()["message"], "manifest.json 校验失败: " + c.reason) << c.name;
    EXPECT_FALSE(fs::exists(user() / c.name)) << c.name;
  }
  EXPECT_FALSE(log_has("无法加载 manifest schema")) << log_text();
}

}  // namespace
}  // namespace larkspan::test
