// Query speed of the bank store on a generated bank of 20,000 questions with
// images, a knowledge tree of 500 nodes and usage records:
//  - one page of 20 from list_questions with a knowledge-point filter;
//  - the same with a keyword, for five kinds of keyword; as peers, the former
//    LIKE filter over the stored text run in process, and
//    the stock sqlite3 shell scanning the same seven columns with LIKE for
//    the same keyword, count and page, on the same file (timed by the
//    shell's own ".timer on", so process start-up is not counted);
//  - the same count and page answered by a derived trigram search table (the
//    design that was measured against the scan and not taken);
//  - get_usage_stats (the overview).
// The bank is generated once per run in the temporary folder.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "larkspan/db/bank_schema.h"
#include "larkspan/db/keyword_match.h"
#include "larkspan/db/question_query.h"
#include "larkspan/db/store.h"
#include "larkspan/db/usage.h"

using namespace larkspan;
namespace fs = std::filesystem;

namespace {

constexpr int kQuestions = 20000;
constexpr int kChapters = 20;
constexpr int kPointsPerChapter = 24;  // 20 + 20 * 24 = 500 nodes
constexpr const char* kKeyword = "抛物线";

struct Bank {
  fs::path dir;
  fs::path path;
  std::string kp_filter;  // a point with a typical number of questions
  bool keep = false;
  ~Bank() {
    std::error_code ec;
    if (!keep) fs::remove_all(dir, ec);
  }
};

std::string fragment(const std::string& text, int image) {
  std::string s = "<w:p w14:paraId=\"1A2B3C4D\"><w:pPr><w:jc w:val=\"left\"/></w:pPr>";
  s += "<w:r><w:rPr><w:rFonts w:ascii=\"Times New Roman\" w:eastAsia=\"宋体\"/><w:sz w:val=\"21\"/></w:rPr>";
  s += "<w:t xml:space=\"preserve\">" + text + "</w:t></w:r>";
  if (image >= 0) {
    s += "<w:r><w:drawing><wp:inline><a:graphic><a:graphicData><pic:pic><pic:blipFill><a:blip r:embed=\"rId" +
         std::to_string(image) + "\"/></pic:blipFill></pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r>";
  }
  s += "<m:oMath><m:r><m:t>y=ax^2+bx+c</m:t></m:r></m:oMath></w:p>";
  return s;
}

Bank& bank() {
  static Bank b = [] {
    Bank out;
    // LARKSPAN_BENCH_DIR keeps the generated bank in that folder (for timing
    // the shell by hand); otherwise it lives in a temporary folder.
    if (const char* keep = std::getenv("LARKSPAN_BENCH_DIR")) {
      out.dir = keep;
      out.keep = true;
    } else {
      out.dir = fs::temp_directory_path() / ("lp_bench_" + std::to_string(::getpid()));
    }
    fs::create_directories(out.dir);
    out.path = out.dir / "bench.lqbx";
    fs::remove(out.path);
    db::create_question_db(out.path, std::string("基准题库"));
    db::Connection c = db::detail::get_conn(out.path);
    db::Transaction tx(c);
    std::mt19937 rng(42);
    std::vector<std::string> points;
    for (int ch = 0; ch < kChapters; ++ch) {
      std::string cid = db::generate_id();
      c.execute("INSERT INTO knowledge_points (id, parent_id, name, sort_order, created_at, updated_at) "
                "VALUES (?, NULL, ?, ?, ?, ?)",
                {cid, "第" + std::to_string(ch + 1) + "章", ch, db::now_iso(), db::now_iso()});
      for (int p = 0; p < kPointsPerChapter; ++p) {
        std::string pid = db::generate_id();
        c.execute("INSERT INTO knowledge_points (id, parent_id, name, sort_order, created_at, updated_at) "
                  "VALUES (?, ?, ?, ?, ?, ?)",
                  {pid, cid, "知识点" + std::to_string(p), p, db::now_iso(), db::now_iso()});
        points.push_back(pid);
      }
    }
    out.kp_filter = points[points.size() / 2];
    const char* types[] = {"单选题", "多选题", "填空题", "解答题"};
    const char* diffs[] = {"简单", "中等", "困难"};
    const std::string image(6000, '\x7f');
    std::vector<std::string> qids;
    for (int i = 0; i < kQuestions; ++i) {
      std::string id = db::generate_id();
      std::string text = "第" + std::to_string(i) + "题：已知函数 f(x) 的图像经过点 (1, 2)，求其解析式并讨论单调性。";
      if (i % 20 == 0) text += "抛物线的顶点在第一象限。";
      std::string ts = "2026-01-01T00:00:00." + std::to_string(100000 + i) + "+00:00";
      c.execute("INSERT INTO questions (id, hash, content_html, content_opc, answer, answer_opc, analysis, "
                "analysis_opc, question_type, difficulty, knowledge_point_ids, custom_tags, created_at, updated_at) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {id, "h" + std::to_string(i), text, fragment(text, i % 3 == 0 ? 5 : -1), "答案 A",
                 fragment("答案 A", -1), "解析：由题意可得……", fragment("解析：由题意可得……", -1),
                 types[i % 4], diffs[i % 3], "[\"" + points[i % points.size()] + "\"]",
                 "{\"tags\": [\"\\u671f\\u4e2d\"]}", ts, ts});
      c.execute("INSERT INTO question_kp (question_id, kp_id) VALUES (?, ?)", {id, points[i % points.size()]});
      if (i % 7 == 0) {
        c.execute("INSERT INTO question_kp (question_id, kp_id) VALUES (?, ?)",
                  {id, points[(i * 13 + 5) % points.size()]});
      }
      if (i % 3 == 0) {
        c.execute("INSERT INTO question_media (question_id, rid, filename, data) VALUES (?, 'rId5', 'image1.png', ?)",
                  {id, db::Blob{image}});
      }
      qids.push_back(id);
    }
    for (int u = 0; u < 30000; ++u) {
      c.execute("INSERT INTO question_usage (id, question_id, exam_title, source_stl, used_at) "
                "VALUES (?, ?, '月考', 'b.stl', ?)",
                {db::generate_id(), qids[rng() % (qids.size() / 2)],
                 "2026-02-01T00:00:00." + std::to_string(100000 + u % 800000) + "+00:00"});
    }
    db::detail::update_cached_stats(out.path, c);
    tx.commit();
    c.executescript("ANALYZE");
    return out;
  }();
  return b;
}

