// What the plug-in worker tests share: a real larkspan-plugin-worker child on
// an ephemeral loopback port with its log lines collected, started with the
// tests' forwarder key, a plain HTTP/1.1 client that keeps its connection
// open between requests and sends that key as the server's forwarder does,
// and the sample Lua plug-ins written into the worker's data folder.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "larkspan/common/json.h"
#include "larkspan/common/regex.h"
#include "larkspan/common/strings.h"
#include "larkspan/launcher/plugin_worker_key.h"
#include "larkspan/platform/process.h"
#include "support/temp_dir.h"

namespace larkspan::test {

namespace fs = std::filesystem;

// The forwarder key every WorkerChild is started with (unless the test gives
// the worker's environment one of its own).
inline constexpr const char* kTestForwarderKey = "5e1f0c0ffee5e1f0c0ffee5e1f0c0ffee";

struct HttpAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (str::iequals_ascii(k, name)) return v;
    return std::nullopt;
  }
  Json json() const { return loads(body); }
};

// One TCP connection to 127.0.0.1:port; requests go out one after another on it.
class HttpClient {
 public:
  explicit HttpClient(int port) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{15, 0};  // a broken server fails the test instead of hanging it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd_);
      fd_ = -1;
      throw std::runtime_error("connect failed");
    }
  }
  ~HttpClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request. Unless `headers` names one, a Host for the worker's
  // port and the tests' forwarder key are sent (a key header with an empty
  // value: none at all); a body gets its Content-Length.
  void send(const std::string& method, const std::string& target, const std::string& body = "",
            std::vector<std::pair<std::string, std::string>> headers = {}) {
    bool has_host = false, has_key = false;
    for (const auto& [k, v] : headers) {
      has_host = has_host || str::iequals_ascii(k, "Host");
      has_key = has_key || str::iequals_ascii(k, launcher::kForwarderKeyHeader);
    }
    std::string out = method + " " + target + " HTTP/1.1\r\n";
    if (!has_host) out += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    if (!has_key) out += std::string(launcher::kForwarderKeyHeader) + ": " + kTestForwarderKey + "\r\n";
    for (const auto& [k, v] : headers)
      if (!(v.empty() && str::iequals_ascii(k, launcher::kForwarderKeyHeader))) out += k + ": " + v + "\r\n";
    if (!body.empty()) out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n" + body;
    ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL);
  }
  void send_raw(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Reads one answer (Content-Length framed; none means no body).
  HttpAnswer receive() {
    while (buf_.find("\r\n\r\n") == std::string::npos)
      if (!fill()) throw std::runtime_error("connection closed before an answer head: " + buf_);
    size_t end = buf_.find("\r\n\r\n");
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    HttpAnswer a;
    auto lines = str::split(head, "\r\n");
    a.status = std::stoi(lines[0].substr(9, 3));
    status_lines_.push_back(lines[0]);
    for (size_t i = 1; i < lines.size(); ++i) {
      auto c = lines[i].find(':');
      a.headers.emplace_back(lines[i].substr(0, c), str::trim_ascii(lines[i].substr(c + 1)));
    }
    size_t n = a.header("Content-Length") ? std::stoul(*a.header("Content-Length")) : 0;
    while (buf_.size() < n)
      if (!fill()) throw std::runtime_error("connection closed inside a body");
    a.body = buf_.substr(0, n);
    buf_.erase(0, n);
    last_raw_ = head + "\r\n\r\n" + a.body;
    return a;
  }
  HttpAnswer request(const std::string& method, const std::string& target, const std::string& body = "",
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
    send(method, target, body, std::move(headers));
    return receive();
  }
  // True when the server has closed the connection (nothing more to read).
  bool closed_by_peer() {
    return buf_.empty() && !fill();
  }
  const std::vector<std::string>& status_lines() const { return status_lines_; }
  // The last answer exactly as it came: head, blank line, body.
  const std::string& last_raw() const { return last_raw_; }

 private:
  bool fill() {
    char tmp[65536];
    ssize_t got = ::recv(fd_, tmp, sizeof tmp, 0);
    if (got <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(got));
    return true;
  }
  int fd_ = -1;
  int port_;
  std::string buf_;
  std::vector<std::string> status_lines_;
  std::string last_raw_;
};

