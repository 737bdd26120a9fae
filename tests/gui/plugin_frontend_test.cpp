// Plug-in front ends read from real plug-in folders and a real
// user-configuration database.
#include <gtest/gtest.h>

#include "larkspan/common/json.h"
#include "larkspan/db/settings.h"
#include "larkspan/gui/plugin_frontend.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace larkspan::gui {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::TempDir;
using test::write_file;

// Checks how the styles and scripts of installed plug-ins are gathered into two strings for the
// page. Each test writes plug-in folders under the user and built-in roots, sometimes stores
// settings in `db_`, and then calls `read_plugin_frontend`, which returns styles first and scripts
// second. Every block of text carries a header naming its plug-in, so comparing whole strings
// checks content, order and separators together. All of it lives in one temporary folder per test,
// and calls within a test see what earlier lines wrote.
class PluginFrontend : public ::testing::Test {
 protected:
  fs::path user() const { return t_.path() / "user_plugins"; }
  fs::path builtin() const { return t_.path() / "builtin_plugins"; }
  // The third root is never created, so every test also shows that an absent root is passed over.
  PluginSources sources() const { return {{user(), builtin(), t_.path() / "missing"}, db_}; }

  // A plug-in folder with a manifest and frontend files.
  void plugin(const fs::path& root, const std::string& folder, const Json& manifest,
              std::vector<std::pair<std::string, std::string>> files) {
    write_file(root / folder / "manifest.json", manifest.dump());
    for (const auto& [name, text] : files) write_file(root / folder / "frontend" / name, text);
  }
  // A page list with an entry is what makes a plug-in count as having a front end; an empty
  // "frontend" object does not. The manifest is taken by value, so the caller's copy is unchanged.
  static Json with_pages(Json m) {
    m["frontend"]["pages"] = Json::array({"p"});
    return m;
  }

  // Must stay above `db_`, whose initializer uses it.
  TempDir t_;
  fs::path db_ = t_.path() / "data" / "user_config.db";
};

TEST_F(PluginFrontend, NothingToCollect) {
  // Runs before anything is written, when none of the roots exists.
  EXPECT_EQ(read_plugin_frontend(sources()), std::make_pair(std::string(), std::string()));
  // This and the next three plug-ins each fail for one reason: no page list, a folder name
  // starting with a dot, no frontend folder, and a manifest that does not parse.
  plugin(user(), "no_decl", Json{{"name", "no_decl"}, {"frontend", Json::object()}}, {{"a.css", "x{}"}});
  plugin(user(), ".hidden", with_pages({{"name", "hidden"}}), {{"a.css", "x{}"}});
  write_file(user() / "no_frontend_dir" / "manifest.json", with_pages({{"name", "n"}}).dump());
  write_file(user() / "bad_manifest" / "manifest.json", "{oops");
  write_file(user() / "bad_manifest" / "frontend" / "a.css", "x{}");
  EXPECT_EQ(read_plugin_frontend(sources()), std::make_pair(std::string(), std::string()));
}

// Back-end-only plug-ins have no "frontend" key at all (or a non-object one);
// they are skipped and the plug-ins after them are still read.
TEST_F(PluginFrontend, ManifestWithoutFrontendIsSkipped) {
  // The prefixes a_, b_ and c_ put the two skipped folders ahead of the good one, so a scan that
  // stopped at either would lose it.
  plugin(user(), "a_backend_only", Json{{"name", "backend_only"}, {"version", "1.0"}}, {{"a.css", "no{}"}});
  plugin(user(), "b_frontend_text", Json{{"name", "text"}, {"frontend", "pages"}}, {{"a.css", "no{}"}});
  plugin(user(), "c_page", with_pages({{"name", "page"}}), {{"c.css", "c{}"}, {"c.js", "c();"}});
  EXPECT_EQ(read_plugin_frontend(sources()),
            std::make_pair(std::string("/* === Plugin: page === */\nc{}"), std::string("// === Plugin: page ===\nc();")));
}

TEST_F(PluginFrontend, StylesAndScriptsInOrderWithLineFeedsOnly) {
  // Files and folders are written out of order so that the result must come from sorting. `A.CSS`
  // also shows that the extension matches in either case. Both "\r\n" and a lone "\r" become "\n":
  // the line feed ending the expected scripts comes from "z();\r", as blocks are joined by a line
  // feed only between them.
  plugin(user(), "beta", with_pages({{"name", "Beta"}}),
         {{"b.css", "b{}\r\nb2{}"}, {"A.CSS", "a{}"}, {"z.js", "z();\r"}, {"m.js", "m();"}, {"skip.txt", "no"}});
  fs::create_directories(user() / "beta" / "frontend" / "dir.css");  // a folder named like a style file
  // With no name in the manifest, the header falls back to the folder name.
  plugin(user(), "Alpha", with_pages(Json::object()), {{"a.css", "alpha{}"}});
  // Same plug-in name as the user's one: both are kept, and the built-in root follows the whole
  // user root.
  plugin(builtin(), "alpha_copy", with_pages({{"name", "Alpha"}}), {{"a.css", "builtin{}"}});
  LogCapture logs;
  auto [styles, scripts] = read_plugin_frontend(sources());
  EXPECT_EQ(styles,
            "/* === Plugin: Alpha === */\nalpha{}\n"
            "/* === Plugin: Beta === */\na{}\n"
            "/* === Plugin: Beta === */\nb{}\nb2{}\n"
            "/* === Plugin: Alpha === */\nbuiltin{}");
  EXPECT_EQ(scripts, "// === Plugin: Beta ===\nm();\n// === Plugin: Beta ===\nz();\n");
  // A style that cannot be read costs only itself and a warning; beta's other files are still in
  // the result.
  EXPECT_TRUE(logs.contains("WARNING 读取插件 CSS 失败: " + (user() / "beta" / "frontend" / "dir.css").string()));
}

