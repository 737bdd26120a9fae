// Keyword search on a bank of 100,000 questions, same-run pairs:
//  - ours: the count and the first page of 20 of the question list for a
//    keyword (list_questions_page on a warm bank handle), answered through
//    the bank's search table; another connection writes the bank before each
//    round, so the list's memo of totals never answers;
//  - peer: the stock sqlite3 shell answering the same count and page with
//    LIKE over the same seven columns (raw stored text), timed by the shell's
//    own ".timer on", so its start-up is not counted;
//  - for reference, the former scan (the visible-text rule on every row).
// Keywords of 1, 2 and 3+ characters, rare and common, Latin and Chinese.
// It also times:
//  - the first open of the bank without its search table (the table is made
//    then and filled in the background), and while the fill runs, a page of
//    the list on another connection of its own (opened with the upgrade
//    check, as another program would) and a write of another connection,
//    against the same page and write once the fill is done;
//  - the first twenty searches after another program (the sqlite3 shell)
//    rewrote a searched column of every question, each paired with the
//    shell's LIKE, and how long the background took to index them again.
//
// build/bin/keyword_search_bench [rounds]   (default 5)
// The bank takes about 350 MB (more while it is written); LARKSPAN_BENCH_DIR
// may put it elsewhere than the temporary folder (a RAM disk such as
// /dev/shm when the disk is short of room).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "larkspan/db/bank_schema.h"
#include "larkspan/db/keyword_match.h"
#include "larkspan/db/bank.h"
#include "larkspan/db/question_query.h"
#include "larkspan/db/search_fill.h"
#include "larkspan/db/search_index.h"
#include "larkspan/db/store.h"
#include "same_run_pairs.h"

using namespace larkspan;
namespace fs = std::filesystem;

