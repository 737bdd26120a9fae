/*
 * Checks how the path of a companion program is chosen. Most tests lay out files in a temporary
 * folder, build the ordered candidate list from explicit paths and let the lookup pick from it, so
 * they do not depend on where the test program lies. The installed and the development mode are
 * told apart by a flag passed in. The last test instead asks the real functions about the running
 * process and compares them with paths fixed at build time.
 */
#include "larkspan/launcher/packaging.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace larkspan::launcher {
namespace {

namespace fs = std::filesystem;

// Three folders: the program's own, the one it was invoked through (a link
// folder), and the working folder where someone may plant an executable.
class SiblingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    own_ = dir_.path() / "app";
    work_ = dir_.path() / "work";
    fs::create_directories(own_);
    fs::create_directories(work_);
  }
  // Runs both steps in turn. The invocation path equals the program's own path here, so a match
  // can come only from own_, work_ or the development entry.
  std::optional<std::string> find(bool frozen, const std::optional<std::string>& dev = std::nullopt) {
    auto c = detail::sibling_candidates("larkspan-server.exe", frozen, own_ / "larkspan-gui.exe",
                                 own_ / "larkspan-gui.exe", work_);
    return detail::find_in_candidates(c, frozen, dev);
  }
  test::TempDir dir_;
  fs::path own_, work_;
};

TEST_F(SiblingTest, OwnFolderBeatsAPlantedCopyInTheWorkingFolder) {
  test::write_file(work_ / "larkspan-server.exe", "planted");
  EXPECT_FALSE(find(/*frozen=*/true).has_value());  // installed: never the working folder
  EXPECT_EQ(find(false), (work_ / "larkspan-server.exe").string());  // development tree only
  test::write_file(own_ / "larkspan-server.exe", "real");
  for (bool frozen : {true, false}) {
    auto found = find(frozen);
    ASSERT_TRUE(found.has_value());
    // Both sides are made canonical because the temporary folder may itself be reached through a
    // link.
    EXPECT_EQ(fs::weakly_canonical(*found), fs::weakly_canonical(own_ / "larkspan-server.exe")) << frozen;
  }
}

TEST_F(SiblingTest, CandidateOrderAndInvocationFolder) {
  const fs::path inv_dir = dir_.path() / "links";
  fs::create_directories(inv_dir);
  auto c = detail::sibling_candidates("x.exe", false, own_ / "gui", inv_dir / "gui", work_);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0], fs::weakly_canonical(own_) / "x.exe");
  EXPECT_EQ(c[1], fs::weakly_canonical(inv_dir) / "x.exe");
  EXPECT_EQ(c[2], work_ / "x.exe");
  // Being installed drops the working folder, leaving two of the three candidates.
  EXPECT_EQ(detail::sibling_candidates("x.exe", true, own_ / "gui", inv_dir / "gui", work_).size(), 2u);
  // An invocation path whose folder does not exist adds nothing.
  EXPECT_EQ(detail::sibling_candidates("x.exe", true, own_ / "gui", dir_.path() / "nope" / "gui", work_).size(), 1u);
}

TEST_F(SiblingTest, FolderNamedLikeTheExecutableIsPassedOver) {
  // The name exists but is a folder, so a bare existence check would wrongly accept it.
  fs::create_directories(own_ / "larkspan-server.exe");
  EXPECT_FALSE(find(true).has_value());
}

TEST_F(SiblingTest, DevelopmentEntryFallback) {
  const fs::path entry = dir_.path() / "src" / "server_main.cpp";
  test::write_file(entry, "");
  // The entry serves only when no candidate matched, the build is not installed, and the path is
  // non-empty and exists.
  EXPECT_EQ(find(false, entry.string()), entry.string());
  EXPECT_FALSE(find(true, entry.string()).has_value());
  EXPECT_FALSE(find(false, (dir_.path() / "missing").string()).has_value());
  EXPECT_FALSE(find(false, std::string()).has_value());
  EXPECT_FALSE(find(false).has_value());
}

TEST(Packaging, DevelopmentBuildOfThisProcess) {
  EXPECT_FALSE(is_frozen());
  EXPECT_EQ(get_exe_dir(), fs::path());
  EXPECT_EQ(detail::get_worker_exe(), "");
  EXPECT_EQ(fs::path(get_project_root()), fs::weakly_canonical(LARKSPAN_SOURCE_DIR));
  // The test program lies among the built programs.
  auto server = find_executable_in_siblings("larkspan-server");
  ASSERT_TRUE(server.has_value());
  EXPECT_EQ(fs::weakly_canonical(*server), fs::weakly_canonical(fs::path(LARKSPAN_BIN_DIR) / "larkspan-server"));
  EXPECT_FALSE(find_executable_in_siblings("no-such-program").has_value());
}

}  // namespace
}  // namespace larkspan::launcher
