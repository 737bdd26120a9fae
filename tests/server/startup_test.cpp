// Start-up of the real program: the command line, the port pre-check, the
// log file and a clean stop on SIGTERM.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "larkspan/common/json.h"
#include "larkspan/common/regex.h"
#include "larkspan/db/connection.h"
#include "server_harness.h"
#include "support/polling.h"

namespace larkspan::test {
namespace {

namespace fs = std::filesystem;

// Runs the built server executable as a real child process and judges it from outside: by exit
// status, printed lines, HTTP replies and what it leaves in a temporary data folder. Command lines
// expected to end by themselves go through run_server, which waits up to 20 seconds, then kills
// the process and returns a default result. Servers that stay up are held by ServerProcess; a test
// first requires a non-zero port, then sends requests. Where the log or the database is checked
// after a run, the server's scope is closed first, so the files are read at rest.
platform::ProcessOutput run_server(const std::vector<std::string>& args) {
  platform::ProcessOptions o;
  o.argv = {server_exe().string()};
  for (const auto& a : args) o.argv.push_back(a);
  auto p = platform::Process::spawn(o);
  auto out = p->communicate(20.0);
  if (!out) {
    p->kill();
    return {};
  }
  return *out;
}

TEST(Startup, LogFileFormatBannerAndCleanStop) {
  TempDir dir;
  fs::path log = dir.path() / "logs" / "server.log";
  // An old line is put in the log beforehand, so the prefix check below fails if a start truncates
  // the file instead of appending to it.
  write_file(log, "earlier run\n");
  {
    ServerProcess server(dir.path());
    ASSERT_NE(server.port(), 0);
    // This request produces the access record that is looked for in the log further down.
    request(server.port(), "GET", "/health");
    auto status = server.stop();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << status->describe();
    auto lines = server.stdout_lines();
    ASSERT_FALSE(lines.empty());
    // The address line must come first; the other two are searched for anywhere, so lines may be
    // added between them.
    EXPECT_EQ(lines[0], "Server starting on http://127.0.0.1:" + std::to_string(server.port()));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Press Ctrl+C to stop."), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "  ANY  /__plugin__/*                     → Plugin Worker proxy (port " +
                                                     std::to_string(server.plugin_worker_port()) + ")"),
              lines.end());
  }
  std::string text = read_file(log);
  // rfind with position 0 can match only at the start, which makes this a prefix test. It also
  // fixes the line numbers used below: 0 is the old line, 1 is blank, 2 is the rule of 60 signs
  // and 3 is the start line.
  ASSERT_EQ(text.rfind("earlier run\n\n" + std::string(60, '=') + "\n[", 0), 0u) << text.substr(0, 200);
  static const Regex start_line(R"re(^\[\d\d:\d\d:\d\d\] larkspan-server 启动 \(PID: \d+\)$)re");
  static const Regex record(R"re(^\d\d:\d\d:\d\d \[(INFO|WARNING|ERROR|DEBUG)\] larkspan\.[a-z_.]+: .*$)re");
  auto lines = str_lines(text);
  // At least six lines are needed: it keeps lines[3] in range and gives the loop from index 4 two
  // records or more to look at.
  ASSERT_GT(lines.size(), 5u);
  EXPECT_TRUE(start_line.match(lines[3])) << lines[3];
  for (size_t i = 4; i < lines.size(); ++i) EXPECT_TRUE(record.match(lines[i])) << lines[i];
  EXPECT_NE(text.find("[INFO] larkspan.server: Version: 0.5.13\n"), std::string::npos);
  EXPECT_NE(text.find("[INFO] larkspan.server: 127.0.0.1 - \"GET /health HTTP/1.1\" 200 -\n"), std::string::npos);
  EXPECT_NE(text.find("[INFO] larkspan.server: Shutting down server.\n"), std::string::npos);
  // The record pattern accepts DEBUG as a level, so the absence of debug records without -v needs
  // its own check.
  EXPECT_EQ(text.find("[DEBUG]"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir.path() / "data" / "user_config.db"));
}

// True while a process has a child (a worker it started) that is not yet reaped.
bool has_child(std::int64_t pid) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the directory listing and this read. The text is then empty, no
    // parenthesis is found and the entry is skipped.
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or a closing one, so the
    // fields are read from after the last. "42 (a) b) S 7" gives state S and parent 7.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    std::int64_t ppid = 0;
    if (fields >> state >> ppid && ppid == pid) return true;
  }
  return false;
}

// A preview runs in a worker whose last commit leaves its result in the task
// queue's log for the server to checkpoint: after a stop the result is in the
// file itself and no log is left on disk for the next run.
TEST(Startup, AStopLeavesTheTaskQueueWithoutItsLog) {
  TempDir dir;
  const fs::path cfg = dir.path() / "data" / "user_config.db";
  const fs::path docx = fs::path(LARKSPAN_TEST_FIXTURES) / "docx" / "pandoc_questions.docx";
  {
    ServerProcess server(dir.path());
    ASSERT_NE(server.port(), 0);
    auto reply = request(server.port(), "POST", "/api/questions/parse-docx",
                         Json{{"path", docx.string()}}.dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The answer comes once the row is done; the worker may take a moment
    // more to end, and while it has the file open the log stays.
    const std::int64_t pid = server.process().pid();
    EXPECT_TRUE(eventually([&] { return !has_child(pid); }, std::chrono::seconds(20)));
    auto status = server.stop();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << status->describe();
  }
  // SQLite removes both side files when the last connection closes in good order. They are checked
  // before the database is opened here, because opening it could create them again.
  EXPECT_FALSE(fs::exists(cfg.string() + "-wal"));
  EXPECT_FALSE(fs::exists(cfg.string() + "-shm"));
  auto conn = db::Connection::open_raw(cfg, true);
  // With no log left beside it, the row can come only from the database file, which shows that the
  // worker's last commit was copied into it.
  auto row = conn.query_one("SELECT status, result FROM tasks WHERE task_type = 'parse_docx_preview'");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->to_json()["status"], "done");
  // The route answered with the preview and then cut the stored result down.
  Json kept = loads(row->to_json()["result"].get<std::string>());
  EXPECT_EQ(kept["status"], "done");
  EXPECT_FALSE(kept.contains("data"));
}

TEST(Startup, DataFolderNamedDataIsNotTakenForADoubledOne) {
  // --data-dir D with D named "data": the configuration lies in D/data, the
  // normal layout, and no start warns about a doubled data folder.
  TempDir dir;
  const fs::path home = dir.path() / "teacher" / "data";
  // The first run meets no folder at all and creates the layout; the second finds D/data already
  // there, which is when a doubled folder could be suspected.
  for (int run = 0; run < 2; ++run) {
    ServerProcess server(home);
    ASSERT_NE(server.port(), 0);
    server.stop();
    for (const auto& lines : {server.stdout_lines(), server.stderr_lines()})
      for (const auto& line : lines) EXPECT_EQ(line.find("双层"), std::string::npos) << line;
  }
  EXPECT_TRUE(fs::exists(home / "data" / "user_config.db"));
  EXPECT_FALSE(fs::exists(home / "data" / "data"));
  EXPECT_EQ(read_file(home / "logs" / "server.log").find("双层"), std::string::npos);
}

TEST(Startup, VerboseLogsDebugRecords) {
  TempDir dir;
  {
    // The last argument is added to the server's command line. Without it the first test demands a
    // log with no debug record.
    ServerProcess server(dir.path(), {}, {"-v"});
    ASSERT_NE(server.port(), 0);
    request(server.port(), "GET", "/health");
  }
  EXPECT_NE(read_file(dir.path() / "logs" / "server.log").find("[DEBUG] larkspan.server: _set_cors: Origin=None"),
            std::string::npos);
}

TEST(Startup, SecondServerOnATakenPortLeavesQuietly) {
  TempDir dir;
  ServerProcess first(dir.path());
  ASSERT_NE(first.port(), 0);
  fs::path log = dir.path() / "logs" / "server.log";
  request(first.port(), "GET", "/health");
  std::string before;
  // The log is compared whole further down, so it has to be at rest first. The loop gives it 200
  // times 20 ms, about 4 seconds, and then goes on with the last text read.
  for (int i = 0; i < 200; ++i) {  // until the first server has logged that request and its start-up thread's end
    before = read_file(log);
    if (before.find("\"GET /health HTTP/1.1\" 200 -") != std::string::npos &&
        before.find("Plugin Worker 交由 GUI 控制") != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Port and data folder are both those of the running server, so a second process that got as far
  // as opening the log would change the very file compared below.
  auto out = run_server({"--port", std::to_string(first.port()), "--data-dir", dir.path().string()});
  EXPECT_TRUE(out.status.success()) << out.status.describe();
  EXPECT_EQ(out.out, "[larkspan] 端口 " + std::to_string(first.port()) + " 已被占用，Server 可能已在运行中。退出。\n");
  EXPECT_EQ(read_file(log), before);
  EXPECT_EQ(request(first.port(), "GET", "/health").status, 200);
}

TEST(Startup, CommandLineRefusals) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string stderr_part;
  };
  // The first three rows are addresses and a host name that are not local; the last two fail while
  // the arguments are parsed. All five end with code 2.
  const std::vector<Case> cases = {
      {{"--host", "0.0.0.0"}, 2, "拒绝监听非本机地址 0.0.0.0"},
      {{"--host", "192.168.1.20"}, 2, "拒绝监听非本机地址"},
      {{"--host", "example.org"}, 2, "拒绝监听非本机地址"},
      {{"--port", "abc"}, 2, ""},
      {{"--no-such-option"}, 2, ""},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.end(), {"--data-dir", dir.path().string()});
    auto out = run_server(args);
    EXPECT_EQ(out.status.code, c.code) << c.args[0];
    EXPECT_NE(out.err.find(c.stderr_part), std::string::npos) << out.err;
  }
  // All the refused runs named this data folder, so a missing logs folder shows that they ended
  // before logging was set up.
  EXPECT_FALSE(fs::exists(dir.path() / "logs"));
  auto help = run_server({"--help"});
  EXPECT_EQ(help.status.code, 0);
  EXPECT_NE(help.out.find("数据目录路径（覆盖环境变量 LARKSPAN_DATA_DIR）"), std::string::npos);
}

TEST(Startup, LogsFolderThatIsAFileStillServes) {
  TempDir dir;
  // A plain file under the name of the log folder makes it impossible to create that folder.
  write_file(dir.path() / "logs", "not a folder");
  ServerProcess server(dir.path());
  ASSERT_NE(server.port(), 0);
  EXPECT_EQ(request(server.port(), "GET", "/health").status, 200);
  server.stop();
  auto err = server.stderr_lines();
  ASSERT_FALSE(err.empty());
  // Only the beginning is compared, since the reason after the colon is left open.
  EXPECT_EQ(err[0].rfind("[server] 警告: 文件日志初始化失败 (log_dir=" + (dir.path() / "logs").string() + "): ", 0), 0u)
      << err[0];
}

// What the server creates in a new data folder is its user's alone; a data
// folder that already lets others read it is left as it is, and said once.
TEST(Startup, NewDataIsPrivateAndAnOpenFolderIsOnlyReported) {
  TempDir dir;
  // The mask keeps the nine permission bits, so the values compare directly with octal modes such
  // as 0600.
  auto mode = [](const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()) & 0777; };
  const fs::path fresh = dir.path() / "fresh";
  {
    ServerProcess server(fresh);
    ASSERT_NE(server.port(), 0);
    auto made = request(server.port(), "POST", "/api/banks/create", R"({"name": "私人题库", "subject": ""})");
    ASSERT_EQ(made.status, 200) << made.body;
    EXPECT_EQ(mode(made.json()["data"]["path"].get<std::string>()), 0600u);
    server.stop();
  }
  for (const fs::path& folder : {fresh, fresh / "data", fresh / "logs"}) EXPECT_EQ(mode(folder), 0700u) << folder;
  for (const fs::path& file : {fresh / "data" / "user_config.db", fresh / "logs" / "server.log"})
    EXPECT_EQ(mode(file), 0600u) << file;
  const std::string log = read_file(fresh / "logs" / "server.log");
  EXPECT_EQ(log.find("本机其他用户可以读取"), std::string::npos);

  const fs::path open = dir.path() / "open";
  fs::create_directories(open);
  // The mode is set outright instead of being left to create_directories, whose result depends on
  // the umask: under 077 the folder would be 0700 and there would be nothing to report.
  fs::permissions(open, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  {
    ServerProcess server(open);
    ASSERT_NE(server.port(), 0);
    request(server.port(), "GET", "/api/banks");
    server.stop();
  }
  EXPECT_EQ(mode(open), 0755u) << "left as it was";
  const std::string said = "数据目录 " + open.string() + " 的权限为 0755，本机其他用户可以读取其中的题库和日志";
  const std::string open_log = read_file(open / "logs" / "server.log");
  size_t first = open_log.find(said);
  EXPECT_NE(first, std::string::npos) << open_log;
  // The search resumes one character after the first hit. If there was none, npos + 1 wraps to 0
  // and the whole log is searched again, so the check above is the one that fails.
  EXPECT_EQ(open_log.find(said, first + 1), std::string::npos) << "said once";
}

TEST(Startup, DefaultAddinFolderIsTheAddinsOwn) {
  TempDir dir;
  ServerProcess server(dir.path());
  ASSERT_NE(server.port(), 0);
  auto index = request(server.port(), "GET", "/wps-addin");
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("澜岫题库"), std::string::npos);
  // The second target hides its slashes as %2f and decodes to four steps up. Both must get 403, so
  // the plain and the encoded form have to be treated alike.
  for (std::string target : {"/wps-addin/../main.cpp", "/wps-addin/..%2f..%2f..%2f..%2fCMakeLists.txt"}) {
    EXPECT_EQ(request(server.port(), "GET", target).status, 403) << target;
  }
}

}  // namespace
}  // namespace larkspan::test
