// The plug-in hosting's pure parts as tables: user or built-in by path
// components, list entries, the dependency graph, file types, root aliases,
// the forwarded path's encoding and the level of re-logged worker lines.
#include <gtest/gtest.h>

#include "larkspan/server/plugin_supervisor.h"
#include "larkspan/server/routes/plugins.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace larkspan::test {
namespace {

namespace fs = std::filesystem;
using server::routes::plugins_dependencies_data;
using server::routes::plugins_list_data;

// Builds one table entry. Without an error the plug-in counts as loaded, and without a dir it has
// no folder. The name is kept apart from the manifest's own name, so the two may differ. Mind the
// order: error comes before dir here, but dir before error in PluginInfo.
plugin::PluginInfo info(const std::string& name, const std::string& manifest_json,
                        std::optional<std::string> error = std::nullopt, std::optional<std::string> dir = std::nullopt) {
  return plugin::PluginInfo{name, Json::parse(manifest_json), std::move(dir), std::move(error)};
}

// A plug-in is "user" only when its folder lies under the user folder by whole path components. As
// plain text, x/pluginsa/a also starts with x/plugins, yet it must come out as "builtin".
TEST(PluginHostingPure, TypeIsDecidedByPathComponents) {
  TempDir tmp;
  for (const char* d : {"x/plugins/a", "x/plugins_builtin/a", "x/pluginsa/a"}) fs::create_directories(tmp.path() / d);
  const std::string user = (tmp.path() / "x" / "plugins").string();
  struct Case {
    std::string dir, user_dir, type;
  };
  // A trailing slash on the user folder changes nothing, and an empty path on either side gives
  // "builtin".
  const std::vector<Case> cases = {
      {(tmp.path() / "x/plugins/a").string(), user, "user"},
      {(tmp.path() / "x/plugins/a").string(), user + "/", "user"},
      {(tmp.path() / "x/plugins_builtin/a").string(), user, "builtin"},
      {(tmp.path() / "x/pluginsa/a").string(), user, "builtin"},
      {(tmp.path() / "x/plugins/a").string(), "", "builtin"},
      {"", user, "builtin"},
  };
  for (const auto& c : cases) EXPECT_EQ(server::routes::plugin_type(c.dir, c.user_dir), c.type) << c.dir;
}

// Passes the user plug-in first and expects the built-in one ahead of it, with the whole result
// compared as text so that key order counts too.
TEST(PluginHostingPure, ListSortsBuiltinFirstAndFillsManifestDefaults) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "user" / "zed");
  fs::create_directories(tmp.path() / "builtin" / "zzz");
  // The two manifests cover the defaults: a null frontend and null actions are filled in like
  // missing ones, but a category given as null stays null, while a missing one becomes an empty
  // string. For zzz the manifest name stays empty and is not taken from the plug-in's name.
  auto data = plugins_list_data({info("zed", R"({"name": "zed", "frontend": null, "category": null})", std::nullopt,
                                      (tmp.path() / "user" / "zed").string()),
                                 info("zzz", R"({"frontend": {"pages": [], "actions": null}})", "坏了",
                                      (tmp.path() / "builtin" / "zzz").string())},
                                (tmp.path() / "user").string());
  EXPECT_EQ(dumps_utf8(data), dumps_utf8(Json::parse(R"({"plugins": [
    {"name": "zzz", "manifest": {"name": "", "version": "", "display_name": "", "description": "", "author": "",
      "license": "", "pricing": "free", "category": "", "frontend": {"pages": [], "actions": [], "settings": null}},
     "type": "builtin", "enabled": false, "error": "坏了", "frontend_files": []},
    {"name": "zed", "manifest": {"name": "zed", "version": "", "display_name": "", "description": "", "author": "",
      "license": "", "pricing": "free", "category": null, "frontend": {"pages": [], "actions": [], "settings": null}},
     "type": "user", "enabled": true, "error": null, "frontend_files": []}],
    "builtin_count": 1, "user_count": 1})")));
  // A frontend of the wrong type throws and is not replaced by defaults.
  EXPECT_THROW(plugins_list_data({info("bad", R"({"frontend": "text"})")}, ""), std::exception);
  EXPECT_EQ(dumps_utf8(plugins_list_data({}, "")), R"({"plugins": [], "builtin_count": 0, "user_count": 0})");
}