namespace {

constexpr int kQuestions = 100000;

std::string run(const std::string& text, bool formula) {
  std::string s = "<w:r><w:rPr><w:rFonts w:ascii=\"Times New Roman\" w:eastAsia=\"宋体\"/><w:sz w:val=\"21\"/></w:rPr>";
  s += "<w:t xml:space=\"preserve\">" + text + "</w:t></w:r>";
  if (formula) s += "<m:oMath><m:r><m:t>y=ax^2+bx+c</m:t></m:r></m:oMath>";
  return s;
}

std::string paragraph(const std::string& a, const std::string& b, bool formula) {
  return "<w:p w14:paraId=\"1A2B3C4D\"><w:pPr><w:jc w:val=\"left\"/></w:pPr>" + run(a, false) + run(b, formula) +
         "</w:p>";
}

void make_bank(const fs::path& path) {
  fs::remove(path);
  db::create_question_db(path, std::string("基准题库"));
  db::Connection c = db::detail::get_conn(path);
  db::Transaction tx(c);
  const char* types[] = {"单选题", "多选题", "填空题", "解答题"};
  for (int i = 0; i < kQuestions; ++i) {
    std::string stem = "第" + std::to_string(i) + "题：已知函数 f(x) 的图像经过点 (1, 2)，";
    std::string rest = "求其解析式并讨论单调性。";
    if (i % 20 == 0) rest += "抛物线的顶点在第一象限。";
    if (i % 1000 == 7) rest += "椭圆 ellipse 与 parabola 的交点。";
    std::string answer = "答案：" + std::string(1, static_cast<char>('A' + i % 4));
    std::string analysis = "解析：由题意可得 a>0，故函数在 (0, +∞) 上单调递增。";
    std::string ts = "2026-01-01T00:00:00." + std::to_string(100000 + i) + "+00:00";
    c.execute("INSERT INTO questions (id, hash, content_html, content_opc, answer, answer_opc, analysis, "
              "analysis_opc, question_type, difficulty, custom_tags, created_at, updated_at) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, '中等', ?, ?, ?)",
              {db::generate_id(), "h" + std::to_string(i), stem + rest, paragraph(stem, rest, true), answer,
               paragraph(answer, "", false), analysis, paragraph(analysis.substr(0, 21), analysis.substr(21), true),
               types[i % 4], "{\"来源\": \"期中\"}", ts, ts});
  }
  db::detail::update_cached_stats(path, c);
  tx.commit();
}

// The shell's reported time of a script (seconds), or a negative value.
double shell_seconds(const fs::path& bank, const std::string& sql, int statements) {
  const fs::path script = bank.parent_path() / "shell.sql";
  std::ofstream(script) << ".output /dev/null\n.timer on\n" << sql;
  const std::string cmd = "sqlite3 '" + bank.string() + "' < '" + script.string() + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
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
  if (pclose(p) != 0 || timed != statements) return -1;
  return seconds;
}

const std::string kPage =
    "SELECT q.*, (SELECT MAX(used_at) FROM question_usage WHERE question_id = q.id) AS last_used FROM questions q "
    "WHERE ";

// The count and first page of the shell's LIKE over the same seven columns.
std::string shell_count_and_page(const std::string& keyword) {
  const std::string like = "'%" + keyword + "%'";
  const std::string where = "(q.content_html LIKE " + like + " OR q.content_opc LIKE " + like + " OR q.answer LIKE " +
                            like + " OR q.answer_opc LIKE " + like + " OR q.analysis LIKE " + like +
                            " OR q.analysis_opc LIKE " + like + " OR q.custom_tags LIKE " + like + ")";
  return "SELECT COUNT(*) FROM questions q WHERE " + where + ";\n" + kPage + where +
         " ORDER BY q.created_at DESC LIMIT 20 OFFSET 0;\n";
}

// Count and first page for a condition, as the list runs them.
int64_t count_and_page(db::Connection& c, const db::KeywordCondition& k) {
  const int64_t total = c.query_value("SELECT COUNT(*) FROM questions q WHERE " + k.sql, k.params)->as_int();
  db::Params page = k.params;
  page.emplace_back(20);
  page.emplace_back(0);
  auto rows = c.query(kPage + k.sql + " ORDER BY q.created_at DESC LIMIT ? OFFSET ?", page);
  if (total > 0 && rows.empty()) std::abort();
  return total;
}

// The bank's pages in use (free pages left by dropped tables not counted).
double used_megabytes(const fs::path& bank) {
  db::Connection c = db::Connection::open_raw(bank);
  const int64_t pages = c.query_value("PRAGMA page_count")->as_int() - c.query_value("PRAGMA freelist_count")->as_int();
  return static_cast<double>(pages * c.query_value("PRAGMA page_size")->as_int()) / 1e6;
}

double load_average() {
  double l = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &l) != 1) l = 0;
    std::fclose(f);
  }
  return l;
}

bool filling(const fs::path& bank) {
  db::Connection raw = db::Connection::open_raw(bank);
  return db::search_index_filling(raw);
}

uintmax_t wal_bytes(const fs::path& bank) {
  std::error_code ec;
  const uintmax_t n = fs::file_size(bank.string() + "-wal", ec);
  return ec ? 0 : n;
}

std::string ms_summary(std::vector<double> v) {
  if (v.empty()) return "-";
  std::sort(v.begin(), v.end());
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.1f / %.1f / %.1f", 1e3 * v.front(), 1e3 * v[v.size() / 2], 1e3 * v.back());
  return buf;
}

// A page of the list (first 20, newest first) through a connection of its
// own, opened with the upgrade check, as another program would.
double page_of_another_connection(const fs::path& bank) {
  return bench::seconds_of([&] {
    db::Bank b = db::Bank::uncached(bank, db::Bank::Open::existing);
    db::ListQuestionsArgs args;
    if (db::list_questions_page(b, args).rows.empty()) std::abort();
  });
}

// One write of another connection, committed (waits for the lock as every
// writer of ours does).
double write_of_another_connection(db::Connection& writer, int64_t round) {
  return bench::seconds_of([&] {
    writer.execute("INSERT OR REPLACE INTO bank_meta (key, value) VALUES ('bench_write', ?)", {round});
    writer.commit();
  });
}