void BM_ListQuestions_KnowledgePoint(benchmark::State& state) {
  Bank& b = bank();
  db::ListQuestionsArgs args;
  args.knowledge_point_id = b.kp_filter;
  int64_t total = 0;
  for (auto _ : state) {
    Json page = db::list_questions(b.path, args);
    total = page["total"].get<int64_t>();
    benchmark::DoNotOptimize(page);
  }
  state.counters["total"] = static_cast<double>(total);
}
BENCHMARK(BM_ListQuestions_KnowledgePoint)->Unit(benchmark::kMillisecond);

void BM_ListQuestions_NoFilter(benchmark::State& state) {
  Bank& b = bank();
  for (auto _ : state) benchmark::DoNotOptimize(db::list_questions(b.path));
}
BENCHMARK(BM_ListQuestions_NoFilter)->Unit(benchmark::kMillisecond);

// Keywords searched, by the kind of work they make:
//  0 rare word (one question in 20, only in the stem and its fragment);
//  1 common word (every stem): the count reads little more than content_html;
//  2 a word of the markup only (attribute name), never visible;
//  3 a Latin letter visible in every formula and present in all markup;
//  4 two characters visible in every question but never side by side: every
//    column of every row is read in full (the slowest kind).
const char* const kKeywords[] = {kKeyword, "函数", "val", "x", "x2"};

std::string keyword_label(int64_t i) {
  static const char* const kNames[] = {"rare", "common", "markup_only", "letter", "never_adjacent"};
  return kNames[i];
}

void BM_ListQuestions_Keyword(benchmark::State& state) {
  Bank& b = bank();
  db::ListQuestionsArgs args;
  args.keyword = kKeywords[state.range(0)];
  int64_t total = 0;
  for (auto _ : state) {
    Json page = db::list_questions(b.path, args);
    total = page["total"].get<int64_t>();
    benchmark::DoNotOptimize(page);
  }
  state.SetLabel(keyword_label(state.range(0)));
  state.counters["total"] = static_cast<double>(total);
}
BENCHMARK(BM_ListQuestions_Keyword)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

// The former keyword filter, in process on the same connection kind: the
// same count and page with LIKE over the stored text of the seven columns
// (markup included, '%' and '_' as wildcards), rows turned into JSON as the
// list does.
void BM_LikeScan_Keyword(benchmark::State& state) {
  Bank& b = bank();
  const std::string where =
      " WHERE (q.content_html LIKE ? OR q.content_opc LIKE ? OR q.answer LIKE ? OR q.answer_opc LIKE ? OR "
      "q.analysis LIKE ? OR q.analysis_opc LIKE ? OR q.custom_tags LIKE ?)";
  const db::Params params(7, db::Value(std::string("%") + kKeywords[state.range(0)] + "%"));
  int64_t total = 0;
  for (auto _ : state) {
    db::Connection c = db::detail::get_conn(b.path);
    total = c.query_value("SELECT COUNT(*) FROM questions q" + where, params)->as_int();
    db::Params page = params;
    page.emplace_back(20);
    page.emplace_back(0);
    Json items = Json::array();
    for (const auto& r : c.query("SELECT q.*, (SELECT MAX(used_at) FROM question_usage WHERE question_id = q.id) "
                                 "AS last_used FROM questions q" + where +
                                     " ORDER BY q.created_at DESC LIMIT ? OFFSET ?",
                                 page))
      items.push_back(r.to_json());
    benchmark::DoNotOptimize(items);
  }
  state.SetLabel(keyword_label(state.range(0)));
  state.counters["total"] = static_cast<double>(total);
}
BENCHMARK(BM_LikeScan_Keyword)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