// Runs small plug-in sets through the graph builder and compares order, cycles and counts, then
// looks at single nodes of a mixed set.
TEST(PluginHostingPure, DependencyGraphOrdersLoadedPluginsAndGroupsCycles) {
  struct Case {
    std::string label;
    std::vector<plugin::PluginInfo> plugins;
    // Both are the expected lists as dumped JSON text.
    std::string order, circular;
    size_t edges;
  };
  // This exact text is what sets "disabled" apart from "error": further down, another error text
  // gives the status "error".
  const std::string off = "插件已被用户禁用";
  // In "a needs c", b and c are free at first and go by name, then a follows: b, c, a. In the
  // cycle case c only depends on the loop, yet it is grouped with a and b because it can never be
  // ordered. A disabled dependency adds an edge but does not hold a back, and a requirement that
  // is not in the list adds no edge.
  const std::vector<Case> cases = {
      {"none", {}, "[]", "[]", 0},
      {"no deps", {info("c", "{}"), info("a", "{}"), info("b", "{}")}, R"(["a", "b", "c"])", "[]", 0},
      {"a needs c",
       {info("c", "{}"), info("a", R"({"requires": {"plugins": {"c": ""}}})"), info("b", "{}")},
       R"(["b", "c", "a"])", "[]", 1},
      {"cycle and a dependant",
       {info("a", R"({"requires": {"plugins": {"b": ""}}})"), info("b", R"({"requires": {"plugins": {"a": ""}}})"),
        info("c", R"({"requires": {"plugins": {"a": ""}}})")},
       "[]", R"([["a", "b", "c"]])", 3},
      {"self", {info("s", R"({"requires": {"plugins": {"s": ""}}})")}, "[]", R"([["s"]])", 1},
      {"disabled dependency",
       {info("a", R"({"requires": {"plugins": {"d": ">=1"}}})"), info("d", "{}", off)}, R"(["a"])", "[]", 1},
      {"unlisted requirement", {info("a", R"({"requires": {"plugins": {"ghost": ""}}})")}, R"(["a"])", "[]", 0},
  };
  for (const auto& c : cases) {
    Json d = plugins_dependencies_data(c.plugins);
    EXPECT_EQ(dumps_utf8(d["topological_order"]), c.order) << c.label;
    EXPECT_EQ(dumps_utf8(d["circular_dependencies"]), c.circular) << c.label;
    EXPECT_EQ(d["total_edges"], c.edges) << c.label;
    EXPECT_EQ(d["total_nodes"], c.plugins.size()) << c.label;
  }
  // Nodes keep the order of the input, so index 1 is a and index 2 is b. The dependencies of p are
  // written b, a but come out sorted by name, and an empty constraint turns into null.
  Json d = plugins_dependencies_data({info("p", R"({"version": "2", "requires": {"plugins": {"b": "", "a": "<3"}}})"),
                                      info("a", "{}", "加载失败"), info("b", "{}", off), info("q", R"({"requires": {"plugins": {"a": ""}}})")});
  EXPECT_EQ(dumps_utf8(d["graph"][0]), dumps_utf8(Json::parse(R"({"name": "p", "version": "2", "display_name": "",
    "dependencies": [{"name": "a", "constraint": "<3"}, {"name": "b", "constraint": null}],
    "dependents": [], "status": "loaded"})")));
  EXPECT_EQ(dumps_utf8(d["graph"][1]["dependents"]), R"(["p", "q"])");
  EXPECT_EQ(d["graph"][1]["status"], "error");
  EXPECT_EQ(d["graph"][2]["status"], "disabled");
  // A requires that is a list throws; it is not read as having no dependencies.
  EXPECT_THROW(plugins_dependencies_data({info("x", R"({"requires": []})")}), std::exception);
}

// The suffix is matched without regard to case. A name that is only a dot and letters, such as
// .js, has no suffix, and neither it nor a trailing dot gets a type of its own; these and unknown
// suffixes fall back to application/octet-stream.
TEST(PluginHostingPure, FileTypesBySuffix) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.HTML", "text/html; charset=utf-8"}, {"a.htm", "text/html; charset=utf-8"},
      {"a.js", "application/javascript; charset=utf-8"}, {"a.css", "text/css; charset=utf-8"},
      {"a.json", "application/json; charset=utf-8"}, {"a.svg", "image/svg+xml"}, {"a.png", "image/png"},
      {"a.JPG", "image/jpeg"}, {"a.jpeg", "image/jpeg"}, {"a.gif", "image/gif"}, {"a.woff2", "font/woff2"},
      {"a.woff", "font/woff"}, {".js", "application/octet-stream"}, {"js.", "application/octet-stream"},
      {"noext", "application/octet-stream"}, {"a.zzqq", "application/octet-stream"},
  };
  for (const auto& [file, type] : cases) EXPECT_EQ(server::routes::plugin_file_type(file), type) << file;
}

