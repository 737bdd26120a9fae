// CORS as a real browser applies it: headless Chromium loads a page from a
// second loopback port whose script calls the server; only the server's own
// pages and the desktop window's page server may use it. Slow-ish (one
// browser start per page); skipped when Chromium is not installed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <functional>

#include "../server_harness.h"
#include "larkspan/http/trusted_origins.h"

namespace larkspan::test {
namespace {

namespace fs = std::filesystem;

// Serves one page and collects what the page reports back on /report?r=...
class PageServer {
 public:
  PageServer(const std::string& address, std::string page) : page_(std::move(page)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~PageServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  std::optional<std::string> wait_report(int seconds) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return report_.has_value(); });
    return report_;
  }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[8192];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t got = ::recv(c, buf, sizeof buf, 0);
        if (got <= 0) break;
        req.append(buf, static_cast<size_t>(got));
      }
      std::string target = req.substr(req.find(' ') + 1);
      target = target.substr(0, target.find(' '));
      std::string body = "", type = "text/plain";
      if (target == "/page.html") {
        body = page_;
        type = "text/html; charset=utf-8";
      } else if (target.rfind("/report?r=", 0) == 0) {
        std::lock_guard<std::mutex> lock(mu_);
        report_ = percent_decode(target.substr(10));
        cv_.notify_all();
      }
      std::string answer = "HTTP/1.0 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
      ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  static std::string percent_decode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size()) {
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  }
  std::string page_;
  int fd_ = -1, port_ = 0;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> report_;
};

// A page that tries what a page of another program must not do: read a file
// through read-txt, write one through save-txt, create a bank, change a
// setting; it reports what it got.
std::string page_for(int api_port, const fs::path& secret, const fs::path& planted) {
  std::string api = "http://127.0.0.1:" + std::to_string(api_port);
  return R"(<!DOCTYPE html><html><body><script>
async function call(method, path, body) {
  try {
    const init = {method};
    if (body !== undefined) { init.headers = {'Content-Type': 'application/json'}; init.body = JSON.stringify(body); }
    const r = await fetch(')" + api + R"(' + path, init);
    const j = await r.json();
    return j.success ? (j.data === null ? j.message : j.data) : 'refused ' + r.status;
  } catch (e) { return 'blocked'; }
}
async function run() {
  const out = {};
  out.health = await call('GET', '/health');
  out.read = await call('POST', '/api/config/read-txt', {path: ')" + secret.string() + R"('});
  out.save = await call('POST', '/api/config/save-txt', {path: ')" + planted.string() + R"(', content: 'x'});
  out.bank = await call('POST', '/api/banks/create', {name: '网页建的题库', subject: ''});
  out.put = await call('PUT', '/api/settings', {theme: 'from-browser'});
  await fetch('/report?r=' + encodeURIComponent(JSON.stringify(out)));
}
run();
</script></body></html>)";
}

