// Exam paper writing: a paper of 200 questions with 100 images and formulas,
// answers and analyses at the end, written by the library call and by the
// whole `larkspan-worker --task-id` process (the basket, task row and progress
// writes included); and, for comparison, pandoc writing a .docx of the same
// content from Markdown. The program ends with the same-run ratio of pandoc's
// time to the worker process's.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "larkspan/db/basket.h"
#include "larkspan/db/tasks.h"
#include "larkspan/word_gen/exam_paper.h"
#include "same_run_pairs.h"

namespace fs = std::filesystem;
using namespace larkspan::word_gen;

namespace {

const char* kNs =
    "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
    "xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\" "
    "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\" "
    "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
    "xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"";

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string formula() {
  return "<m:oMath><m:r><m:t>f</m:t></m:r><m:d><m:e><m:r><m:t>x</m:t></m:r></m:e></m:d><m:r><m:t>=</m:t></m:r>"
         "<m:sSup><m:e><m:r><m:t>x</m:t></m:r></m:e><m:sup><m:r><m:t>2</m:t></m:r></m:sup></m:sSup>"
         "<m:r><m:t>+</m:t></m:r><m:f><m:num><m:r><m:t>1</m:t></m:r></m:num><m:den><m:r><m:t>2</m:t></m:r>"
         "</m:den></m:f></m:oMath>";
}

std::string drawing(const std::string& rid) {
  return "<w:r><w:drawing><wp:inline><wp:extent cx=\"360000\" cy=\"360000\"/><wp:docPr id=\"1\" name=\"Picture\"/>"
         "<a:graphic><a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><pic:pic>"
         "<pic:nvPicPr><pic:cNvPr id=\"0\" name=\"p\"/><pic:cNvPicPr/></pic:nvPicPr><pic:blipFill><a:blip r:embed=\"" +
         rid +
         "\"/><a:stretch><a:fillRect/></a:stretch></pic:blipFill><pic:spPr><a:xfrm><a:off x=\"0\" y=\"0\"/>"
         "<a:ext cx=\"360000\" cy=\"360000\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></pic:spPr>"
         "</pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r>";
}

struct Content {
  std::vector<QuestionItem> items;
  QuestionMediaCache cache;
  std::string markdown;
  fs::path dir;
};

const Content& content() {
  static const Content c = [] {
    Content c;
    c.dir = fs::temp_directory_path() / "lp_exam_bench";
    fs::create_directories(c.dir);
    std::string png = read_all(fs::path(LARKSPAN_SOURCE_DIR) / "tests/fixtures/word_gen/dot.png");
    const char* types[] = {"choice", "fill", "calculate", "essay"};
    std::string md = "# 期末考试\n\n";
    for (int i = 0; i < 200; ++i) {
      QuestionItem q;
      q.id = "item" + std::to_string(i);
      q.question_id = "q" + std::to_string(i);
      q.question_type = types[i % 4];
      q.sort_order = i;
      std::string text = "第" + std::to_string(i + 1) + "题：已知函数如下，求其在区间上的最大值与最小值，并说明理由。";
      std::string stem = "<w:p " + std::string(kNs) + "><w:r><w:t>" + std::to_string(i + 1) + "．" + text +
                         "</w:t></w:r>" + formula();
      md += std::to_string(i + 1) + ". " + text + " $f(x)=x^2+\\frac{1}{2}$";
      if (i % 2 == 0) {
        std::string bytes = png + "image-" + std::to_string(i);  // distinct images
        std::string name = "img" + std::to_string(i) + ".png";
        stem += drawing("rId5");
        c.cache[q.question_id].set("rId5", {name, bytes});
        std::ofstream(c.dir / name, std::ios::binary) << bytes;
        md += " ![](" + (c.dir / name).string() + "){width=1cm}";
      }
      stem += "</w:p><w:p " + std::string(kNs) + "><w:r><w:t>A．1　B．2　C．3　D．4</w:t></w:r></w:p>";
      q.stem_opc = stem;
      q.answer_opc = "<w:p " + std::string(kNs) + "><w:r><w:t>答案：B</w:t></w:r></w:p>";
      q.analysis_opc = "<w:p " + std::string(kNs) + "><w:r><w:t>解析：由导数可知</w:t></w:r>" + formula() + "</w:p>";
      md += "\n\n    A．1　B．2　C．3　D．4\n\n";
      c.items.push_back(q);
    }
    md += "\n# 答案与解析\n\n";
    for (int i = 0; i < 200; ++i) {
      md += std::to_string(i + 1) + ". 【答案】答案：B 【解析】解析：由导数可知 $f(x)=x^2+\\frac{1}{2}$\n";
    }
    c.markdown = md;
    std::ofstream(c.dir / "paper.md") << md;
    return c;
  }();
  return c;
}

long peak_rss_kb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void BM_LarkspanExamPaper(benchmark::State& state) {
  const Content& c = content();
  ExamConfig cfg;
  cfg.title = "期末考试";
  cfg.scores = {{"choice", 5}, {"fill", 4}, {"calculate", 10}, {"essay", 12}};
  std::string out = (c.dir / "larkspan.docx").string();
  int64_t media = 0;
  for (auto _ : state) {
    std::vector<QuestionItem> items = c.items;
    auto r = generate_exam_paper(items, out, cfg, {}, {}, c.cache);
    if (!r.success) state.SkipWithError(r.errors.empty() ? "failed" : r.errors[0].c_str());
    media = r.media_files_copied;
  }
  state.counters["images"] = static_cast<double>(media);
  state.counters["peak_rss_MB"] = static_cast<double>(peak_rss_kb()) / 1024.0;
  state.counters["docx_KB"] = static_cast<double>(fs::file_size(out)) / 1024.0;
}
BENCHMARK(BM_LarkspanExamPaper)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PandocSameContent(benchmark::State& state) {
  const Content& c = content();
  std::string cmd = "pandoc " + (c.dir / "paper.md").string() + " -o " + (c.dir / "pandoc.docx").string() +
                    " 2>/dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("pandoc failed");
  }
  state.counters["docx_KB"] = static_cast<double>(fs::file_size(c.dir / "pandoc.docx")) / 1024.0;
}
BENCHMARK(BM_PandocSameContent)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A data folder whose default basket holds the same 200 questions and their
// images, as the composition route leaves it for the worker.
struct WorkerSetup {
  fs::path data_dir;
  fs::path config;
  fs::path basket;
};

