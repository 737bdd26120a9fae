// The HTTP layer's threads on a real loopback socket: however its threads are
// kept between connections, every connection is served at once, on a thread
// of its own, never queued behind another one still being answered.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "larkspan/http/http_server.h"
#include "larkspan/http/request.h"
#include "server_harness.h"

namespace larkspan::server {
namespace {

TEST(ConnectionThreads, EveryConnectionIsServedAtOnceRoundAfterRound) {
  // Each answer waits until all connections of its round are inside the
  // handler together; a connection left waiting for a busy thread would
  // keep the whole round from answering.
  constexpr int kTogether = 24;  // more than the threads kept waiting between rounds
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  int round_of_handler = 0;
  std::atomic<int> met_all{0};
  ThreadedHTTPServer http("127.0.0.1", 0, [&](Request& req) {
    bool all = false;
    {
      std::unique_lock<std::mutex> lock(mu);
      const int round = round_of_handler;
      if (++inside == kTogether * (round + 1)) cv.notify_all();
      all = cv.wait_for(lock, std::chrono::seconds(20), [&] { return inside >= kTogether * (round + 1); });
    }
    if (all) ++met_all;
    req.connection().write_all(all ? "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nall"
                                   : "HTTP/1.0 500 X\r\nContent-Length: 0\r\n\r\n");
    return false;
  }, [](HttpConnection&, const HeadError&) {});
  http.set_accept_timeout(std::chrono::milliseconds(200));
  std::thread serving([&] { http.serve_forever(); });

  for (int round = 0; round < 3; ++round) {
    {
      std::lock_guard<std::mutex> lock(mu);
      round_of_handler = round;
    }
    std::vector<std::thread> clients;
    std::vector<int> statuses(kTogether, 0);
    for (int i = 0; i < kTogether; ++i)
      clients.emplace_back([&, i] {
        statuses[i] = test::send_raw(http.port(), "GET / HTTP/1.0\r\nHost: x\r\n\r\n", 60000).status;
      });
    for (auto& c : clients) c.join();
    for (int i = 0; i < kTogether; ++i) EXPECT_EQ(statuses[i], 200) << "round " << round << ", client " << i;
  }
  EXPECT_EQ(met_all.load(), 3 * kTogether);
  http.shutdown();
  serving.join();
}

}  // namespace
}  // namespace larkspan::server
