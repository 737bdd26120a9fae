// Page assembly over real front-end folders: placeholders, the icon forms,
// the icon cache and its fallback, and where plug-in texts land.
#include <gtest/gtest.h>

#include "gui/gui_fixture.h"
#include "larkspan/common/crypto.h"
#include "larkspan/common/errors.h"
#include "larkspan/db/settings.h"
#include "larkspan/gui/frontend_store.h"
#include "larkspan/gui/page_assembly.h"
#include "support/log_capture.h"

namespace larkspan::gui {
namespace {

namespace fs = std::filesystem;
using test::FrontendDirEnv;
using test::LogCapture;
using test::TempDir;
using test::write_file;

// Builds pages with build_html over temporary front-end folders and compares the result with exact
// pieces of expected text. Each test writes a folder, selects it with FrontendDirEnv and, where
// messages matter, starts a LogCapture before building. The folder's files can be changed between
// builds, as the cache test does. svg_uri computes the expected icon text independently of the
// store, and count_of finds how often a text occurs.
std::string svg_uri(const std::string& file) {
  return "data:image/svg+xml;base64," + base64_encode(test::icon_svg(file));
}

size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  // The search moves on by one character, not by the needle's length, so overlapping matches count
  // too: "aa" occurs twice in "aaa".
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

TEST(PageAssembly, EveryPlaceholderReplacedInOrder) {
  TempDir t;
  test::write_frontend(t.path());
  write_file(t.path() / "components/mini-basket.js", "");  // an empty member keeps its place
  // A later placeholder inside an earlier inserted file is replaced there too.
  write_file(t.path() / "variables.css", "/*vars*/ /* __RESET_CSS__ */");
  FrontendDirEnv env(t.path());
  std::string html = build_html(PluginSources{});
  EXPECT_EQ(html.find("__"), std::string::npos) << html;
  // The nested placeholder from variables.css is replaced together with its comment marks, so the
  // reset text appears twice: once inside the variables text and once at its own place on the next
  // line.
  EXPECT_NE(html.find("/*vars*/ /*css:reset.css*/\n/*css:reset.css*/\n/*css:components.css*/"), std::string::npos);
  // The blank line after context-menu.js is where the empty mini-basket.js stands. Dropping empty
  // members would close that gap and fail here.
  EXPECT_NE(html.find("//js:components/toast.js\n//js:components/modal.js\n//js:components/context-menu.js\n\n"
                      "//js:components/plugin-settings-modal.js\n//js:js/api.js\n//js:pages/question-list.js\n"),
            std::string::npos);
  // With no plug-ins their script slot is empty, which leaves the blank line before the closing
  // tag.
  EXPECT_NE(html.find("//js:pages/settings.js\n//js:index.js\n\n</script>"), std::string::npos);
  EXPECT_NE(html.find("<img src=\"data:image/x-icon;base64," + base64_encode(test::icon_ico()) + "\">"),
            std::string::npos);
}

TEST(PageAssembly, IconFormsWithAnEmptyCacheConvertEveryRow) {
  TempDir t;
  std::string body;
  // One quoted attribute for each row of the icon table, so a row added later is covered without
  // touching this test.
  for (const auto& [ph, file] : icon_placeholder_map()) body += "<i data-a=\"" + ph + "\"></i>\n";
  // The script holds two more forms: a single-quoted placeholder and one between literal \x22
  // sequences, which reach the page as four characters each. The bare one inside url() and the two
  // names outside the table are expected to survive.
  test::write_frontend(t.path(), "<html>\n" + body +
                                     "<script>var a = '__ICON_ADD__'; var b = \"<img src=\\x22__ICON_EDIT__\\x22>\";"
                                     "</script>\n<style>.x{background:url(__ICON_PIN__)}</style>\n"
                                     "<b>__ICON_NOT_IN_TABLE__ '__ICON_题__'</b></html>");
  write_file(t.path() / "icons_cache.json", "{}");  // an empty cache: every row converted at run time
  FrontendDirEnv env(t.path());
  LogCapture logs;
  std::string html = build_html(PluginSources{});
  EXPECT_TRUE(logs.contains("DEBUG 从缓存加载了 0 个图标 data URI"));
  for (const auto& [ph, file] : icon_placeholder_map()) {
    std::string uri = file == "app_icon.ico" ? "data:image/x-icon;base64," + base64_encode(test::icon_ico())
                                             : svg_uri(file);
    EXPECT_NE(html.find("data-a=\"" + uri + "\""), std::string::npos) << ph;
  }
  // The single quotes around the placeholder come out as double quotes, while the \x22 form below
  // keeps its own delimiters.
  EXPECT_NE(html.find("var a = \"" + svg_uri("add.svg") + "\";"), std::string::npos);
  EXPECT_NE(html.find("<img src=\\x22" + svg_uri("edit.svg") + "\\x22>"), std::string::npos);
  EXPECT_NE(html.find("url(__ICON_PIN__)"), std::string::npos);
  // Two table rows name trash.svg, and each was written into the body once.
  EXPECT_EQ(count_of(html, svg_uri("trash.svg")), 2u);
  EXPECT_FALSE(logs.contains("以下图标加载失败"));
  auto lines = logs.lines();
  auto it = std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.find("HTML 中仍有未替换的图标占位符") != std::string::npos; });
  // This must be a fatal check, because the loop below dereferences the iterator.
  ASSERT_NE(it, lines.end());
  for (const char* ph : {"__ICON_PIN__", "__ICON_NOT_IN_TABLE__", "__ICON_题__"})
    EXPECT_NE(it->find(ph), std::string::npos) << *it;
}

