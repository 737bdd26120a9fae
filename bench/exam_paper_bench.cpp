// Exam paper writing: a paper of 200 questions with 100 images and formulas,
// answers and analyses at the end, written by the library call and by the
// whole `larkspan-worker --task-id` process (the basket, task row and progress
// writes included); and, for comparison, pandoc writing a .docx of the same
// content from Markdown. The program ends with the same-run ratio of pandoc's
// time to the worker process's.
//
// The pictures are like a teacher's: half are figures (pages of a PDF drawn by
// pdftoppm, saved as PNG by gdk-pixbuf at libpng's usual compression, 5-15 KB),
// half are photos (a shaded scene with sensor noise saved as JPEG at quality
// 85, 40-45 KB). `--fixture-images` uses the 73-byte test dot instead;
// `--before PATH` also pairs another worker build (an older one) with this one.
#include <benchmark/benchmark.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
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

bool g_fixture_images = false;
std::string g_worker = std::string(LARKSPAN_BIN_DIR) + "/larkspan-worker";
std::string g_before;  // --before PATH: another worker build to pair this one with

// Saves `pb` in `type` ("png" or "jpeg") with one option; "" on failure.
std::string encoded(GdkPixbuf* pb, const char* type, const char* key, const char* value) {
  gchar* buf = nullptr;
  gsize len = 0;
  GError* err = nullptr;
  std::string out;
  if (gdk_pixbuf_save_to_buffer(pb, &buf, &len, type, &err, key, value, nullptr)) {
    out.assign(buf, len);
  } else {
    std::fprintf(stderr, "cannot write %s: %s\n", type, err ? err->message : "?");
  }
  if (err) g_error_free(err);
  g_free(buf);
  return out;
}

// A figure: one page of the test PDF drawn at a resolution of its own (so no
// two are the same) and saved again as a PNG the way a drawing program would.
std::string figure_png(int n, const fs::path& dir) {
  const std::string stem = (dir / ("page" + std::to_string(n))).string();
  const std::string cmd = "pdftoppm -png -singlefile -r " + std::to_string(120 + n) + " -f " +
                          std::to_string(n % 3 + 1) + " -l " + std::to_string(n % 3 + 1) + " '" + LARKSPAN_SOURCE_DIR +
                          "/tests/fixtures/pdf/three_sizes.pdf' '" + stem + "'";
  if (std::system(cmd.c_str()) != 0) return "";
  GError* err = nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new_from_file((stem + ".png").c_str(), &err);
  if (!pb) {
    if (err) g_error_free(err);
    return "";
  }
  std::string out = encoded(pb, "png", "compression", "6");
  g_object_unref(pb);
  return out;
}

// A photo: a smooth sky-to-ground shading with a bright disc and sensor noise,
// 640x480, JPEG quality 85.
std::string photo_jpeg(int n) {
  const int w = 640, h = 480;
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
  std::mt19937 rng(static_cast<unsigned>(n) * 7919u + 1u);
  std::normal_distribution<double> noise(0.0, 6.0);
  guchar* px = gdk_pixbuf_get_pixels(pb);
  const int stride = gdk_pixbuf_get_rowstride(pb);
  const double cx = 120 + 4 * n, cy = 140 + n;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const double d = std::hypot(x - cx, y - cy);
      const double glow = d < 60 ? 90 : 90 * std::exp(-(d - 60) / 40);
      const double base[3] = {y < h / 2 ? 110 + 0.2 * y : 90 - 0.05 * x, y < h / 2 ? 150 + 0.15 * y : 120,
                              y < h / 2 ? 220 - 0.1 * y : 60 + 0.03 * x};
      for (int c = 0; c < 3; ++c) {
        const double v = base[c] + glow + noise(rng);
        px[y * stride + x * 3 + c] = static_cast<guchar>(std::clamp(v, 0.0, 255.0));
      }
    }
  }
  std::string out = encoded(pb, "jpeg", "quality", "85");
  g_object_unref(pb);
  return out;
}

// The n-th picture of the paper and its file name.
std::pair<std::string, std::string> picture(int n, const fs::path& dir) {
  if (g_fixture_images) {
    static const std::string dot = read_all(fs::path(LARKSPAN_SOURCE_DIR) / "tests/fixtures/word_gen/dot.png");
    return {"img" + std::to_string(n) + ".png", dot + "image-" + std::to_string(n)};  // distinct images
  }
  if (n % 2 == 0) return {"img" + std::to_string(n) + ".png", figure_png(n, dir)};
  return {"img" + std::to_string(n) + ".jpeg", photo_jpeg(n)};
}

