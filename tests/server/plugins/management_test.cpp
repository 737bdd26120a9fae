// The plug-in list, the dependency graph and the plug-in file routes of a
// real server over real plug-in folders.
#include <unistd.h>

#include "server/plugins/hosting_fixture.h"

namespace larkspan::test {
namespace {

// Waits for the full list, then checks it and the dependency graph against the fixture's five
// plug-ins: one that failed to register, one switched off and three that loaded. The list entries
// are read by position and the graph nodes by name.
TEST_F(PluginHosting, ListAndDependencyGraphDescribeTheRegistry) {
  start_server(false);
  Json data;
  // Each attempt overwrites data, so the checks below read the very answer that ended the wait,
  // and a timeout prints the last one.
  ASSERT_TRUE(eventually([&] {
    data = get("/api/plugins").json()["data"];
    return data["plugins"].size() == 5;
  })) << dumps_utf8(data);
  EXPECT_EQ(data["user_count"], 5);
  EXPECT_EQ(data["builtin_count"], 0);
  std::vector<std::string> names;
  for (const auto& p : data["plugins"]) names.push_back(p["name"]);
  // The positions used below rest on this order: 0 is alpha, 2 is broken, 3 is demo and 4 is
  // gamma.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "broken", "demo", "gamma"}));
  const Json& alpha = data["plugins"][0];
  // Comparing the dumped text checks the order of the keys as well as their values, and that
  // absent fields come back as empty strings.
  EXPECT_EQ(dumps_utf8(alpha["manifest"]),
            dumps_utf8(Json::parse(R"({"name": "alpha", "version": "1.0.0", "display_name": "", "description": "",
              "author": "", "license": "", "pricing": "paid", "category": "",
              "frontend": {"pages": [{"id": "p"}], "actions": [], "settings": {"k": 1}}})")));
  EXPECT_EQ(alpha["type"], "user");
  EXPECT_EQ(alpha["enabled"], true);
  EXPECT_TRUE(alpha["error"].is_null());
  const Json& gamma = data["plugins"][4];
  EXPECT_EQ(gamma["enabled"], false);
  EXPECT_EQ(gamma["error"], "插件已被用户禁用");
  // A switched-off plug-in still gets its manifest described, with defaults in place of a missing
  // frontend.
  EXPECT_EQ(dumps_utf8(gamma["manifest"]["frontend"]),
            R"({"pages": [], "actions": [], "settings": null})");
  EXPECT_EQ(gamma["manifest"]["pricing"], "free");
  EXPECT_EQ(data["plugins"][2]["enabled"], false);
  EXPECT_NE(data["plugins"][2]["error"].get<std::string>().find("register failed"), std::string::npos);
  // The folder also holds index.html and fonts/x.woff2, which the file routes serve, but the list
  // names neither.
  EXPECT_EQ(dumps_utf8(data["plugins"][3]["frontend_files"]), R"(["app.js", "lib.js", "look.css"])");

  Json g = get("/api/plugins/dependencies").json()["data"];
  EXPECT_EQ(g["total_nodes"], 5);
  EXPECT_EQ(g["total_edges"], 2);  // alpha -> beta, gamma -> beta
  // Only loaded plug-ins are ordered, so gamma and broken are absent though they count as nodes.
  // At first beta and demo are free; taking beta frees alpha, which goes before demo by name.
  EXPECT_EQ(dumps_utf8(g["topological_order"]), R"(["beta", "alpha", "demo"])");
  EXPECT_EQ(dumps_utf8(g["circular_dependencies"]), "[]");
  std::map<std::string, Json> nodes;
  for (const auto& n : g["graph"]) nodes[n["name"]] = n;
  EXPECT_EQ(dumps_utf8(nodes["alpha"]["dependencies"]), R"([{"name": "beta", "constraint": ">=1.0"}])");
  EXPECT_EQ(dumps_utf8(nodes["gamma"]["dependencies"]), R"([{"name": "beta", "constraint": null}])");
  // Edges come from the manifests and not from what is loaded, so the switched-off gamma still
  // counts as a dependent.
  EXPECT_EQ(dumps_utf8(nodes["beta"]["dependents"]), R"(["alpha", "gamma"])");
  EXPECT_EQ(nodes["gamma"]["status"], "disabled");
  EXPECT_EQ(nodes["broken"]["status"], "error");
  EXPECT_EQ(nodes["demo"]["status"], "loaded");
  EXPECT_EQ(nodes["demo"]["display_name"], "演示");
  EXPECT_EQ(nodes["demo"]["version"], "1.0.0");
}

// Requests a table of targets under the plug-in and alias routes and checks status, headers and
// message. The links are laid before the server starts, and each leads out of the frontend folder
// in a different way.
TEST_F(PluginHosting, FileRoutesServeOnlyFilesInsideTheFrontendFolder) {
  write_file(tmp.path() / "root" / "plugins" / "gamma" / "frontend" / "off.js", "off");
  write_file(tmp.path() / "secret.txt", "TOP-SECRET-BYTES");
  fs::path fe = tmp.path() / "root" / "plugins" / "demo" / "frontend";
  fs::create_directories(fe / "fonts");
  fs::create_symlink(tmp.path() / "secret.txt", fe / "out.txt");
  // This link stays inside the plug-in but leaves its frontend folder, so up/manifest.json must be
  // refused just like a file outside the plug-in.
  fs::create_symlink(tmp.path() / "root" / "plugins" / "demo", fe / "up");
  fs::create_symlink(tmp.path(), fe / "fonts" / "far");
  start_server(false);
  // With all five listed, a 404 below is about the target and not about a plug-in still to appear.
  ASSERT_TRUE(eventually([&] { return get("/api/plugins").json()["data"]["plugins"].size() == 5; }));

  struct Case {
    std::string target;
    int status;
    // Holds the expected Content-Type when status is 200 and the expected JSON message otherwise.
    std::string type_or_message;
    bool no_cache = false;
  };
  // Messages show the decoded path, so ../ and %2e%2e/ give the same text. Plug-in names are
  // matched by case, and a bare frontend/ or /fonts/ gets the general not-found answer.
  const std::vector<Case> cases = {
      {"/plugins/demo/frontend/index.html", 200, "text/html; charset=utf-8", true},
      {"/plugins/demo/frontend/app.js", 200, "application/javascript; charset=utf-8", true},
      {"/plugins/demo/frontend/fonts/x.woff2", 200, "font/woff2"},
      {"/plugins/gamma/frontend/off.js", 200, "application/javascript; charset=utf-8", true},  // disabled: served
      {"/fonts/x.woff2", 200, "font/woff2"},
      {"/fonts/v.html", 200, "text/html; charset=utf-8", true},
      {"/plugins/demo/frontend/../manifest.json", 404, "文件不存在: ../manifest.json"},
      {"/plugins/demo/frontend/%2e%2e/manifest.json", 404, "文件不存在: ../manifest.json"},
      {"/plugins/demo/frontend/a..b.js", 404, "文件不存在: a..b.js"},
      {"/plugins/demo/frontend//etc/passwd", 404, "文件不存在: /etc/passwd"},
      {"/plugins/demo/frontend/%2Fetc%2Fpasswd", 404, "文件不存在: /etc/passwd"},
      {"/plugins/demo/frontend/out.txt", 404, "文件不存在: out.txt"},
      {"/plugins/demo/frontend/up/manifest.json", 404, "文件不存在: up/manifest.json"},
      {"/plugins/demo/frontend/fonts", 404, "文件不存在: fonts"},
      {"/plugins/demo/frontend/missing.js", 404, "文件不存在: missing.js"},
      {"/plugins/Demo/frontend/app.js", 404, "插件 'Demo' 不存在"},
      {"/plugins/%2e%2e/frontend/root/plugins/demo/frontend/app.js", 404, "插件 '..' 不存在"},
      {"/plugins/ghost/frontend/x.js", 404, "插件 'ghost' 不存在"},
      {"/fonts/far/secret.txt", 404, "文件不存在: /fonts/far/secret.txt"},
      {"/fonts/%2e%2e/app.js", 404, "文件不存在: /fonts/../app.js"},
      {"/fonts/missing.css", 404, "文件不存在: /fonts/missing.css"},
      {"/api/foo/bar", 404, "请求的资源不存在: /api/foo/bar"},
      {"/plugins/demo/frontend/", 404, "请求的资源不存在: /plugins/demo/frontend"},
      {"/fonts/", 404, "请求的资源不存在"},
  };
  for (const auto& c : cases) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.header("Content-Type").value_or(""), c.type_or_message) << c.target;
      // Only the presence of the header is compared, not its value: HTML and JavaScript carry it,
      // fonts do not.
      EXPECT_EQ(r.header("Cache-Control").has_value(), c.no_cache) << c.target;
      // This is the literal word null, the origin a browser sends for a sandboxed page without
      // allow-same-origin.
      EXPECT_EQ(r.header("Access-Control-Allow-Origin").value_or(""), "null") << c.target;
    } else {
      EXPECT_EQ(r.json()["message"], c.type_or_message) << c.target;
      EXPECT_EQ(r.body.find("TOP-SECRET-BYTES"), std::string::npos) << c.target;
    }
  }
  EXPECT_EQ(get("/plugins/demo/frontend/app.js").body, "content of app.js");
  EXPECT_EQ(get("/fonts/x.woff2").body, "content of fonts/x.woff2");
}

}  // namespace
}  // namespace larkspan::test
