// The formula library as the window uses it: headless Chromium loads a page
// from the page server, MathJax typesets a MathML formula with its fonts
// coming from the page server's /output/ files. Skipped without Chromium or
// without the npm packages (scripts/install-deps.sh installs them).
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "gui/gui_fixture.h"
#include "larkspan/gui/frontend_pack.h"
#include "larkspan/gui/page_server.h"
#include "larkspan/platform/process.h"
#include "larkspan/common/strings.h"
#include "support/log_capture.h"
#include "support/tiny_http_server.h"

namespace larkspan::gui {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::read_file;
using test::write_file;

// After typesetting, the page posts the list of every resource it fetched,
// with its status, to a recorder on another loopback port.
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
    fetch('http://127.0.0.1:__REPORT_PORT__/report', {method: 'POST', mode: 'no-cors', body: out.textContent});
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
  test::TinyHttpServer recorder([](const test::RecordedRequest&) { return test::CannedResponse{}; });
  write_file(fe / "index.html", str::replace_all(kTemplate, "__REPORT_PORT__", std::to_string(recorder.port())));
  PackOptions o{fe, fe, npm / "mathjax", npm / "@mathjax" / "mathjax-newcm-font"};
  for (const auto& [from, rel] : mathjax_files(o)) write_file(fe / "lib" / rel, read_file(from));
  test::FrontendDirEnv env(fe);

  test::LogCapture logs;
  PageState state(PageEnvironment{t.path() / "root", PluginSources{{}, t.path() / "root" / "data" / "u.db"}, false,
                                  "test"});
  state.bg_build_resources();
  PageServer server(state);

  TempDir profile("larkspan_chromium_");
  platform::ProcessOptions p;
  p.argv = {"/usr/bin/chromium", "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile.path().string()};
  if (::geteuid() == 0) p.argv.push_back("--no-sandbox");
  p.argv.push_back(server.url());
  p.stdout_mode = platform::StreamMode::Null;
  p.stderr_mode = platform::StreamMode::Null;
  auto browser = platform::Process::spawn(p);
  std::string report;
  for (int i = 0; i < 1200 && report.empty(); ++i) {  // at most about 60 s
    for (const auto& r : recorder.requests())
      if (r.target == "/report") report = r.body;
    if (report.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  browser->kill_tree();
  browser->wait(10.0);
  ASSERT_FALSE(report.empty()) << "the page never reported";
  EXPECT_EQ(report.rfind("typeset=1\n", 0), 0u) << report;
  std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  EXPECT_NE(report.find("200 " + base + "/mathjax.js"), std::string::npos) << report;
  EXPECT_NE(report.find("200 " + base + "/output/fonts/mathjax-newcm-font/chtml/woff2/"), std::string::npos) << report;
  EXPECT_EQ(report.find("jsdelivr"), std::string::npos) << report;
  // Every resource the page fetched was answered (200, or 204 for the
  // favicon, which this folder lacks).
  for (size_t pos = report.find('\n'); pos != std::string::npos; pos = report.find('\n', pos + 1))
    EXPECT_EQ(report[pos + 1], '2') << report;
  EXPECT_FALSE(logs.contains("GUI HTTP: 404 for")) << [&] {
    std::string all;
    for (const auto& l : logs.lines()) all += l + "\n";
    return all;
  }();
}

}  // namespace
}  // namespace larkspan::gui
