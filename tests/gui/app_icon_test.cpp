// The window icon: the first candidate that exists wins; none found is a
// debug line and no call on the window.
#include <gtest/gtest.h>

#include "desktop_fakes.h"
#include "larkspan/gui/app_icon.h"
#include "larkspan/platform/paths.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using namespace larkspan::gui;

TEST(AppIcon, CandidatesInOrder) {
  larkspan::test::TempDir tmp;
  auto installed = tmp.path() / "bin" / "images" / "app_icon.ico";
  auto source = tmp.path() / "src" / "images" / "app_icon.ico";
  auto dist = tmp.path() / "src" / "dist" / "images" / "app_icon.ico";
  const std::vector<std::filesystem::path> all = {installed, source, dist};
  larkspan::logging::set_level(larkspan::logging::Level::Debug);
  {
    larkspan::test::LogCapture logs;
    larkspan::logging::set_level(larkspan::logging::Level::Debug);
    larkspan::test::FakeWindow win;
    set_window_icon(win, all);
    EXPECT_TRUE(win.icons.empty());
    EXPECT_EQ(logs.count("未找到 app_icon.ico，跳过窗口图标设置"), 1u);
  }
  larkspan::test::write_file(dist, "not an icon");
  EXPECT_EQ(find_app_icon(all), dist);
  larkspan::test::write_file(source, "x");
  larkspan::test::write_file(installed, "x");
  EXPECT_EQ(find_app_icon(all), installed);  // the installed icon beats the source tree's
  std::filesystem::remove(installed);
  std::filesystem::create_directories(installed);  // a folder is no icon file
  EXPECT_EQ(find_app_icon(all), source);
  larkspan::test::LogCapture logs;
  larkspan::logging::set_level(larkspan::logging::Level::Debug);
  larkspan::test::FakeWindow win;
  set_window_icon(win, all);
  ASSERT_EQ(win.icons.size(), 1u);
  EXPECT_EQ(win.icons[0], source);
  EXPECT_TRUE(logs.contains("窗口图标已设置: " + source.string()));
}

// A development run finds a real icon: the build puts one beside the programs,
// and the source tree's candidate is the front end's own icon.
TEST(AppIcon, DevelopmentRunFindsTheIcon) {
  namespace fs = std::filesystem;
  larkspan::platform::set_invocation((fs::path(LARKSPAN_BIN_DIR) / "larkspan-gui").c_str());
  auto candidates = app_icon_candidates();
  larkspan::platform::set_invocation(nullptr);
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0], fs::weakly_canonical(fs::path(LARKSPAN_BIN_DIR)) / "images" / "app_icon.ico");
  EXPECT_TRUE(fs::is_regular_file(candidates[0]));
  EXPECT_TRUE(fs::is_regular_file(candidates[1])) << candidates[1];
  EXPECT_EQ(find_app_icon(candidates), candidates[0]);
}
