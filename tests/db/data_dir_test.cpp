/*
 * Tests how the folder for the program's data is chosen. The fixture tests fill a DataDirInputs by
 * hand, as an installed or a development run, lay out files in a temporary folder and pass the
 * inputs to detail::resolve_data_dir. Different branches can return the same path, so captured log
 * lines show which one was taken. The two plain tests at the end look at the running process
 * itself: its cached folder and its version.
 */
#include "larkspan/db/data_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "larkspan/common/logging.h"
#include "larkspan/platform/paths.h"
#include "support/temp_dir.h"

namespace larkspan::db {
namespace {

namespace fs = std::filesystem;

// Collects log lines for as long as it lives. Logging is shared by the whole process, so the tests
// keep each capture in its own scope and start a new one when counts must begin at zero.
class LogCapture {
 public:
  LogCapture() {
    logging::reset();
    // The sink keeps this pointer, so the object must stay where it is; its mutex already rules
    // out copying. The level is Debug because one config.json case expects a DEBUG line, and the
    // format lets a needle such as "WARNING larkspan.db: " check level and logger together.
    logging::add_callback_sink(
        [this](logging::Level, const std::string&, const std::string& line) {
          std::lock_guard<std::mutex> lock(mu_);
          lines_.push_back(line);
        },
        {"%(levelname)s %(name)s: %(message)s", "", logging::Level::Debug});
  }
  ~LogCapture() { logging::reset(); }
  // Counts lines, not occurrences: a line that holds the needle twice still adds 1.
  size_t count(const std::string& needle) {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A fake machine: an install folder, an application-data root and a
// development tree, all inside one temporary folder.
class DataDirTest : public ::testing::Test {
 protected:
  // Only fills in the inputs. The folder itself is left to the test, which decides what lies in
  // it.
  DataDirInputs installed(const fs::path& exe_dir) {
    DataDirInputs in;
    in.frozen = true;
    in.invocation_path = exe_dir / "larkspan-server.exe";
    in.executable_path = in.invocation_path;
    in.app_data_root = root() / "appdata" / "Larkspan";
    return in;
  }
  DataDirInputs development(const fs::path& project_root) {
    DataDirInputs in;
    in.frozen = false;
    in.invocation_path = root() / "install" / "larkspan-server";
    in.executable_path = in.invocation_path;
    in.app_data_root = root() / "appdata" / "Larkspan";
    in.project_root = project_root;
    return in;
  }
  const fs::path& root() const { return dir_.path(); }
  test::TempDir dir_;
};

// The variable's path is returned unchanged, though it is relative and does not exist, and setting
// frozen makes no difference. An empty value counts as unset, so the last call falls through to
// the application-data root.
TEST_F(DataDirTest, EnvironmentVariableWinsAsWrittenUnlessEmpty) {
  DataDirInputs in = development(root() / "tree");
  in.env_data_dir = "relative/not-there";
  EXPECT_EQ(detail::resolve_data_dir(in), fs::path("relative/not-there"));
  in.frozen = true;
  EXPECT_EQ(detail::resolve_data_dir(in), fs::path("relative/not-there"));
  in.env_data_dir = "";
  EXPECT_EQ(detail::resolve_data_dir(in), in.app_data_root);  // installed, nothing anywhere
}

// The config.json beside the executable names a folder that exists, so reading it would change the
// result and not just the log. LICENSE is what marks the tree as a project root here.
TEST_F(DataDirTest, DevelopmentRunUsesAMarkedProjectRootAndNeverReadsConfig) {
  const fs::path tree = root() / "tree";
  test::write_file(tree / "LICENSE", "x");
  fs::create_directories(root() / "custom");
  test::write_file(root() / "install" / "config.json",
                   "{\"data_dir\": \"" + (root() / "custom").string() + "\"}");
  LogCapture log;
  EXPECT_EQ(detail::resolve_data_dir(development(tree)), fs::weakly_canonical(tree));
  EXPECT_EQ(log.count("INFO larkspan.db: get_data_dir: 开发模式 → "), 1u);
  EXPECT_EQ(log.count("config.json"), 0u);
}

// Both runs end in the same folder, and only the messages tell them apart: a root that exists
// without a marker is reported as failing the check, a missing one goes straight to the final
// fallback.
TEST_F(DataDirTest, DevelopmentRunFallsBackWhenTheRootIsUnmarkedOrMissing) {
  const fs::path tree = root() / "unmarked";
  fs::create_directories(tree / "AGENTS.md");  // a folder is not a marker file
  {
    LogCapture log;
    EXPECT_EQ(detail::resolve_data_dir(development(tree)), root() / "appdata" / "Larkspan");
    EXPECT_EQ(log.count("WARNING larkspan.db: ⚠️ get_data_dir: 开发模式路径未通过项目标记验证! project_root="), 1u);
    EXPECT_EQ(log.count("— 回退到 APPDATA 兜底"), 1u);
    EXPECT_EQ(log.count("get_data_dir: 已回退到兜底 → "), 1u);
  }
  LogCapture log;
  EXPECT_EQ(detail::resolve_data_dir(development(root() / "missing")), root() / "appdata" / "Larkspan");
  EXPECT_EQ(log.count("WARNING larkspan.db: get_data_dir: 所有分支均未命中，使用最终兜底 → "), 1u);
}

TEST_F(DataDirTest, InstalledRunConfigJsonCases) {
  const fs::path exe_dir = root() / "install";
  fs::create_directories(exe_dir);
  const fs::path custom = root() / "custom data";
  fs::create_directories(custom);
  struct Case {
    const char* name;
    std::string config;
    fs::path expected;
    const char* log_needle;
  };
  const fs::path app_root = root() / "appdata" / "Larkspan";
  // The path is trimmed at its ends only, so the space inside "custom data" survives. Nothing but
  // spaces, a null document or a missing key all mean no setting, and the run is treated as a new
  // installation. A list or a number for data_dir is logged as a failed read instead. No data
  // folder exists in this test, so every rejected config leads to app_root.
  const std::vector<Case> cases = {
      {"existing folder", "{\"data_dir\": \"  " + custom.string() + " \"}", custom,
       "INFO larkspan.db: get_data_dir: 使用 config.json data_dir → "},
      {"missing folder", "{\"data_dir\": \"" + (root() / "gone").string() + "\"}", app_root,
       "WARNING larkspan.db: ⚠️ get_data_dir: config.json data_dir="},
      {"only spaces", "{\"data_dir\": \"   \"}", app_root, "(APPDATA，新安装)"},
      {"not JSON", "{data_dir", app_root, "DEBUG larkspan.db: get_data_dir: 读取 config.json 失败: "},
      {"a list", "[1, 2]", app_root, "读取 config.json 失败"},
      {"data_dir not text", "{\"data_dir\": 5}", app_root, "读取 config.json 失败"},
      {"false-like document", "null", app_root, "(APPDATA，新安装)"},
      {"other keys only", "{\"port\": 1}", app_root, "(APPDATA，新安装)"},
  };
  for (const Case& c : cases) {
    test::write_file(exe_dir / "config.json", c.config);
    LogCapture log;
    EXPECT_EQ(detail::resolve_data_dir(installed(exe_dir)), c.expected) << c.name;
    EXPECT_EQ(log.count(c.log_needle), 1u) << c.name;
    // A blank setting is not a mistake worth a warning, unlike a path that leads nowhere.
    if (std::string(c.name) == "only spaces") {
      EXPECT_EQ(log.count("WARNING"), 0u);
    }
  }
}

// With the executable in a folder named Server, the install root is the folder above it, both for
// config.json and for data.
TEST_F(DataDirTest, InstalledRunInServerFolderReadsConfigAndDataFromAbove) {
  const fs::path top = root() / "Larkspan App";
  const fs::path exe_dir = top / "Server";
  fs::create_directories(exe_dir);
  const fs::path custom = root() / "elsewhere";
  fs::create_directories(custom);
  test::write_file(top / "config.json", "{\"data_dir\": \"" + custom.string() + "\"}");
  EXPECT_EQ(detail::resolve_data_dir(installed(exe_dir)), custom);
  // While config.json stood, custom was returned; it is removed so that the data folder decides.
  fs::remove(top / "config.json");
  fs::create_directories(top / "data");
  EXPECT_EQ(detail::resolve_data_dir(installed(exe_dir)), fs::weakly_canonical(top));
}

// The three stages build on each other's files, so their order matters. The install root's data
// folder wins by merely existing, while the one under the application-data root needs at least one
// entry.
TEST_F(DataDirTest, InstalledRunDefaultFolders) {
  const fs::path exe_dir = root() / "install";
  const fs::path app_root = root() / "appdata" / "Larkspan";
  fs::create_directories(exe_dir);
  {
    LogCapture log;
    EXPECT_EQ(detail::resolve_data_dir(installed(exe_dir)), app_root);
    EXPECT_EQ(log.count("INFO larkspan.db: get_data_dir: 打包模式 (is_frozen=True) → "), 1u);
    EXPECT_EQ(log.count("(APPDATA，新安装) | argv[0]="), 1u);
  }
  // An empty data folder under the application-data root loses to the install root's.
  fs::create_directories(app_root / "data");
  fs::create_directories(exe_dir / "data");
  {
    LogCapture log;
    EXPECT_EQ(detail::resolve_data_dir(installed(exe_dir)), fs::weakly_canonical(exe_dir));
    EXPECT_EQ(log.count("(安装根，APPDATA 无数据)"), 1u);
  }
  // Any entry, even a hidden one, makes the application-data root win.
  test::write_file(app_root / "data" / ".hidden", "");
  LogCapture log;
  EXPECT_EQ(detail::resolve_data_dir(installed(exe_dir)), app_root);
  EXPECT_EQ(log.count("(APPDATA，已有数据)"), 1u);
}

// Holds even if something resolved the folder earlier, since it only compares two calls around the
// change. EXPECT_EQ does not leave the test on failure, so the variable is put back either way for
// the tests that follow.
TEST(DataDir, ResolvedOncePerProcess) {
  const auto saved = platform::getenv_str("LARKSPAN_DATA_DIR");
  const fs::path first = get_data_dir();
  platform::setenv_str("LARKSPAN_DATA_DIR", "/somewhere/else/entirely");
  EXPECT_EQ(get_data_dir(), first);
  if (saved) {
    // A variable that was set gets its old value back; one that was absent is removed, not left
    // empty.
    platform::setenv_str("LARKSPAN_DATA_DIR", *saved);
  } else {
    ::unsetenv("LARKSPAN_DATA_DIR");
  }
}

// The version is spelled out, so this line has to change together with kVersion.
TEST(DataDir, ProgramVersion) {
  EXPECT_STREQ(::larkspan::kVersion, "0.5.13");
  EXPECT_EQ(detail::app_data_root().filename(), "Larkspan");
}

}  // namespace
}  // namespace larkspan::db
