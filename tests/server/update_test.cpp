// The update check against a stand-in update server on a loopback port.
#include <gtest/gtest.h>

#include <atomic>

#include "server_harness.h"

namespace larkspan::test {
namespace {

// Answers every request with the current canned answer.
class CannedServer {
 public:
  // Port 0, left by the zeroed address, lets the system pick a free port, which getsockname reads
  // back. The socket listens before the thread starts, so a client may connect as soon as the
  // constructor returns.
  CannedServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // The flag is looked at only after accept returns, so a stop needs one more connection to
        // be noticed.
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        std::string req;
        char buf[4096];
        // Reads up to the blank line that ends the headers; a request body is not waited for. A
        // peer that closes early still gets an answer.
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t got = ::recv(c, buf, sizeof buf, 0);
          if (got <= 0) break;
          req.append(buf, static_cast<size_t>(got));
        }
        {
          // Stored before the answer goes out, so a test that has its reply finds the request that
          // led to it in last_request().
          std::lock_guard<std::mutex> lock(mu_);
          last_request_ = req;
        }
        // A copy taken under the lock, so set() is not held up by a slow send.
        std::string answer = current();
        ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::shutdown(c, SHUT_WR);
        ::recv(c, buf, sizeof buf, 0);
        ::close(c);
      }
    });
  }
  // The order matters: the flag is set first, then a connection of our own wakes the blocked
  // accept, and the listening socket is closed only once the thread has ended.
  ~CannedServer() {
    stop_ = true;
    ::close(connect_loopback(port_));
    thread_.join();
    ::close(fd_);
  }
  // Each extra header must bring its own "\r\n", since it is pasted in just before Content-Length.
  // The answer stays in force until the next call.
  void set(int status, const std::string& body, const std::string& extra_headers = "") {
    std::lock_guard<std::mutex> lock(mu_);
    answer_ = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" + extra_headers +
              "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }
  std::string current() {
    std::lock_guard<std::mutex> lock(mu_);
    return answer_;
  }
  std::string last_request() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_request_;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  // Both are shared with the accept thread and guarded by mu_.
  std::string answer_, last_request_;
};

TEST(UpdateCheck, ReadsTheReleaseDocument) {
  // Declared before the server under test, so it is destroyed after it and outlives its requests.
  CannedServer upstream;
  TempDir dir;
  std::string url = "http://127.0.0.1:" + std::to_string(upstream.port()) + "/updates/latest.json";
  ServerProcess server(dir.path(), {{"LARKSPAN_UPDATE_URL", url}});
  ASSERT_NE(server.port(), 0);
  auto check = [&] {
    auto r = request(server.port(), "GET", "/api/check-update");
    EXPECT_EQ(r.status, 200);
    auto j = r.json();
    EXPECT_EQ(j["success"], true);
    return j["data"];
  };

  upstream.set(200, R"({"version": "0.5.14", "release_date": "2026-12-01", "download_url": "https://x/y.exe",
                        "changelog": "- Fixed A\n\n  - Added B  ", "file_size": 1024, "file_md5": "abc", "extra": 1})");
  // Compared as text, so the order of members counts too. The unknown "extra" is dropped, the
  // absent minimum version becomes null, and the changelog's three lines give two entries: the
  // blank one goes, as do the dashes and outer spaces.
  EXPECT_EQ(dumps_utf8(check()),
            R"({"has_update": true, "is_required": false, "current_version": "0.5.13", "latest_version": "0.5.14", )"
            R"("release_date": "2026-12-01", "download_url": "https://x/y.exe", "changelog": "- Fixed A\n\n  - Added B  ", )"
            R"("changelog_lines": ["Fixed A", "Added B"], "min_required_version": null, "file_size": 1024, "file_md5": "abc"})");
  EXPECT_NE(upstream.last_request().find("User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64)"), std::string::npos);
  EXPECT_NE(upstream.last_request().find("Accept: application/json"), std::string::npos);

  struct Case {
    int status;
    std::string body;
    std::string headers;
    std::string want;  // the expected "error", or "" for a read document
    bool has_update = false, is_required = false;
  };
  // The running version is 0.5.13: an equal version is no update, yet a minimum of 0.5.14 still
  // makes one required. The 404 and byte-order-mark rows offer 9.9.9, so reading them by mistake
  // would show as an update.
  const std::vector<Case> cases = {
      {200, R"({"version": "0.5.13", "min_required_version": "0.5.14"})", "", "", false, true},
      {200, R"({"version": 6, "min_required_version": ""})", "", "", false, false},
      {200, R"({"version": "0.6"})", "", "", false, false},
      {404, R"({"version": "9.9.9"})", "", "检查更新失败，请稍后重试"},
      {204, "", "", "服务器返回 204"},
      {200, "[1, 2]", "", "版本信息格式错误"},
      {200, R"({"release_date": "x"})", "", "版本信息格式错误"},
      {200, "\xEF\xBB\xBF{\"version\": \"9.9.9\"}", "", "检查更新失败，请稍后重试"},
      {200, "not json", "", "检查更新失败，请稍后重试"},
      // Redirects may lead to https addresses only.
      {302, "", "Location: http://127.0.0.1:1/latest.json\r\n", "检查更新失败，请稍后重试"},
  };
  for (const auto& c : cases) {
    upstream.set(c.status, c.body, c.headers);
    auto d = check();
    if (c.want.empty()) {
      EXPECT_FALSE(d.contains("error")) << c.body;
      EXPECT_EQ(d["has_update"], c.has_update) << c.body;
      EXPECT_EQ(d["is_required"], c.is_required) << c.body;
    } else {
      // The whole object is compared, so a failed check may carry no other member, such as
      // latest_version.
      EXPECT_EQ(dumps_utf8(d), dumps_utf8(Json{{"has_update", false}, {"current_version", "0.5.13"}, {"error", c.want}}))
          << c.status << " " << c.body;
    }
  }
}

TEST(UpdateCheck, NoAddressOrAPlainHttpAddressElsewhereIsNoCheck) {
  for (std::string url : {"", "http://updates.example.org/updates/latest.json", "file:///etc/hostname"}) {
    TempDir dir;
    // The address is handed over in the environment at start, hence a new server for each one.
    ServerProcess server(dir.path(), {{"LARKSPAN_UPDATE_URL", url}});
    ASSERT_NE(server.port(), 0);
    auto d = request(server.port(), "GET", "/api/check-update").json()["data"];
    EXPECT_EQ(d["error"], "检查更新失败，请稍后重试") << url;
  }
}

}  // namespace
}  // namespace larkspan::test
