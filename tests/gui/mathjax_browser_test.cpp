// The formula library as the window uses it: headless Chromium loads a page
// from the page server, MathJax typesets a MathML formula with its fonts
// coming from the page server's /output/ files. Skipped without Chromium or
// without the npm packages (scripts/install-deps.sh installs them).
#include <gtest/gtest.h>

#include <unistd.h>

#include "gui/gui_fixture.h"
#include "larkspan/gui/frontend_pack.h"
#include "larkspan/gui/page_server.h"
#include "larkspan/platform/process.h"
#include "support/log_capture.h"

namespace larkspan::gui {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::read_file;
using test::write_file;

// After typesetting, the page lists every resource it fetched with its status.
// The configuration is what the window's page needs with MathJax 4: fonts from
// the page server (not a CDN), and no speech or enrichment, whose worker
// would be fetched from an address the page server does not serve.
const char* kTemplate = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>t</title>
<script>
window.MathJax = {
  loader: {paths: {fonts: './output/fonts'}},
  options: {menuOptions: {settings: {enrich: false, speech: false, braille: false, collapsible: false}}},
  startup: {pageReady: () => MathJax.startup.defaultPageReady().then(() => document.fonts.ready).then(() => {
    const out = document.getElementById('report');
    const n = document.querySelectorAll('mjx-container').length;
    const res = performance.getEntriesByType('resource').map(e => e.responseStatus + ' ' + e.name);
    out.textContent = 'typeset=' + n + '\n' + res.join('\n');
  })}
};
</script>
<script src="mathjax.js"></script></head>
<body><math><mfrac><mi>a</mi><mi>b</mi></mfrac><mo>+</mo><msqrt><mn>2</mn></msqrt></math>
<pre id="report">waiting</pre></body></html>
)";

TEST(MathJaxInTheWindow, TypesetsWithFontsFromThePageServer) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  fs::path npm = fs::path(LARKSPAN_SOURCE_DIR) / "node_modules";
  if (!fs::exists(npm / "mathjax" / "mml-chtml.js")) GTEST_SKIP() << "npm packages are not installed";

  TempDir t;
  fs::path fe = t.path() / "frontend";
  write_file(fe / "index.html", kTemplate);
  PackOptions o{fe, fe, npm / "mathjax", npm / "@mathjax" / "mathjax-newcm-font"};
  for (const auto& [from, rel] : mathjax_files(o)) write_file(fe / "lib" / rel, read_file(from));
  test::FrontendDirEnv env(fe);

  test::LogCapture logs;
  PageState state(PageEnvironment{t.path() / "root", PluginSources{{}, t.path() / "root" / "data" / "u.db"}, false,
                                  "test"});
  state._bg_build_resources();
  PageServer server(state);

  TempDir profile("larkspan_chromium_");
  platform::ProcessOptions p;
  p.argv = {"/usr/bin/chromium", "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile.path().string(),
            "--virtual-time-budget=20000", "--dump-dom"};
  if (::geteuid() == 0) p.argv.push_back("--no-sandbox");
  p.argv.push_back(server.url());
  auto out = platform::Process::spawn(p)->communicate(90.0);
  ASSERT_TRUE(out.has_value());
  const std::string& dom = out->out;
  EXPECT_NE(dom.find("typeset=1"), std::string::npos) << dom.substr(dom.find("<body>") == std::string::npos ? 0 : dom.find("<body>"), 3000);
  EXPECT_NE(dom.find("200 " + server.url().substr(0, server.url().size() - 10) + "mathjax.js"), std::string::npos);
  EXPECT_NE(dom.find("/output/fonts/mathjax-newcm-font/chtml/woff2/"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("jsdelivr"), std::string::npos);
  // Every resource the page fetched was answered 200.
  size_t from = dom.find("typeset=1"), to = dom.find("</pre>");
  ASSERT_NE(from, std::string::npos);
  std::string report = dom.substr(from, to - from);
  for (size_t p = report.find('\n'); p != std::string::npos; p = report.find('\n', p + 1))
    EXPECT_EQ(report.substr(p + 1, 4), "200 ") << report;
  EXPECT_FALSE(logs.contains("GUI HTTP: 404 for")) << [&] {
    std::string all;
    for (const auto& l : logs.lines()) all += l + "\n";
    return all;
  }();
}

}  // namespace
}  // namespace larkspan::gui
