// gui.lock: taking, refusing, stale ids and release.
#include <gtest/gtest.h>

#include "larkspan/gui/gui_lock.h"
#include "larkspan/platform/process.h"
#include "larkspan/platform/process_identity.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using namespace larkspan::gui;
using larkspan::test::read_file;
using larkspan::test::write_file;

TEST(GuiLock, Cases) {
  struct Case {
    std::optional<std::string> content;  // none: no file
    bool holder_alive;
    bool acquired;
    std::string after;
  };
  const Case cases[] = {
      {std::nullopt, false, true, "4242"},
      {"777", true, false, "777"},          // a live desktop program
      {" 777\n", true, false, " 777\n"},
      {"777", false, true, "4242"},         // dead, or another program now
      {"", true, true, "4242"},
      {"not a number", true, true, "4242"},
      {"4242", true, true, "4242"},         // our own id
  };
  for (const auto& c : cases) {
    larkspan::test::TempDir tmp;
    auto dir = tmp.path() / "new" / "data_root";
    // With no content the folder is not created either, so that case also shows acquire making the
    // missing directories.
    if (c.content) write_file(dir / "gui.lock", *c.content);
    larkspan::test::LogCapture logs;
    GuiLock lock;
    lock.own_pid = 4242;
    // The fake answers the same for every id. The empty, non-numeric and own-id cases set it to
    // true and still acquire, so such content must not count as a live holder.
    lock.holder_alive = [&](std::int64_t) { return c.holder_alive; };
    EXPECT_EQ(lock.acquire(dir), c.acquired) << c.content.value_or("<none>");
    EXPECT_EQ(read_file(dir / "gui.lock"), c.after);
    // The message has to appear exactly when the lock is refused. The id is logged as 777 even
    // where the file holds blanks around it.
    EXPECT_EQ(logs.contains("已有 GUI 实例在运行 (PID: 777)，退出"), !c.acquired);
  }
}

TEST(GuiLock, ReleaseOnlyOwnIdAndUnwritableFolder) {
  larkspan::test::TempDir tmp;
  GuiLock lock;
  lock.own_pid = 4242;
  ASSERT_TRUE(lock.acquire(tmp.path()));
  // Stands for another program having taken the file over. Release compares the id in the file
  // with its own before deleting, so the other holder's lock survives.
  write_file(tmp.path() / "gui.lock", "999");
  lock.release();
  EXPECT_EQ(read_file(tmp.path() / "gui.lock"), "999");
  write_file(tmp.path() / "gui.lock", "4242");
  lock.release();
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "gui.lock"));
  // A data directory that cannot be made: the program runs without the lock.
  write_file(tmp.path() / "file", "x");
  GuiLock other;
  // The parent is a regular file, so no folder can be made below it; acquire still answers true.
  EXPECT_TRUE(other.acquire(tmp.path() / "file" / "sub"));
}

TEST(GuiLock, LiveProcessCountsOnlyWhenItIsTheDesktopProgram) {
  // This test program and a sleeping child are alive but are not larkspan-gui.
  EXPECT_FALSE(gui_process_alive(larkspan::platform::current_pid()));
  larkspan::platform::ProcessOptions o;
  o.argv = {"sleep", "30"};
  auto child = larkspan::platform::Process::spawn(o);
  EXPECT_FALSE(gui_process_alive(child->pid()));
  larkspan::test::TempDir tmp;
  write_file(tmp.path() / "gui.lock", std::to_string(child->pid()));
  GuiLock lock;
  EXPECT_TRUE(lock.acquire(tmp.path()));
  // own_pid was not set here, so its default, the id of this process, is what gets written over
  // the child's.
  EXPECT_EQ(read_file(tmp.path() / "gui.lock"), std::to_string(larkspan::platform::current_pid()));
  child->kill();
  child->wait(5);
  EXPECT_FALSE(gui_process_alive(0));
}
