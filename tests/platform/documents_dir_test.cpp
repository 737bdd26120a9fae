// The documents folder from the XDG user-dirs settings, with a home and a
// configuration folder of the test's own.
#include <gtest/gtest.h>

#include "larkspan/platform/paths.h"
#include "support/temp_dir.h"

namespace larkspan::platform {
namespace {

namespace fs = std::filesystem;

class DocumentsDir : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* k : {"HOME", "XDG_CONFIG_HOME", "XDG_DOCUMENTS_DIR"}) saved_.emplace_back(k, getenv_str(k));
    setenv_str("HOME", home().string());
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DOCUMENTS_DIR");
  }
  void TearDown() override {
    for (const auto& [k, v] : saved_) {
      if (v) setenv_str(k, *v);
      else ::unsetenv(k);
    }
  }
  fs::path home() const { return t_.path() / "home"; }

  test::TempDir t_;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(DocumentsDir, FromUserDirsFileEnvironmentOrDefault) {
  // Nothing configured: ~/Documents.
  EXPECT_EQ(documents_dir(), home() / "Documents");

  // The user-dirs file, as xdg-user-dirs-update writes it (localised name).
  test::write_file(home() / ".config" / "user-dirs.dirs",
                   "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/桌面\"\n"
                   "XDG_DOCUMENTS_DIR=\"$HOME/文档\"\r\n");
  EXPECT_EQ(documents_dir(), home() / "文档");

  // XDG_CONFIG_HOME moves the file; an absolute value is taken as it is.
  fs::path cfg = t_.path() / "cfg";
  test::write_file(cfg / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"/srv/教案\"\n");
  setenv_str("XDG_CONFIG_HOME", cfg.string());
  EXPECT_EQ(documents_dir(), fs::path("/srv/教案"));

  // The environment wins over the file.
  setenv_str("XDG_DOCUMENTS_DIR", "$HOME/试卷");
  EXPECT_EQ(documents_dir(), home() / "试卷");
}

TEST_F(DocumentsDir, UnusableValuesFallBack) {
  struct Case {
    const char* line;
  } cases[] = {{"XDG_DOCUMENTS_DIR=\"$HOME/\"\n"},     // the home folder itself
               {"XDG_DOCUMENTS_DIR=\"relative/dir\"\n"},
               {"XDG_DOCUMENTS_DIR=\"\"\n"},
               {"#XDG_DOCUMENTS_DIR=\"$HOME/注释\"\n"}};
  for (const auto& c : cases) {
    test::write_file(home() / ".config" / "user-dirs.dirs", c.line);
    EXPECT_EQ(documents_dir(), home() / "Documents") << c.line;
  }
}

}  // namespace
}  // namespace larkspan::platform
