// Word import at scale: a .docx of 1,000 questions (formulas in stems and
// answers, a picture in every tenth question, section headings, tag lines),
// made once at start-up by pandoc from generated Markdown, then
//   - parsed for the preview (parse_docx_file),
//   - parsed from its Flat OPC text (parse_flat_opc),
//   - imported into a fresh bank by the import task's handler,
//   - previewed by the whole `larkspan-worker --task-id` process (task row,
//     parse and the stored result),
//   - previewed against a bank that already holds every question of the
//     document (the duplicate marks: each question's text hash looked up,
//     and its formulas and pictures compared on every match), paired in the
//     same run with the preview against no bank,
//   - converted by `pandoc -f docx -t html --mathml` for comparison,
//   - imported into a bank of 1,000 and into one of 100,000 questions (same-run
//     pairs: the cost of an import must not grow with the bank), and
//   - its stored rows replayed by the stock sqlite3 shell into the same large
//     bank, against the import task's own storing time (its run less the
//     parse of the same text, measured in the same round).
// Questions per second are reported as counters. `--preview-pairs-only`
// (with `--before PATH`, another worker build) runs only same-run rounds of
// pandoc, this worker's preview process and the other build's. After the
// benchmarks the program prints the speed ratio against pandoc and the peak memory of a
// preview parse (measured in a child process as the growth of its peak
// resident size over its size before the parse) against the file size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "larkspan/common/crypto.h"
#include "larkspan/common/json.h"
#include "larkspan/db/bank_copy.h"
#include "larkspan/db/bank_schema.h"
#include "larkspan/db/hash_upgrade.h"
#include "larkspan/db/search_fill.h"
#include "larkspan/db/conn_cache.h"
#include "larkspan/db/content_hash.h"
#include "larkspan/db/question_duplicates.h"
#include "larkspan/db/questions.h"
#include "larkspan/db/store.h"
#include "larkspan/db/task_files.h"
#include "larkspan/db/tasks.h"
#include "larkspan/opc/package.h"
#include "larkspan/opc/parse_entry.h"
#include "larkspan/platform/paths.h"
#include "larkspan/worker/tasks/parse_docx_preview.h"
#include "larkspan/worker/tasks/parse_questions.h"
#include "question_docx.h"
#include "same_run_pairs.h"
#include "worker_task.h"