struct Content {
  std::vector<QuestionItem> items;
  QuestionMediaCache cache;
  std::string markdown;
  fs::path dir;
  size_t image_bytes = 0;
};

const Content& content() {
  static const Content c = [] {
    Content c;
    c.dir = fs::temp_directory_path() / "lp_exam_bench";
    fs::create_directories(c.dir);
    fs::create_directories(c.dir / "pages");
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
        auto [name, bytes] = picture(i / 2, c.dir / "pages");
        if (bytes.empty()) std::fprintf(stderr, "picture %d could not be made\n", i / 2);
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
    for (const auto& [qid, media] : c.cache) {
      for (const auto& [rid, file] : media) c.image_bytes += file.second.size();
    }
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

// Queues one generate_exam task and runs `program` (a worker) on it; false when
// the worker did not finish the task as done. `process_seconds`, when given,
// gets the time of the worker process alone.
bool run_worker_exam(double* process_seconds = nullptr, const std::string& program = g_worker) {
  const WorkerSetup& w = worker_setup();
  larkspan::Json params{{"stl_path", w.basket.string()},
                        {"title", "期末考试"},
                        {"output_path", (content().dir / "worker.docx").string()},
                        {"scores", {{"choice", 5}, {"fill", 4}, {"calculate", 10}, {"essay", 12}}}};
  larkspan::Json task = larkspan::db::add_task("generate_exam", params, w.config);
  std::string cmd = "exec '" + program + "' --data-dir '" +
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
  double load[1] = {0};
  getloadavg(load, 1);
  std::printf("\n--- exam paper summary ---\n");
  std::printf("content: 200 questions, 100 %s pictures (%.0f KB of picture bytes); load average %.1f\n",
              g_fixture_images ? "73-byte fixture" : "figure (PNG) and photo (JPEG)",
              static_cast<double>(content().image_bytes) / 1024.0, load[0]);
  std::printf("paper sizes: worker %.0f KB, pandoc %.0f KB\n",
              static_cast<double>(fs::file_size(content().dir / "worker.docx")) / 1024.0,
              static_cast<double>(fs::file_size(content().dir / "pandoc.docx")) / 1024.0);
  std::printf("larkspan-worker generate_exam process: best %.1f ms, mean %.1f ms\n", worker * 1000,
              P::mean(runs.second) * 1000);
  std::printf("pandoc, same content: best %.1f ms, mean %.1f ms -> best against best %.2fx, means %.2fx\n",
              pandoc * 1000, P::mean(runs.first) * 1000, pandoc / worker, P::mean(runs.first) / P::mean(runs.second));
  std::printf("pandoc / worker over %d same-run pairs: min %.2f, median %.2f, max %.2f\n", kPairs, ratios.front(),
              ratios[ratios.size() / 2], ratios.back());
  if (g_before.empty()) return;
  // The other build and this one, round after round.
  constexpr int kBuildPairs = 21;
  auto timed = [](const std::string& program) {
    return [program] {
      double w = 0;
      if (!run_worker_exam(&w, program)) std::fprintf(stderr, "worker exam task failed: %s\n", program.c_str());
      return w;
    };
  };
  const larkspan::bench::SameRunPairs builds = larkspan::bench::time_pairs(kBuildPairs, timed(g_before), timed(g_worker));
  const std::vector<double> gain = P::sorted_ratios(builds.first, builds.second);
  std::printf("worker %s: median %.1f ms; this worker: median %.1f ms; before / this over %d same-run pairs: "
              "min %.2f, median %.2f, max %.2f\n",
              g_before.c_str(), P::median(builds.first) * 1000, P::median(builds.second) * 1000, kBuildPairs,
              gain.front(), gain[gain.size() / 2], gain.back());
}

}  // namespace

int main(int argc, char** argv) {
  // Own options, taken out before the benchmark library reads the rest.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--fixture-images") == 0) {
      g_fixture_images = true;
    } else if (std::strcmp(argv[i], "--before") == 0 && i + 1 < argc) {
      g_before = argv[++i];
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_summary();
  return 0;
}
