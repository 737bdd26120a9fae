// is_process_running against a real child with a name of its own.
#include "larkspan/platform/process_table.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "larkspan/common/strings.h"
#include "larkspan/platform/process.h"
#include "support/temp_dir.h"

namespace larkspan::platform {
namespace {

namespace fs = std::filesystem;

TEST(ProcessTableTest, FindsAProgramByItsFullFileName) {
  test::TempDir tmp;
  // Longer than the kernel's 15-character short name, and unique to this run.
  const std::string name = "larkspan-probe-" + tmp.path().filename().string();
  fs::copy_file(std::string(LARKSPAN_BIN_DIR) + "/fake_worker", tmp.path() / name);
  fs::permissions(tmp.path() / name, fs::perms::owner_all);

  EXPECT_FALSE(is_process_running(name));
  ProcessOptions o;
  o.argv = {(tmp.path() / name).string(), "--hang"};
  auto p = Process::spawn(o);

  struct Case {
    std::string asked;
    bool running;
  };
  const std::vector<Case> cases = {
      {name, true},
      {str::to_upper_ascii(name), true},
      {name + ".exe", true},
      {name + ".EXE", true},
      {name.substr(0, 15), false},  // the short name alone is not the program
      {name.substr(0, name.size() - 1), false},
      {name + "x", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_process_running(c.asked), c.running) << c.asked;
  }
  p->kill();
  ASSERT_TRUE(p->wait(30));
  EXPECT_FALSE(is_process_running(name));
}

}  // namespace
}  // namespace larkspan::platform