// Runs `script` (statements, each timed by the shell's ".timer on") in the
// stock sqlite3 shell on the bank; the iteration time is the sum of the
// times the shell reports, divided by `repeats`.
void run_shell(benchmark::State& state, const std::string& script, int statements, int repeats) {
  Bank& b = bank();
  const std::string script_path = (b.dir / "shell.sql").string();
  {
    FILE* f = std::fopen(script_path.c_str(), "w");
    std::fputs(".output /dev/null\n.timer on\n", f);
    std::fputs(script.c_str(), f);
    std::fclose(f);
  }
  const std::string cmd = "sqlite3 '" + b.path.string() + "' < '" + script_path + "' 2>&1";
  for (auto _ : state) {
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
      state.SkipWithError("sqlite3 shell not found");
      return;
    }
    char line[512];
    double seconds = 0;
    int timed = 0;
    while (std::fgets(line, sizeof line, p)) {
      double real = 0;
      if (std::sscanf(line, "Run Time: real %lf", &real) == 1) {
        seconds += real;
        ++timed;
      }
    }
    if (pclose(p) != 0 || timed != statements) {
      state.SkipWithError("sqlite3 shell run failed");
      return;
    }
    state.SetIterationTime(seconds / repeats);
  }
}

// The peer: the stock shell scanning the same seven columns with LIKE (the
// raw stored text, markup included) for the same keyword, count and page,
// on the same file.
void BM_Sqlite3Shell_Keyword(benchmark::State& state) {
  const std::string like = std::string("'%") + kKeywords[state.range(0)] + "%'";
  std::string where = " WHERE (q.content_html LIKE " + like + " OR q.content_opc LIKE " + like +
                      " OR q.answer LIKE " + like + " OR q.answer_opc LIKE " + like + " OR q.analysis LIKE " + like +
                      " OR q.analysis_opc LIKE " + like + " OR q.custom_tags LIKE " + like + ")";
  const int repeats = 5;
  std::string script;
  for (int i = 0; i < repeats; ++i) {
    script += "SELECT COUNT(*) FROM questions q" + where + ";\n";
    script += "SELECT q.*, (SELECT MAX(used_at) FROM question_usage WHERE question_id = q.id) AS last_used "
              "FROM questions q" + where + " ORDER BY q.created_at DESC LIMIT 20 OFFSET 0;\n";
  }
  state.SetLabel(keyword_label(state.range(0)));
  run_shell(state, script, 2 * repeats, repeats);
}
BENCHMARK(BM_Sqlite3Shell_Keyword)->DenseRange(0, 4)->UseManualTime()->Unit(benchmark::kMillisecond);

// The alternative that was measured and not taken: a derived search table
// (FTS5 with the trigram tokenizer) holding the visible text of the seven
// columns, in a file of its own attached to the bank. Count and page for a
// keyword of three or more characters, in the stock shell like its peer.
void BM_Sqlite3Shell_TrigramTable(benchmark::State& state) {
  Bank& b = bank();
  const fs::path search = b.dir / "search.db";
  static bool built = false;
  if (!built) {
    fs::remove(search);
    db::Connection s = db::Connection::open_raw(search);
    s.execute("CREATE VIRTUAL TABLE t USING fts5(body, tokenize='trigram')");
    db::Connection q = db::detail::get_conn(b.path);
    db::Transaction tx(s);
    for (const auto& r : q.query("SELECT rowid, content_html, answer, analysis, custom_tags, content_opc, "
                                 "answer_opc, analysis_opc FROM questions")) {
      using K = db::TextKind;
      const K kinds[] = {K::Markup, K::Plain, K::Plain, K::Tags, K::Markup, K::Markup, K::Markup};
      std::string body;
      for (size_t c = 0; c < 7; ++c) body += db::visible_text(r.at(c + 1).as_text(), kinds[c]) + "\n";
      s.execute("INSERT INTO t (rowid, body) VALUES (?, ?)", {r.at(0).as_int(), body});
    }
    tx.commit();
    built = true;
  }
  const std::string match = std::string(" WHERE q.rowid IN (SELECT rowid FROM s.t WHERE t MATCH '\"") +
                            kKeywords[state.range(0)] + "\"')";
  const int repeats = 5;
  std::string script = "ATTACH '" + search.string() + "' AS s;\n";
  for (int i = 0; i < repeats; ++i) {
    script += "SELECT COUNT(*) FROM questions q" + match + ";\n";
    script += "SELECT q.*, (SELECT MAX(used_at) FROM question_usage WHERE question_id = q.id) AS last_used "
              "FROM questions q" + match + " ORDER BY q.created_at DESC LIMIT 20 OFFSET 0;\n";
  }
  state.SetLabel(keyword_label(state.range(0)));
  run_shell(state, script, 2 * repeats + 1, repeats);
}
// Only the keywords of three or more characters: the trigram index cannot
// answer shorter ones.
BENCHMARK(BM_Sqlite3Shell_TrigramTable)->Arg(0)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_GetUsageStats(benchmark::State& state) {
  Bank& b = bank();
  for (auto _ : state) benchmark::DoNotOptimize(db::get_usage_stats(b.path));
}
BENCHMARK(BM_GetUsageStats)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
