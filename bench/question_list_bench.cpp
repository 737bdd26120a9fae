// The question list page: building a bank of questions with formulas and
// images, and the in-process cost of one page (query, image lookup and
// rendering of every stem). The HTTP figures come from
// bench/question_list_bench.sh, which runs wrk against a real server.
//
//   question_list_bench --make-bank <path.lqbx> [count] [picture bytes]   builds the bank
//   question_list_bench [benchmark flags]                  in-process figures
//                                                         (bank from LARKSPAN_BENCH_BANK,
//                                                         else 2,000 questions in a temp folder)
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "larkspan/db/bank_schema.h"
#include "larkspan/db/connection.h"
#include "larkspan/db/media.h"
#include "larkspan/db/question_query.h"
#include "larkspan/db/questions.h"
#include "larkspan/db/store.h"
#include "larkspan/opc/html_render.h"
#include "larkspan/server/routes/questions.h"

namespace fs = std::filesystem;
using namespace larkspan;

namespace {

// Fills a question bank with synthetic stems and times the steps behind one list page. stem_of
// writes a stem as Word XML with a formula and a picture reference rId5; make_bank stores it with
// a media row under that same id, which is how the page code later pairs picture and stem.
// bench_bank picks the bank once per process, and the database benchmarks open it by path.
// BM_ListPage runs query, media lookup and rendering together, while the others time single parts
// so a slow page can be traced to one of them.
std::string stem_of(int i) {
  std::string n = std::to_string(i);
  return "<w:p><w:r><w:t xml:space=\"preserve\">" + n + ". 已知函数 </w:t></w:r>"
         "<m:oMath><m:f><m:num><m:r><m:t>x+" + n + "</m:t></m:r></m:num><m:den><m:r><m:t>2</m:t></m:r></m:den></m:f>"
         "</m:oMath><w:r><w:t xml:space=\"preserve\">，求如图所示的最小值。</w:t></w:r></w:p>"
         "<w:p><w:r><w:drawing><wp:inline><a:graphic><a:graphicData><pic:pic><pic:blipFill>"
         "<a:blip r:embed=\"rId5\"/></pic:blipFill></pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>"
         "<w:p><w:r><w:t>A. </w:t></w:r><m:oMath><m:rad><m:deg/><m:e><m:r><m:t>" + n +
         "</m:t></m:r></m:e></m:rad></m:oMath><w:r><w:t>　B. 1　C. 2　D. 3</w:t></w:r></w:p>";
}

// Each question is one row in questions and one in question_media, tied by the generated id. Count
// 0 leaves a bank with no questions.
void make_bank(const fs::path& path, int count, size_t picture_bytes = 8192) {
  db::create_question_db(path);
  db::Connection conn = db::detail::get_conn(path);
  // Filler bytes of the requested size, not a real image: here only the amount of data stored and
  // read matters.
  const std::string png(picture_bytes, '\x42');
  // One transaction spans all the inserts, so the rows are not committed one by one.
  conn.begin_immediate();
  for (int i = 0; i < count; ++i) {
    // Stamped one by one, as an import stamps the questions it stores.
    const std::string now = db::now_iso();
    std::string id = db::generate_id(), stem = stem_of(i);
    // Type and difficulty follow the index: i = 0 gives fill and 简单, i = 1 gives choice and 中等, so
    // a third of the rows are fill and half are 简单.
    conn.execute(
        "INSERT INTO questions (id, hash, content_html, content_opc, answer, question_type, difficulty, "
        "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {id, db::compute_hash(stem), db::opc_strip_text(stem, 500), stem, "B", i % 3 ? "choice" : "fill",
         i % 2 ? "中等" : "简单", now, now});
    // The rid has to equal the r:embed value in stem_of, or the stem would point to a picture the
    // bank does not list.
    conn.execute("INSERT INTO question_media (question_id, rid, filename, data) VALUES (?, ?, ?, ?)",
                 {id, "rId5", "image1.png", db::Blob{png}});
  }
  conn.commit();
  conn.close();
}

