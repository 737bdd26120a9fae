// Paths the teacher names for a text to read or save and for the usage CSV,
// through a real server: a link loop, a name too long for the system, a
// file where a folder is wanted, a file the system cannot read
// (/proc/self/mem) are answered 400, a file or folder the user may not read
// or write 403, each with the reason in Chinese, never 500; and a refused
// request changes nothing on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "disk_state.h"
#include "server_harness.h"
#include "support/other_user.h"
#include "support/polling.h"
#include "support/temp_dir.h"

namespace larkspan::test {
namespace {

namespace fs = std::filesystem;

struct Case {
  std::string what, route;
  Json body;
  int status;
  std::string says;  // the reason the message must hold
};

void expect_refused(const Case& c, const HttpReply& r) {
  SCOPED_TRACE(c.what + " (" + c.route + ")");
  ASSERT_EQ(r.status, c.status) << r.raw.substr(0, 600);
  const Json j = r.json();
  EXPECT_EQ(j["success"], false);
  EXPECT_EQ(j["error"], c.status == 403 ? "FORBIDDEN" : "INVALID_PARAMETER");
  const std::string message = j["message"];
  EXPECT_NE(message.find(c.says), std::string::npos) << message;
}

Json read_txt(const fs::path& p) { return {{"path", p.string()}}; }
Json save_txt(const fs::path& p) { return {{"path", p.string()}, {"content", "新内容"}}; }

TEST(UserPaths, PathsThatNameNothingUsableAre400AndChangeNothing) {
  TempDir dir{"lp_user_paths_"};
  const fs::path home = dir.path() / "home", mine = dir.path() / "mine";
  ServerProcess server(home);
  ASSERT_NE(server.port(), 0);
  const std::string bank = (home / "data" / "banks" / "default.lqbx").string();
  fs::create_directories(mine);
  std::ofstream(mine / "notes.txt") << "教师的笔记";
  fs::create_symlink(mine / "loop_b.txt", mine / "loop_a.txt");
  fs::create_symlink(mine / "loop_a.txt", mine / "loop_b.txt");
  const fs::path long_name = mine / (std::string(300, 'a') + ".txt");
  std::string deep = mine.string();
  while (deep.size() < 5000) deep += "/层";
  const fs::path long_path = deep + "/x.txt";
  const fs::path below_file = mine / "notes.txt" / "x.txt";
  auto usage = [&](const fs::path& p) { return Json{{"db_path", bank}, {"target_path", p.string()}}; };

  const std::string read = "/api/config/read-txt", save = "/api/config/save-txt",
                    csv = "/api/questions/usage/export";
  const std::vector<Case> cases = {
      {"a link loop", read, read_txt(mine / "loop_a.txt"), 400, "链接形成循环"},
      {"a name too long", read, read_txt(long_name), 400, "文件名或路径过长"},
      {"a path too long", read, read_txt(long_path), 400, "文件名或路径过长"},
      {"the server's own memory", read, read_txt("/proc/self/mem"), 400, "输入/输出错误"},
      {"a link loop", save, save_txt(mine / "loop_a.txt"), 400, "链接无法解析"},
      {"a name too long", save, save_txt(long_name), 400, "过长"},
      {"a path too long", save, save_txt(long_path), 400, "过长"},
      {"a folder that is a file", save, save_txt(below_file), 400, "保存文件失败: "},
      {"no text", save, {{"path", (mine / "notes.txt").string()}}, 400, "缺少 content 参数"},
      {"a link loop", csv, usage(mine / "loop_a.txt"), 400, "链接无法解析"},
      {"a name too long", csv, usage(long_name), 400, "过长"},
      {"a path too long", csv, usage(long_path), 400, "过长"},
      {"a folder that is a file", csv, usage(below_file), 400, "导出失败: "},
  };
  const auto before = disk_state({mine});
  for (const auto& c : cases) expect_refused(c, request(server.port(), "POST", c.route, dumps_utf8(c.body)));
  EXPECT_EQ(disk_state({mine}), before) << "a refused request changed the disk";
  EXPECT_EQ(read_bytes(mine / "notes.txt"), "教师的笔记");
  EXPECT_EQ(request(server.port(), "GET", "/health").status, 200);
}

// The server runs as a user of its own (uid 65534 through setpriv) beside a
// folder of another user's: what it may not read is 403, where it may not
// write is 403, and nothing there is made or changed.
TEST(UserPaths, FilesAndFoldersTheUserMayNotUseAre403) {
  TempDir dir{"lp_user_paths_"};
  const fs::path http_call = fs::path(LARKSPAN_BIN_DIR) / "http_call";
  std::string why;
  auto other = other_user(dir.path(), {server_exe(), http_call}, why);
  if (!other) GTEST_SKIP() << why;
  // A folder of this test's user: others may look in, not write.
  const fs::path theirs = dir.path() / "theirs";
  fs::create_directories(theirs / "private");
  std::ofstream(theirs / "secret.txt") << "机密";
  std::ofstream(theirs / "existing.txt") << "原有内容";
  ::chmod(theirs.c_str(), 0755);
  ::chmod((theirs / "secret.txt").c_str(), 0600);
  ::chmod((theirs / "existing.txt").c_str(), 0644);
  ::chmod((theirs / "private").c_str(), 0700);

  const fs::path data = other->home / "data";
  const auto run = [&](const std::vector<std::string>& argv) { return run_as(*other, argv); };
  platform::ProcessOptions so;
  so.argv = run({server_exe().string(), "--port", "0", "--data-dir", data.string(), "--plugin-worker-port",
                 std::to_string(free_loopback_port())});
  for (const auto& [k, v] : home_env(*other)) so.env_add[k] = v;
  so.env_add["LARKSPAN_UPDATE_URL"] = "";
  so.stderr_mode = platform::StreamMode::Null;
  auto server = platform::Process::spawn(so);
  int port = 0;
  std::thread out = server->forward_lines(platform::Stream::Stdout, [&](std::string_view line) {
    const std::string key = "Server starting on http://127.0.0.1:";
    if (line.substr(0, key.size()) == key) port = std::stoi(std::string(line.substr(key.size())));
  });
  struct End {
    std::shared_ptr<platform::Process> p;
    std::thread& t;
    ~End() {
      p->kill_tree();
      p->wait(10);
      if (t.joinable()) t.join();
    }
  } end{server, out};
  ASSERT_TRUE(eventually([&] { return port != 0; }, std::chrono::seconds(30)));

  // One request as the server's user (it serves no other user's program).
  auto ask = [&](const std::string& route, const Json& body) {
    const std::string payload = dumps_utf8(body);
    const std::string req = "POST " + route + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nContent-Type: application/json\r\n" +
                            "Content-Length: " + std::to_string(payload.size()) + "\r\n\r\n" + payload;
    platform::ProcessOptions o;
    o.argv = run({http_call.string(), std::to_string(port), req});
    o.stderr_mode = platform::StreamMode::Null;
    auto p = platform::Process::spawn(o);
    std::string raw;
    p->read_lines(platform::Stream::Stdout, [&](std::string_view l) {
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
      raw.append(l).append("\r\n");
    });
    p->wait(30);
    return parse_reply(raw);
  };
  const std::string bank = (data / "data" / "banks" / "default.lqbx").string();
  auto usage = [&](const fs::path& p) { return Json{{"db_path", bank}, {"target_path", p.string()}}; };
  const std::string read = "/api/config/read-txt", save = "/api/config/save-txt",
                    csv = "/api/questions/usage/export";
  const std::vector<Case> cases = {
      {"a file only its owner may read", read, read_txt(theirs / "secret.txt"), 403, "没有读取权限"},
      {"a file in a folder it may not enter", read, read_txt(theirs / "private" / "x.txt"), 403, "没有权限"},
      {"a new file in a folder it may not write", save, save_txt(theirs / "new.txt"), 403, "没有权限"},
      {"a file it may not write", save, save_txt(theirs / "existing.txt"), 403, "没有权限"},
      {"a new folder where it may not write", save, save_txt(theirs / "sub" / "new.txt"), 403, "没有权限"},
      {"a new CSV in a folder it may not write", csv, usage(theirs / "usage.csv"), 403, "没有权限"},
      {"a CSV over a file it may not write", csv, usage(theirs / "existing.txt"), 403, "没有权限"},
      {"a new folder for a CSV", csv, usage(theirs / "sub" / "usage.csv"), 403, "没有权限"},
  };
  // Its own files are still read and written.
  auto own = ask(save, save_txt(other->home / "mine.txt"));
  ASSERT_EQ(own.status, 200) << own.raw;
  ASSERT_EQ(ask(read, read_txt(other->home / "mine.txt")).json()["data"]["content"], "新内容");
  const auto before = disk_state({theirs});
  for (const auto& c : cases) expect_refused(c, ask(c.route, c.body));
  EXPECT_EQ(disk_state({theirs}), before) << "a refused request changed the disk";
  EXPECT_EQ(read_bytes(theirs / "existing.txt"), "原有内容");
}

}  // namespace
}  // namespace larkspan::test