// Headless Chromium on `url`, with a profile of its own.
std::shared_ptr<platform::Process> open_browser(const TempDir& profile, const std::string& url) {
  platform::ProcessOptions o;
  o.argv = {"/usr/bin/chromium", "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile.path().string()};
  if (::geteuid() == 0) o.argv.push_back("--no-sandbox");
  o.argv.push_back(url);
  o.stdout_mode = platform::StreamMode::Null;
  o.stderr_mode = platform::StreamMode::Null;
  return platform::Process::spawn(o);
}

void close_browser(const std::shared_ptr<platform::Process>& browser) {
  browser->kill_tree();
  browser->wait(10.0);
}

// Serves the page from a port of this test's own (another local web server),
// opens it in Chromium and returns its report. `as_window`: the port is
// recorded as the desktop window's page server in the server's data folder.
Json run_page(const std::string& page_address, const ServerProcess& server, const fs::path& home, bool as_window,
              const fs::path& secret, const fs::path& planted) {
  PageServer pages(page_address, page_for(server.port(), secret, planted));
  if (!pages.ok()) return "no page server";
  const std::string origin = "http://" + page_address + ":" + std::to_string(pages.port());
  if (as_window) server::publish_window_origin(home, origin);
  TempDir profile("larkspan_chromium_");
  auto browser = open_browser(profile, origin + "/page.html");
  auto report = pages.wait_report(60);
  close_browser(browser);
  if (as_window) server::withdraw_window_origin(home, origin);
  return report ? Json::parse(*report) : Json("no report");
}

TEST(Browser, OnlyOurOwnPagesReachTheServer) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  TempDir home;
  ServerProcess server(home.path());
  ASSERT_NE(server.port(), 0);
  const fs::path secret = home.path() / "secret.txt", planted = home.path() / "planted.txt";
  write_file(secret, "教师的私人笔记");
  auto banks = [&] { return request(server.port(), "GET", "/api/banks").json()["data"].size(); };
  auto theme = [&] { return request(server.port(), "GET", "/api/settings").json()["data"].value("theme", ""); };
  const size_t banks_before = banks();

  // Pages of another local web server, on another port of 127.0.0.1 or on
  // another loopback address: the browser gets no answer it may read, and
  // the preflight keeps every request with a body from being sent.
  for (const char* address : {"127.0.0.1", "127.0.0.2"}) {
    Json foreign = run_page(address, server, home.path(), false, secret, planted);
    SCOPED_TRACE(address);
    for (const char* key : {"health", "read", "save", "bank", "put"}) EXPECT_EQ(foreign[key], "blocked") << key;
  }
  EXPECT_FALSE(fs::exists(planted));
  EXPECT_EQ(banks(), banks_before);
  EXPECT_NE(theme(), "from-browser");

  // The desktop window's page server, recorded as such: its page works.
  Json window = run_page("127.0.0.1", server, home.path(), true, secret, planted);
  EXPECT_EQ(window["health"]["status"], "ok") << window.dump();
  EXPECT_EQ(window["read"]["content"], "教师的私人笔记") << window.dump();
  EXPECT_TRUE(fs::exists(planted));
  EXPECT_EQ(banks(), banks_before + 1);
  EXPECT_EQ(theme(), "from-browser");
}

// The add-in page stores the word after "?" as the theme once it runs. Framed
// by a page of its own origin it runs; framed by another site it never does.
TEST(Browser, OnlyTheAddinsOwnOriginMayFrameIt) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  TempDir home;
  fs::path addin = home.path() / "addin";
  write_file(addin / "inner.html",
             "<!DOCTYPE html><html><body><script>fetch('/api/settings', {method: 'PUT', headers: "
             "{'Content-Type': 'application/json'}, body: JSON.stringify({theme: location.search.slice(1)})});"
             "</script></body></html>");
  write_file(addin / "outer.html", "<!DOCTYPE html><html><body><iframe src=\"inner.html?same\"></iframe></body></html>");
  ServerProcess server(home.path(), {{"LARKSPAN_ADDIN_DIR", addin.string()}});
  ASSERT_NE(server.port(), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  auto theme = [&] { return request(server.port(), "GET", "/api/settings").json()["data"].value("theme", ""); };

  // Another site frames the add-in, then reports once the frame had time to run.
  PageServer foreign("127.0.0.2", "<!DOCTYPE html><html><body><iframe src=\"" + base +
                                      "/wps-addin/inner.html?foreign\"></iframe><script>window.addEventListener("
                                      "'load', function() { setTimeout(function() { fetch('/report?r=loaded'); }, "
                                      "1500); });</script></body></html>");
  ASSERT_TRUE(foreign.ok());
  {
    TempDir profile("larkspan_chromium_");
    auto browser = open_browser(profile, "http://127.0.0.2:" + std::to_string(foreign.port()) + "/page.html");
    EXPECT_EQ(foreign.wait_report(60), "loaded");
    close_browser(browser);
  }
  EXPECT_NE(theme(), "foreign");

  TempDir profile("larkspan_chromium_");
  auto browser = open_browser(profile, base + "/wps-addin/outer.html");
  bool ran = false;
  for (int i = 0; i < 600 && !ran; ++i) {
    ran = theme() == "same";
    if (!ran) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  close_browser(browser);
  EXPECT_TRUE(ran) << "a frame of the add-in's own origin runs";
}

}  // namespace
}  // namespace larkspan::test