TEST(PageAssembly, CacheLackingAnIconLeavesItAndReadsNoIconFile) {
  TempDir t;
  // No icon files are written, so a conversion at run time could not supply an icon here.
  test::write_frontend(t.path(), "<a href=\"__ICON_BANK__\"></a><a href=\"__ICON_ADD__\"></a>", /*icons=*/false);
  Json cache = Json::object();
  // The cache has every icon but one. Being non-empty it is used as it stands: the missing icon is
  // reported and its placeholder stays in the page.
  for (const auto& [ph, file] : icon_placeholder_map())
    if (file != "bank.svg") cache[file] = "data:cached/" + file;
  write_file(t.path() / "icons_cache.json", cache.dump());
  FrontendDirEnv env(t.path());
  LogCapture logs;
  std::string html = build_html(PluginSources{});
  EXPECT_EQ(html, "<a href=\"__ICON_BANK__\"></a><a href=\"data:cached/add.svg\"></a>");
  EXPECT_TRUE(logs.contains("WARNING 以下图标加载失败（data URI 为空）: __ICON_BANK__"));
  EXPECT_TRUE(logs.contains("WARNING HTML 中仍有未替换的图标占位符: __ICON_BANK__"));
  EXPECT_FALSE(logs.contains("images/"));  // no icon file was looked at
}

TEST(PageAssembly, EmptyCacheValuesFallBackAndOthersFail) {
  TempDir t;
  test::write_frontend(t.path(), "<a href=\"__ICON_INFO__\"></a>");
  FrontendDirEnv env(t.path());
  // All six are valid JSON and count as an empty cache, so the icon is converted from its file.
  // The same folder serves each round; only the cache file changes.
  for (const char* empty : {"{}", "null", "false", "0", "\"\"", "[]"}) {
    write_file(t.path() / "icons_cache.json", empty);
    EXPECT_EQ(build_html(PluginSources{}), "<a href=\"" + svg_uri("info.svg") + "\"></a>") << empty;
  }
  // Non-empty values that are not objects stop the build rather than falling back to conversion.
  for (const char* other : {"[1]", "true", "\"x\""}) {
    write_file(t.path() / "icons_cache.json", other);
    EXPECT_THROW(build_html(PluginSources{}), ValueError) << other;
  }
}

TEST(PageAssembly, MissingTemplateGivesAnEmptyPage) {
  TempDir t;
  test::write_frontend(t.path());
  fs::remove(t.path() / "index.html");
  FrontendDirEnv env(t.path());
  LogCapture logs;
  EXPECT_EQ(build_html(PluginSources{}), "");
  // An empty page has no placeholders left in it, so the leftover warning must not appear.
  EXPECT_FALSE(logs.contains("HTML 中仍有未替换的图标占位符"));
}

TEST(PageAssembly, PlainFileThatIsNotUtf8Fails) {
  TempDir t;
  test::write_frontend(t.path());
  // A lone E9 byte opens a three-byte UTF-8 sequence that never continues, so the text is invalid.
  write_file(t.path() / "app.css", "caf\xE9");
  FrontendDirEnv env(t.path());
  EXPECT_THROW(build_html(PluginSources{}), ValueError);
}

TEST(PageAssembly, PluginTextsLandAtTheirPlaceholders) {
  TempDir t;
  fs::path fe = t.path() / "fe";
  test::write_frontend(fe);
  fs::path plugins = t.path() / "plugins";
  // The keys object maps the name used in the page to the stored setting: showTips takes its value
  // from show_tips. The stored text "false" must arrive as a JavaScript false, not as a string.
  Json m = {{"name", "tools"},
            {"frontend",
             {{"actions", Json::array({"a"})},
              {"config_inject", {{"variable", "ToolsCfg"}, {"keys", {{"showTips", "show_tips"}}}}}}}};
  write_file(plugins / "tools" / "manifest.json", m.dump());
  // An icon placeholder inside plug-in CSS is resolved as well, so plug-in text has to be in the
  // page before icons are replaced.
  write_file(plugins / "tools" / "frontend" / "tools.css", ".tools{background:url('__ICON_SEARCH__')}");
  write_file(plugins / "tools" / "frontend" / "tools.js", "tools();");
  fs::path db = t.path() / "data" / "user_config.db";
  db::set_plugin_setting("tools", "show_tips", "false", db);
  FrontendDirEnv env(fe);
  std::string html = build_html(PluginSources{{plugins}, db});
  EXPECT_NE(html.find("/*css:gui-custom.css*/\n/* === Plugin: tools === */\n.tools{background:url(\"" +
                      svg_uri("search.svg") + "\")}\n</style>"),
            std::string::npos)
      << html;
  // The configuration lines come before the plug-in's own script, so that script can read its
  // settings as soon as it runs.
  EXPECT_NE(html.find("//js:index.js\n// === Plugin: tools (config) ===\n"
                      "window.ToolsCfg = window.ToolsCfg || {};\nwindow.ToolsCfg.showTips = false;\n\n"
                      "// === Plugin: tools ===\ntools();\n</script>"),
            std::string::npos)
      << html;
}

TEST(PageAssembly, EncodedFolderGivesTheSamePage) {
  TempDir t;
  test::write_frontend(t.path() / "plain");
  test::encode_tree(t.path() / "plain", t.path() / "gui_frontend");
  std::string plain, encoded;
  {
    FrontendDirEnv env(t.path() / "plain");
    plain = build_html(PluginSources{});
  }
  {
    FrontendDirEnv env(t.path() / "gui_frontend");
    encoded = build_html(PluginSources{});
  }
  EXPECT_EQ(plain, encoded);
  EXPECT_NE(plain.find("/*css:app.css*/"), std::string::npos);
}

}  // namespace
}  // namespace larkspan::gui
