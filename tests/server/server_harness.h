// A real larkspan-server child on an ephemeral loopback port with its own
// data folder, and a raw-socket HTTP client for it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "larkspan/common/json.h"
#include "larkspan/platform/process.h"
#include "support/loopback_listener.h"
#include "support/temp_dir.h"

namespace larkspan::test {

struct HttpReply {
  std::string raw;
  std::string status_line;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() != name.size()) continue;
      bool eq = true;
      for (size_t i = 0; i < k.size(); ++i) eq = eq && std::tolower(k[i]) == std::tolower(name[i]);
      if (eq) return v;
    }
    return std::nullopt;
  }
  std::vector<std::string> header_names() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) out.push_back(k);
    return out;
  }
  Json json() const { return Json::parse(body); }
};

inline HttpReply parse_reply(const std::string& raw) {
  HttpReply r;
  r.raw = raw;
  size_t end = raw.find("\r\n\r\n");
  std::string head = raw.substr(0, end);
  r.body = end == std::string::npos ? "" : raw.substr(end + 4);
  size_t pos = 0;
  bool first = true;
  while (pos <= head.size()) {
    size_t nl = head.find("\r\n", pos);
    std::string line = head.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (first) {
      r.status_line = line;
      if (line.size() >= 12) r.status = std::stoi(line.substr(9, 3));
      first = false;
    } else if (!line.empty()) {
      size_t c = line.find(':');
      std::string v = line.substr(c + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.headers.emplace_back(line.substr(0, c), v);
    }
    if (nl == std::string::npos) break;
    pos = nl + 2;
  }
  return r;
}

// Everything the peer sends until it closes, or until nothing arrives for
// `timeout_ms`.
inline std::string read_until_closed(int fd, int timeout_ms) {
  std::string raw;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) break;
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got <= 0) break;
    raw.append(buf, static_cast<size_t>(got));
  }
  return raw;
}

// Sends the bytes as they are and reads until the server closes. The wait for
// each part of the answer is generous, since a large request on a busy
// machine may take long; a server that never answers is caught by the test's
// own time-out.
inline HttpReply send_raw(int port, const std::string& bytes, int timeout_ms = 120000) {
  int fd = connect_loopback(port);
  if (fd < 0) return {};
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t w = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  std::string raw = read_until_closed(fd, timeout_ms);
  ::close(fd);
  return parse_reply(raw);
}

// Sends `head` (a request head ending in a blank line), then streams
// `body_bytes` bytes of 'x' in 1 MiB chunks from a second thread while this
// one reads the answer; the sender stops when the server closes. The body is
// never held whole.
inline HttpReply send_streamed(int port, const std::string& head, size_t body_bytes, int timeout_ms = 60000) {
  int fd = connect_loopback(port);
  if (fd < 0) return {};
  if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
    ::close(fd);
    return {};
  }
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    const std::string chunk(1 << 20, 'x');
    size_t left = body_bytes;
    while (left > 0 && !stop) {
      size_t n = std::min(left, chunk.size());
      ssize_t w = ::send(fd, chunk.data(), n, MSG_NOSIGNAL);
      if (w <= 0) break;
      left -= static_cast<size_t>(w);
    }
  });
  std::string raw = read_until_closed(fd, timeout_ms);
  stop = true;
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  ::close(fd);
  return parse_reply(raw);
}

// A request with Host 127.0.0.1:<port>, the given extra headers and body
// (Content-Length added when a body is given). The answer is awaited for at
// most `timeout_ms` of silence.
inline HttpReply request(int port, const std::string& method, const std::string& target,
                         const std::string& body = "",
                         const std::vector<std::pair<std::string, std::string>>& headers = {},
                         bool json_type = true, int timeout_ms = 20000) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (!body.empty()) {
    if (json_type) req += "Content-Type: application/json\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "Connection: close\r\n\r\n" + body;
  return send_raw(port, req, timeout_ms);
}

// The status answer of a queued task once it is done or has failed (or the
// last one seen when it is still running after `limit`).
inline Json wait_task_status(int port, const std::string& task_id,
                             std::chrono::milliseconds limit = std::chrono::minutes(5)) {
  Json st;
  const auto until = std::chrono::steady_clock::now() + limit;
  do {
    st = request(port, "GET", "/api/task/" + task_id + "/status").json();
    const std::string s = st.contains("data") ? st["data"].value("status", "") : "";
    if (s == "done" || s == "error") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  } while (std::chrono::steady_clock::now() < until);
  return st;
}

inline std::vector<std::string> str_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// A loopback port that was free a moment ago (bound on port 0, then released).
inline int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
    port = ntohs(sa.sin_port);
  ::close(fd);
  return port;
}

inline std::filesystem::path server_exe() { return std::filesystem::path(LARKSPAN_BIN_DIR) / "larkspan-server"; }

class ServerProcess {
 public:
  // Starts the server with --port 0 (or `port`) on `data_dir`, in the working
  // folder `cwd` (the test's own when empty); waits for the banner.
  explicit ServerProcess(const std::filesystem::path& data_dir, std::map<std::string, std::string> env = {},
                         std::vector<std::string> extra_args = {}, int port = 0,
                         const std::filesystem::path& cwd = {}) {
    platform::ProcessOptions o;
    o.cwd = cwd;
    o.argv = {server_exe().string(), "--port", std::to_string(port), "--data-dir", data_dir.string()};
    // The plug-in worker's port of its own, so that no test ever touches 19275.
    if (std::find(extra_args.begin(), extra_args.end(), "--plugin-worker-port") == extra_args.end()) {
      pw_port_ = free_loopback_port();
      o.argv.push_back("--plugin-worker-port");
      o.argv.push_back(std::to_string(pw_port_));
    }
    for (auto& a : extra_args) o.argv.push_back(a);
    o.env_add = std::move(env);
    o.env_add["LARKSPAN_UPDATE_URL"] = o.env_add.count("LARKSPAN_UPDATE_URL") ? o.env_add["LARKSPAN_UPDATE_URL"] : "";
    proc_ = platform::Process::spawn(o);
    out_thread_ = proc_->forward_lines(platform::Stream::Stdout, [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
      const std::string key = "Server starting on http://127.0.0.1:";
      if (line.substr(0, key.size()) == key) port_ = std::stoi(std::string(line.substr(key.size())));
      cv_.notify_all();
    });
    err_thread_ = proc_->forward_lines(platform::Stream::Stderr, [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      err_lines_.emplace_back(line);
    });
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [this] { return port_ != 0; });
  }
  ~ServerProcess() { stop(); }

  int port() const { return port_; }
  // The --plugin-worker-port the harness chose (0 when the caller gave one).
  int plugin_worker_port() const { return pw_port_; }
  platform::Process& process() { return *proc_; }

  // SIGTERM, then the exit status.
  std::optional<platform::ExitStatus> stop() {
    if (!stopped_) {
      stopped_ = true;
      proc_->terminate();
      status_ = proc_->wait(10.0);
      if (!status_) {
        proc_->kill();
        status_ = proc_->wait(5.0);
      }
      if (out_thread_.joinable()) out_thread_.join();
      if (err_thread_.joinable()) err_thread_.join();
    }
    return status_;
  }
  std::vector<std::string> stdout_lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  std::vector<std::string> stderr_lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return err_lines_;
  }

 private:
  std::shared_ptr<platform::Process> proc_;
  std::thread out_thread_, err_thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_, err_lines_;
  int port_ = 0;
  int pw_port_ = 0;
  bool stopped_ = false;
  std::optional<platform::ExitStatus> status_;
};

}  // namespace larkspan::test
