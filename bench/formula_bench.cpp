// Formula conversion speed: the Word-style formulas of the test fixtures
// tests/fixtures/math/word_formulas.md (whole typed runs, math styles,
// fraction types, equation arrays, n-ary limits, accents) and word_layout.md
// (formula paragraphs, typed fences, normal text, numbers over several runs,
// separators, matrix columns, group characters), repeated into one .docx by
// pandoc at start (not timed). Each round times, one after the other
// so that both see the same machine load, one `pandoc -f docx -t html
// --mathml` child run on that .docx and our renderer on every paragraph of
// the same document body; the ratio is taken per round.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "larkspan/opc/html_render.h"
#include "larkspan/platform/process.h"
#include "zip_entry.h"
#include "same_run_pairs.h"

namespace fs = std::filesystem;
using namespace larkspan;

namespace {

constexpr int kCopies = 100;  // copies of the fixture's formulas in the document

struct Corpus {
  fs::path dir, docx;
  std::vector<std::string> paragraphs;
  size_t formulas = 0;
  std::string note;
};

bool run_pandoc(const std::vector<std::string>& argv, const fs::path& cwd) {
  platform::ProcessOptions opt;
  opt.argv = argv;
  opt.cwd = cwd;
  auto out = platform::Process::spawn(opt)->communicate(600);
  return out && out->status.success();
}

Corpus& corpus() {
  static Corpus c = [] {
    Corpus c;
    c.dir = fs::temp_directory_path() / ("larkspan-formula-bench-" + std::to_string(::getpid()));
    fs::create_directories(c.dir);
    std::stringstream source;
    for (const char* name : {"word_formulas.md", "word_layout.md"}) {
      std::ifstream in(fs::path(LARKSPAN_SOURCE_DIR) / "tests" / "fixtures" / "math" / name);
      source << in.rdbuf() << "\n";
    }
    {
      std::ofstream md(c.dir / "formulas.md");
      for (int i = 0; i < kCopies; ++i) md << source.str() << "\n";
    }
    c.docx = c.dir / "formulas.docx";
    if (source.str().empty() ||
        !run_pandoc({"pandoc", "-f", "markdown", "-t", "docx", "-o", c.docx.string(), "formulas.md"}, c.dir)) {
      c.note = "pandoc could not build the .docx; no comparison";
      return c;
    }
    std::string document = bench::read_zip_entry(c.docx, "word/document.xml");
    opc::ElementScanner paras(document, "w:p");
    for (const auto& p : paras.all()) {
      c.paragraphs.push_back(document.substr(p.start, p.end - p.start));
      for (size_t at = c.paragraphs.back().find("<m:oMath>"); at != std::string::npos;
           at = c.paragraphs.back().find("<m:oMath>", at + 1))
        ++c.formulas;
    }
    return c;
  }();
  return c;
}

size_t render_all(const Corpus& c) {
  size_t bytes = 0;
  for (const auto& p : c.paragraphs) bytes += opc::opc_content_to_html_with_mathml(p).size();
  return bytes;
}

void BM_RenderWordFormulas(benchmark::State& state) {
  const Corpus& c = corpus();
  if (c.paragraphs.empty()) {
    state.SkipWithError(c.note.empty() ? "no formulas" : c.note.c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(render_all(c));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(c.formulas));
}
BENCHMARK(BM_RenderWordFormulas)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Corpus& c = corpus();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  if (!c.paragraphs.empty()) {
    const std::string out_html = (c.dir / "out.html").string();
    bool pandoc_ok = true;
    auto pairs = bench::time_pairs(
        5,
        [&] {
          return bench::seconds_of([&] {
            pandoc_ok = pandoc_ok && run_pandoc({"pandoc", "-f", "docx", "-t", "html", "--mathml", "-o", out_html,
                                                 c.docx.string()},
                                                c.dir);
          });
        },
        [&] { return bench::seconds_of([&] { benchmark::DoNotOptimize(render_all(c)); }); });
    if (pandoc_ok) {
      auto ratios = bench::SameRunPairs::sorted_ratios(pairs.first, pairs.second);
      double median = ratios[ratios.size() / 2];
      std::printf(
          "\nformulas: %zu in %zu paragraphs\n"
          "pandoc -f docx -t html --mathml: best %.3f s\n"
          "larkspan renderer: best %.2f ms\n"
          "same-run ratio pandoc/ours: lowest %.1fx, median %.1fx %s\n",
          c.formulas, c.paragraphs.size(), bench::SameRunPairs::best(pairs.first),
          1000.0 * bench::SameRunPairs::best(pairs.second), ratios.front(), median,
          ratios.front() >= 20 ? "(at least 20x: ok)" : "(below 20x)");
    } else {
      std::printf("\npandoc failed; no comparison\n");
    }
  } else if (!c.note.empty()) {
    std::printf("\n%s\n", c.note.c_str());
  }
  std::error_code ec;
  fs::remove_all(c.dir, ec);
  return 0;
}
