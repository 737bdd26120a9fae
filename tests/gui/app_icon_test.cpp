// The window icon: the first folder that holds icon files wins, its files go
// to the window smallest first, and the log tells what the window could not
// read instead of reporting an icon that was never set.
#include <gtest/gtest.h>

#include "desktop_fakes.h"
#include "larkspan/gui/app_icon.h"
#include "larkspan/platform/paths.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace larkspan::gui;

namespace {

struct IconCase {
  const char* name;
  std::set<std::string> unreadable;          // files the window cannot read
  std::vector<std::string> expected_lines;   // log lines that must appear
  std::vector<std::string> absent_lines;     // and lines that must not
};

}  // namespace

TEST(AppIcon, CandidatesInOrder) {
  larkspan::test::TempDir tmp;
  auto installed = tmp.path() / "bin" / "images";
  auto source = tmp.path() / "src" / "packaging" / "icons";
  const std::vector<fs::path> all = {installed, source};
  {
    larkspan::test::LogCapture logs;
    larkspan::logging::set_level(larkspan::logging::Level::Debug);
    larkspan::test::FakeWindow win;
    set_window_icon(win, all);
    EXPECT_TRUE(win.icons.empty());
    EXPECT_EQ(logs.count("未找到窗口图标文件 (images/larkspan_<尺寸>.png)，跳过窗口图标设置"), 1u);
  }
  // Files of other names are no icon; a folder named like an icon is none either.
  larkspan::test::write_file(installed / "app_icon.ico", "x");
  fs::create_directories(installed / "larkspan_16.png");
  larkspan::test::write_file(source / "larkspan_64.png", "x");
  larkspan::test::write_file(source / "larkspan_16.png", "x");
  larkspan::test::write_file(source / "larkspan_7.png", "x");
  EXPECT_EQ(find_app_icon(all), (std::vector<fs::path>{source / "larkspan_16.png", source / "larkspan_64.png"}));
  // One file beside the program is enough to beat the source tree's set.
  larkspan::test::write_file(installed / "larkspan_32.png", "x");
  EXPECT_EQ(find_app_icon(all), std::vector<fs::path>{installed / "larkspan_32.png"});
}

TEST(AppIcon, LogsWhatTheWindowCouldNotRead) {
  larkspan::test::TempDir tmp;
  fs::path dir = tmp.path() / "images";
  for (int size : kAppIconSizes) larkspan::test::write_file(dir / ("larkspan_" + std::to_string(size) + ".png"), "x");
  const std::string set_line = "DEBUG 窗口图标已设置: " + dir.string();
  const std::string none_line = "WARNING 窗口图标未设置: " + dir.string() + " 中的图标文件都无法读取";
  const std::string bad16 = "WARNING 窗口图标文件无法读取: " + (dir / "larkspan_16.png").string() + ": 不是图片";
  std::set<std::string> all_files;
  for (int size : kAppIconSizes) all_files.insert("larkspan_" + std::to_string(size) + ".png");
  const IconCase cases[] = {
      {"all read", {}, {set_line + " (6 个尺寸)"}, {"WARNING"}},
      {"one unreadable", {"larkspan_16.png"}, {bad16, set_line + " (5 个尺寸)"}, {none_line}},
      {"none readable", all_files, {bad16, none_line}, {set_line}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    larkspan::test::LogCapture logs;
    larkspan::logging::set_level(larkspan::logging::Level::Debug);
    larkspan::test::FakeWindow win;
    win.unreadable_icons = c.unreadable;
    set_window_icon(win, {dir});
    ASSERT_EQ(win.icons.size(), 1u);
    ASSERT_EQ(win.icons[0].size(), kAppIconSizes.size());
    EXPECT_EQ(win.icons[0].front(), dir / "larkspan_16.png");
    EXPECT_EQ(win.icons[0].back(), dir / "larkspan_256.png");
    for (const auto& l : c.expected_lines) EXPECT_EQ(logs.count(l), 1u) << l;
    for (const auto& l : c.absent_lines) EXPECT_EQ(logs.count(l), 0u) << l;
  }
}

// A development run finds the icon the build puts beside the programs, every
// size of it, and the source tree's set as the second candidate.
TEST(AppIcon, DevelopmentRunFindsTheIcon) {
  larkspan::platform::set_invocation((fs::path(LARKSPAN_BIN_DIR) / "larkspan-gui").c_str());
  auto candidates = app_icon_candidates();
  larkspan::platform::set_invocation(nullptr);
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0], fs::weakly_canonical(fs::path(LARKSPAN_BIN_DIR)) / "images");
  EXPECT_EQ(find_app_icon({candidates[0]}).size(), kAppIconSizes.size());
  EXPECT_EQ(find_app_icon({candidates[1]}).size(), kAppIconSizes.size()) << candidates[1];
  EXPECT_EQ(find_app_icon(candidates).front(), candidates[0] / "larkspan_16.png");
}