const WorkerSetup& worker_setup() {
  static const WorkerSetup w = [] {
    const Content& c = content();
    WorkerSetup w;
    w.data_dir = c.dir / "worker_data";
    fs::remove_all(w.data_dir);
    w.config = w.data_dir / "data" / "user_config.db";
    w.basket = w.data_dir / "data" / "bench.stl";
    const std::string bank = (c.dir / "bank.lqbx").string();
    larkspan::db::create_basket_db(w.basket);
    for (const QuestionItem& q : c.items) {
      larkspan::db::add_basket_item(w.basket, q.question_id, bank, q.question_type, q.stem_opc, q.answer_opc,
                                    q.analysis_opc);
      auto it = c.cache.find(q.question_id);
      if (it == c.cache.end()) continue;
      std::vector<larkspan::db::QuestionMediaItem> media;
      for (const auto& [rid, file] : it->second) media.push_back({rid, file.first, file.second});
      larkspan::db::add_basket_media_batch(w.basket, q.question_id, media, bank);
    }
    return w;
  }();
  return w;
}

// Queues one generate_exam task and runs the worker program on it; false when
// the worker did not finish the task as done. `process_seconds`, when given,
// gets the time of the worker process alone.
bool run_worker_exam(double* process_seconds = nullptr) {
  const WorkerSetup& w = worker_setup();
  larkspan::Json params{{"stl_path", w.basket.string()},
                        {"title", "期末考试"},
                        {"output_path", (content().dir / "worker.docx").string()},
                        {"scores", {{"choice", 5}, {"fill", 4}, {"calculate", 10}, {"essay", 12}}}};
  larkspan::Json task = larkspan::db::add_task("generate_exam", params, w.config);
  std::string cmd = std::string("exec '") + LARKSPAN_BIN_DIR + "/larkspan-worker' --data-dir '" +
                    w.data_dir.string() + "' --task-id " + task["id"].get<std::string>() + " >/dev/null 2>&1";
  auto t0 = std::chrono::steady_clock::now();
  int rc = std::system(cmd.c_str());
  if (process_seconds) *process_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (rc != 0) return false;
  auto row = larkspan::db::get_task(task["id"].get<std::string>(), w.config);
  return row && (*row)["status"] == "done";
}

void BM_WorkerProcessExamPaper(benchmark::State& state) {
  worker_setup();
  for (auto _ : state) {
    if (!run_worker_exam()) state.SkipWithError("worker task failed");
  }
  state.counters["docx_KB"] = static_cast<double>(fs::file_size(content().dir / "worker.docx")) / 1024.0;
}
BENCHMARK(BM_WorkerProcessExamPaper)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void print_summary() {
  worker_setup();
  std::string cmd = "pandoc " + (content().dir / "paper.md").string() + " -o " +
                    (content().dir / "pandoc.docx").string() + " 2>/dev/null";
  // Same-run pairs: pandoc, then the worker process, round after round.
  constexpr int kPairs = 9;
  const larkspan::bench::SameRunPairs runs = larkspan::bench::time_pairs(
      kPairs, [&] { return larkspan::bench::seconds_of([&] { (void)std::system(cmd.c_str()); }); },
      [&] {
        double w = 0;
        if (!run_worker_exam(&w)) std::fprintf(stderr, "worker exam task failed\n");
        return w;
      });
  using P = larkspan::bench::SameRunPairs;
  const double pandoc = P::best(runs.first), worker = P::best(runs.second);
  const std::vector<double> ratios = P::sorted_ratios(runs.first, runs.second);
  std::printf("\n--- exam paper summary ---\n");
  std::printf("larkspan-worker generate_exam process: best %.1f ms, mean %.1f ms\n", worker * 1000,
              P::mean(runs.second) * 1000);
  std::printf("pandoc, same content: best %.1f ms, mean %.1f ms -> best against best %.2fx, means %.2fx\n",
              pandoc * 1000, P::mean(runs.first) * 1000, pandoc / worker, P::mean(runs.first) / P::mean(runs.second));
  std::printf("pandoc / worker over %d same-run pairs: min %.2f, median %.2f, max %.2f\n", kPairs, ratios.front(),
              ratios[ratios.size() / 2], ratios.back());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_summary();
  return 0;
}
