// Rendering speed: the stems, answers and analyses of 1,000 generated
// questions (formulas, a picture, a table each) as display HTML, compared in
// the same run with `pandoc -f docx -t html --mathml` on a .docx that holds
// the same questions. pandoc writes that .docx at start (not timed); then one
// timed pandoc child run converts it, and our renderer renders every fragment
// of the same document body. Also times the hostile fragments.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "larkspan/opc/html_render.h"
#include "larkspan/platform/process.h"
#include "zip_entry.h"

namespace fs = std::filesystem;
using namespace larkspan;

namespace {

// Compares the opc renderer with a pandoc child process on the same questions and prints both
// speeds and their ratio. corpus() prepares the shared data once: Markdown, a .docx made from it
// by pandoc, the body cut into Question fragments, and the time of pandoc's own HTML conversion.
// BM_RenderQuestions and the final comparison in main both pass those fragments to render_all. The
// hostile fragments are built separately and need no pandoc. main calls corpus() before the
// benchmarks run, so its cost falls outside them, and deletes the folder at the end.
constexpr int kQuestions = 1000;

// Each field holds raw XML: whole w:p and w:tbl blocks joined in document order.
struct Question {
  std::string stem, answer, analysis;
};

struct Corpus {
  fs::path dir;
  fs::path docx;
  std::vector<Question> questions;
  // Stays negative when no timed conversion succeeded; main prints the comparison only for a
  // positive value.
  double pandoc_seconds = -1;
  // Set only when the .docx could not be built; shown as the skip reason and again by main.
  std::string note;
};

// A 4x2 red PNG.
const unsigned char kPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x02, 0x08, 0x02, 0x00, 0x00, 0x00, 0xf0, 0xca, 0xea,
    0x34, 0x00, 0x00, 0x00, 0x10, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0x00,
    0x47, 0x0c, 0xc8, 0x1c, 0x00, 0x6f, 0xaa, 0x07, 0xf9, 0x80, 0xdc, 0x00, 0x28, 0x00, 0x00, 0x00,
    0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// split_questions relies on this layout: stem and picture first, then one paragraph with 【答案】, one
// with 【解析】, and the table last. An unmarked paragraph after the analysis would be taken as the
// next question.
std::string question_markdown(int n) {
  std::string s;
  s += "Q" + std::to_string(n) + ". 已知函数 $f(x)=\\frac{x^{2}+" + std::to_string(n) +
       "}{x-1}$，求 $\\lim_{x \\to \\infty} f(x)$ 与 $\\sqrt[3]{x_{1}^{2}}$ 的值。**加粗** *斜体*\n\n";
  // A relative path, found because corpus() runs pandoc with its own folder as the working
  // directory.
  s += "![](pixel.png){width=120px height=60px}\n\n";
  s += "【答案】 $\\sum_{i=1}^{n} i = \\frac{n(n+1)}{2}$\n\n";
  s += "【解析】 由 $\\int_{0}^{1} x^{2} dx = \\frac{1}{3}$ 及 $\\left( a+b \\right)^{2}$ 得：\n\n";
  s += "| 步骤 | 结果 |\n|---|---|\n| 1 | $a_{n}$ |\n"
       "| 2 | $\\begin{pmatrix} 1 & 0 \\\\ 0 & 1 \\end{pmatrix}$ |\n\n";
  return s;
}

// The measured time includes starting the process. It is stored even when the run fails, so check
// the result before using it.
bool run(const std::vector<std::string>& argv, const fs::path& cwd, double* seconds = nullptr) {
  platform::ProcessOptions opt;
  opt.argv = argv;
  opt.cwd = cwd;
  auto t0 = std::chrono::steady_clock::now();
  auto proc = platform::Process::spawn(opt);
  auto out = proc->communicate(600);
  auto t1 = std::chrono::steady_clock::now();
  if (seconds) *seconds = std::chrono::duration<double>(t1 - t0).count();
  return out && out->status.success();
}

// Splits the document body into the questions' three fragments.
std::vector<Question> split_questions(const std::string& document) {
  std::vector<Question> out;
  size_t b = document.find("<w:body>");
  size_t e = document.rfind("<w:sectPr");
  // Without both markers the list is empty, and BM_RenderQuestions then skips itself.
  if (b == std::string::npos || e == std::string::npos) return out;
  // 8 is the length of "<w:body>". The view points into document, so blocks are copied out as
  // strings before they are kept.
  std::string_view body = std::string_view(document).substr(b + 8, e - b - 8);
  opc::ElementScanner paras(body, "w:p"), tables(body, "w:tbl");
  enum { kNone, kStem, kAnswer, kAnalysis } kind = kNone;
  for (size_t pos = 0;;) {
    // Both scanners search from the same position and the earlier match wins. With a table at 100
    // to 400 and a cell paragraph at 130, the table is taken and pos becomes 400, so cell
    // paragraphs are not split off as blocks of their own.
    auto p = paras.next(pos), t = tables.next(pos);
    if (!p && !t) break;
    bool is_table = t && (!p || t->start < p->start);
    const auto& m = is_table ? *t : *p;
    std::string block(body.substr(m.start, m.end - m.start));
    pos = m.end;
    if (block.find("【答案】") != std::string::npos) {
      kind = kAnswer;
    } else if (block.find("【解析】") != std::string::npos) {
      kind = kAnalysis;
    } else if (!is_table && (kind == kNone || kind == kAnalysis)) {
      // Only an unmarked paragraph at the start or after an analysis opens a question. The picture
      // paragraph arrives while kind is kStem and so joins the stem; a table after the analysis
      // stays with the analysis.
      out.emplace_back();
      kind = kStem;
    }
    // Blocks that come before the first question have nowhere to go and are dropped.
    if (out.empty()) continue;
    // kNone cannot occur here, since a question is added only together with kind = kStem, so the
    // last branch means analysis.
    std::string& target =
        kind == kStem ? out.back().stem : kind == kAnswer ? out.back().answer : out.back().analysis;
    target += block;
  }
  return out;
}

Corpus& corpus() {
  static Corpus c = [] {
    Corpus c;
    // The process id keeps the folders of simultaneous runs apart.
    c.dir = fs::temp_directory_path() / ("larkspan-render-bench-" + std::to_string(::getpid()));
    fs::create_directories(c.dir);
    std::ofstream(c.dir / "pixel.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(kPng), sizeof kPng);
    std::ofstream md(c.dir / "questions.md");
    for (int n = 1; n <= kQuestions; ++n) md << question_markdown(n);
    // Flushes the text to disk before pandoc reads it.
    md.close();
    c.docx = c.dir / "questions.docx";
    if (!run({"pandoc", "-f", "markdown", "-t", "docx", "-o", c.docx.string(), "questions.md"},
             c.dir)) {
      c.note = "pandoc could not build the .docx; no comparison";
      // Returns with questions empty and the folder still present; main removes it later.
      return c;
    }
    c.questions = split_questions(bench::read_zip_entry(c.docx, "word/document.xml"));
    // Keeps the faster of two runs: 2.4 s then 2.1 s gives 2.1. A failure ends the loop but keeps
    // an earlier time.
    double best = -1;
    for (int i = 0; i < 2; ++i) {
      double s = 0;
      if (!run({"pandoc", "-f", "docx", "-t", "html", "--mathml", "-o",
                (c.dir / "out.html").string(), c.docx.string()},
               c.dir, &s))
        break;
      if (best < 0 || s < best) best = s;
    }
    c.pandoc_seconds = best;
    return c;
  }();
  return c;
}

// Returns the total output size so that the caller has a result that depends on every render.
size_t render_all(const std::vector<Question>& qs) {
  size_t bytes = 0;
  // A fixed set, not read from the .docx. Only analyses are rendered with it; stems and answers
  // use the call without a set.
  opc::RidSet avail = {"rId20", "rId21", "rId22"};
  for (size_t i = 0; i < qs.size(); ++i) {
    std::string id = "q" + std::to_string(i);
    bytes += opc::opc_content_to_html_with_mathml(qs[i].stem, id, "C:\\题库\\bench.lqbx").size();
    bytes += opc::opc_content_to_html_with_mathml(qs[i].answer, id, "C:\\题库\\bench.lqbx").size();
    bytes += opc::opc_content_to_html_with_mathml(qs[i].analysis, id, "C:\\题库\\bench.lqbx", &avail)
                 .size();
  }
  return bytes;
}

void BM_RenderQuestions(benchmark::State& state) {
  const Corpus& c = corpus();
  if (c.questions.empty()) {
    state.SkipWithError(c.note.empty() ? "no questions" : c.note.c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(render_all(c.questions));
  // One iteration renders the whole corpus, so the items counted are questions, not iterations.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(c.questions.size()));
  state.counters["questions"] = static_cast<double>(c.questions.size());
}
BENCHMARK(BM_RenderQuestions)->Unit(benchmark::kMillisecond);

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Built on first use and then kept, as one entry alone is 20 MB. BM_Hostile picks entries by
// index, so their order sets the benchmark arguments.
const std::vector<std::pair<std::string, std::string>>& hostile() {
  static const std::vector<std::pair<std::string, std::string>> h = {
      {"nested_paragraphs",
       repeat("<w:p>", 10000) + "<w:r><w:t>x</w:t></w:r>" + repeat("</w:p>", 10000)},
      {"nested_math", "<w:p><m:oMath>" + repeat("<m:e>", 10000) + "<m:r><m:t>x</m:t></m:r>" +
                          repeat("</m:e>", 10000) + "</m:oMath></w:p>"},
      {"nested_textboxes",
       "<w:p>" + repeat("<w:r><w:drawing><w:txbxContent><w:p><w:r><w:t>t</w:t></w:r>", 10000) +
           repeat("</w:p></w:txbxContent></w:drawing></w:r>", 10000) + "</w:p>"},
      {"nested_tables", repeat("<w:tbl><w:tr><w:tc>", 10000) + "<w:p><w:r><w:t>c</w:t></w:r></w:p>" +
                            repeat("</w:tc></w:tr></w:tbl>", 10000)},
      {"unterminated", repeat("<w:p><w:r><w:t>x", 10000)},
      {"text_run_20MB", "<w:p><w:r><w:t>" + std::string(20 * 1024 * 1024, 'a') + "</w:t></w:r></w:p>"},
      {"invalid_utf8", "<w:p><w:r><w:t>" + repeat("a\xff\xfe", 100000) + "</w:t></w:r></w:p>"},
  };
  return h;
}

void BM_Hostile(benchmark::State& state) {
  const auto& [name, text] = hostile()[static_cast<size_t>(state.range(0))];
  state.SetLabel(name);
  for (auto _ : state) benchmark::DoNotOptimize(opc::opc_content_to_html_with_mathml(text));
}
// The range is inclusive and covers the seven entries of hostile(); widen it when adding one, and
// never past the last index. The fixed iteration count bounds the time spent on these large
// inputs.
BENCHMARK(BM_Hostile)->DenseRange(0, 6)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Checked before corpus(), so a mistyped flag ends the program without running pandoc or leaving
  // a folder behind.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Corpus& c = corpus();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  if (!c.questions.empty() && c.pandoc_seconds > 0) {
    int rounds = 0;
    auto t0 = std::chrono::steady_clock::now();
    double elapsed = 0;
    // Runs for at least one second and at least three rounds: at 0.3 s a round it stops after
    // four, at 0.6 s after three.
    while (elapsed < 1.0 || rounds < 3) {
      benchmark::DoNotOptimize(render_all(c.questions));
      ++rounds;
      elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    // For example, 1,000 questions in 4 rounds over 1.2 s give about 3,333 questions/s, printed as
    // 300 ms per 1,000.
    double ours = static_cast<double>(c.questions.size()) * rounds / elapsed;
    double theirs = static_cast<double>(c.questions.size()) / c.pandoc_seconds;
    std::printf(
        "\nquestions: %zu (stem, answer, analysis each)\n"
        "larkspan renderer: %.0f questions/s (%.2f ms per 1,000)\n"
        "pandoc -f docx -t html --mathml: %.1f questions/s (%.2f s for the .docx)\n"
        "ratio: %.1fx %s\n",
        c.questions.size(), ours, 1000.0 * 1000.0 / ours, theirs, c.pandoc_seconds, ours / theirs,
        ours / theirs >= 10 ? "(at least 10x: ok)" : "(below 10x)");
  } else if (!c.note.empty()) {
    std::printf("\n%s\n", c.note.c_str());
  }
  // With an error code, a failed removal neither throws nor changes the exit status.
  std::error_code ec;
  fs::remove_all(c.dir, ec);
  return 0;
}
