// The desktop program in a real window under Xvfb: the page comes from the
// page server, its script calls the bridge and reports back through a user
// setting, the program starts the server it needs on a free port, a second
// start on the same data directory is refused, and a window-manager close
// request ends the program with status 0 after it has stopped the server it
// started. A screenshot is left in the build folder.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <filesystem>
#include <thread>
#include <vector>

#include "gui_fixture.h"
#include "larkspan/common/json.h"
#include "larkspan/db/settings.h"
#include "larkspan/platform/process.h"
#include "larkspan/platform/ports.h"
#include "larkspan/platform/process_table.h"
#include "larkspan/platform/web_window.h"
#include "server/server_harness.h"
#include "support/other_user.h"
#include "support/tiny_http_server.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace larkspan;

namespace {

bool on_path(const std::string& prog) {
  std::string path = platform::getenv_str("PATH").value_or("/usr/bin:/bin");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    fs::path dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (access((dir / prog).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

// The page's script: bridge calls, then a report, then a navigation attempt
// that must be refused, then a second report from the same page.
const char* kPage = R"(<html><head><meta charset="utf-8"><title>bridge</title></head>
<body style="background:#dff0e8;font:16px sans-serif"><h1>澜岫题库 · bridge</h1><pre id="out">…</pre>
<script>
(async function () {
  var api = window.larkspan.api, out = document.getElementById('out');
  var r = {href: location.href};
  try {
    for (var i = 0; i < 120 && !(r.health = await api.check_health()); i++)
      await new Promise(function (ok) { setTimeout(ok, 500); });
    r.info = await api.get_info();
    r.read = await api.read_text_file('__DIR__/in.txt');
    r.saved = await api.save_text_file('__DIR__/out.txt', 'a\nb\r\nc');
    r.folder = await api.read_text_file('__DIR__');
    try { await api._emit_log('x'); r.hidden = 'reachable'; } catch (e) { r.hidden = 'rejected'; }
    r.filters = await api.open_file_dialog([['bad-label', '*.txt']]);
  } catch (e) { r.error = String(e); }
  out.textContent = JSON.stringify(r, null, 1);
  await api.set_user_setting('window_report', JSON.stringify(r));
  try { location.href = 'http://127.0.0.2:8765/elsewhere'; } catch (e) {}
  setTimeout(function () { api.set_user_setting('window_report_after', location.href); }, 1500);
})();
</script></body></html>
)";

struct Child {
  std::shared_ptr<platform::Process> proc;
  std::thread out, err;
  std::mutex mu;
  std::string text;
  std::condition_variable cv;
  void start(const platform::ProcessOptions& o) {
    proc = platform::Process::spawn(o);
    auto keep = [this](std::string_view line) {
      std::lock_guard<std::mutex> g(mu);
      text.append(line).append("\n");
      cv.notify_all();
    };
    out = proc->forward_lines(platform::Stream::Stdout, keep);
    err = proc->forward_lines(platform::Stream::Stderr, keep);
  }
  bool wait_for_text(const std::string& needle, int seconds) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(seconds), [&] { return text.find(needle) != std::string::npos; });
  }
  std::string all() {
    std::lock_guard<std::mutex> g(mu);
    return text;
  }
  ~Child() {
    if (proc && !proc->poll()) {
      proc->kill_tree();
      proc->wait(10);
    }
    if (out.joinable()) out.join();
    if (err.joinable()) err.join();
  }
};

std::optional<std::string> setting(const fs::path& db, const char* key) {
  try {
    return db::get_setting(key, db);
  } catch (...) {
    return std::nullopt;
  }
}

// A display of our own: xvfb-run around a long sleep. `any_user`: programs
// of every local user may use it (no access control), as on a shared
// desktop where two people's sessions meet one display in the test.
struct XDisplay {
  Child xvfb;
  std::string display, xauthority;
  bool start(const fs::path& dir, bool any_user = false) {
    fs::path display_file = dir / "display";
    platform::ProcessOptions xo;
    xo.argv = {"xvfb-run", "-a", "-s", any_user ? "-ac -screen 0 1024x768x24" : "-screen 0 1024x768x24", "sh", "-c",
               "echo \"$DISPLAY $XAUTHORITY\" > '" + display_file.string() + "'; exec sleep 600"};
    xvfb.start(xo);
    std::string text;
    for (int i = 0; i < 200 && text.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (fs::exists(display_file)) text = test::read_file(display_file);
      while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    }
    if (text.empty()) return false;
    display = text;
    if (size_t sp = text.find(' '); sp != std::string::npos) {
      xauthority = text.substr(sp + 1);
      display.resize(sp);
    }
    return true;
  }
};

// A loopback port free at the time of asking.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return static_cast<int>(ntohs(a.sin_port));
}