namespace {

using namespace larkspan;
namespace fs = std::filesystem;

constexpr int kQuestions = 1000;

platform::ScopedTempDir& temp() {
  static platform::ScopedTempDir dir("larkspan_import_bench_");
  return dir;
}

struct Fixture {
  fs::path docx;
  std::string flat;
  size_t file_size = 0;
};

std::string flat_opc_of(const fs::path& docx) {
  opc::ZipReader zip(docx);
  std::string out = "<pkg:package xmlns:pkg=\"http://schemas.microsoft.com/office/2006/xmlPackage\">";
  for (size_t i = 0; i < zip.size(); ++i) {
    std::string name = zip.name(i);
    if (name == "[Content_Types].xml" || name.back() == '/') continue;
    std::string data = zip.read(i);
    out += "<pkg:part pkg:name=\"/" + name + "\">";
    if (name.ends_with(".xml") || name.ends_with(".rels")) {
      if (data.rfind("<?xml", 0) == 0) data = data.substr(data.find("?>") + 2);
      out += "<pkg:xmlData>" + data + "</pkg:xmlData>";
    } else {
      out += "<pkg:binaryData>" + base64_encode(data) + "</pkg:binaryData>";
    }
    out += "</pkg:part>";
  }
  return out + "</pkg:package>";
}

const Fixture& fixture() {
  static Fixture f = [] {
    Fixture fx;
    fx.docx = bench::make_question_docx(temp().path(), "q", kQuestions);
    fx.file_size = fs::file_size(fx.docx);
    fx.flat = flat_opc_of(fx.docx);
    return fx;
  }();
  return f;
}

void BM_PreviewParse(benchmark::State& state) {
  const Fixture& f = fixture();
  size_t n = 0;
  for (auto _ : state) {
    opc::ParseResult r = opc::parse_docx_file(f.docx);
    n = r.questions.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["questions"] = static_cast<double>(n);
  state.counters["questions_per_s"] = benchmark::Counter(static_cast<double>(n) * state.iterations(),
                                                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PreviewParse)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PreviewTask(benchmark::State& state) {
  const Fixture& f = fixture();
  Json task = {{"id", "bench"}, {"params", dumps_utf8(Json{{"docx_path", f.docx.string()}})}};
  for (auto _ : state) benchmark::DoNotOptimize(worker::tasks::parse_docx_preview::handle(task));
  state.counters["questions_per_s"] = benchmark::Counter(kQuestions * static_cast<double>(state.iterations()),
                                                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PreviewTask)->Unit(benchmark::kMillisecond)->Iterations(3);

// The stored text of a preview result (ASCII-only JSON), as the worker
// writes it into the task row.
void BM_PreviewResultText(benchmark::State& state) {
  const Fixture& f = fixture();
  Json task = {{"id", "bench"}, {"params", dumps_utf8(Json{{"docx_path", f.docx.string()}})}};
  Json result = worker::tasks::parse_docx_preview::handle(task);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = dumps_ascii(result);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_PreviewResultText)->Unit(benchmark::kMillisecond);

// A preview result handed from the worker to the route: stored as the worker
// stores it (the whole result in the task row, or its data in a result file
// the row names; the commit leaves its pages in the log, as the worker's
// last commit does), then read back as the route reads it for its answer.
// The checkpoint that the launcher runs once the worker has ended is not
// timed.
void preview_result_handover(benchmark::State& state, bool in_file) {
  const Fixture& f = fixture();
  Json task = {{"id", "bench"}, {"params", dumps_utf8(Json{{"docx_path", f.docx.string()}})}};
  const Json result = worker::tasks::parse_docx_preview::handle(task);
  const fs::path config = temp().path() / "handover" / "user_config.db";
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string id = db::add_task("parse_docx_preview", Json::object(), config)["id"];
    state.ResumeTiming();
    {
      db::detail::DeferCheckpoint defer;
      if (in_file) db::update_task_result_with_data_file(id, result, "done", config);
      else db::update_task_result(id, result, "done", config);
    }
    const auto stored = db::get_task_outcome(id, config);
    std::string answer;
    if (auto file = json_member_text(stored->result, "data_file")) {
      answer = db::take_task_output(loads(std::string(*file)).get<std::string>());
    } else if (auto data = json_member_text(stored->result, "data")) {
      append_ascii_json_as_utf8(answer, *data);
    }
    bytes = answer.size();
    benchmark::DoNotOptimize(answer);
    state.PauseTiming();
    db::trim_task_result(id, config);
    db::checkpoint_task_queue(config);
    state.ResumeTiming();
  }
  state.counters["answer_MB"] = static_cast<double>(bytes) / 1e6;
}
void BM_PreviewResultInTheRow(benchmark::State& state) { preview_result_handover(state, false); }
void BM_PreviewResultInAFile(benchmark::State& state) { preview_result_handover(state, true); }
BENCHMARK(BM_PreviewResultInTheRow)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_PreviewResultInAFile)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_FlatOpcParse(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(opc::parse_flat_opc(f.flat));
  state.counters["questions_per_s"] = benchmark::Counter(kQuestions * static_cast<double>(state.iterations()),
                                                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FlatOpcParse)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ImportTask(benchmark::State& state) {
  const Fixture& f = fixture();
  int round = 0;
  int64_t imported = 0;
  for (auto _ : state) {
    fs::path bank = temp().path() / ("bank" + std::to_string(round++) + ".lqbx");
    Json task = {{"id", "bench"}, {"params", {{"word_open_xml", f.flat}, {"target_bank_path", bank.string()}}}};
    Json r = worker::tasks::parse_questions::handle(task);
    imported = r["imported_count"].get<int64_t>();
  }
  state.counters["imported"] = static_cast<double>(imported);
  state.counters["questions_per_s"] = benchmark::Counter(static_cast<double>(imported) * state.iterations(),
                                                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ImportTask)->Unit(benchmark::kMillisecond)->Iterations(2);

// A bank holding `n` questions much like a teacher's (a stem, answer and
// analysis fragment, a knowledge point, a change-log row each), made once.
fs::path filled_bank(int n) {
  const fs::path path = temp().path() / ("base" + std::to_string(n) + ".lqbx");
  if (fs::exists(path)) return path;
  db::create_question_db(path, std::string("基准题库"));
  db::Connection c = db::detail::get_conn(path);
  db::Transaction tx(c);
  const std::string kp = db::generate_id();
  c.execute("INSERT INTO knowledge_points (id, parent_id, name, sort_order, created_at, updated_at) "
            "VALUES (?, NULL, '函数', 0, ?, ?)",
            {kp, db::now_iso(), db::now_iso()});
  for (int i = 0; i < n; ++i) {
    const std::string id = db::generate_id();
    const std::string text = "第" + std::to_string(i) + "题：已知函数 f(x)=x^2+" + std::to_string(i) +
                             "x 的图像经过点 (1, 2)，求其解析式并讨论单调性。";
    auto frag = [](const std::string& t) {
      return "<w:p><w:pPr><w:jc w:val=\"left\"/></w:pPr><w:r><w:rPr><w:rFonts w:eastAsia=\"宋体\"/></w:rPr>"
             "<w:t xml:space=\"preserve\">" + t + "</w:t></w:r><m:oMath><m:r><m:t>y=ax^2+bx+c</m:t></m:r></m:oMath></w:p>";
    };
    const std::string now = db::now_iso();
    c.execute("INSERT INTO questions (id, hash, content_html, content_opc, answer, answer_opc, analysis, "
              "analysis_opc, question_type, difficulty, knowledge_point_ids, created_at, updated_at) "
              "VALUES (?, ?, ?, ?, 'A', ?, '代入即得。', ?, '单选题', '中', ?, ?, ?)",
              {id, sha256_hex(text), text, frag(text), frag("A"), frag("代入即得。"), "[\"" + kp + "\"]", now, now});
    c.execute("INSERT INTO question_kp (question_id, kp_id) VALUES (?, ?)", {id, kp});
    db::detail::write_change_log(c, "questions", id, "CREATE", "*", db::Value(), text, "parser");
  }
  tx.commit();
  return path;
}

// A copy of the bank at `from` made as the store makes one (VACUUM INTO, in
// one read transaction: whatever still sits in its write-ahead log is in the
// copy), at a path never used before, so that no file is removed under a
// connection that may still hold it (the background work on an earlier
// copy). The background work on `from` is waited for first, so that the copy
// carries a finished search table and gives the import no background work.
// The copy is flushed to the disk, so that the import does not pay for
// writing it out.
fs::path fresh_copy(const fs::path& from, const std::string& stem) {
  static int round = 0;
  db::detail::wait_search_fill_idle(std::chrono::minutes(10));
  const fs::path to = temp().path() / (stem + std::to_string(round++) + ".lqbx");
  db::copy_database_consistent(from, to);
  int fd = ::open(to.c_str(), O_RDONLY);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  return to;
}

// Seconds of one import task run of the benchmark document into a fresh
// copy of `base`.
double import_into_copy(const fs::path& base, fs::path* where = nullptr) {
  const fs::path target = fresh_copy(base, "into");
  if (where) *where = target;
  Json task = {{"id", "bench"}, {"params", {{"word_open_xml", fixture().flat}, {"target_bank_path", target.string()}}}};
  Json r;
  double s = bench::seconds_of([&] { r = worker::tasks::parse_questions::handle(task); });
  if (r.value("imported_count", 0) != kQuestions) std::fprintf(stderr, "import stored %s\n", r.dump().c_str());
  return s;
}

void BM_ImportInto(benchmark::State& state) {
  const fs::path base = filled_bank(static_cast<int>(state.range(0)));
  for (auto _ : state) state.SetIterationTime(import_into_copy(base));
  state.counters["questions_per_s"] =
      benchmark::Counter(kQuestions * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ImportInto)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

// The SQL text that stores again what the import added to `imported` beyond
// `base`: INSERT statements of the sqlite3 shell's insert mode, in one
// transaction (as the shell's own .dump writes them).
std::string replay_script(const fs::path& base, const fs::path& imported) {
  const fs::path sql = temp().path() / "replay.sql";
  const fs::path make = temp().path() / "replay_make.sql";
  {
    std::ofstream m(make);
    m << "ATTACH '" << base.string() << "' AS b;\n";
    for (const char* t : {"questions", "change_log"}) {
      m << ".mode insert " << t << "\nSELECT * FROM main." << t << " WHERE id NOT IN (SELECT id FROM b." << t
        << ");\n";
    }
    m << ".mode insert question_kp\nSELECT * FROM main.question_kp WHERE question_id NOT IN (SELECT id FROM "
         "b.questions);\n";
    m << ".mode insert question_media\nSELECT * FROM main.question_media WHERE question_id NOT IN (SELECT id FROM "
         "b.questions);\n";
  }
  {
    std::ofstream out(sql);
    out << "BEGIN;\n";
  }
  std::string cmd = "sqlite3 '" + imported.string() + "' < '" + make.string() + "' >> '" + sql.string() + "'";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "replay script failed\n");
  std::ofstream(sql, std::ios::app) << "COMMIT;\n";
  return sql.string();
}

// A bank holding every question of the document, stored as the batch
// import stores a preview's questions.
const fs::path& bank_of_document() {
  static const fs::path path = [] {
    fs::path p = temp().path() / "holds_all.lqbx";
    Json task = {{"id", "bench"}, {"params", dumps_utf8(Json{{"docx_path", fixture().docx.string()}})}};
    Json data = worker::tasks::parse_docx_preview::handle(task)["data"];
    db::create_question_db(p);
    db::Bank bank(p);
    for (const Json& q : data["questions"]) {
      db::NewQuestion nq;
      nq.content_opc = q["stem_opc"].get<std::string>();
      nq.answer_opc = q["answer_opc"].get<std::string>();
      nq.analysis_opc = q["analysis_opc"].get<std::string>();
      nq.hash_value = db::question_text_hash(*nq.content_opc, *nq.answer_opc, *nq.analysis_opc);
      if (db::hash_taken(bank.conn(), nq.hash_value)) continue;
      db::add_question(bank, nq);
    }
    return p;
  }();
  return path;
}

void BM_PreviewTaskAgainstBank(benchmark::State& state) {
  const Fixture& f = fixture();
  Json task = {{"id", "bench"},
               {"params", dumps_utf8(Json{{"docx_path", f.docx.string()}, {"db_path", bank_of_document().string()}})}};
  int64_t in_bank = 0;
  for (auto _ : state) {
    Json r = worker::tasks::parse_docx_preview::handle(task);
    in_bank = r["data"]["duplicates"]["in_bank"].get<int64_t>();
  }
  state.counters["in_bank"] = static_cast<double>(in_bank);
}
BENCHMARK(BM_PreviewTaskAgainstBank)->Unit(benchmark::kMillisecond)->Iterations(3);

fs::path worker_data() { return temp().path() / "data_root"; }

// Runs the worker program (this build's, or `worker`) on a queued preview
// task of the document.
bool run_worker_preview(double* process_seconds = nullptr, const std::string& worker = "") {
  return bench::run_worker_task(worker_data(), "parse_docx_preview", Json{{"docx_path", fixture().docx.string()}},
                                process_seconds, worker);
}

void BM_PreviewWorkerProcess(benchmark::State& state) {
  fixture();
  for (auto _ : state)
    if (!run_worker_preview()) state.SkipWithError("worker task failed");
}
BENCHMARK(BM_PreviewWorkerProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

using bench::seconds_of;

void BM_PandocHtml(benchmark::State& state) {
  const Fixture& f = fixture();
  std::string cmd = "pandoc -f docx -t html --mathml '" + f.docx.string() + "' -o /dev/null";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("pandoc failed");
}
BENCHMARK(BM_PandocHtml)->Unit(benchmark::kMillisecond)->Iterations(2);

long rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Peak resident growth (KiB) of one call, measured in a child process.
long peak_growth_kb(const std::function<void()>& fn) {
  pid_t pid = fork();
  if (pid == 0) {
    long before = rss_kb();
    fn();
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    long growth = ru.ru_maxrss - before;
    FILE* out = std::fopen((temp().path() / "peak.txt").c_str(), "w");
    std::fprintf(out, "%ld", growth);
    std::fclose(out);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  long growth = 0;
  std::ifstream(temp().path() / "peak.txt") >> growth;
  return growth;
}

// Import into a small and a large bank, and the shell replaying the rows the
// import stored, round after round.
void print_import_pairs() {
  using P = bench::SameRunPairs;
  const Fixture& f = fixture();
  {
    std::ifstream load("/proc/loadavg");
    double one = 0, five = 0, fifteen = 0;
    if (load >> one >> five >> fifteen) std::printf("load average: %.2f, %.2f, %.2f\n", one, five, fifteen);
  }
  {
    const fs::path small = filled_bank(1000), large = filled_bank(100000);
    constexpr int kImportRounds = 5;
    std::vector<double> into_small, into_large, parse, replay;
    std::string script;
    for (int r = 0; r < kImportRounds; ++r) {
      into_small.push_back(import_into_copy(small));
      fs::path imported;
      into_large.push_back(import_into_copy(large, &imported));
      parse.push_back(seconds_of([&] { benchmark::DoNotOptimize(opc::parse_flat_opc(f.flat)); }));
      if (script.empty()) script = replay_script(large, imported);
      const fs::path replay_target = fresh_copy(large, "replay");
      const std::string cmd = "sqlite3 '" + replay_target.string() + "' < '" + script + "'";
      replay.push_back(seconds_of([&] {
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "sqlite3 replay failed\n");
      }));
    }
    std::vector<double> storing;
    for (int r = 0; r < kImportRounds; ++r) storing.push_back(into_large[r] - parse[r]);
    const std::vector<double> growth = P::sorted_ratios(into_large, into_small);
    const std::vector<double> vs_shell = P::sorted_ratios(storing, replay);
    std::printf("import of %d questions: into a 1k bank %.0f ms, into a 100k bank %.0f ms (medians of %d rounds); "
                "100k / 1k per round: min %.2f, median %.2f, max %.2f\n",
                kQuestions, P::median(into_small) * 1000, P::median(into_large) * 1000, kImportRounds, growth.front(),
                growth[growth.size() / 2], growth.back());
    std::printf("storing into the 100k bank (import less its parse of %.0f ms: %.0f ms) vs the sqlite3 shell "
                "replaying the stored rows (%.0f ms): per round min %.2f, median %.2f, max %.2f\n",
                P::median(parse) * 1000, P::median(storing) * 1000, P::median(replay) * 1000, vs_shell.front(),
                vs_shell[vs_shell.size() / 2], vs_shell.back());
  }
}

// A bank of `n` questions as the previous program left it: a tenth of them
// hold a run raised by a distance, a symbol or a text box, whose hashes
// that program made in its form (the upgrade of this one not noted done),
// the search table filled.
fs::path previous_form_bank(int n) {
  const fs::path path = temp().path() / ("previous" + std::to_string(n) + ".lqbx");
  if (fs::exists(path)) return path;
  db::create_question_db(path, std::string("旧版题库"));
  {
    db::Connection c = db::detail::get_conn(path);
    db::Transaction tx(c);
    for (int i = 0; i < n; ++i) {
      const std::string id = db::generate_id();
      std::string stem = "<w:p><w:r><w:t xml:space=\"preserve\">第" + std::to_string(i) + "题：化简 x</w:t></w:r>";
      if (i % 30 == 0) stem += "<w:r><w:rPr><w:position w:val=\"8\"/></w:rPr><w:t>2</w:t></w:r>";
      else if (i % 30 == 10) stem += "<w:r><w:sym w:font=\"Symbol\" w:char=\"F0B4\"/></w:r><w:r><w:t>y</w:t></w:r>";
      else if (i % 30 == 20)
        stem += "<w:r><mc:AlternateContent><mc:Choice Requires=\"wps\"><w:t>框</w:t></mc:Choice><mc:Fallback>"
                "<w:t>框</w:t></mc:Fallback></mc:AlternateContent></w:r>";
      else stem += "<w:r><w:t>+" + std::to_string(i) + "</w:t></w:r>";
      stem += "</w:p>";
      const std::string answer = "<w:p><w:r><w:t>答案 " + std::to_string(i) + "</w:t></w:r></w:p>";
      const db::ContentHashForms forms = db::content_hash_forms(stem + answer);
      const std::string now = db::now_iso();
      c.execute("INSERT INTO questions (id, hash, content_html, content_opc, answer, answer_opc, question_type, "
                "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, '计算题', ?, ?)",
                {id, forms.previous.value_or(forms.current), "第" + std::to_string(i) + "题", stem, "答案", answer, now,
                 now});
    }
    tx.commit();
  }
  // Its search table filled by the background, as the previous program had it.
  { db::Connection again = db::detail::get_conn(path); }
  db::detail::wait_search_fill_idle(std::chrono::minutes(10));
  db::Connection raw = db::Connection::open_raw(path);
  raw.execute("DELETE FROM bank_upgrades WHERE name = ?", {db::detail::kHashUpgrade});
  raw.execute("DROP TABLE IF EXISTS bank_upgrade_progress");
  if (raw.in_transaction()) raw.commit();
  return path;
}

// The first write to a bank of the previous form against the first write to
// the same bank brought up to date, in the same round (each into a fresh
// copy, so that both open a file nobody has opened before): the upgrade of
// the hashes runs in the background and the first write does not wait for it.
void print_upgrade_pairs() {
  using P = bench::SameRunPairs;
  constexpr int kRounds = 7;
  const fs::path previous = previous_form_bank(100000);
  // The same bank upgraded, by the background work of a write to a copy.
  const fs::path current = fresh_copy(previous, "current");
  {
    db::NewQuestion q;
    q.content_opc = "<w:p><w:r><w:t>升级</w:t></w:r></w:p>";
    db::add_question(current, q);
  }
  std::vector<double> first, other, upgrade;
  auto write = [](const fs::path& bank, const std::string& text) {
    db::NewQuestion q;
    q.content_opc = "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>";
    return seconds_of([&] { db::add_question(bank, q); });
  };
  for (int r = 0; r < kRounds; ++r) {
    const fs::path a = fresh_copy(previous, "upgrade");
    const auto began = std::chrono::steady_clock::now();
    first.push_back(write(a, "新题 A" + std::to_string(r)));
    db::detail::wait_search_fill_idle(std::chrono::minutes(10));
    upgrade.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    {
      db::Connection c = db::Connection::open_raw(a);
      if (db::detail::hash_upgrade_pending(c)) std::fprintf(stderr, "the background upgrade did not finish\n");
    }
    const fs::path b = fresh_copy(current, "uptodate");
    other.push_back(write(b, "新题 B" + std::to_string(r)));
  }
  const std::vector<double> ratios = P::sorted_ratios(first, other);
  std::printf("first write to a 100k bank of the previous form %.1f ms, to the same bank up to date %.1f ms (medians "
              "of %d rounds, each into a fresh copy); previous / up to date per round: min %.2f, median %.2f, max "
              "%.2f; the background upgrade done %.1f s after the first write (median)\n",
              P::median(first) * 1000, P::median(other) * 1000, kRounds, ratios.front(), ratios[ratios.size() / 2],
              ratios.back(), P::median(upgrade));
}

void print_summary() {
  const Fixture& f = fixture();
  size_t n = 0;
  double ours = 1e9;
  for (int i = 0; i < 3; ++i) ours = std::min(ours, seconds_of([&] { n = opc::parse_docx_file(f.docx).questions.size(); }));
  std::string cmd = "pandoc -f docx -t html --mathml '" + f.docx.string() + "' -o /dev/null";
  double theirs = 1e9;
  for (int i = 0; i < 2; ++i) theirs = std::min(theirs, seconds_of([&] { (void)std::system(cmd.c_str()); }));
  // Same-run pairs: each round parses in this process, then runs the worker
  // process.
  constexpr int kPairs = 9;
  const bench::SameRunPairs runs = bench::time_pairs(
      kPairs, [&] { return seconds_of([&] { benchmark::DoNotOptimize(opc::parse_docx_file(f.docx)); }); },
      [&] {
        double proc = 0;
        if (!run_worker_preview(&proc)) std::fprintf(stderr, "worker preview task failed\n");
        return proc;
      });
  using P = bench::SameRunPairs;
  const double process = P::best(runs.second);
  ours = std::min(ours, P::best(runs.first));
  const std::vector<double> ratios = P::sorted_ratios(runs.second, runs.first);
  // Same-run pairs: the preview against no bank, then against the bank that
  // holds every question.
  const Json plain_task = {{"id", "bench"}, {"params", dumps_utf8(Json{{"docx_path", f.docx.string()}})}};
  const Json bank_task = {
      {"id", "bench"},
      {"params", dumps_utf8(Json{{"docx_path", f.docx.string()}, {"db_path", bank_of_document().string()}})}};
  const bench::SameRunPairs compare = bench::time_pairs(
      kPairs,
      [&] { return seconds_of([&] { benchmark::DoNotOptimize(worker::tasks::parse_docx_preview::handle(plain_task)); }); },
      [&] { return seconds_of([&] { benchmark::DoNotOptimize(worker::tasks::parse_docx_preview::handle(bank_task)); }); });
  const std::vector<double> compare_ratios = P::sorted_ratios(compare.second, compare.first);
  long preview_kb = peak_growth_kb([&] { benchmark::DoNotOptimize(opc::parse_docx_file(f.docx)); });
  long flat_kb = peak_growth_kb([&] { benchmark::DoNotOptimize(opc::parse_flat_opc(f.flat)); });
  double file_kb = static_cast<double>(f.file_size) / 1024.0;
  std::printf("\n--- import summary ---\n");
  {
    // The machine's load over the last 1, 5 and 15 minutes: these figures
    // are only comparable between runs at a similar load.
    std::ifstream load("/proc/loadavg");
    double one = 0, five = 0, fifteen = 0;
    if (load >> one >> five >> fifteen) std::printf("load average: %.2f, %.2f, %.2f\n", one, five, fifteen);
  }
  std::printf("document: %d questions, %.0f KiB .docx, %.0f KiB Flat OPC text\n", kQuestions, file_kb,
              static_cast<double>(f.flat.size()) / 1024.0);
  std::printf("parse_docx_file: %zu questions in %.1f ms (%.0f questions/s)\n", n, ours * 1000, n / ours);
  std::printf("pandoc -f docx -t html --mathml: %.1f ms  -> larkspan is %.1fx faster\n", theirs * 1000, theirs / ours);
  std::printf("larkspan-worker preview process: %.1f ms = %.2fx its parse; %.1fx faster than pandoc\n",
              process * 1000, process / ours, theirs / process);
  std::printf("process / parse over %d same-run pairs: min %.2f, median %.2f, max %.2f; means %.1f / %.1f ms = "
              "%.2f\n",
              kPairs, ratios.front(), ratios[ratios.size() / 2], ratios.back(), P::mean(runs.second) * 1000,
              P::mean(runs.first) * 1000, P::mean(runs.second) / P::mean(runs.first));
  std::printf("preview against a bank holding all %d questions / against none, %d same-run pairs: min %.2f, "
              "median %.2f, max %.2f; means %.1f / %.1f ms\n",
              kQuestions, kPairs, compare_ratios.front(), compare_ratios[compare_ratios.size() / 2],
              compare_ratios.back(), P::mean(compare.second) * 1000, P::mean(compare.first) * 1000);
  std::printf("peak memory growth: preview parse %ld KiB (%.2fx the .docx), Flat OPC parse %ld KiB (%.2fx the "
              "Flat OPC text)\n",
              preview_kb, preview_kb / file_kb, flat_kb, flat_kb / (static_cast<double>(f.flat.size()) / 1024.0));
}

// Same-run rounds of pandoc reading the document and the preview by this
// worker process (pandoc's time over the worker's per round) and, given
// `before`, of another worker build and this one (its time over this one's).
void print_preview_pairs(const std::string& before) {
  using P = bench::SameRunPairs;
  const Fixture& f = fixture();
  const std::string pandoc = "pandoc -f docx -t html --mathml '" + f.docx.string() + "' -o /dev/null";
  auto worker = [](const std::string& program) {
    return [program] {
      double s = 0;
      if (!run_worker_preview(&s, program)) std::fprintf(stderr, "worker preview task failed: %s\n", program.c_str());
      return s;
    };
  };
  worker("")();  // warm
  const P vs_pandoc = bench::time_pairs(7, [&] { return seconds_of([&] { (void)std::system(pandoc.c_str()); }); },
                                        worker(""));
  const std::vector<double> r = P::sorted_ratios(vs_pandoc.first, vs_pandoc.second);
  std::printf("\n--- preview pairs ---\n");
  std::printf("pandoc -f docx -t html --mathml: median %.0f ms; larkspan-worker preview process: median %.0f ms\n",
              P::median(vs_pandoc.first) * 1000, P::median(vs_pandoc.second) * 1000);
  std::printf("pandoc / worker over %zu same-run rounds: min %.1f, median %.1f, max %.1f\n", r.size(), r.front(),
              r[r.size() / 2], r.back());
  if (before.empty()) return;
  worker(before)();  // warm
  const P builds = bench::time_pairs(21, worker(before), worker(""));
  const std::vector<double> b = P::sorted_ratios(builds.first, builds.second);
  std::printf("worker %s: median %.0f ms; this worker: median %.0f ms; it / this over %zu same-run rounds: "
              "min %.2f, median %.2f, max %.2f\n",
              before.c_str(), P::median(builds.first) * 1000, P::median(builds.second) * 1000, b.size(), b.front(),
              b[b.size() / 2], b.back());
}

}  // namespace

int main(int argc, char** argv) {
  // The import task reports progress to the user-configuration database of
  // the data directory: keep it inside the benchmark's own folder.
  ::setenv("LARKSPAN_DATA_DIR", worker_data().c_str(), 1);
  // --import-pairs-only: only the same-run pairs of the import into a small
  // and a large bank (and the shell's replay), and of the first write to a
  // bank of the previous form, without the other measures.
  // --upgrade-pairs-only: only the first write to a bank of the previous form.
  // --preview-pairs-only [--before PATH]: only the same-run rounds of the
  // preview against pandoc (and against another worker build).
  bool import_only = false, preview_only = false, upgrade_only = false;
  std::string before;
  for (int i = 1; i < argc;) {
    const std::string a = argv[i];
    int taken = 0;
    if (a == "--import-pairs-only") {
      import_only = true;
      taken = 1;
    } else if (a == "--upgrade-pairs-only") {
      upgrade_only = true;
      taken = 1;
    } else if (a == "--preview-pairs-only") {
      preview_only = true;
      taken = 1;
    } else if (a == "--before" && i + 1 < argc) {
      before = argv[i + 1];
      taken = 2;
    }
    if (!taken) {
      ++i;
      continue;
    }
    for (int k = i; k + taken < argc; ++k) argv[k] = argv[k + taken];
    argc -= taken;
  }
  if (import_only) {
    print_import_pairs();
    print_upgrade_pairs();
    return 0;
  }
  if (upgrade_only) {
    print_upgrade_pairs();
    return 0;
  }
  if (preview_only) {
    print_preview_pairs(before);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_summary();
  print_import_pairs();
  print_upgrade_pairs();
  return 0;
}
