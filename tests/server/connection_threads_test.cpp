// The HTTP layer's threads on a real loopback socket: however its threads are
// kept between connections, every connection is served at once, on a thread
// of its own, never queued behind another one still being answered; bodies
// read ahead of their handlers share a bound on the bytes in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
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

// Two large bodies that together pass the bytes in flight: the second is not
// read until the first one's request is done, while a small body goes ahead
// of it; both large ones are then answered whole.
TEST(BodiesReadAhead, BytesInFlightAreBoundedAndSmallBodiesGoAhead) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  ConnectionLimits limits;
  limits.max_body_bytes = 4 * kMiB;
  limits.body_bytes_in_flight = 4 * kMiB;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<size_t> seen;  // body sizes, in the order the handler got them
  ThreadedHTTPServer http("127.0.0.1", 0, [&](Request& req) {
    auto body = req.read_body();
    const size_t n = body ? body->size() : 0;
    {
      std::unique_lock<std::mutex> lock(mu);
      seen.push_back(n);
      cv.notify_all();
      if (n == 3 * kMiB && seen.size() == 1) cv.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
    }
    req.connection().write_all("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(std::to_string(n).size()) +
                               "\r\n\r\n" + std::to_string(n));
    return false;
  }, [](HttpConnection&, const HeadError&) {}, limits);
  http.set_body_plan([&](const RequestHead&) { return 4 * kMiB; });
  http.set_accept_timeout(std::chrono::milliseconds(200));
  std::thread serving([&] { http.serve_forever(); });
  auto head = [](size_t n) { return "POST / HTTP/1.0\r\nHost: x\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n"; };
  auto wait_seen = [&](size_t count) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return seen.size() >= count; });
  };

  test::HttpReply first, second, small;
  std::thread a([&] { first = test::send_streamed(http.port(), head(3 * kMiB), 3 * kMiB); });
  ASSERT_TRUE(wait_seen(1));  // the first large body is whole and its request held
  std::thread b([&] { second = test::send_streamed(http.port(), head(3 * kMiB), 3 * kMiB); });
  small = test::send_raw(http.port(), head(5) + "hello", 60000);
  EXPECT_EQ(small.body, "5");
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(seen, (std::vector<size_t>{3 * kMiB, 5})) << "the second large body waits for room";
    release = true;
    cv.notify_all();
  }
  a.join();
  b.join();
  EXPECT_EQ(first.body, std::to_string(3 * kMiB));
  EXPECT_EQ(second.body, std::to_string(3 * kMiB));

  // Past the request's limit: the handler is told, and nothing past it is kept.
  std::atomic<BodyState> over{BodyState::NotReadAhead};
  {
    std::lock_guard<std::mutex> lock(mu);
    seen.clear();
  }
  ThreadedHTTPServer limited("127.0.0.1", 0, [&](Request& req) {
    over = req.body_state();
    req.connection().write_all("HTTP/1.0 413 X\r\nContent-Length: 0\r\n\r\n");
    return false;
  }, [](HttpConnection&, const HeadError&) {}, limits);
  limited.set_body_plan([&](const RequestHead&) { return kMiB; });
  limited.set_accept_timeout(std::chrono::milliseconds(200));
  std::thread serving2([&] { limited.serve_forever(); });
  EXPECT_EQ(test::send_streamed(limited.port(), head(2 * kMiB), 2 * kMiB).status, 413);
  EXPECT_EQ(over, BodyState::TooLarge);
  over = BodyState::NotReadAhead;
  EXPECT_EQ(test::send_streamed(limited.port(), "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                                "200000\r\n", 2 * kMiB).status, 413);
  EXPECT_EQ(over, BodyState::TooLarge);
  limited.shutdown();
  serving2.join();
  http.shutdown();
  serving.join();
}

// A large body that waits for room longer than the body deadline, behind a
// request that holds the room, is still read whole once it has room: its
// deadline counts from then, not from its head.
TEST(BodiesReadAhead, ABodyWaitingForRoomIsNotLateForTheWait) {
  using namespace std::chrono_literals;
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  constexpr size_t kBody = 3 * kMiB / 2;  // past the small bodies' size: one at a time fits
  ConnectionLimits limits;
  limits.max_body_bytes = 2 * kMiB;
  limits.body_bytes_in_flight = 2 * kMiB;
  limits.body_deadline = 2s;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int inside = 0;
  ThreadedHTTPServer http("127.0.0.1", 0, [&](Request& req) {
    std::string answer;
    try {
      auto body = req.read_body();
      answer = std::to_string(body ? body->size() : 0);
    } catch (const std::exception& e) {
      answer = e.what();
    }
    {
      std::unique_lock<std::mutex> lock(mu);
      if (++inside == 1) {
        cv.notify_all();
        cv.wait_for(lock, 60s, [&] { return release; });
      }
    }
    req.connection().write_all("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(answer.size()) +
                               "\r\n\r\n" + answer);
    return false;
  }, [](HttpConnection&, const HeadError&) {}, limits);
  http.set_body_plan([&](const RequestHead&) { return 2 * kMiB; });
  http.set_accept_timeout(std::chrono::milliseconds(200));
  std::thread serving([&] { http.serve_forever(); });
  const std::string head = "POST / HTTP/1.0\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";

  test::HttpReply first, second;
  std::thread a([&] { first = test::send_streamed(http.port(), head, kBody); });
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return inside == 1; }));  // the room is held
  }
  std::thread b([&] { second = test::send_streamed(http.port(), head, kBody); });
  std::this_thread::sleep_for(limits.body_deadline * 2);  // the second waits past its deadline
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
    cv.notify_all();
  }
  a.join();
  b.join();
  EXPECT_EQ(first.body, std::to_string(kBody));
  EXPECT_EQ(second.body, std::to_string(kBody)) << "a body is not late for the time it waited for room";
  http.shutdown();
  serving.join();
}

}  // namespace
}  // namespace larkspan::server