// The desktop program's environment on display `x`, pages from `frontend`
// (empty: the front end it finds itself).
std::map<std::string, std::string> gui_env(const XDisplay& x, const fs::path& frontend, int pw_port) {
  std::map<std::string, std::string> env = {{"DISPLAY", x.display},
                                            {"XAUTHORITY", x.xauthority},
                                            {"LARKSPAN_UPDATE_URL", ""},
                                            {"LARKSPAN_PLUGIN_WORKER_PORT", std::to_string(pw_port)},
                                            {"WAYLAND_DISPLAY", ""},
                                            {"GDK_BACKEND", "x11"},
                                            {"LIBGL_ALWAYS_SOFTWARE", "1"},
                                            {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
  if (!frontend.empty()) env["LARKSPAN_FRONTEND_DIR"] = frontend.string();
  return env;
}

// The window on `port` with its data in `data`, logging verbosely.
platform::ProcessOptions gui_options(const XDisplay& x, const fs::path& data, int port, const fs::path& frontend,
                                     int pw_port) {
  platform::ProcessOptions o;
  o.argv = {(fs::path(LARKSPAN_BIN_DIR) / "larkspan-gui").string(), "--port", std::to_string(port), "--data-dir",
            data.string(), "-v"};
  o.env_add = gui_env(x, frontend, pw_port);
  return o;
}

// What a window manager does to the program's window: x_window_tool
// <what> (close, destroy) on it; the tool's exit status, -1 when it hangs.
int to_the_window(const XDisplay& x, const std::string& what, const std::string& title = "澜岫题库") {
  platform::ProcessOptions po;
  po.env_add["DISPLAY"] = x.display;
  po.env_add["XAUTHORITY"] = x.xauthority;
  po.argv = {(fs::path(LARKSPAN_BIN_DIR) / "x_window_tool").string(), what, title};
  auto st = platform::Process::spawn(po)->wait(30);
  return st ? st->code : -1;
}

// A screenshot of the whole display.
void screenshot(const XDisplay& x, const fs::path& file) {
  platform::ProcessOptions po;
  po.argv = {(fs::path(LARKSPAN_BIN_DIR) / "x_window_tool").string(), "shot", file.string()};
  po.env_add["DISPLAY"] = x.display;
  po.env_add["XAUTHORITY"] = x.xauthority;
  auto shooter = platform::Process::spawn(po);
  auto st = shooter->wait(30);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
  EXPECT_GT(fs::file_size(file), 1000u);
}

// What x_window_tool prints for `args` on display `x`, or its failure.
std::string tool_output(const XDisplay& x, const std::vector<std::string>& args) {
  platform::ProcessOptions po;
  po.argv = {(fs::path(LARKSPAN_BIN_DIR) / "x_window_tool").string()};
  po.argv.insert(po.argv.end(), args.begin(), args.end());
  po.env_add["DISPLAY"] = x.display;
  po.env_add["XAUTHORITY"] = x.xauthority;
  Child tool;
  tool.start(po);
  auto st = tool.proc->wait(30);
  tool.out.join();
  tool.err.join();
  if (!st || st->code != 0) return "x_window_tool " + args.front() + ": status " + std::to_string(st ? st->code : -1);
  return tool.all();
}

// What the window titled 澜岫题库 shows as its icon (_NET_WM_ICON): one
// "<width>x<height> <ARGB>" line per image, or the tool's failure.
std::string window_icon(const XDisplay& x) { return tool_output(x, {"icon", "澜岫题库"}); }

// The colour of one point of the display, "R G B", or the tool's failure.
std::string pixel(const XDisplay& x, int px, int py) {
  std::string t = tool_output(x, {"pixel", std::to_string(px), std::to_string(py)});
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  return t;
}

}  // namespace

TEST(DesktopWindow, RealWindowUnderXvfb) {
  if (!platform::web_window_available()) GTEST_SKIP() << "built without GTK/WebKitGTK";
  if (!on_path("xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
  fs::path bin = LARKSPAN_BIN_DIR;
  test::TempDir tmp;
  fs::path data = tmp.path() / "data_root";
  fs::path fe = tmp.path() / "frontend";
  fs::path files = tmp.path() / "files";
  fs::create_directories(files);
  test::write_file(files / "in.txt", std::string("\xd6\xd0\xce\xc4\r\n", 6));  // GBK
  test::write_frontend(fe);
  std::string page = kPage;
  for (size_t at; (at = page.find("__DIR__")) != std::string::npos;) page.replace(at, 7, files.string());
  test::write_file(fe / "index.html", page);

  XDisplay x;
  ASSERT_TRUE(x.start(tmp.path())) << x.xvfb.all();
  int port = free_port();
  int pw_port = free_port();

  platform::ProcessOptions go = gui_options(x, data, port, fe, pw_port);
  Child gui;
  gui.start(go);

  fs::path db = data / "data" / "user_config.db";
  std::optional<std::string> report;
  for (int i = 0; i < 900 && !gui.proc->poll() && !(report = setting(db, "window_report")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(report) << gui.all();
  Json r = Json::parse(*report);
  EXPECT_EQ(r["href"].get<std::string>().rfind("http://127.0.0.1:", 0), 0u) << *report;
  EXPECT_NE(r["href"].get<std::string>().find("/index.html"), std::string::npos);
  EXPECT_EQ(r["info"]["port"], port);
  EXPECT_EQ(r["info"]["version"], "0.5.13");
  EXPECT_EQ(r["info"]["data_dir"], data.string());
  EXPECT_EQ(r["health"], true);
  EXPECT_EQ(r["read"], "中文\n");
  EXPECT_EQ(r["saved"], true);
  EXPECT_EQ(test::read_file(files / "out.txt"), "a\r\nb\r\nc");
  EXPECT_TRUE(r["folder"].is_null());
  EXPECT_EQ(r["hidden"], "rejected");
  EXPECT_TRUE(r["filters"].is_null());

  std::optional<std::string> after;
  for (int i = 0; i < 100 && !(after = setting(db, "window_report_after")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(after) << gui.all();
  EXPECT_EQ(*after, r["href"].get<std::string>());
  EXPECT_NE(gui.all().find("拒绝离开页面的导航: http://127.0.0.2:8765/elsewhere"), std::string::npos) << gui.all();

  // The window shows the program's icon in every size it ships, drawn as
  // the blue page of questions (the colour left of the lines).
  const std::string icon_sizes =
      "16x16 ff2f6fde\n32x32 ff2f6fde\n48x48 ff2f6fde\n64x64 ff2f6fde\n128x128 ff2f6fde\n256x256 ff2f6fde\n";
  std::string icon = window_icon(x);
  EXPECT_EQ(icon, icon_sizes) << gui.all();

  // A second start on the same data directory says, in a message box of
  // its own, that the window is open already, and ends once it is answered,
  // with status 1: the start was refused.
  auto gui_status_now = gui.proc->poll();
  ASSERT_FALSE(gui_status_now) << gui.all();
  std::string lock_before = test::read_file(data / "gui.lock");
  EXPECT_EQ(lock_before, std::to_string(gui.proc->pid()));
  {
    Child second;
    second.start(go);
    bool shown = false;
    for (int i = 0; i < 300 && !shown && !second.proc->poll(); ++i) {
      shown = to_the_window(x, "find", "澜岫题库 - 提示") == 0;
      if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(shown) << second.all();
    EXPECT_EQ(to_the_window(x, "close", "澜岫题库 - 提示"), 0);
    auto st = second.proc->wait(30);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 1) << second.all();
    EXPECT_NE(second.all().find("已有 GUI 实例在运行 (PID: " + lock_before + ")，退出"), std::string::npos);
  }
  EXPECT_EQ(test::read_file(data / "gui.lock"), lock_before);

  // A picture for a person to look at.
  screenshot(x, bin.parent_path() / "gui_window_xvfb.png");

  // The close request a window manager sends.
  EXPECT_EQ(to_the_window(x, "close"), 0);
  auto gui_status = gui.proc->wait(20);
  ASSERT_TRUE(gui_status) << gui.all();
  EXPECT_EQ(gui_status->code, 0) << gui.all();
  EXPECT_NE(gui.all().find("watchdog 未运行，GUI 关闭时由 stop() 按 WPS 占用情况决定"), std::string::npos);
  EXPECT_FALSE(fs::exists(data / "gui.lock"));
  EXPECT_TRUE(setting(db, "gui_window_width").has_value());
  // The server it started is gone, and so is anything on the plug-in worker's port.
  EXPECT_TRUE(platform::user_pids_listening_on(port).empty());
  EXPECT_TRUE(platform::user_pids_listening_on(pw_port).empty());
  EXPECT_NE(gui.all().find("后端启动成功"), std::string::npos) << gui.all();
}

// The teacher's own pages on a first start: the program starts the server
// itself while the page is already up, with a back-end-only plug-in
// installed (a manifest without "frontend", which once crashed the page
// build). The list page waits for the server and then shows the default
// bank (the picture shows it), in the dark theme the settings hold: the
// content's background on the screen is the theme's.
// SIGTERM ends the program as the close button does: status 0, the server
// it started stopped, the lock gone.
TEST(DesktopWindow, FirstStartWaitsForTheServerAndSigtermClosesCleanly) {
  if (!platform::web_window_available()) GTEST_SKIP() << "built without GTK/WebKitGTK";
  if (!on_path("xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
  fs::path bin = LARKSPAN_BIN_DIR;
  test::TempDir tmp;
  fs::path data = tmp.path() / "data_root";
  test::write_file(data / "plugins" / "backend_only" / "manifest.json",
                   R"({"name": "backend_only", "version": "1.0.0", "entry": "main.lua"})");
  // 界面主题 深色 and 字号 大, as the settings page stores them.
  db::set_setting("theme", "dark", data / "data" / "user_config.db");
  db::set_setting("font_size", "large", data / "data" / "user_config.db");
  XDisplay x;
  ASSERT_TRUE(x.start(tmp.path())) << x.xvfb.all();
  int port = free_port();
  int pw_port = free_port();

  platform::ProcessOptions go = gui_options(x, data, port, fs::path(), pw_port);
  Child gui;
  gui.start(go);

  ASSERT_TRUE(gui.wait_for_text("后端启动成功", 90)) << gui.all();
  ASSERT_FALSE(gui.proc->poll()) << gui.all();
  // The page polls the back end every second while it waits; give it time
  // to load the list before the picture is taken.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  screenshot(x, bin.parent_path() / "gui_window_first_start.png");
  // Below the list, right of the navigation column: the page's background,
  // #151b24 in the dark theme (#f5f7fa in the light one).
  EXPECT_EQ(pixel(x, 700, 600), "21 27 36") << gui.all();

  ASSERT_EQ(::kill(gui.proc->pid(), SIGTERM), 0);
  auto st = gui.proc->wait(30);
  ASSERT_TRUE(st) << gui.all();
  EXPECT_EQ(st->code, 0) << gui.all();
  EXPECT_NE(gui.all().find("收到结束信号，按关闭窗口处理"), std::string::npos) << gui.all();
  EXPECT_FALSE(fs::exists(data / "gui.lock"));
  EXPECT_TRUE(platform::user_pids_listening_on(port).empty());
  EXPECT_TRUE(platform::user_pids_listening_on(pw_port).empty());
}

namespace {

// Waits until nothing listens on `port` any more.
bool port_released(int port, int seconds) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (!platform::loopback_port_accepts(port, 0.2)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// One client of another user's: the whole answer of `request` to 127.0.0.1:port.
std::string ask_as(const test::OtherUser& who, int port, const std::string& request) {
  platform::ProcessOptions o;
  o.argv = test::run_as(who, {(fs::path(LARKSPAN_BIN_DIR) / "http_call").string(), std::to_string(port), request});
  Child c;
  c.start(o);
  c.proc->wait(30);
  c.out.join();
  c.err.join();
  return c.all();
}

// The page of the second user's window: what the bridge says, and whether
// the page itself reaches the server on the shared port; reported in a file
// of its own user's (nothing of the test touches that user's data folder).
const char* kOtherUsersPage = R"(<html><head><meta charset="utf-8"><title>second user</title></head>
<body><pre id="out">…</pre><script>
(async function () {
  var api = window.larkspan.api, r = {};
  var sleep = function (ms) { return new Promise(function (ok) { setTimeout(ok, ms); }); };
  for (var i = 0; i < 120; i++) {
    r.info = await api.get_info();
    if (r.info && r.info.port_problem) { r.seen_ms = Math.round(performance.now()); break; }
    await sleep(500);
  }
  r.health = await api.check_health();
  try { var a = await fetch('http://127.0.0.1:__PORT__/api/banks'); r.banks = a.status + ' ' + (await a.text()); }
  catch (e) { r.banks = 'blocked'; }
  try {
    var b = await fetch('http://127.0.0.1:__PORT__/api/banks/create', {method: 'POST',
        headers: {'Content-Type': 'application/json'}, body: JSON.stringify({name: '乙老师的题库', subject: ''})});
    r.create = b.status;
  } catch (e) { r.create = 'blocked'; }
  document.getElementById('out').textContent = JSON.stringify(r, null, 1);
  await api.save_text_file('__REPORT__', JSON.stringify(r));
})();
</script></body></html>
)";

unsigned mode_of(const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()) & 0777; }

}  // namespace

// A staff-room computer: the first teacher's window runs with its server and
// plug-in worker; the second teacher (another user, own home and data
// folder) opens the window on the same ports. The second window neither uses
// nor shows nor writes the first one's data and says why; the second user's
// programs get 403 from the first user's server, plug-in worker and page
// server; the first user's data folder is private. Then the display goes
// away: the first window releases its server as a close would, and a start
// after that finds the port free.
TEST(DesktopWindow, TwoUsersOnOneMachineKeepToTheirOwn) {
  if (!platform::web_window_available()) GTEST_SKIP() << "built without GTK/WebKitGTK";
  if (!on_path("xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
  fs::path bin = LARKSPAN_BIN_DIR;
  test::TempDir tmp;
  std::string why;
  auto other = test::other_user(tmp.path(), {bin / "larkspan-gui", bin / "larkspan-server", bin / "http_call"}, why);
  if (!other) GTEST_SKIP() << why;
  XDisplay x;
  ASSERT_TRUE(x.start(tmp.path(), true)) << x.xvfb.all();
  int port = free_port();
  int pw_port = free_port();

  // The first teacher (this test's own user), with the real pages.
  fs::path data_a = tmp.path() / "teacher_a";
  platform::ProcessOptions ga = gui_options(x, data_a, port, fs::path(), pw_port);
  Child a;
  a.start(ga);
  ASSERT_TRUE(a.wait_for_text("后端启动成功", 90)) << a.all();
  ASSERT_TRUE(a.wait_for_text("Plugin Worker 就绪", 60)) << a.all();
  auto made = test::request(port, "POST", "/api/banks/create", R"({"name": "甲老师的题库", "subject": ""})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string banks_before = test::request(port, "GET", "/api/banks").body;
  const fs::path bank_a = made.json()["data"]["path"].get<std::string>();

  // Private: the folders are 0700, the files 0600.
  EXPECT_EQ(mode_of(data_a), 0700u);
  EXPECT_EQ(mode_of(data_a / "data"), 0700u);
  EXPECT_EQ(mode_of(data_a / "logs"), 0700u);
  EXPECT_EQ(mode_of(data_a / "data" / "user_config.db"), 0600u);
  EXPECT_EQ(mode_of(data_a / "logs" / "server.log"), 0600u);
  EXPECT_EQ(mode_of(bank_a), 0600u);

  // The second teacher's window on the same ports.
  fs::path fe_b = other->home / "frontend";
  test::write_frontend(fe_b);
  std::string page = kOtherUsersPage;
  for (size_t at; (at = page.find("__PORT__")) != std::string::npos;) page.replace(at, 8, std::to_string(port));
  const fs::path report_file = other->home / "report.json";
  page.replace(page.find("__REPORT__"), 10, report_file.string());
  test::write_file(fe_b / "index.html", page);
  test::give_to(*other, fe_b);
  fs::path data_b = other->home / "teacher_b";
  platform::ProcessOptions gb = gui_options(x, data_b, port, fe_b, pw_port);
  gb.argv = test::run_as(*other, gb.argv);
  for (const auto& [k, v] : test::home_env(*other)) gb.env_add[k] = v;
  gb.env_add["XAUTHORITY"] = "";
  gb.env_add["NO_AT_BRIDGE"] = "1";
  Child b;
  b.start(gb);
  std::optional<std::string> report;
  for (int i = 0; i < 900 && !b.proc->poll() && !report; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (fs::exists(report_file)) report = test::read_file(report_file);
  }
  ASSERT_TRUE(report) << b.all();
  Json r = Json::parse(*report);
  const std::string says = "端口 " + std::to_string(port) + " 已被另一位用户的程序占用";
  EXPECT_NE(r["info"]["port_problem"].get<std::string>().find(says), std::string::npos) << *report;
  EXPECT_EQ(r["health"], false) << *report;
  EXPECT_EQ(r["banks"], "blocked") << *report;
  EXPECT_EQ(r["create"], "blocked") << *report;
  EXPECT_NE(b.all().find(says), std::string::npos) << b.all();
  // It neither started nor ended anything on the first teacher's ports.
  EXPECT_EQ(b.all().find("启动后端:"), std::string::npos) << b.all();
  EXPECT_EQ(test::request(port, "GET", "/api/banks").body, banks_before);
  EXPECT_EQ(fs::status(data_b).permissions() & fs::perms::all, fs::perms::owner_all);
  screenshot(x, bin.parent_path() / "gui_window_second_user.png");

  // The second user's programs get 403 from every program of the first.
  std::string to_server = ask_as(*other, port, "GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(to_server.rfind("HTTP/1.0 403 Forbidden", 0), 0u) << to_server;
  EXPECT_NE(to_server.find(R"({"success": false, "error": "FORBIDDEN", "message": "拒绝访问：本服务只接受本机当前用户的程序连接"})"),
            std::string::npos)
      << to_server;
  std::string to_pw = ask_as(*other, pw_port, "GET /__health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(to_pw.rfind("HTTP/1.1 403 Forbidden", 0), 0u) << to_pw;
  EXPECT_NE(to_pw.find("Plugin Worker 只接受本机当前用户的程序连接"), std::string::npos) << to_pw;
  std::string log_a = a.all();
  size_t at = log_a.find("GUI HTTP Server: http://127.0.0.1:");
  ASSERT_NE(at, std::string::npos);
  int page_port = std::stoi(log_a.substr(at + 34));
  std::string to_page = ask_as(*other, page_port, "GET /index.html HTTP/1.0\r\n\r\n");
  EXPECT_EQ(to_page.rfind("HTTP/1.0 403 Forbidden", 0), 0u) << to_page;
  EXPECT_EQ(to_page.find("甲老师"), std::string::npos);
  // ...while the first user's own requests are served.
  EXPECT_EQ(test::request(port, "GET", "/health").status, 200);

  // The display goes away: each window releases what it started.
  x.xvfb.proc->kill_tree();
  auto st_a = a.proc->wait(30);
  ASSERT_TRUE(st_a) << a.all();
  EXPECT_EQ(st_a->code, 0) << a.all();
  EXPECT_NE(a.all().find("与显示服务的连接已断开"), std::string::npos) << a.all();
  EXPECT_TRUE(port_released(port, 20)) << a.all();
  EXPECT_TRUE(port_released(pw_port, 20)) << a.all();
  EXPECT_FALSE(fs::exists(data_a / "gui.lock"));
  EXPECT_FALSE(fs::exists(data_a / "gui_page_origin"));
  EXPECT_TRUE(b.proc->wait(30)) << b.all();

  // A start after that finds the port free and starts a server of its own.
  XDisplay x2;
  fs::create_directories(tmp.path() / "again");
  ASSERT_TRUE(x2.start(tmp.path() / "again")) << x2.xvfb.all();
  ga.env_add = gui_env(x2, fs::path(), pw_port);
  Child again;
  again.start(ga);
  ASSERT_TRUE(again.wait_for_text("后端启动成功", 90)) << again.all();
  EXPECT_NE(again.all().find("启动后端: "), std::string::npos) << again.all();
  EXPECT_EQ(to_the_window(x2, "close"), 0);
  auto st = again.proc->wait(30);
  ASSERT_TRUE(st) << again.all();
  EXPECT_EQ(st->code, 0);
  EXPECT_TRUE(port_released(port, 20));
}

// A server of another data folder answers on the window's port: the window
// neither adopts it (its pages would be refused there, and it serves
// another set of banks) nor starts or ends anything, and says why; closing
// the window leaves that server and its plug-in worker running.
TEST(DesktopWindow, AServerOfAnotherDataFolderIsNotAdopted) {
  if (!platform::web_window_available()) GTEST_SKIP() << "built without GTK/WebKitGTK";
  if (!on_path("xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
  test::TempDir tmp;
  XDisplay x;
  ASSERT_TRUE(x.start(tmp.path())) << x.xvfb.all();
  int pw_port = free_port();
  fs::path data_s = tmp.path() / "server_folder";
  test::ServerProcess theirs(data_s, {}, {"--plugin-worker-port", std::to_string(pw_port)});
  ASSERT_NE(theirs.port(), 0);
  const int port = theirs.port();
  ASSERT_EQ(test::request(port, "POST", "/api/plugin-worker/start", "{}", {}, true, 60000).status, 200);
  auto pw_pids = platform::user_pids_listening_on(pw_port);
  ASSERT_EQ(pw_pids.size(), 1u);
  const std::string banks_before = test::request(port, "GET", "/api/banks").body;

  fs::path fe = tmp.path() / "frontend";
  test::write_frontend(fe);
  std::string page = kOtherUsersPage;
  for (size_t at; (at = page.find("__PORT__")) != std::string::npos;) page.replace(at, 8, std::to_string(port));
  const fs::path report_file = tmp.path() / "report.json";
  page.replace(page.find("__REPORT__"), 10, report_file.string());
  test::write_file(fe / "index.html", page);
  fs::path data_g = tmp.path() / "window_folder";
  Child g;
  g.start(gui_options(x, data_g, port, fe, pw_port));
  std::optional<std::string> report;
  for (int i = 0; i < 900 && !g.proc->poll() && !report; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (fs::exists(report_file)) report = test::read_file(report_file);
  }
  ASSERT_TRUE(report) << g.all();
  Json r = Json::parse(*report);
  const std::string says = "端口 " + std::to_string(port) + " 上运行的是另一个数据目录（" + data_s.string() + "）";
  EXPECT_NE(r["info"]["port_problem"].get<std::string>().find(says), std::string::npos) << *report;
  EXPECT_EQ(r["health"], false) << *report;
  EXPECT_TRUE(g.wait_for_text(says, 60)) << g.all();
  EXPECT_EQ(g.all().find("检测到后端已在运行"), std::string::npos) << g.all();
  EXPECT_EQ(g.all().find("启动后端:"), std::string::npos) << g.all();
  EXPECT_EQ(g.all().find("启动 Plugin Worker:"), std::string::npos) << g.all();
  EXPECT_EQ(test::request(port, "GET", "/api/banks").body, banks_before);

  EXPECT_EQ(to_the_window(x, "close"), 0);
  auto st = g.proc->wait(30);
  ASSERT_TRUE(st) << g.all();
  EXPECT_EQ(st->code, 0) << g.all();
  // The other folder's server and plug-in worker are still there.
  EXPECT_FALSE(theirs.process().poll()) << g.all();
  EXPECT_EQ(platform::user_pids_listening_on(pw_port), pw_pids) << g.all();
  EXPECT_EQ(test::request(port, "GET", "/health").status, 200);
  EXPECT_EQ(test::read_file(data_s / "logs" / "server.log").find("停止 Plugin Worker"), std::string::npos);
}

// Another application's web server on the window's port (python's, else
// one of the test's own; neither answers as a server of ours): the window
// starts no server over it, tells the page at once why it cannot start its
// back end there, logs the same, and leaves that program running when it
// closes.
TEST(DesktopWindow, AForeignWebServerOnThePortIsNamedAtOnce) {
  if (!platform::web_window_available()) GTEST_SKIP() << "built without GTK/WebKitGTK";
  if (!on_path("xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
  test::TempDir tmp;
  XDisplay x;
  ASSERT_TRUE(x.start(tmp.path())) << x.xvfb.all();
  const int pw_port = free_port();
  fs::create_directories(tmp.path() / "site");
  Child web;
  std::unique_ptr<test::TinyHttpServer> own;
  int port = 0;
  if (on_path("python3")) {
    port = free_port();
    platform::ProcessOptions wo;
    wo.argv = {"python3", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(port)};
    wo.cwd = tmp.path() / "site";
    web.start(wo);
    for (int i = 0; i < 300 && !platform::loopback_port_accepts(port, 0.2); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(platform::loopback_port_accepts(port, 1.0)) << web.all();
  } else {
    own = std::make_unique<test::TinyHttpServer>([](const test::RecordedRequest&) {
      return test::CannedResponse{404, "Not Found", {{"Content-Type", "text/html"}}, "<h1>Not Found</h1>"};
    });
    port = own->port();
  }

  fs::path fe = tmp.path() / "frontend";
  test::write_frontend(fe);
  std::string page = kOtherUsersPage;
  for (size_t at; (at = page.find("__PORT__")) != std::string::npos;) page.replace(at, 8, std::to_string(port));
  const fs::path report_file = tmp.path() / "report.json";
  page.replace(page.find("__REPORT__"), 10, report_file.string());
  test::write_file(fe / "index.html", page);
  Child g;
  g.start(gui_options(x, tmp.path() / "data", port, fe, pw_port));
  std::optional<std::string> report;
  for (int i = 0; i < 900 && !g.proc->poll() && !report; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (fs::exists(report_file)) report = test::read_file(report_file);
  }
  ASSERT_TRUE(report) << g.all();
  Json r = Json::parse(*report);
  const std::string says = "端口 " + std::to_string(port) +
                           " 已被其他程序占用，本窗口无法在该端口启动后端。请关闭占用该端口的程序，或用 --port "
                           "指定其他端口后重新打开。";
  EXPECT_EQ(r["info"]["port_problem"], says) << *report;
  // At once: within 10 s of the page coming up, not after start attempts.
  ASSERT_TRUE(r["seen_ms"].is_number()) << *report;
  std::printf("the page was told %.0f ms after it came up\n", r["seen_ms"].get<double>());
  EXPECT_LT(r["seen_ms"].get<double>(), 10000.0) << *report;
  EXPECT_EQ(r["health"], false) << *report;
  EXPECT_TRUE(g.wait_for_text(says, 60)) << g.all();
  // No server was started over it (each would have exited at once).
  EXPECT_EQ(g.all().find("启动后端:"), std::string::npos) << g.all();
  EXPECT_EQ(g.all().find("Server 连续"), std::string::npos) << g.all();

  EXPECT_EQ(to_the_window(x, "close"), 0);
  auto st = g.proc->wait(30);
  ASSERT_TRUE(st) << g.all();
  EXPECT_EQ(st->code, 0) << g.all();
  if (web.proc) {
    EXPECT_FALSE(web.proc->poll()) << "the other program was ended";
  }
  EXPECT_TRUE(platform::loopback_port_accepts(port, 1.0));
}

// The window destroyed from outside (a window manager's forced removal)
// while the display stays: the program closes as with the close button,
// releasing the server it started.
TEST(DesktopWindow, AWindowDestroyedFromOutsideReleasesItsServer) {
  if (!platform::web_window_available()) GTEST_SKIP() << "built without GTK/WebKitGTK";
  if (!on_path("xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
  test::TempDir tmp;
  XDisplay x;
  ASSERT_TRUE(x.start(tmp.path())) << x.xvfb.all();
  int port = free_port();
  int pw_port = free_port();
  fs::path data = tmp.path() / "data_root";
  platform::ProcessOptions go = gui_options(x, data, port, fs::path(), pw_port);
  Child gui;
  gui.start(go);
  ASSERT_TRUE(gui.wait_for_text("后端启动成功", 90)) << gui.all();
  ASSERT_EQ(to_the_window(x, "destroy"), 0);
  auto st = gui.proc->wait(30);
  ASSERT_TRUE(st) << gui.all();
  EXPECT_EQ(st->code, 0) << gui.all();
  EXPECT_NE(gui.all().find("窗口已被外部销毁，按关闭窗口处理"), std::string::npos) << gui.all();
  EXPECT_TRUE(port_released(port, 20)) << gui.all();
  EXPECT_TRUE(port_released(pw_port, 20)) << gui.all();
  EXPECT_FALSE(fs::exists(data / "gui.lock"));
}

// The page takes plug-in changes when they happen. A plug-in's front-end
// script joins the page and beats (a user setting it rewrites every 200 ms);
// the page reports, at each load, which plug-in scripts it holds. Disabled
// through the server, the plug-in's script is gone from the page and its
// beat stops; enabled again it is back; uninstalled it is gone for good.
const char* kPluginPage = R"(<html><head><meta charset="utf-8"><title>plugins</title>
<style>/* __PLUGIN_STYLES__ */</style></head>
<body style="background:#e8e8f8;font:16px sans-serif"><h1>澜岫题库 · plug-ins</h1><pre id="out">…</pre>
<script>
window.pluginsHere = [];
// __PLUGIN_SCRIPTS__
</script>
<script>
(async function () {
  var report = {loaded: Date.now() + '-' + Math.random(), plugins: window.pluginsHere};
  document.getElementById('out').textContent = JSON.stringify(report);
  await window.larkspan.api.set_user_setting('page_report', JSON.stringify(report));
})();
</script></body></html>
)";

const char* kBeatingScript = R"(window.pluginsHere.push('beater');
var beats = 0;
setInterval(function () { window.larkspan.api.set_user_setting('beater_beat', String(++beats) + '-' + Date.now()); }, 200);
)";

TEST(DesktopWindow, APluginDisabledOrUninstalledLeavesThePageAtOnce) {
  if (!platform::web_window_available()) GTEST_SKIP() << "built without GTK/WebKitGTK";
  if (!on_path("xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
  test::TempDir tmp;
  fs::path data = tmp.path() / "data_root";
  fs::path fe = tmp.path() / "frontend";
  test::write_frontend(fe);
  test::write_file(fe / "index.html", kPluginPage);
  fs::path plugin = data / "plugins" / "beater";
  test::write_file(plugin / "manifest.json",
                   R"({"name": "beater", "version": "1.0.0", "frontend": {"pages": [{"id": "p"}]}})");
  test::write_file(plugin / "__init__.lua", "return {register = function(registry) end}");
  test::write_file(plugin / "frontend" / "app.js", kBeatingScript);
  test::write_file(plugin / "frontend" / "look.css", "body { color: #123456; }");

  XDisplay x;
  ASSERT_TRUE(x.start(tmp.path())) << x.xvfb.all();
  int port = free_port();
  int pw_port = free_port();
  Child gui;
  gui.start(gui_options(x, data, port, fe, pw_port));
  fs::path db = data / "data" / "user_config.db";

  // The page's report once it differs from `before`, the plug-ins it lists.
  auto next_report = [&](const std::string& before, int seconds) -> std::optional<Json> {
    for (int i = 0; i < seconds * 10 && !gui.proc->poll(); ++i) {
      auto r = setting(db, "page_report");
      if (r && *r != before) return Json::parse(*r);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
  };
  // Whether the plug-in's beat goes on over a second and a half.
  auto beating = [&] {
    auto first = setting(db, "beater_beat");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return setting(db, "beater_beat") != first;
  };
  auto page_says = [&](const std::optional<Json>& r) { return r ? (*r)["plugins"] : Json("no report"); };
  // Whether the plug-in's script beat after the page of `report` loaded, as
  // seen a second and a half later. A beat the page before it made can still
  // land after the new page's report (the writes wait their turn for the
  // settings file), so each beat is told by when it was made.
  auto beat_after = [&](const Json& report) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto beat = setting(db, "beater_beat");
    if (!beat) return false;
    const auto made = std::stoll(beat->substr(beat->find('-') + 1));
    const auto loaded = std::stoll(report["loaded"].get<std::string>());
    return made > loaded;
  };

  auto first = next_report("", 90);
  ASSERT_TRUE(first) << gui.all();
  EXPECT_EQ(page_says(first), Json::array({"beater"})) << gui.all();
  EXPECT_TRUE(beating());
  // The server the window started knows the plug-in.
  bool listed = false;
  for (int i = 0; i < 600 && !listed; ++i) {
    auto list = test::request(port, "GET", "/api/plugins");
    listed = list.status == 200 && list.body.find("\"beater\"") != std::string::npos;
    if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(listed) << gui.all();

  auto disabled = test::request(port, "POST", "/api/plugins/beater/disable", "{}");
  ASSERT_EQ(disabled.status, 200) << disabled.body;
  auto without = next_report(first->dump(), 30);
  ASSERT_TRUE(without) << gui.all();
  EXPECT_EQ(page_says(without), Json::array()) << gui.all();
  EXPECT_FALSE(beat_after(*without));
  EXPECT_NE(gui.all().find("插件已变化，重新载入窗口页面"), std::string::npos) << gui.all();

  auto enabled = test::request(port, "POST", "/api/plugins/beater/enable", "{}");
  ASSERT_EQ(enabled.status, 200) << enabled.body;
  auto back = next_report(without->dump(), 30);
  ASSERT_TRUE(back) << gui.all();
  EXPECT_EQ(page_says(back), Json::array({"beater"})) << gui.all();
  EXPECT_TRUE(beating());

  auto removed = test::request(port, "DELETE", "/api/plugins/beater", "", {}, true, 60000);
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_FALSE(fs::exists(plugin));
  auto gone = next_report(back->dump(), 30);
  ASSERT_TRUE(gone) << gui.all();
  EXPECT_EQ(page_says(gone), Json::array()) << gui.all();
  EXPECT_FALSE(beat_after(*gone));

  EXPECT_EQ(to_the_window(x, "close"), 0);
  auto st = gui.proc->wait(20);
  ASSERT_TRUE(st) << gui.all();
  EXPECT_EQ(st->code, 0) << gui.all();
}
