// CORS as a real browser applies it: headless Chromium loads a page from a
// second loopback port whose script calls the server. Slow-ish (one browser
// start per page); skipped when Chromium is not installed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <functional>

#include "../server_harness.h"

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

std::string page_for(int api_port) {
  std::string api = "http://127.0.0.1:" + std::to_string(api_port);
  return R"(<!DOCTYPE html><html><body><script>
async function run() {
  const out = {};
  try {
    const r = await fetch(')" + api + R"(/health');
    const j = await r.json();
    out.health = j.data.status;
  } catch (e) { out.health = 'blocked'; }
  try {
    const r = await fetch(')" + api + R"(/api/settings', {method: 'PUT',
        headers: {'Content-Type': 'application/json'}, body: JSON.stringify({theme: 'from-browser'})});
    const j = await r.json();
    out.put = j.message;
  } catch (e) { out.put = 'blocked'; }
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

std::string run_page(const std::string& page_address, int api_port) {
  PageServer pages(page_address, page_for(api_port));
  if (!pages.ok()) return "no page server";
  TempDir profile("larkspan_chromium_");
  auto browser = open_browser(profile, "http://" + page_address + ":" + std::to_string(pages.port()) + "/page.html");
  auto report = pages.wait_report(60);
  close_browser(browser);
  return report.value_or("no report");
}

TEST(Browser, CorsInHeadlessChromium) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  TempDir home;
  ServerProcess server(home.path());
  ASSERT_NE(server.port(), 0);

  // An admitted origin: http://127.0.0.1:<another port>.
  auto admitted = Json::parse(run_page("127.0.0.1", server.port()));
  EXPECT_EQ(admitted["health"], "ok");
  EXPECT_EQ(admitted["put"], "设置已更新");
  auto theme = request(server.port(), "GET", "/api/settings").json()["data"]["theme"];
  EXPECT_EQ(theme, "from-browser");

  // Another loopback address is not an admitted origin: the browser refuses
  // both answers and the preflight keeps the PUT from being sent.
  request(server.port(), "PUT", "/api/settings", R"({"theme": "before"})");
  auto refused = Json::parse(run_page("127.0.0.2", server.port()));
  EXPECT_EQ(refused["health"], "blocked");
  EXPECT_EQ(refused["put"], "blocked");
  EXPECT_EQ(request(server.port(), "GET", "/api/settings").json()["data"]["theme"], "before");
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
