// logs/watchdog.log: its lines, its start separator, and a loop that fails.
#include "larkspan/watchdog/log.h"

#include <gtest/gtest.h>

#include "larkspan/common/regex.h"
#include "larkspan/watchdog/app.h"
#include "support/temp_dir.h"
#include "watchdog/fakes.h"

namespace larkspan::watchdog {
namespace {

namespace fs = std::filesystem;

// The folders do not exist beforehand, so init_logging has to make them. The pattern is anchored
// at both ends: an entry's inner line feeds become CRLF, and only its first line carries the time
// and prefix.
TEST(WatchdogLogTest, EntriesAreCrLfLinesWithTheirPrefix) {
  larkspan::test::TempDir tmp;
  init_logging(tmp.path() / "new" / "dir");
  ASSERT_EQ(log_file(), tmp.path() / "new" / "dir" / "logs" / "watchdog.log");
  log("一行");
  log("多行:\nsecond\nthird");
  reset_logging();
  std::string text = larkspan::test::read_file(tmp.path() / "new" / "dir" / "logs" / "watchdog.log");
  Regex re(
      "^\\r\\n={60}\\r\\n\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] Watchdog 启动 \\(PID: \\d+\\)\\r\\n"
      "\\[\\d\\d:\\d\\d:\\d\\d\\] \\[watchdog\\] 一行\\r\\n"
      "\\[\\d\\d:\\d\\d:\\d\\d\\] \\[watchdog\\] 多行:\\r\\nsecond\\r\\nthird\\r\\n$");
  EXPECT_TRUE(re.contains(text)) << text;
}

TEST(WatchdogLogTest, AnUnwritableFolderLeavesStandardOutputOnly) {
  larkspan::test::TempDir tmp;
  // A plain file in the folder's place blocks it even for root, whom permission bits would not
  // stop.
  larkspan::test::write_file(tmp.path() / "logs", "a file where the folder should be");
  init_logging(tmp.path());
  EXPECT_FALSE(log_file());
  log("still fine");
}

TEST(WatchdogLogTest, ALoopThatFailsIsLoggedAndEndsWithStatusOne) {
  larkspan::test::TempDir tmp;
  init_logging(tmp.path());
  test::FakeClock clock;
  test::FakeProbes probes;
  // A client without a server makes the first cycle call start_server, which throws the OSError.
  probes.wps = true;
  probes.throw_on_start = true;
  LoopConfig config{"/x/larkspan-server", 4300, "/d", 4301, ClientNames{}};
  EXPECT_EQ(supervise(config, Timings{}, probes, clock), 1);
  reset_logging();
  std::string text = larkspan::test::read_file(tmp.path() / "logs" / "watchdog.log");
  EXPECT_NE(text.find("] [watchdog] 看门狗已启动\r\n"), std::string::npos);
  // The error's type and text stand on a line of their own, without a prefix, because they belong
  // to the same multi-line entry.
  EXPECT_NE(text.find("] [watchdog] 看门狗异常退出:\r\nOSError: spawn table full\r\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace larkspan::watchdog
