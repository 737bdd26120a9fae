// Whether two paths name one file: by their resolved forms, and by the file
// itself where both exist.
#include "larkspan/platform/same_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "larkspan/platform/system.h"
#include "support/temp_dir.h"

namespace larkspan {
namespace {

namespace fs = std::filesystem;
using platform::PathSpelling;

TEST(SamePath, ResolvedFormsAndFileIdentity) {
  test::TempDir t;
  const std::string d = t.path().string();
  test::write_file(t.path() / "real" / "basket.stl", "x");
  test::write_file(t.path() / "real" / "other.stl", "y");
  fs::create_directory_symlink(t.path() / "real", t.path() / "link");
  fs::create_hard_link(t.path() / "real" / "basket.stl", t.path() / "hard.stl");
  const fs::path cwd = fs::current_path();
  fs::current_path(t.path());

  struct Case {
    std::string a, b;
    bool system, windows;
  };
  const bool fold = platform::kPathsIgnoreCase;
  const std::vector<Case> cases = {
      {d + "/real/basket.stl", d + "/real/basket.stl", true, true},
      {d + "/real/basket.stl", d + "/real/./sub/../basket.stl", true, true},  // "sub" does not exist
      {d + "/real/basket.stl", "real/basket.stl", true, true},                // relative to the working folder
      {d + "/real/basket.stl", d + "/link/basket.stl", true, true},           // through a symbolic link
      {d + "/real/new.stl", d + "/link/new.stl", true, true},                 // neither exists yet
      {d + "/real/basket.stl", d + "/hard.stl", true, true},                  // one file, two names
      {d + "/real/basket.stl", d + "/real/other.stl", false, false},
      {d + "/real/basket.stl", d + "/real/missing.stl", false, false},
      {d + "/real/basket.stl", d + "/real/Basket.STL", fold, true},
      {d + "/real/a\\b.stl", d + "/real/a/b.stl", fold, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::same_path(c.a, c.b), c.system) << c.a << " | " << c.b;
    EXPECT_EQ(platform::same_path(c.b, c.a), c.system) << c.b << " | " << c.a;
    EXPECT_EQ(platform::same_path(c.a, c.b, PathSpelling::windows), c.windows) << c.a << " | " << c.b;
  }
  EXPECT_EQ(platform::resolved_path("real/./x/../basket.stl"), fs::canonical(t.path()) / "real" / "basket.stl");
  fs::current_path(cwd);
}

}  // namespace
}  // namespace larkspan
