// Replacing a file through a temporary one beside it: the target is the old
// file or the whole new one, and no temporary file stays behind.
#include "larkspan/platform/replace_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "larkspan/common/errors.h"
#include "support/temp_dir.h"

namespace larkspan {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

TEST(ReplaceFile, BytesReplaceTheWholeFile) {
  test::TempDir dir;
  auto target = dir.path() / "paper.docx";
  platform::replace_file(target, "old");
  platform::replace_file(target, "new content");
  EXPECT_EQ(test::read_file(target), "new content");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"paper.docx"});  // no temporary file left behind
  EXPECT_THROW(platform::replace_file(dir.path() / "missing" / "x", "y"), FileNotFoundError);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"paper.docx"});
}

TEST(ReplaceFile, FillWritesAFreshTemporaryBesideTheTarget) {
  test::TempDir dir;
  auto target = dir.path() / "bank.lqbx";
  test::write_file(target, "old");
  fs::path seen;
  platform::replace_file(target, [&](const fs::path& temp) {
    seen = temp;
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(test::read_file(target), "old");  // untouched while the new file is written
    test::write_file(temp, "new");
  });
  EXPECT_EQ(seen.parent_path(), dir.path());
  const std::string name = seen.filename().string();
  ASSERT_EQ(name.size(), std::string(".bank.lqbx.").size() + 12 + 4) << name;
  EXPECT_EQ(name.rfind(".bank.lqbx.", 0), 0u) << name;
  EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 11), name.size() - 4) << name;
  EXPECT_EQ(test::read_file(target), "new");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"bank.lqbx"});
  EXPECT_NE(platform::temp_path_beside(target), platform::temp_path_beside(target));
  EXPECT_EQ(platform::temp_path_beside("x.stl").parent_path(), fs::path("."));
}

TEST(ReplaceFile, FailuresLeaveTheTargetAndNoTemporary) {
  test::TempDir dir;
  auto target = dir.path() / "basket.stl";
  test::write_file(target, "old");
  // The writer fails half-way: its error passes on, the half file goes.
  EXPECT_THROW(platform::replace_file(target,
                                      [&](const fs::path& temp) {
                                        test::write_file(temp, "half");
                                        throw DatabaseError("disk I/O error");
                                      }),
               DatabaseError);
  EXPECT_EQ(test::read_file(target), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"basket.stl"});

  // The rename fails (a folder holds the name): the system's error comes back.
  auto folder = dir.path() / "taken";
  test::write_file(folder / "inside", "x");
  try {
    platform::replace_file(folder, [&](const fs::path& temp) { test::write_file(temp, "new"); });
    ADD_FAILURE() << "no error";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::is_a_directory) << e.what();
  }
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_THROW(platform::replace_file(folder, "new"), OSError);
  EXPECT_EQ(names_in(dir.path()).size(), 2u);

  // A writer that wrote nothing: flushing finds no file.
  EXPECT_THROW(platform::replace_file(target, [](const fs::path&) {}), fs::filesystem_error);
  EXPECT_EQ(test::read_file(target), "old");
}

}  // namespace
}  // namespace larkspan
