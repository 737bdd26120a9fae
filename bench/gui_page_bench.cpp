// The desktop window's page: assembling it from an encoded front-end folder
// with the icon cache, without it (43 icon conversions), and taking it from
// the disk copy instead. Compare the three within one run: the cache and the
// disk copy exist to make a start cheaper than the full assembly.
#include <benchmark/benchmark.h>

#include <fstream>

#include "larkspan/gui/codec.h"
#include "larkspan/gui/frontend_pack.h"
#include "larkspan/gui/frontend_store.h"
#include "larkspan/gui/page_assembly.h"
#include "larkspan/platform/paths.h"

namespace {

using namespace larkspan;
namespace fs = std::filesystem;

void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A plain folder of front-end-sized files (about 20 KB per script or sheet,
// 1 KB per icon) packed into <root>/with_cache/gui_frontend and, without its
// icon cache, into <root>/no_cache/gui_frontend.
struct Folders {
  platform::ScopedTempDir root{"larkspan_gui_page_bench_"};
  fs::path with_cache, no_cache;
  Folders() {
    fs::path src = root.path() / "plain";
    std::string filler;
    while (filler.size() < 20000) filler += "  .row { display: flex; } /* 题库 */\n";
    std::string tmpl = "<html><style>/* __VARIABLES_CSS__ *//* __APP_CSS__ */</style>";
    for (const auto& [ph, file] : gui::icon_placeholder_map()) tmpl += "<img src=\"" + ph + "\">";
    tmpl += "<script>// __COMPONENTS_JS__\n// __PAGES_JS__\n// __INDEX_JS__\n</script></html>";
    put(src / "index.html", tmpl);
    for (const auto& f : gui::style_sheet_files()) put(src / f, filler);
    for (const auto& f : gui::component_script_files()) put(src / f, filler);
    for (const auto& f : gui::page_script_files()) put(src / f, filler);
    put(src / "js/api.js", filler);
    put(src / "index.js", filler);
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\">" + std::string(1000, ' ') + "</svg>";
    for (const auto& [ph, file] : gui::icon_placeholder_map()) put(src / "images" / file, svg);
    with_cache = root.path() / "with_cache" / "gui_frontend";
    no_cache = root.path() / "no_cache" / "gui_frontend";
    gui::pack_encoded({src, with_cache, std::nullopt, std::nullopt});
    gui::pack_encoded({src, no_cache, std::nullopt, std::nullopt});
    fs::remove(no_cache / "icons_cache.json");
  }
};

Folders& folders() {
  static Folders f;
  return f;
}

void BM_AssembleWithIconCache(benchmark::State& state) {
  platform::setenv_str("LARKSPAN_FRONTEND_DIR", folders().with_cache.string());
  for (auto _ : state) benchmark::DoNotOptimize(gui::build_html(gui::PluginSources{}));
}
BENCHMARK(BM_AssembleWithIconCache)->Unit(benchmark::kMillisecond);

void BM_AssembleConvertingIcons(benchmark::State& state) {
  platform::setenv_str("LARKSPAN_FRONTEND_DIR", folders().no_cache.string());
  for (auto _ : state) benchmark::DoNotOptimize(gui::build_html(gui::PluginSources{}));
}
BENCHMARK(BM_AssembleConvertingIcons)->Unit(benchmark::kMillisecond);

void BM_PageFromDiskCopy(benchmark::State& state) {
  platform::setenv_str("LARKSPAN_FRONTEND_DIR", folders().with_cache.string());
  fs::path data = folders().root.path() / "data";
  gui::save_disk_html_cache("key", gui::build_html(gui::PluginSources{}), data);
  for (auto _ : state) benchmark::DoNotOptimize(gui::load_disk_html_cache("key", data));
}
BENCHMARK(BM_PageFromDiskCopy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