// The first open of a bank without its search table: the open, the fill in
// the background, and a page and a write of other connections meanwhile.
void time_first_open(const fs::path& bank) {
  const double open = bench::seconds_of([&] { db::detail::get_conn(bank); });
  const auto start = std::chrono::steady_clock::now();
  db::Connection writer = db::detail::get_conn(bank);
  std::vector<double> pages, writes;
  uintmax_t wal_max = 0;
  int64_t round = 0;
  while (filling(bank)) {
    pages.push_back(page_of_another_connection(bank));
    writes.push_back(write_of_another_connection(writer, ++round));
    wal_max = std::max(wal_max, wal_bytes(bank));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const double fill = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  db::detail::wait_search_fill_idle(std::chrono::minutes(30));
  std::vector<double> idle_pages, idle_writes;
  for (int i = 0; i < 20; ++i) {
    idle_pages.push_back(page_of_another_connection(bank));
    idle_writes.push_back(write_of_another_connection(writer, ++round));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::printf("first open of the bank without its search table: %.3f s; filled in the background in %.1f s "
              "(write-ahead log at most %.1f MB)\n",
              open, fill, static_cast<double>(wal_max) / 1e6);
  std::printf("  page of another connection (open + first page) ms, min / median / max: during the fill %s (%zu), "
              "after %s\n",
              ms_summary(pages).c_str(), pages.size(), ms_summary(idle_pages).c_str());
  std::printf("  write of another connection ms, min / median / max: during the fill %s (%zu), after %s\n",
              ms_summary(writes).c_str(), writes.size(), ms_summary(idle_writes).c_str());
}

// The first searches after another program rewrote a searched column of
// every question, each paired with the shell's LIKE.
void time_searches_after_a_foreign_write(const fs::path& bank, db::Bank& handle, db::Connection& other,
                                         const std::string& keyword) {
  const std::string shell_sql = shell_count_and_page(keyword);
  const fs::path script = bank.parent_path() / "foreign.sql";
  std::ofstream(script) << "UPDATE questions SET custom_tags = '{\"来源\": \"期末\"}';\n";
  const std::string cmd = "sqlite3 '" + bank.string() + "' < '" + script.string() + "'";
  if (std::system(cmd.c_str()) != 0) {
    std::printf("the sqlite3 shell's write failed\n");
    return;
  }
  const auto written = std::chrono::steady_clock::now();
  std::printf("after the sqlite3 shell rewrote custom_tags of every question, searches for \"%s\":\n",
              keyword.c_str());
  std::printf("%8s %10s %10s %10s\n", "search", "ours ms", "shell ms", "noted");
  static int64_t writes = 1000000;
  int64_t matches = 0;
  for (int i = 1; i <= 25; ++i) {
    if (i == 21) {
      db::detail::wait_search_fill_idle(std::chrono::minutes(30));
      std::printf("  the background had indexed them again %.1f s after the write\n",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - written).count());
    }
    other.execute("INSERT OR REPLACE INTO bank_meta (key, value) VALUES ('bench_round', ?)", {++writes});
    other.commit();
    db::ListQuestionsArgs args;
    args.keyword = keyword;
    const double ours = bench::seconds_of([&] { matches = db::list_questions_page(handle, args).total; });
    const int64_t noted = other.query_value("SELECT count(*) FROM question_search_dirty")->as_int();
    const double shell = shell_seconds(bank, shell_sql, 2);
    std::printf("%8d %10.2f %10.2f %10lld\n", i, 1e3 * ours, 1e3 * shell, static_cast<long long>(noted));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const int64_t scanned = count_and_page(other, db::keyword_condition(keyword));
  if (scanned != matches) {
    std::printf("MISMATCH after the foreign write: search %lld, scan %lld\n", static_cast<long long>(matches),
                static_cast<long long>(scanned));
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // LARKSPAN_BENCH_DIR keeps the bank in that folder (for looking at it by
  // hand); otherwise it lives in a temporary folder removed at the end.
  const char* keep = std::getenv("LARKSPAN_BENCH_DIR");
  const fs::path dir = keep ? fs::path(keep) : fs::temp_directory_path() / ("lp_search_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path bank = dir / "bench.lqbx";
  if (keep && fs::exists(bank)) {
    std::printf("using the bank kept in %s\n", dir.c_str());
  } else {
  std::printf("building a bank of %d questions (load average %.1f) ...\n", kQuestions, load_average());
  make_bank(bank);
  {
    // The first open of a bank made before the search table.
    db::Connection raw = db::Connection::open_raw(bank);
    for (const char* drop : {"DROP TRIGGER question_search_on_insert", "DROP TRIGGER question_search_on_update",
                             "DROP TRIGGER question_search_on_delete", "DROP TABLE question_search",
                             "DROP TABLE question_search_keys", "DROP TABLE question_search_dirty",
                             "DROP TABLE question_search_state"})
      raw.execute(drop);
  }
  const double size_before = used_megabytes(bank);
  time_first_open(bank);
  {
    db::Connection c = db::Connection::open_raw(bank);
    c.execute("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  std::printf("pages in use %.1f MB -> %.1f MB\n", size_before, used_megabytes(bank));
  }

  struct Keyword {
    const char* label;
    std::string text;
  };
  const std::vector<Keyword> keywords = {
      {"1 Latin common", "x"},        {"1 Chinese rare", "椭"},       {"1 Chinese common", "函"},
      {"2 Chinese rare", "椭圆"},     {"2 Chinese common", "函数"},   {"2 never adjacent", "x2"},
      {"3+ Latin rare", "parabola"},  {"3+ Latin markup only", "val"}, {"3+ Chinese rare", "抛物线的顶点"},
      {"3+ Chinese common", "单调性"}, {"3+ Latin+digit", "f(x)"},
  };
  db::Connection c = db::detail::get_conn(bank);
  db::Connection other = db::detail::get_conn(bank);
  db::Bank handle(bank);
  std::printf("load average %.1f; %d rounds; times are medians; ratio = shell / ours per round (min med max)\n",
              load_average(), rounds);
  std::printf("%-22s %8s %10s %10s %10s   %s\n", "keyword", "matches", "ours ms", "shell ms", "scan ms",
              "shell/ours");
  for (const Keyword& k : keywords) {
    const std::string shell_sql = shell_count_and_page(k.text);
    int64_t matches = 0;
    bool failed = false;
    static int64_t writes = 0;
    const auto pairs = bench::time_pairs(
        rounds,
        [&] {
          other.execute("INSERT OR REPLACE INTO bank_meta (key, value) VALUES ('bench_round', ?)",
                        {static_cast<int64_t>(++writes)});
          other.commit();
          db::ListQuestionsArgs args;
          args.keyword = k.text;
          return bench::seconds_of([&] {
            db::QuestionPage page = db::list_questions_page(handle, args);
            matches = page.total;
            if (matches > 0 && page.rows.empty()) std::abort();
          });
        },
        [&] {
          const double s = shell_seconds(bank, shell_sql, 2);
          failed = failed || s < 0;
          return s;
        });
    std::vector<double> scan;
    for (int r = 0; r < std::min(rounds, 2); ++r) {
      int64_t scanned = 0;
      scan.push_back(bench::seconds_of([&] { scanned = count_and_page(c, db::keyword_condition(k.text)); }));
      if (scanned != matches) {
        std::printf("MISMATCH for %s: search %lld, scan %lld\n", k.label, static_cast<long long>(matches),
                    static_cast<long long>(scanned));
        return 1;
      }
    }
    if (failed) {
      std::printf("%-22s sqlite3 shell run failed\n", k.label);
      continue;
    }
    const auto ratios = bench::SameRunPairs::sorted_ratios(pairs.second, pairs.first);
    std::printf("%-22s %8lld %10.2f %10.2f %10.2f   %.1f %.1f %.1f\n", k.label, static_cast<long long>(matches),
                1e3 * bench::SameRunPairs::median(pairs.first), 1e3 * bench::SameRunPairs::median(pairs.second),
                1e3 * bench::SameRunPairs::median(scan), ratios.front(), ratios[ratios.size() / 2], ratios.back());
  }
  time_searches_after_a_foreign_write(bank, handle, other, "抛物线的顶点");
  std::printf("load average at the end %.1f\n", load_average());
  c.close();
  other.close();
  std::error_code ec;
  if (!keep) fs::remove_all(dir, ec);
  return 0;
}
