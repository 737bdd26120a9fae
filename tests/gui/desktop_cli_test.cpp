// The desktop program's command line and exit statuses, as a real child.
#include <gtest/gtest.h>

#include <filesystem>

#include "larkspan/platform/process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

// Runs larkspan-gui once per case with its own data folder, then checks the exit status, a piece
// of the combined output and that no gui.lock is left behind.
TEST(DesktopProgram, CommandLineAndStartUpFailures) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* output;
  };
  const Case cases[] = {
      {{"--help"}, 0, "澜岫题库桌面管理工具"},
      {{"--port", "abc"}, 2, "--port"},
      {{"--no-such-option"}, 2, "no-such-option"},
      // No display: start-up fails after taking the lock, and lets go of it.
      {{"--port", "1"}, 1, "无法连接显示服务"},
  };
  for (const auto& c : cases) {
    larkspan::test::TempDir tmp;
    larkspan::platform::ProcessOptions o;
    o.argv = {(fs::path(LARKSPAN_BIN_DIR) / "larkspan-gui").string()};
    o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
    o.argv.insert(o.argv.end(), {"--data-dir", (tmp.path() / "root").string()});
    o.env_add = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"LARKSPAN_UPDATE_URL", ""}};
    // Cuts the arguments back to the program and --help, so help is tried without the --data-dir
    // pair added above.
    if (c.args[0] == "--help") o.argv.resize(2);
    auto p = larkspan::platform::Process::spawn(o);
    std::string out;
    // Stdout is drained on a second thread while this one reads stderr; reading them one after the
    // other could leave the child blocked on a full pipe.
    std::thread t = p->forward_lines(larkspan::platform::Stream::Stdout, [&](std::string_view l) { out.append(l); });
    std::string err;
    p->read_lines(larkspan::platform::Stream::Stderr, [&](std::string_view l) { err.append(l); });
    t.join();
    auto st = p->wait(30);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, c.code) << c.args[0] << out << err;
    EXPECT_NE((out + err).find(c.output), std::string::npos) << out << err;
    EXPECT_FALSE(fs::exists(tmp.path() / "root" / "gui.lock"));
  }
}
