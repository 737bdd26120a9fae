// Another instance of our programs run by the same user: a real server on a
// port of its own with a data folder of its own, and a real plug-in worker on
// another port, both under the very executable names this controller uses.
// Whatever the window does with its back end (restart, close, a forced stop
// of a server it adopted), those two keep running and answering; only what
// listens on the controller's own ports, and its own children, end.
#include <gtest/gtest.h>

#include "backend/harness.h"
#include "support/log_capture.h"

namespace larkspan::backend::testing {
namespace {

struct OtherInstance {
  int port = free_port();
  int pw_port = free_port();
  std::shared_ptr<platform::Process> server, pw;

  explicit OtherInstance(Bench& b) {
    auto data = (b.tmp.path() / "their-data").string();
    server = b.run(b.link("larkspan-server", b.server_name(), "other"),
                   {"--port", std::to_string(port), "--data-dir", data});
    pw = b.run(b.link("larkspan-plugin-worker", b.pw_name(), "other"),
               {"--port", std::to_string(pw_port), "--data-dir", data, "--no-poll"});
    EXPECT_TRUE(eventually([&] { return answers(); }));
  }

  bool answers() const {
    return get_is_200("http://127.0.0.1:" + std::to_string(port) + "/health", 1.0) &&
           get_is_200("http://127.0.0.1:" + std::to_string(pw_port) + "/__health", 1.0);
  }
  // Both still the processes started above, both still serving.
  void expect_untouched(const char* after) const {
    SCOPED_TRACE(after);
    EXPECT_FALSE(server->poll().has_value()) << "the other server was ended";
    EXPECT_FALSE(pw->poll().has_value()) << "the other plug-in worker was ended";
    EXPECT_TRUE(answers());
  }
};

TEST(UnrelatedProcesses, SurviveRestartCloseAndForcedStop) {
  Bench b;
  OtherInstance theirs(b);
  ASSERT_TRUE(theirs.answers());
  test::LogCapture cap;
  BackendController ctl(b.options());
  // The plug-in worker start runs in the background after each start: wait
  // for it, so a stop never races it.
  size_t pw_starts = 0;
  auto start_and_settle = [&] {
    ASSERT_TRUE(ctl.start());
    ++pw_starts;
    ASSERT_TRUE(eventually([&] { return cap.count("Plugin Worker GUI 直启成功") == pw_starts; }, 40s));
  };

  // A server of our own, restarted.
  start_and_settle();
  std::int64_t first = *ctl.server_pid(), first_pw = *ctl.pw_pid();
  ASSERT_TRUE(ctl.restart());
  ++pw_starts;
  ASSERT_TRUE(eventually([&] { return cap.count("Plugin Worker GUI 直启成功") == pw_starts; }, 40s));
  EXPECT_FALSE(alive(first));
  EXPECT_FALSE(alive(first_pw));
  theirs.expect_untouched("restart");

  // The window closes without a watchdog: our tree ends.
  std::int64_t second = *ctl.server_pid();
  EXPECT_TRUE(ctl.stop(true));
  EXPECT_TRUE(eventually([&] { return !alive(second); }, 10s));
  theirs.expect_untouched("close with an own server");

  // A server the window adopted (no handle): closing and a stop from the
  // page both fall back to the forced stop, which ends what listens on our
  // ports and nothing else.
  for (bool for_shutdown : {true, false}) {
    SCOPED_TRACE(for_shutdown ? "close" : "page stop");
    auto adopted = b.run_server();
    start_and_settle();
    EXPECT_FALSE(ctl.server_pid().has_value());
    EXPECT_TRUE(ctl.stop(for_shutdown));
    EXPECT_TRUE(adopted->wait(5.0).has_value());
    EXPECT_TRUE(eventually([&] { return !port_accepts(b.pw_port, 0.3); }, 10s)) << "our plug-in worker is left";
    theirs.expect_untouched("forced stop of an adopted server");
  }
}

}  // namespace
}  // namespace larkspan::backend::testing