TEST_F(PluginFrontend, EnabledList) {
  plugin(user(), "one", with_pages({{"name", "one"}}), {{"a.css", "1{}"}});
  plugin(user(), "two", with_pages({{"name", "two"}}), {{"a.css", "2{}"}});
  struct Case {
    std::optional<std::string> stored;
    // An absent list, null or unparsable text leaves every plug-in enabled, whereas an empty JSON
    // array enables none. Names without a plug-in, such as "three", are ignored.
    std::string want;
  } cases[] = {
      {std::nullopt, "/* === Plugin: one === */\n1{}\n/* === Plugin: two === */\n2{}"},
      {"", "/* === Plugin: one === */\n1{}\n/* === Plugin: two === */\n2{}"},
      {"null", "/* === Plugin: one === */\n1{}\n/* === Plugin: two === */\n2{}"},
      {"not json", "/* === Plugin: one === */\n1{}\n/* === Plugin: two === */\n2{}"},
      {"[]", ""},
      {R"(["two"])", "/* === Plugin: two === */\n2{}"},
      {R"([ "one" , "three" ])", "/* === Plugin: one === */\n1{}"},
  };
  for (const auto& c : cases) {
    // Values are only overwritten and never removed between cases, so an absent setting could not
    // be tested after a stored one.
    if (c.stored) db::set_setting("enabled_plugins", *c.stored, db_);  // the absent case runs first
    LogCapture logs;
    EXPECT_EQ(read_plugin_frontend(sources()).first, c.want) << c.stored.value_or("(absent)");
    if (c.stored == R"(["two"])") {
      EXPECT_TRUE(logs.contains("DEBUG 跳过未启用插件的前端文件: one"));
    }
  }
}

TEST_F(PluginFrontend, ConfigInjectValues) {
  Json m = with_pages({{"name", "demo"}});
  // `keys` maps a script-side name to a setting name, and the assignments come out in the order
  // written here. `defaults` applies only where no setting is stored.
  m["frontend"]["config_inject"] = {
      {"variable", "DemoConfig"},
      {"keys", {{"showTips", "show_tips"}, {"upper", "upper"}, {"one", "one"}, {"absent", "absent"}, {"bare", "bare"}}},
      {"defaults", {{"absent", {{"label", "题"}, {"n", Json::array({1, 2})}}}, {"one", true}}}};
  plugin(user(), "demo", m, {{"a.js", "a();"}, {"b.js", "b();"}});
  // Only the text "true", in any case, counts as true. "1" therefore gives false and also
  // overrides the default of true for `one`.
  db::set_plugin_setting("demo", "show_tips", "False", db_);
  db::set_plugin_setting("demo", "upper", "TRUE", db_);
  db::set_plugin_setting("demo", "one", "1", db_);
  // `absent` has no stored value, so its default is written as JSON with non-ASCII text escaped.
  // `bare` has neither and becomes true.
  const std::string config =
      "// === Plugin: demo (config) ===\n"
      "window.DemoConfig = window.DemoConfig || {};\n"
      "window.DemoConfig.showTips = false;\n"
      "window.DemoConfig.upper = true;\n"
      "window.DemoConfig.one = false;\n"
      "window.DemoConfig.absent = {\"label\": \"\\u9898\", \"n\": [1, 2]};\n"
      "window.DemoConfig.bare = true;\n";
  // The config block is repeated before each script file, so each has its values whichever runs
  // first; the `|| {}` keeps the object made by the earlier copy.
  EXPECT_EQ(read_plugin_frontend(sources()).second,
            config + "\n// === Plugin: demo ===\na();\n" + config + "\n// === Plugin: demo ===\nb();");

  // An unreadable enabled list turns the settings off: every value its default.
  db::set_setting("enabled_plugins", "{broken", db_);
  // The stored "False" and "1" are now ignored: `showTips` has no default and becomes true, and
  // `one` takes its default.
  std::string scripts = read_plugin_frontend(sources()).second;
  EXPECT_NE(scripts.find("window.DemoConfig.showTips = true;"), std::string::npos);
  EXPECT_NE(scripts.find("window.DemoConfig.one = true;"), std::string::npos);
}

TEST_F(PluginFrontend, MalformedConfigLeavesOutThatScript) {
  Json m = with_pages({{"name", "bad"}});
  // `keys` is an array where a name-to-setting object is needed, so the config for this plug-in's
  // script cannot be built.
  m["frontend"]["config_inject"] = {{"variable", "V"}, {"keys", Json::array({"x"})}};
  plugin(user(), "bad", m, {{"a.js", "a();"}, {"s.css", "s{}"}});
  Json quiet = with_pages({{"name", "quiet"}});
  quiet["frontend"]["config_inject"] = {{"variable", ""}, {"keys", {{"a", "b"}}}};
  plugin(user(), "quiet", quiet, {{"q.js", "q();"}});
  LogCapture logs;
  auto [styles, scripts] = read_plugin_frontend(sources());
  // The damage stays with the one script: the same plug-in's style and the next plug-in's script
  // are still delivered.
  EXPECT_EQ(styles, "/* === Plugin: bad === */\ns{}");
  EXPECT_EQ(scripts, "// === Plugin: quiet ===\nq();");
  EXPECT_TRUE(logs.contains("WARNING 读取插件 JS 失败: " + (user() / "bad" / "frontend" / "a.js").string()));
}

}  // namespace
}  // namespace larkspan::gui
