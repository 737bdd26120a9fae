// The desktop window's page as assembled from the project's own front-end
// folder: every placeholder and icon replaced, no warning from the assembly,
// and every icon a data URI of the file in images/.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "gui/gui_fixture.h"
#include "larkspan/common/crypto.h"
#include "larkspan/gui/page_assembly.h"
#include "support/log_capture.h"

namespace larkspan::gui {
namespace {

namespace fs = std::filesystem;

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(TeacherPages, AssembleWithoutPlaceholdersOrWarnings) {
  const fs::path dir = fs::path(LARKSPAN_SOURCE_DIR) / "src" / "larkspan" / "gui" / "frontend";
  test::FrontendDirEnv env(dir);
  test::LogCapture logs;
  std::string html = build_html(PluginSources{});
  ASSERT_GT(html.size(), 10000u);
  EXPECT_EQ(html.find("__ICON_"), std::string::npos);
  for (const char* p : {"/* __VARIABLES_CSS__ */", "/* __GUI_CUSTOM_CSS__ */", "/* __PLUGIN_STYLES__ */",
                        "// __COMPONENTS_JS__", "// __API_JS__", "// __PAGES_JS__", "// __INDEX_JS__",
                        "// __PLUGIN_SCRIPTS__"})
    EXPECT_EQ(html.find(p), std::string::npos) << p;
  for (const auto& line : logs.lines()) EXPECT_NE(line.rfind("WARNING", 0), 0u) << line;
  // Each icon of the table arrives as its own file's bytes.
  for (const auto& [ph, file] : icon_placeholder_map()) {
    std::string mime = file == "app_icon.ico" ? "image/x-icon" : "image/svg+xml";
    std::string uri = "data:" + mime + ";base64," + base64_encode(file_bytes(dir / "images" / file));
    EXPECT_NE(html.find("\"" + uri + "\""), std::string::npos) << ph;
  }
  EXPECT_NE(html.find("<title>澜岫题库</title>"), std::string::npos);
}

}  // namespace
}  // namespace larkspan::gui
