// Cost of the migrating open of an up-to-date bank, by bank size.
//
// Every store call opens its own connection, so this open is paid on every
// request; it must not grow with the number of questions. The banks are built
// in a temporary folder at start-up: one of 10 questions and one of 50,000,
// both opened once beforehand so that they are up to date.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "larkspan/db/bank_schema.h"
#include "larkspan/db/questions.h"
#include "larkspan/db/store.h"
#include "larkspan/platform/paths.h"

namespace {

using namespace larkspan;
namespace fs = std::filesystem;

platform::ScopedTempDir& temp() {
  static platform::ScopedTempDir dir("larkspan_bank_open_bench_");
  return dir;
}

fs::path make_bank(int64_t n) {
  fs::path path = temp().path() / ("bank_" + std::to_string(n) + ".lqbx");
  db::create_question_db(path, std::string("bench"));
  {
    db::Connection c = db::detail::get_conn(path);
    std::vector<db::Params> rows;
    rows.reserve(static_cast<size_t>(n));
    const std::string now = db::now_iso();
    for (int64_t i = 0; i < n; ++i) {
      const std::string text = "第 " + std::to_string(i) + " 题：已知函数 f(x)=x²+" + std::to_string(i) +
                               "，求 f(x) 在区间 [0, 1] 上的最小值。";
      const std::string opc = "<w:p><w:pPr><w:jc w:val=\"left\"/></w:pPr><w:r><w:t xml:space=\"preserve\">" +
                              text + "</w:t></w:r></w:p>";
      rows.push_back({db::generate_id(), db::compute_hash(opc), text, opc, "A", nullptr, "解析", nullptr,
                      "单选题", "中", now, now});
    }
    c.begin();
    c.executemany(
        "INSERT INTO questions (id, hash, content_html, content_opc, answer, answer_opc, analysis, "
        "analysis_opc, question_type, difficulty, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        rows);
    db::detail::update_cached_stats(path, c);
    c.commit();
  }
  { db::Connection c = db::detail::get_conn(path); }  // up to date from here on
  return path;
}

const fs::path& bank_of(int64_t n) {
  static std::map<int64_t, fs::path> banks;
  auto it = banks.find(n);
  if (it == banks.end()) it = banks.emplace(n, make_bank(n)).first;
  return it->second;
}

void BM_OpenUpToDateBank(benchmark::State& state) {
  const fs::path& path = bank_of(state.range(0));
  for (auto _ : state) {
    db::Connection c = db::detail::get_conn(path);
    benchmark::DoNotOptimize(c.is_open());
  }
  state.counters["questions"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_OpenUpToDateBank)->Arg(10)->Arg(50000)->Unit(benchmark::kMicrosecond);

// For comparison: the full-table clean-up query that an open would otherwise
// run every time.
void BM_DirtyContentScan(benchmark::State& state) {
  const fs::path& path = bank_of(state.range(0));
  db::Connection c = db::detail::get_conn(path);
  for (auto _ : state) {
    auto rows = c.query("SELECT id, content_opc FROM questions WHERE content_html LIKE '%<w:%'");
    benchmark::DoNotOptimize(rows.size());
  }
}
BENCHMARK(BM_DirtyContentScan)->Arg(10)->Arg(50000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