fs::path bench_bank() {
  // The static is set on the first call. A path from the environment is taken as it is; the temp
  // bank is built only when its file is absent, so delete that file after changing stem_of or
  // make_bank.
  static fs::path path = [] {
    if (const char* p = std::getenv("LARKSPAN_BENCH_BANK")) return fs::path(p);
    fs::path p = fs::temp_directory_path() / "larkspan_question_list_bench.lqbx";
    if (!fs::exists(p)) make_bank(p, 2000);
    return p;
  }();
  return path;
}

// One page as the list route builds it, without the HTTP layer.
void BM_ListPage(benchmark::State& state) {
  const fs::path bank = bench_bank();
  for (auto _ : state) {
    db::ListQuestionsArgs a;
    a.page = 1;
    // The page size is the Arg of the registration, 20 or 100.
    a.page_size = state.range(0);
    Json page = db::list_questions(bank, a);
    std::vector<std::string> ids;
    for (const auto& it : page["items"]) ids.push_back(it["id"]);
    // One call fetches the media of the whole page, instead of one per question.
    auto media = db::get_questions_media_batch(bank, ids);
    for (auto& it : page["items"]) {
      // Collects the relationship ids this question has media for; the renderer gets them along
      // with the question id and the bank path.
      opc::RidSet rids;
      for (const auto& [rid, f] : media[it["id"]]) rids.insert(rid);
      it["content_mathml"] = opc::opc_content_to_html_with_mathml(it["content_opc"].get<std::string>(),
                                                                  it["id"].get<std::string>(), bank.string(), &rids);
      it["preview_text"] = server::routes::make_preview_text(it);
    }
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ListPage)->Arg(20)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_QueryOnly(benchmark::State& state) {
  const fs::path bank = bench_bank();
  for (auto _ : state) {
    db::ListQuestionsArgs a;
    a.page_size = 20;
    benchmark::DoNotOptimize(db::list_questions(bank, a));
  }
}
BENCHMARK(BM_QueryOnly)->Unit(benchmark::kMillisecond);

// The ids are fetched before the loop, so only the batch lookup is timed.
void BM_MediaOnly(benchmark::State& state) {
  const fs::path bank = bench_bank();
  db::ListQuestionsArgs a;
  a.page_size = 20;
  std::vector<std::string> ids;
  Json page = db::list_questions(bank, a);
  for (const auto& it : page["items"]) ids.push_back(it["id"]);
  for (auto _ : state) benchmark::DoNotOptimize(db::get_questions_media_batch(bank, ids));
}
BENCHMARK(BM_MediaOnly)->Unit(benchmark::kMillisecond);

// Opening and closing alone, to weigh against the calls above that are given a path instead of an
// open connection.
void BM_OpenOnly(benchmark::State& state) {
  const fs::path bank = bench_bank();
  for (auto _ : state) {
    db::Connection c = db::detail::get_conn(bank);
    c.close();
  }
}
BENCHMARK(BM_OpenOnly)->Unit(benchmark::kMillisecond);

// Uses no database: one fixed stem, with rId5 declared available to match its picture.
void BM_RenderOneStem(benchmark::State& state) {
  const std::string stem = stem_of(7);
  opc::RidSet rids = {"rId5"};
  for (auto _ : state)
    benchmark::DoNotOptimize(opc::opc_content_to_html_with_mathml(stem, "q", "/tmp/b.lqbx", &rids));
}
BENCHMARK(BM_RenderOneStem)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Handled before benchmark::Initialize, so the library never sees these arguments.
  if (argc >= 3 && std::string(argv[1]) == "--make-bank") {
    int count = argc >= 4 ? std::atoi(argv[3]) : 20000;
    const long picture = argc >= 5 ? std::atol(argv[4]) : 8192;
    // Zero, negative or non-numeric sizes fall back to 8192; the test comes before the cast, as a
    // negative long would turn into a huge size_t.
    make_bank(argv[2], count, static_cast<size_t>(picture > 0 ? picture : 8192));
    std::cout << "made " << count << " questions in " << argv[2] << "\n";
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
