// Worker tasks: the image-only PDF against pdftoppm + img2pdf on the same
// 50-page PDF, and the automatic selection over 30,000 candidates.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "larkspan/db/basket.h"
#include "larkspan/db/bank_schema.h"
#include "larkspan/db/connection.h"
#include "larkspan/db/questions.h"
#include "larkspan/db/store.h"
#include "larkspan/platform/paths.h"
#include "larkspan/worker/tasks/auto_select.h"
#include "larkspan/worker/tasks/rasterize_pdf.h"

namespace fs = std::filesystem;
using larkspan::Json;

namespace {

// Times two worker tasks by calling their handlers directly: turning a 50-page PDF into an
// image-only one, with a shell pipeline doing the same job for comparison, and selecting questions
// from a large bank. Inputs and outputs live in one temporary folder. The PDF and the bank are
// built on first use and kept in statics, and the benchmarks ask for them before their loops, so
// building them is not timed.
const fs::path& work_dir() {
  static larkspan::platform::ScopedTempDir dir("lp_bench_worker_");  // removed at exit
  return dir.path();
}

const fs::path& pdf50() {
  static fs::path p = [] {
    fs::path out = work_dir() / "fifty.pdf";
    std::string cmd = "python3 '" + std::string(LARKSPAN_SOURCE_DIR) + "/tests/fixtures/pdf/make_pdf.py' 50 '" +
                      out.string() + "'";
    // Without the PDF neither rasterizing benchmark has an input, so the whole program stops.
    if (std::system(cmd.c_str()) != 0) std::abort();
    return out;
  }();
  return p;
}

void BM_RasterizePdf50Pages150Dpi(benchmark::State& state) {
  // params is itself a JSON text inside the task object, hence the inner dumps_utf8.
  Json task{{"id", "bench"},
            {"params", larkspan::dumps_utf8(Json{{"pdf_path", pdf50().string()},
                                                {"output_path", (work_dir() / "ours.pdf").string()},
                                                {"dpi", 150}})}};
  for (auto _ : state) {
    Json r = larkspan::worker::tasks::rasterize_pdf::handle(task);
    if (r["status"] != "done") state.SkipWithError("rasterize failed");
  }
}
BENCHMARK(BM_RasterizePdf50Pages150Dpi)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PdftoppmPlusImg2pdf50Pages150Dpi(benchmark::State& state) {
  fs::path dir = work_dir() / "pdftoppm";
  // Clears the folder on every run so that img2pdf picks up only fresh pages, and && passes on the
  // failure of any step. The p-*.jpg pattern stays outside the quotes for the shell to expand;
  // pdftoppm pads page numbers with zeros, so the files sort in page order. 150 matches the dpi of
  // the task above.
  std::string cmd = "rm -rf '" + dir.string() + "' && mkdir -p '" + dir.string() + "' && pdftoppm -jpeg -jpegopt quality=90 -r 150 '" +
                    pdf50().string() + "' '" + dir.string() + "/p' && img2pdf '" + dir.string() + "'/p-*.jpg -o '" +
                    (work_dir() / "theirs.pdf").string() + "'";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("pdftoppm or img2pdf failed");
  }
}
BENCHMARK(BM_PdftoppmPlusImg2pdf50Pages150Dpi)->Unit(benchmark::kMillisecond)->Iterations(3);

const fs::path& bank30k() {
  static fs::path p = [] {
    fs::path bank = work_dir() / "big.lqbx";
    larkspan::db::create_question_db(bank);
    auto conn = larkspan::db::detail::get_conn(bank);
    // One transaction for all 30,000 rows, instead of a commit per insert.
    conn.begin();
    std::string now = larkspan::db::now_iso();
    for (int i = 0; i < 30000; ++i) {
      // The index in the text makes every stem different, and so the input of every hash. Odd rows
      // become 选择题 and even rows 填空题, 15,000 of each.
      std::string opc = "<w:p xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:r><w:t>题目 " +
                        std::to_string(i) + "</w:t></w:r></w:p>";
      conn.execute(
          "INSERT INTO questions (id, hash, content_html, content_opc, question_type, difficulty, created_at, updated_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
          {larkspan::db::generate_id(), larkspan::db::compute_hash(opc), "题目 " + std::to_string(i), opc,
           i % 2 ? "选择题" : "填空题", "中等", now, now});
    }
    conn.commit();
    return bank;
  }();
  return p;
}

void BM_AutoSelect30000Candidates(benchmark::State& state) {
  // The two rules ask for 20 + 10 questions; the check for 30 in the loop has to change with them.
  Json rules = Json::array({Json{{"db_path", bank30k().string()}, {"question_type", "选择题"}, {"count", 20}},
                            Json{{"db_path", bank30k().string()}, {"question_type", "填空题"}, {"count", 10}}});
  Json task{{"id", "bench"},
            {"params", larkspan::dumps_utf8(Json{{"stl_path", (work_dir() / "b.stl").string()},
                                                {"use_frequency_weight", true},
                                                {"rules", rules}})}};
  // A fixed seed, set once before the loop, keeps the random choices comparable between runs of
  // the program.
  larkspan::worker::tasks::auto_select::detail::seed_random(7);
  for (auto _ : state) {
    Json r = larkspan::worker::tasks::auto_select::handle(task);
    if (r["selected_count"] != 30) state.SkipWithError("selection came up short");
  }
}
BENCHMARK(BM_AutoSelect30000Candidates)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