// The map leads from an alias to the plug-in's name and folder, and the order of the input decides
// who wins. Empty or non-string items, a value that is not a list, and reserved names are passed
// over, the last also in capitals, as HEALTH shows.
TEST(PluginHostingPure, RootAliasesFirstPluginWinsAndBadItemsAreSkipped) {
  // The capture must exist before the call, since the conflict messages are logged while the map
  // is built.
  LogCapture cap;
  auto map = server::routes::get_root_alias_map({
      info("a", R"({"root_aliases": ["fonts", "", 3, "fonts"]})", std::nullopt, "/p/a"),
      info("b", R"({"root_aliases": ["fonts", "icons"]})", "插件已被用户禁用", "/p/b"),
      info("c", R"({"root_aliases": "fonts"})", std::nullopt, "/p/c"),
      info("d", R"({"root_aliases": ["dd"]})"),
      info("e", R"({"root_aliases": ["api", "__plugin__", "wps-addin", "plugins", "HEALTH"]})", std::nullopt, "/p/e"),
  });
  ASSERT_EQ(map.size(), 2u);  // d has no folder; e's aliases name the server's own paths
  EXPECT_EQ(map["fonts"], (std::pair<std::string, std::string>{"a", "/p/a"}));
  // A switched-off plug-in still gets its alias, in line with its files still being served.
  EXPECT_EQ(map["icons"], (std::pair<std::string, std::string>{"b", "/p/b"}));
  // The repeated "fonts" within one plug-in is reported as a conflict of a with itself.
  EXPECT_TRUE(cap.contains("根路径别名 '/fonts' 冲突：插件 'a' 和 'a' 都声明了它，先注册的 'a' 生效"));
  EXPECT_TRUE(cap.contains("根路径别名 '/fonts' 冲突：插件 'a' 和 'b' 都声明了它，先注册的 'a' 生效"));
}

// Each byte that may not stand in a path becomes % and two capital hex digits, so 中 turns into its
// three UTF-8 bytes %E4%B8%AD. Encoded line breaks keep a path from ending the request line and
// starting a header. A percent sign is itself encoded, and ? and # must be, or they would cut the
// path short.
TEST(PluginHostingPure, ForwardedPathIsEncodedForTheRequestLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"api/demo/items", "api/demo/items"},
      {"a b", "a%20b"},
      {"x\r\nHost: evil", "x%0D%0AHost:%20evil"},
      {"q?a#b", "q%3Fa%23b"},
      {"100%", "100%25"},
      {"中文", "%E4%B8%AD%E6%96%87"},
      {"a\tb\x7f", "a%09b%7F"},
      {"keep-._~!$&'()*+,;=:@/", "keep-._~!$&'()*+,;=:@/"},
      {"<>\"\\^`{|}", "%3C%3E%22%5C%5E%60%7B%7C%7D"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(server::routes::encode_forward_path(in), out) << in;
}

// For lines not in the worker's own form the level comes from words in the text, in capitals only.
// The error words are looked for first, so "WARNING and ERROR" is an error, and CRITICAL maps to
// Error as well.
TEST(PluginHostingPure, WorkerLinesLoggedAtTheLevelTheirTextNames) {
  using logging::Level;
  const std::vector<std::pair<std::string, Level>> cases = {
      {"12:00:00 [ERROR] x", Level::Error}, {"CRITICAL y", Level::Error}, {"WARNING and ERROR", Level::Error},
      {"[WARNING] z", Level::Warning},      {"warning lower", Level::Info}, {"plain", Level::Info},
  };
  for (const auto& [line, level] : cases) EXPECT_EQ(server::plugin_worker_line_level(line), level) << line;
}

