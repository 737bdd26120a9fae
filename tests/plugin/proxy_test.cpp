/*
 * Tests the client side of the plug-in worker against a small local HTTP server. They cover
 * replacing the current proxy, the health check that decides whether a worker is ours, how forward
 * passes requests and answers through, and what happens when nobody listens. The server's answers
 * are set by a callback, and the requests it recorded show what the proxy really sent.
 */
#include "larkspan/plugin/proxy.h"

#include <gtest/gtest.h>

#include "larkspan/common/errors.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_http_server.h"

namespace larkspan::plugin {
namespace {

TEST(PluginWorkerProxy, CurrentInstanceIsReplacedNotInvalidated) {
  auto first = init_plugin_proxy();
  EXPECT_EQ(first->base_url(), "http://127.0.0.1:19275");
  EXPECT_EQ(get_plugin_proxy(), first);
  // Replaces what get_plugin_proxy returns; the caller's copy of the first proxy keeps working
  // with its old address.
  auto second = init_plugin_proxy("127.0.0.1", 1234);
  EXPECT_EQ(get_plugin_proxy(), second);
  EXPECT_EQ(first->base_url(), "http://127.0.0.1:19275");
}

// Alive: a 200 health answer that names our data folder; another folder's
// plug-in worker, or one that names none, is not ours.
TEST(PluginWorkerProxy, AliveOnlyOnStatus200OfOurDataFolder) {
  test::TempDir a, b;
  const std::string ours = a.path().string(), theirs = b.path().string();
  // status and named are captured by reference, so changing them between calls changes the next
  // answer. They are declared before the server so that they outlive its callback.
  int status = 200;
  std::string named = ours;
  test::TinyHttpServer server([&](const test::RecordedRequest&) {
    test::CannedResponse r;
    r.status = status;
    // The path is pasted into the JSON without escaping, so it must hold no quotes or backslashes.
    r.body = named.empty() ? R"({"status": "ok"})" : R"({"status": "ok", "data_dir": ")" + named + R"("})";
    return r;
  });
  PluginWorkerProxy proxy("127.0.0.1", server.port(), ours);
  EXPECT_TRUE(proxy.is_alive());
  named = theirs;
  EXPECT_FALSE(proxy.is_alive());
  named.clear();
  EXPECT_FALSE(proxy.is_alive());
  named = ours;
  // The folder matches again, so only the status can make this fail: 204 is a success code, but
  // not 200.
  status = 204;
  EXPECT_FALSE(proxy.is_alive());
  status = 503;
  EXPECT_FALSE(proxy.is_alive());
  EXPECT_EQ(server.requests().front().target, "/__health");
}

TEST(PluginWorkerProxy, ForwardRelaysAnswersAndContentTypes) {
  test::TinyHttpServer server([](const test::RecordedRequest&) {
    test::CannedResponse r;
    r.status = 404;
    r.reason = "Not Found";
    r.headers = {{"Content-Type", "application/json"}, {"X-Dup", "1"}, {"X-Dup", "2"}};
    r.body = R"({"success": false})";
    return r;
  });
  PluginWorkerProxy proxy("127.0.0.1", server.port());
  // No headers are passed, so the application/json checked below is forward's default for a body.
  // An empty body, as in the next call, gets no content type.
  auto resp = proxy.forward("POST", "/api/items?page=2", std::string(R"({"a":1})"));
  // An error status from the worker is relayed as an ordinary answer, not thrown.
  EXPECT_EQ(resp.status, 404);
  EXPECT_EQ(resp.body, R"({"success": false})");
  EXPECT_EQ(resp.header("x-dup"), "1");  // the first value wins
  proxy.forward("POST", "/empty", std::string());
  proxy.forward("PUT", "/typed", std::string("x"), {{"Content-Type", "text/plain"}});
  proxy.forward("GET", "/get", std::nullopt, {{"Content-Type", "text/csv"}});
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].target, "/api/items?page=2");
  EXPECT_TRUE(reqs[0].has_header("content-type: application/json"));
  EXPECT_EQ(reqs[0].body, R"({"a":1})");
  EXPECT_TRUE(reqs[1].body.empty());
  EXPECT_FALSE(reqs[1].has_header("content-type"));
  EXPECT_TRUE(reqs[2].has_header("content-type: text/plain"));
  EXPECT_EQ(reqs[3].method, "GET");
  EXPECT_TRUE(reqs[3].has_header("content-type: text/csv"));
}

TEST(PluginWorkerProxy, UnreachableWorkerIsLoggedAndRaised) {
  // The inner block takes a port from a server that is gone when the block ends, so the port is
  // known but nothing listens on it.
  int port;
  {
    test::TinyHttpServer gone([](const test::RecordedRequest&) { return test::CannedResponse{}; });
    port = gone.port();
  }
  PluginWorkerProxy proxy("127.0.0.1", port);
  EXPECT_FALSE(proxy.is_alive());
  // Starts after is_alive, so the error line checked below comes from forward.
  test::LogCapture logs;
  EXPECT_THROW(proxy.forward("GET", "/x"), OSError);
  EXPECT_TRUE(logs.contains("ERROR Plugin Worker 不可达: "));
}

}  // namespace
}  // namespace larkspan::plugin
