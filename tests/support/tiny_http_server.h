// A tiny HTTP/1.0 server on an ephemeral loopback port for tests: answers
// each request with the response the handler returns and records what it got.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace larkspan::test {

struct RecordedRequest {
  std::string method, target, headers_text, body;
  bool has_header(const std::string& name_value_prefix) const;  // e.g. "content-type: text/plain"
};

struct CannedResponse {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class TinyHttpServer {
 public:
  explicit TinyHttpServer(std::function<CannedResponse(const RecordedRequest&)> handler);
  ~TinyHttpServer();
  int port() const { return port_; }
  std::vector<RecordedRequest> requests() const;

 private:
  void serve();
  std::function<CannedResponse(const RecordedRequest&)> handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace larkspan::test