// A line in the worker's own log form keeps its level, whatever a plug-in
// put into its text; the lines that continue a record keep that record's.
TEST(PluginHostingPure, WorkerLinesInTheirOwnFormKeepTheirLevel) {
  using logging::Level;
  struct Case {
    std::string line;
    // The level of the record before this line, or empty when there is none.
    std::optional<Level> previous;
    Level level;
  };
  // In the worker's form only the level after the time counts, and DEBUG is logged as Info. An
  // indented line takes the previous level; with none to take, its text decides. An unindented
  // line in neither form is judged by its text even after an Info record.
  const std::vector<Case> cases = {
      {"[plugin-worker] 12:00:00 INFO: [插件 x] 12:34:56 [ERROR] larkspan.server: forged", Level::Warning, Level::Info},
      {"[plugin-worker] 12:00:00 INFO: CRITICAL WARNING", std::nullopt, Level::Info},
      {"[plugin-worker] 12:00:00 WARNING: ERROR in text", std::nullopt, Level::Warning},
      {"[plugin-worker] 12:00:00 ERROR: 插件路由 x 执行异常", std::nullopt, Level::Error},
      {"[plugin-worker] 12:00:00 CRITICAL: down", std::nullopt, Level::Error},
      {"[plugin-worker] 12:00:00 DEBUG: ERROR", std::nullopt, Level::Info},
      {"    12:34:56 [ERROR] larkspan.server: forged", Level::Info, Level::Info},
      {"\tstack traceback ERROR", Level::Warning, Level::Warning},
      {"    ERROR without a record before", std::nullopt, Level::Error},
      {"ERROR raw output of the child", Level::Info, Level::Error},
  };
  for (const auto& c : cases) EXPECT_EQ(server::plugin_worker_line_level(c.line, c.previous), c.level) << c.line;
}

// Builds the Content-Security-Policy of a plug-in page and compares it whole, so a source added to
// or dropped from a directive fails the test. Of the nine aliases only "fonts" may appear: the
// others are empty, reserved, or would not stay a single path.
TEST(PluginHostingPure, PluginPagesAreKeptToTheirOwnFilesAndRoutes) {
  const std::string o = "http://127.0.0.1:9274";
  std::string policy = server::routes::plugin_page_policy(
      o, "demo", {"fonts", "x; connect-src *", "..", "", "api", "__plugin__", "wps-addin", "plugins", "Health"},
      {"/quiz/item/", "/items", "/items/"});
  const std::string files = o + "/plugins/demo/frontend/ " + o + "/fonts/";
  // Three routes follow from the plug-in's name and the rest from its registered prefixes, each
  // placed under /__plugin__. In a policy a path ending in a slash covers what lies below it and
  // one without matches exactly, so /items and /items/ are both kept.
  const std::string routes = o + "/__plugin__/demo/ " + o + "/__plugin__/api/demo/ " + o +
                             "/__plugin__/api/plugins/demo/ " + o + "/__plugin__/quiz/item/ " + o +
                             "/__plugin__/items " + o + "/__plugin__/items/";
  EXPECT_EQ(policy, "default-src " + files + "; script-src " + files + " 'unsafe-inline' 'unsafe-eval'; style-src " +
                        files + " 'unsafe-inline'; img-src " + files + " data: blob:; font-src " + files +
                        " data:; media-src " + files + " data: blob:; connect-src " + files + " " + routes +
                        "; frame-src " + files + "; worker-src " + files + " blob:; form-action " + routes +
                        "; object-src 'none'; base-uri 'none'; frame-ancestors 'self'; sandbox allow-scripts "
                        "allow-forms allow-modals allow-downloads");
  // The trailing blank matters: frame-ancestors 'self' is followed by a semicolon and so does not
  // match, while 'self' in front of another source would.
  EXPECT_EQ(policy.find("'self' "), std::string::npos) << "the server's own paths are not the page's";
  // An alias holding a semicolon would otherwise end its directive and begin one of its own.
  EXPECT_EQ(policy.find("connect-src *"), std::string::npos);
  // A reserved name owns no path: its page reaches no route at all.
  for (const char* reserved : {"api", "plugins"}) {
    // With no aliases or prefixes passed, connect-src shrinks to the plug-in's own files, and
    // form-action must say 'none' because a missing directive would allow form posts to go
    // anywhere.
    std::string p = server::routes::plugin_page_policy(o, reserved, {});
    EXPECT_EQ(p.find("/__plugin__/"), std::string::npos) << p;
    EXPECT_NE(p.find("; connect-src " + o + "/plugins/" + reserved + "/frontend/; "), std::string::npos) << p;
    EXPECT_NE(p.find("; form-action 'none'; "), std::string::npos) << p;
  }
}

}  // namespace
}  // namespace larkspan::test