inline HttpAnswer http(int port, const std::string& method, const std::string& target, const std::string& body = "",
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpClient c(port);
  return c.request(method, target, body, std::move(headers));
}

// A running larkspan-plugin-worker with its standard error collected line by line.
class WorkerChild {
 public:
  WorkerChild(const fs::path& data_dir, std::vector<std::string> extra = {}, int port = 0,
              std::map<std::string, std::string> env = {}) {
    platform::ProcessOptions o;
    o.env_add = std::move(env);
    o.env_add.emplace(launcher::kPluginWorkerKeyEnv, kTestForwarderKey);
    o.argv = {std::string(LARKSPAN_BIN_DIR) + "/larkspan-plugin-worker", "--port", std::to_string(port),
              "--data-dir", data_dir.string()};
    o.argv.insert(o.argv.end(), extra.begin(), extra.end());
    o.stdout_mode = platform::StreamMode::Null;
    proc_ = platform::Process::spawn(o);
    reader_ = std::thread([this] {
      proc_->read_lines(platform::Stream::Stderr, [this](std::string_view line) {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.emplace_back(line);
        cv_.notify_all();
      });
      std::lock_guard<std::mutex> lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~WorkerChild() {
    // A stop first, so the worker ends its own task children too.
    if (!proc_->poll()) {
      proc_->terminate();
      if (!proc_->wait(10)) proc_->kill_tree();
      proc_->wait(10);
    }
    if (reader_.joinable()) reader_.join();
  }
  WorkerChild(const WorkerChild&) = delete;
  WorkerChild& operator=(const WorkerChild&) = delete;

  // Waits for the ready line and returns the port the worker bound; 0 when
  // the worker ended (or did not get ready in time) instead.
  int wait_ready(double seconds = 30) {
    static const Regex bound(R"(HTTP Server 已启动: http://127\.0\.0\.1:(\d+))");
    if (!wait_for("Plugin Worker 就绪", seconds)) return 0;
    for (const auto& l : lines())
      if (auto m = bound.search(l)) return port_ = std::stoi(m->str(1));
    return 0;
  }
  // Waits until a collected line contains `text`; false when the time passes
  // or the worker's output ends first.
  bool wait_for(const std::string& text, double seconds = 20) {
    std::unique_lock<std::mutex> lock(mu_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      for (const auto& l : lines_)
        if (l.find(text) != std::string::npos) return true;
      if (ended_) return false;
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) return false;
    }
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  size_t count(const std::string& text) const {
    size_t n = 0;
    for (const auto& l : lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  std::string log_text() const { return str::join(lines(), "\n"); }
  int port() const { return port_; }
  platform::Process& proc() { return *proc_; }
  void signal(int sig) { ::kill(static_cast<pid_t>(proc_->pid()), sig); }
  std::optional<platform::ExitStatus> wait_exit(double seconds) {
    auto st = proc_->wait(seconds);
    if (st && reader_.joinable()) reader_.join();
    return st;
  }

 private:
  std::shared_ptr<platform::Process> proc_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  int port_ = 0;
};

// Writes a plug-in folder (manifest and entry file) under <data>/plugins.
inline void write_plugin(const fs::path& data_dir, const std::string& name, const std::string& code,
                         const std::string& manifest_extra = "") {
  write_file(data_dir / "plugins" / name / "manifest.json",
             R"({"name": ")" + name + R"(", "version": "1.0.0")" + manifest_extra + "}");
  write_file(data_dir / "plugins" / name / "__init__.lua", code);
}

// Polls `pred` every 50 ms for up to `seconds`.
template <class Pred>
bool eventually(Pred pred, double seconds = 20) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

}  // namespace larkspan::test
