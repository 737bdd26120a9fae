// The search table of a bank: it answers every keyword exactly as the scan
// of the visible-text rule does, stays right when other programs write the
// bank, is built on a small older bank at its first open and filled in the
// background, in short transactions, on a larger one or after a large write,
// and a bank without it is still searched.
#include "larkspan/db/search_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <limits>
#include <set>
#include <thread>

#include "larkspan/db/bank_schema.h"
#include "larkspan/db/question_query.h"
#include "larkspan/db/search_fill.h"
#include "larkspan/db/store.h"
#include "larkspan/platform/process.h"
#include "support/polling.h"
#include "support/temp_dir.h"

namespace larkspan::db {
namespace {

namespace fs = std::filesystem;

using Ids = std::set<std::string>;

// Runs `sql` in the stock sqlite3 shell on `db`; returns what it printed
// (errors included). The shell waits for a lock as our programs do, since a
// background fill may be writing the same bank.
std::string shell(const fs::path& db, const std::string& sql) {
  const fs::path script = db.parent_path() / "shell.sql";
  std::ofstream(script) << ".timeout 5000\n" << sql << "\n";
  const std::string cmd = "sqlite3 '" + db.string() + "' < '" + script.string() + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "<popen failed>";
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

Ids select_ids(Connection& c, const KeywordCondition& k) {
  Ids out;
  for (const Row& r : c.query("SELECT q.id FROM questions q WHERE " + k.sql, k.params)) out.insert(r.at(0).as_text());
  return out;
}

Ids scan(Connection& c, const std::string& keyword) { return select_ids(c, keyword_condition(keyword)); }

// The answer through the search table; the scan's when the keyword is one
// the table leaves to the scan.
Ids indexed(Connection& c, const std::string& keyword) {
  auto k = indexed_keyword_condition(c, keyword);
  return k ? select_ids(c, *k) : scan(c, keyword);
}

Ids listed(const fs::path& bank, const std::string& keyword) {
  ListQuestionsArgs a;
  a.keyword = keyword;
  a.page_size = -1;
  Ids out;
  Json page = list_questions(bank, a);
  for (const auto& item : page["items"]) out.insert(item["id"].get<std::string>());
  EXPECT_EQ(page["total"].get<int64_t>(), static_cast<int64_t>(out.size()));
  return out;
}

int64_t count(Connection& c, const std::string& sql) { return c.query_value(sql)->as_int(); }

void add(Connection& c, const std::string& id, const std::string& column, const Value& stored) {
  c.execute("INSERT INTO questions (id, hash, " + column + ", created_at, updated_at) VALUES (?, ?, ?, 't', 't')",
            {id, "h" + id, stored});
}

class SearchIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    bank = dir.path() / "search.lqbx";
    create_question_db(bank);
  }
  test::TempDir dir;
  fs::path bank;
};

// Formulas as pandoc writes them: a token to a math run, spacing commands
// as runs of a blank.
const std::string kSpacedFormula =
    "<w:p><w:r><w:t>解方程 </w:t></w:r><m:oMath><m:r><m:t>2</m:t></m:r><m:r><m:t>x</m:t></m:r><m:r><m:t> </m:t>"
    "</m:r><m:r><m:rPr><m:sty m:val=\"p\" /></m:rPr><m:t>+</m:t></m:r><m:r><m:t> </m:t></m:r><m:r><m:t>1</m:t>"
    "</m:r><m:r><m:t>=</m:t></m:r><m:r><m:t>5</m:t></m:r></m:oMath><w:r><w:t>，求 x 的值。</w:t></w:r></w:p>";
const std::string kRootAndDelimiter =
    "<w:p><m:oMath><m:rad><m:radPr><m:degHide m:val=\"1\" /></m:radPr><m:deg /><m:e><m:r><m:t>2</m:t></m:r></m:e>"
    "</m:rad><m:r><m:t>+f</m:t></m:r><m:d><m:dPr><m:begChr m:val=\"(\" /><m:endChr m:val=\")\" /><m:sepChr "
    "m:val=\"\" /><m:grow /></m:dPr><m:e><m:r><m:t>x</m:t></m:r></m:e></m:d></m:oMath></w:p>";
const std::string kFraction =
    "<w:p><m:oMath><m:f><m:fPr><m:type m:val=\"bar\" /></m:fPr><m:num><m:r><m:t>5</m:t></m:r></m:num><m:den><m:r>"
    "<m:t>6</m:t></m:r></m:den></m:f><m:d><m:dPr><m:begChr m:val=\"0x5B\" /><m:endChr m:val=\"]\" /><m:sepChr "
    "m:val=\",\" /></m:dPr><m:e><m:r><m:t>a</m:t></m:r></m:e><m:e><m:r><m:t>b</m:t></m:r></m:e></m:d></m:oMath></w:p>";

TEST_F(SearchIndex, GivesTheScansAnswerForEveryKindOfKeyword) {
  struct Case {
    const char* column;
    std::string stored;
    std::string keyword;
    bool found;
  };
  const std::string p2 = "<w:p><w:r><w:t>ab</w:t></w:r></w:p><w:p><w:r><w:t>cd</w:t></w:r></w:p>";
  const std::vector<Case> cases = {
      {"content_opc", "<w:p><w:r><w:t>抛物</w:t></w:r><w:r><w:rPr><w:b/></w:rPr><w:t>线</w:t></w:r></w:p>", "抛物线", true},
      {"content_opc", p2, "abcd", false},  // across two paragraphs
      {"content_opc", p2, "bc", false},
      {"content_opc", p2, "cd", true},
      {"content_opc", R"(<w:p><w:pPr><w:jc w:val="left"/></w:pPr><w:r><w:t>x</w:t></w:r></w:p>)", "val", false},
      {"content_opc", "<w:p><w:r><w:t>x</w:t></w:r></w:p>", "w:t", false},
      {"answer_opc", "<w:r><w:instrText> PAGE </w:instrText></w:r><w:r><w:t>页码</w:t></w:r>", "PAGE", false},
      {"analysis_opc", "<w:t>a&lt;b &amp; c</w:t>", "a<b & c", true},
      {"analysis_opc", "<w:t>a&lt;b</w:t>", "lt;", false},
      {"content_html", "若 x < 3 且 y<=4", "x < 3", true},
      {"content_html", "Price TAG", "price tag", true},
      {"content_html", "Price TAG", "pRI", true},
      {"content_html", "Price TAG", "Pr", true},
      {"content_html", "Éclair", "éclair", false},  // only ASCII letters fold
      {"content_html", "Éclair", "Écl", true},
      {"answer", "打 5 折 50% off", "50%", true},
      {"answer", "打 5 折 50% off", "5_%", false},
      {"answer", "打 5 折 50% off", "%", true},
      {"answer", "a_b", "_", true},
      {"answer", "a_b", "a%b", false},
      {"answer", "C:\\dir", "\\", true},
      {"answer", "C:\\dir", ":\\d", true},
      {"answer", "C:\\dir", "\\x", false},
      {"analysis", "他说 \"对\" 吧", "\"对\"", true},
      {"analysis", "NEAR(a b) OR c*", "near(a b) or c*", true},
      {"analysis", "NEAR(a b) OR c*", "a OR", false},
      {"analysis", "第一行\n第二行", "行\n第", true},  // a line break of the stored text
      {"custom_tags", R"({"\u6765\u6e90": "\u671f\u4e2d", "n": 5})", "期中", true},
      {"custom_tags", R"({"\u6765\u6e90": "\u671f\u4e2d", "n": 5})", "来源", true},
      {"custom_tags", R"({"\u6765\u6e90": "\u671f\u4e2d", "n": 5})", "u671f", false},
      {"custom_tags", R"({"\u6765\u6e90": "\u671f\u4e2d", "n": 5})", "源期", false},
      {"content_html", "抛物线的顶点", "抛", true},
      {"content_html", "抛物线的顶点", "物线", true},
      {"content_html", "抛物线的顶点", "顶线", false},
      // Formulas read as they show: runs joined without the blanks the
      // formula leaves out, with the signs its structures draw.
      {"content_opc", kSpacedFormula, "2x+1", true},
      {"content_opc", kSpacedFormula, "2x + 1", false},
      {"content_opc", kSpacedFormula, "解方程 2X+1=5，", true},
      {"answer_opc", kRootAndDelimiter, "\u221A2", true},
      {"answer_opc", kRootAndDelimiter, "f(x)", true},
      {"answer_opc", kRootAndDelimiter, "\u221A2+f(x)", true},
      {"answer_opc", kRootAndDelimiter, "fx", false},
      {"analysis_opc", kFraction, "5/6", true},
      {"analysis_opc", kFraction, "56", false},
      {"analysis_opc", kFraction, "[a,b]", true},
  };
  {
    Connection c = detail::get_conn(bank);
    Transaction tx(c);
    for (size_t i = 0; i < cases.size(); ++i) add(c, "c" + std::to_string(i), cases[i].column, cases[i].stored);
    // A question of two plain columns: a keyword never runs from one into
    // the other.
    c.execute("INSERT INTO questions (id, hash, content_html, answer, created_at, updated_at) "
              "VALUES ('two', 'h', 'xyz', 'uvw', 't', 't')");
    tx.commit();
  }
  // The first search by the index brings it up to date with what was written.
  EXPECT_EQ(listed(bank, "不存在的词"), Ids{});
  Connection c = detail::get_conn(bank);
  ASSERT_TRUE(has_search_index(c));
  EXPECT_EQ(count(c, "SELECT count(*) FROM question_search_dirty"), 0);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE(k.keyword + " in " + k.stored);
    const Ids expected = scan(c, k.keyword);
    EXPECT_EQ(expected.count("c" + std::to_string(i)), k.found ? 1u : 0u);
    EXPECT_EQ(indexed_keyword_condition(c, k.keyword).has_value(), k.keyword.find('\n') == std::string::npos);
    EXPECT_EQ(indexed(c, k.keyword), expected);
    EXPECT_EQ(listed(bank, k.keyword), expected);
  }
  for (const std::string kw : {"zu", "z\nu", "yz", "xyz"}) {
    SCOPED_TRACE(kw);
    EXPECT_EQ(indexed(c, kw), scan(c, kw));
  }
  EXPECT_FALSE(indexed_keyword_condition(c, "行\n第"));  // left to the scan
}

TEST_F(SearchIndex, TextThatIsNotUtf8IsComparedLiterally) {
  {
    Connection c = detail::get_conn(bank);
    add(c, "bad", "answer", "abc");
    add(c, "good", "answer", "xbcdefx");
    c.commit();
    // Stored by another program: a byte that starts no character.
    c.execute("UPDATE questions SET answer = CAST(X'6162FF6364656667' AS TEXT) WHERE id = 'bad'");
    c.commit();
  }
  Connection c = detail::get_conn(bank);
  ASSERT_TRUE(refresh_search_index(c));
  EXPECT_EQ(count(c, "SELECT untrusted FROM question_search_keys WHERE question_id = 'bad'"), 1);
  for (const std::string kw : {"def", "cde", "defg", "ab", "b", "bcd", "\xFF" "cd", "\xEF\xBF\xBD"}) {
    SCOPED_TRACE(kw);
    EXPECT_EQ(indexed(c, kw), scan(c, kw));
  }
  EXPECT_EQ(indexed(c, "def"), (Ids{"bad", "good"}));
}

TEST_F(SearchIndex, OtherWritersAreSeenAtOnceAndIndexedAtTheNextSearch) {
  {
    Connection c = detail::get_conn(bank);
    for (const char* id : {"a", "b", "c"}) add(c, id, "content_html", std::string("题目 ") + id + " 抛物线");
    c.commit();
  }
  EXPECT_EQ(listed(bank, "抛物线"), (Ids{"a", "b", "c"}));

  // Another connection rewrites, removes and adds; its changes are answered
  // before the table is brought up to date.
  {
    Connection other = Connection::open_raw(bank);
    other.execute("UPDATE questions SET content_html = '双曲线' WHERE id = 'a'");
    other.execute("DELETE FROM questions WHERE id = 'b'");
    other.execute("INSERT INTO questions (id, hash, answer_opc, created_at, updated_at) "
                  "VALUES ('d', 'hd', '<w:t>抛物</w:t><w:t>线</w:t>', 't', 't')");
    other.commit();
  }
  Connection c = detail::get_conn(bank);
  EXPECT_EQ(count(c, "SELECT count(*) FROM question_search_dirty"), 3);
  EXPECT_EQ(indexed(c, "抛物线"), (Ids{"c", "d"}));
  EXPECT_EQ(indexed(c, "曲线"), Ids{"a"});
  EXPECT_EQ(indexed(c, "抛"), (Ids{"c", "d"}));

  // The sqlite3 shell: a conflict rule of its own statement does not meet
  // the noting of an id already noted.
  EXPECT_EQ(shell(bank, "UPDATE OR ROLLBACK questions SET content_html = '抛物线 again' WHERE id = 'a';"
                        "INSERT OR FAIL INTO questions (id, hash, custom_tags, created_at, updated_at) "
                        "VALUES ('e', 'he', '{\"k\": \"\\u629b\\u7269\\u7ebf\"}', 't', 't');"
                        "DELETE FROM questions WHERE id = 'c';"),
            "");
  EXPECT_EQ(indexed(c, "抛物线"), (Ids{"a", "d", "e"}));

  // While another connection holds the write lock, the search does not wait
  // and still answers right.
  {
    Connection writer = Connection::open_raw(bank);
    writer.begin_immediate();
    writer.execute("UPDATE questions SET answer = '抛物线' WHERE id = 'a'");
    EXPECT_FALSE(refresh_search_index(c));
    EXPECT_EQ(listed(bank, "抛物线"), (Ids{"a", "d", "e"}));
    writer.rollback();
  }
  EXPECT_EQ(listed(bank, "抛物线"), (Ids{"a", "d", "e"}));
  EXPECT_EQ(count(c, "SELECT count(*) FROM question_search_dirty"), 0);
  EXPECT_EQ(count(c, "SELECT count(*) FROM question_search_keys"), 3);
  EXPECT_EQ(shell(bank, "INSERT INTO question_search(question_search) VALUES ('integrity-check');"
                        "PRAGMA integrity_check;"),
            "ok\n");
}

TEST_F(SearchIndex, FollowsQuestionsThatMoveAndABankReadBackFromADump) {
  {
    Connection c = detail::get_conn(bank);
    for (const char* id : {"a", "b", "c", "d"}) add(c, id, "content_html", std::string("抛物线 ") + id);
    c.commit();
  }
  EXPECT_EQ(listed(bank, "抛物线"), (Ids{"a", "b", "c", "d"}));
  // A question given another rowid (and one that takes the freed one).
  EXPECT_EQ(shell(bank, "DELETE FROM questions WHERE id = 'b';"
                        "UPDATE questions SET rowid = 1000 WHERE id = 'c';"
                        "INSERT INTO questions (rowid, id, hash, content_html, created_at, updated_at) "
                        "VALUES (3, 'e', 'he', '双曲线', 't', 't');"),
            "");
  {
    Connection c = detail::get_conn(bank);
    EXPECT_EQ(indexed(c, "抛物线"), (Ids{"a", "c", "d"}));
    EXPECT_EQ(indexed(c, "曲线"), Ids{"e"});
  }
  EXPECT_EQ(listed(bank, "抛物线"), (Ids{"a", "c", "d"}));
  EXPECT_EQ(listed(bank, "曲线"), Ids{"e"});

  // The bank dumped and read back: the rowids are packed down, the index's
  // entries no longer meet their questions.
  const fs::path copy = dir.path() / "copy.lqbx";
  const std::string dumped = dir.path() / "dump.sql";
  ASSERT_EQ(std::system(("sqlite3 '" + bank.string() + "' .dump > '" + dumped + "' && sqlite3 '" +
                         copy.string() + "' < '" + dumped + "'").c_str()),
            0);
  {
    Connection raw = Connection::open_raw(copy);
    ASSERT_TRUE(has_search_index(raw));
    EXPECT_FALSE(indexed_keyword_condition(raw, "抛物线"));
  }
  Connection c = detail::get_conn(copy);  // rebuilt at this open
  ASSERT_TRUE(indexed_keyword_condition(c, "抛物线"));
  EXPECT_EQ(indexed(c, "抛物线"), (Ids{"a", "c", "d"}));
  EXPECT_EQ(indexed(c, "双曲线"), Ids{"e"});
}

TEST_F(SearchIndex, DeepPagesOfAKeywordMatchTheScansPages) {
  // Among 3,000 questions: pages read row by row, by a walk over the set of
  // matches and by sorting them, as their depth and the matches decide.
  {
    Connection c = detail::get_conn(bank);
    Transaction tx(c);
    for (int i = 0; i < 3000; ++i) {
      char t[40];
      std::snprintf(t, sizeof t, "2026-01-01T%02d:%02d:%02d", i / 3600, i / 60 % 60, i % 60);
      c.execute("INSERT INTO questions (id, hash, content_html, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
                {"d" + std::to_string(i), "h" + std::to_string(i), i % 5 == 2 ? "椭圆的焦点" : "直线", t, t});
    }
    tx.commit();
  }
  // 600 matches are listed as they are counted; 2,400 are counted apart.
  for (const auto& [kw, matches] : std::vector<std::pair<std::string, int64_t>>{
           {"椭圆的", 600}, {"焦", 600}, {"直线", 2400}, {"线", 2400}}) {
    Connection c = detail::get_conn(bank);
    const KeywordCondition scan_cond = keyword_condition(kw);
    std::vector<std::string> expected;
    for (const Row& r : c.query("SELECT id FROM questions q WHERE " + scan_cond.sql + " ORDER BY q.created_at DESC",
                                scan_cond.params))
      expected.push_back(r.at(0).as_text());
    ASSERT_EQ(static_cast<int64_t>(expected.size()), matches);
    Bank handle(bank);
    for (const auto& [page, size] : std::vector<std::pair<int64_t, int64_t>>{{1, 20}, {21, 20}, {30, 20}, {2, 250}}) {
      SCOPED_TRACE(kw + " page " + std::to_string(page) + " of " + std::to_string(size));
      ListQuestionsArgs a;
      a.keyword = kw;
      a.page = page;
      a.page_size = size;
      const QuestionPage got = list_questions_page(handle, a);
      EXPECT_EQ(got.total, matches);
      std::vector<std::string> ids;
      for (const Row& r : got.rows) ids.push_back(r["id"].as_text());
      const size_t from = static_cast<size_t>((page - 1) * size);
      EXPECT_EQ(ids, std::vector<std::string>(expected.begin() + static_cast<std::ptrdiff_t>(from),
                                              expected.begin() + static_cast<std::ptrdiff_t>(
                                                                     std::min(expected.size(), from + size))));
    }
  }
}

// A bank made before the search table: its rows were written without the
// triggers.
void make_old_bank(const fs::path& bank, int questions) {
  create_question_db(bank);
  Connection c = Connection::open_raw(bank);
  for (const char* drop : {"DROP TRIGGER question_search_on_insert", "DROP TRIGGER question_search_on_update",
                           "DROP TRIGGER question_search_on_delete", "DROP TABLE question_search",
                           "DROP TABLE question_search_keys", "DROP TABLE question_search_dirty",
                           "DROP TABLE question_search_state"})
    c.execute(drop);
  Transaction tx(c);
  for (int i = 0; i < questions; ++i) {
    c.execute("INSERT INTO questions (id, hash, content_html, content_opc, answer, custom_tags, created_at, "
              "updated_at) VALUES (?, ?, ?, ?, ?, ?, 't', 't')",
              {"q" + std::to_string(i), "h" + std::to_string(i), "第" + std::to_string(i) + "题",
               "<w:p><w:r><w:t>函数 f(x) 第" + std::to_string(i) + "</w:t></w:r><w:r><w:t>题</w:t></w:r></w:p>",
               i % 7 == 0 ? Value("抛物线") : Value(), R"({"来源": "期中"})"});
  }
  tx.commit();
}

std::string dump_questions(const fs::path& bank) {
  return shell(bank, ".mode quote\nSELECT * FROM questions ORDER BY rowid;");
}

TEST_F(SearchIndex, IsBuiltOnASmallOlderBankAtItsFirstOpen) {
  const fs::path old = dir.path() / "old.lqbx";
  make_old_bank(old, 1200);  // more than one page of the fill, no more than one step of the background
  const std::string before = dump_questions(old);
  {
    Connection raw = Connection::open_raw(old);
    EXPECT_FALSE(has_search_index(raw));
    EXPECT_EQ(select_ids(raw, keyword_condition("抛物线")).size(), 172u);
  }
  {
    // A failure while building (here a table in the way of the new one)
    // leaves the bank as it was, and the bank is still searched.
    Connection raw = Connection::open_raw(old);
    raw.execute("CREATE TABLE question_search_data (x)");
  }
  Connection failed = detail::get_conn(old);
  EXPECT_FALSE(has_search_index(failed));
  EXPECT_FALSE(failed.query_one("SELECT 1 FROM sqlite_master WHERE name LIKE 'question_search_%' AND "
                                "name <> 'question_search_data'"))
      << shell(old, "SELECT name FROM sqlite_master WHERE name LIKE 'question_search%';");
  EXPECT_EQ(listed(old, "抛物线").size(), 172u);
  failed.execute("DROP TABLE question_search_data");
  failed.close();

  // The next open builds it.
  Connection c = detail::get_conn(old);
  ASSERT_TRUE(has_search_index(c));
  EXPECT_EQ(count(c, "SELECT count(*) FROM question_search_keys"), 1200);
  EXPECT_EQ(count(c, "SELECT count(*) FROM question_search_dirty"), 0);
  EXPECT_EQ(dump_questions(old), before);
  for (const std::string kw : {"抛物线", "函数 f", "第11", "f(X)", "题", "来源", "x"}) {
    SCOPED_TRACE(kw);
    ASSERT_TRUE(indexed_keyword_condition(c, kw));
    EXPECT_EQ(indexed(c, kw), scan(c, kw));
  }
  EXPECT_EQ(indexed(c, "第11题").size(), 1u);
  EXPECT_EQ(shell(old, "INSERT INTO question_search(question_search) VALUES ('integrity-check');"), "");
}

TEST_F(SearchIndex, APartMissingSendsTheSearchToTheScanUntilTheNextOpen) {
  {
    Connection c = detail::get_conn(bank);
    add(c, "a", "content_html", "抛物线");
    c.commit();
  }
  // Another program drops a trigger: the table no longer follows the bank.
  EXPECT_EQ(shell(bank, "DROP TRIGGER question_search_on_update;"
                        "UPDATE questions SET content_html = '双曲线' WHERE id = 'a';"),
            "");
  {
    Connection raw = Connection::open_raw(bank);
    EXPECT_FALSE(has_search_index(raw));
    EXPECT_FALSE(indexed_keyword_condition(raw, "双曲线"));
  }
  EXPECT_EQ(listed(bank, "双曲线"), Ids{"a"});
  Connection c = detail::get_conn(bank);
  EXPECT_TRUE(has_search_index(c));
  EXPECT_EQ(indexed(c, "双曲线"), Ids{"a"});
  EXPECT_EQ(indexed(c, "抛物线"), Ids{});
}

TEST_F(SearchIndex, PagesOfACommonKeywordComeInTheListsOrder) {
  // Most questions match: the page walks the list's order instead of
  // sorting every match. Every page must be the scan's page.
  {
    Connection c = detail::get_conn(bank);
    Transaction tx(c);
    for (int i = 0; i < 90; ++i) {
      const std::string t = "2026-01-01T00:00:" + std::to_string(10 + i);
      c.execute("INSERT INTO questions (id, hash, content_html, question_type, created_at, updated_at) "
                "VALUES (?, ?, ?, ?, ?, ?)",
                {"p" + std::to_string(i), "h" + std::to_string(i), i % 9 == 4 ? "无关" : "函数 f(x) 的性质",
                 i % 2 ? "单选题" : "填空题", t, t});
    }
    tx.commit();
  }
  for (const std::string kw : {"函数", "f(x) 的", "x", "性质"}) {
    for (const char* order : {"DESC", "ASC"}) {
      SCOPED_TRACE(kw + " " + order);
      Connection c = detail::get_conn(bank);
      const KeywordCondition scan_cond = keyword_condition(kw);
      std::vector<std::string> expected;
      for (const Row& r : c.query("SELECT id FROM questions q WHERE " + scan_cond.sql + " AND q.question_type = "
                                  "'单选题' ORDER BY q.created_at " + order, scan_cond.params))
        expected.push_back(r.at(0).as_text());
      ASSERT_EQ(expected.size(), 40u);
      std::vector<std::string> paged;
      Bank handle(bank);
      for (int64_t page = 1; page <= 7; ++page) {
        ListQuestionsArgs a;
        a.keyword = kw;
        a.question_type = "单选题";
        a.sort_order = order;
        a.page = page;
        a.page_size = 7;
        const QuestionPage got = list_questions_page(handle, a);
        EXPECT_EQ(got.total, 40);
        for (const Row& r : got.rows) paged.push_back(r["id"].as_text());
      }
      EXPECT_EQ(paged, expected);
    }
  }
}

// The background fill, with steps of 40 questions: each test starts with
// the lock left free for an hour after every step, so that a bank stays
// part-filled for as long as the test looks at it, and lets the work go on
// when it has seen enough.
class SearchFill : public SearchIndex {
 protected:
  void SetUp() override {
    SearchIndex::SetUp();
    saved = detail::search_fill_timing();
    pace(std::chrono::hours(1));
  }
  void TearDown() override {
    pace(saved.pause);
    EXPECT_TRUE(detail::wait_search_fill_idle(std::chrono::minutes(2)));
    detail::set_search_fill_timing(saved);
  }
  void pace(std::chrono::milliseconds pause) {
    detail::SearchFillTiming t = saved;
    t.rows = 40;
    t.pause = pause;
    detail::set_search_fill_timing(t);
  }

  detail::SearchFillTiming saved;
};

// Where the first fill of `bank` stands, read as another program would.
std::optional<int64_t> filled_through(const fs::path& bank) {
  Connection raw = Connection::open_raw(bank);
  auto v = raw.query_value("SELECT value FROM question_search_state WHERE key = 'filled_through'");
  return v ? std::optional<int64_t>(v->as_int()) : std::nullopt;
}

bool shows_intact(const fs::path& bank) {
  return shell(bank, "PRAGMA integrity_check; INSERT INTO question_search(question_search) VALUES "
                     "('integrity-check');") == "ok\n";
}

const std::vector<std::string> kFillKeywords = {"抛物线", "函数 f", "第11", "f(X)", "题", "来源", "x", "双曲线", "新题"};

TEST_F(SearchFill, AnOlderBankIsFilledInTheBackgroundInShortTransactions) {
  const fs::path old = dir.path() / "old.lqbx";
  make_old_bank(old, 1200);
  // The open makes the table and leaves its fill to the background.
  Connection c = detail::get_conn(old);
  ASSERT_TRUE(has_search_index(c));
  EXPECT_TRUE(search_index_filling(c));
  EXPECT_FALSE(indexed_keyword_condition(c, "抛物线"));  // the scan answers meanwhile
  // One step of 40 questions, committed on its own; then the lock is free.
  ASSERT_TRUE(test::eventually([&] { return filled_through(old) == 40; }, std::chrono::seconds(30)));
  EXPECT_EQ(count(c, "SELECT count(*) FROM question_search_keys"), 40);

  // Another program writes into the part-filled bank: above the step, below
  // it and a new question; the answers stay the scan's.
  Connection other = Connection::open_raw(old);
  other.execute("PRAGMA busy_timeout=5000");
  other.execute("UPDATE questions SET answer = '双曲线' WHERE id IN ('q5', 'q700')");
  other.execute("DELETE FROM questions WHERE id IN ('q7', 'q707')");
  other.execute("INSERT INTO questions (id, hash, content_html, created_at, updated_at) "
                "VALUES ('new', 'hnew', '新题 抛物线', 't', 't')");
  other.commit();
  EXPECT_TRUE(filled_through(old).has_value());
  for (const std::string& kw : kFillKeywords) {
    SCOPED_TRACE(kw);
    EXPECT_EQ(listed(old, kw), scan(c, kw));
  }

  // The fill goes on while the other program keeps writing: every write
  // gets the lock within its busy time-out.
  pace(saved.pause);
  int writes = 0;
  while (filled_through(old) && writes < 400) {
    other.execute("UPDATE questions SET custom_tags = ? WHERE id = ?",
                  {R"({"来源": "期末 )" + std::to_string(writes) + "\"}", "q" + std::to_string(writes * 3 % 1200)});
    ASSERT_NO_THROW(other.commit());
    ++writes;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string written = dump_questions(old);  // the fill itself writes no question
  ASSERT_TRUE(detail::wait_search_fill_idle(std::chrono::minutes(2)));

  // Filled, every question once, nothing of the questions changed by it.
  EXPECT_FALSE(search_index_filling(c));
  EXPECT_EQ(count(c, "SELECT count(*) FROM question_search_dirty"), 0);
  EXPECT_EQ(count(c, "SELECT count(*) FROM question_search_keys"), 1199);
  EXPECT_EQ(dump_questions(old), written);
  for (const std::string& kw : kFillKeywords) {
    SCOPED_TRACE(kw);
    ASSERT_TRUE(indexed_keyword_condition(c, kw));
    EXPECT_EQ(indexed(c, kw), scan(c, kw));
    EXPECT_EQ(listed(old, kw), scan(c, kw));
  }
  EXPECT_EQ(indexed(c, "双曲线"), (Ids{"q5", "q700"}));
  EXPECT_TRUE(shows_intact(old));
}

TEST_F(SearchFill, AFillCutShortByExitOrKillGoesOnAtTheNextOpen) {
  const fs::path old = dir.path() / "old.lqbx";
  make_old_bank(old, 1200);
  const std::string before = dump_questions(old);
  auto opener = [&](const char* pause_ms, const char* seconds) {
    platform::ProcessOptions o;
    o.argv = {std::string(LARKSPAN_BIN_DIR) + "/bank_opener", old.string(), "40", pause_ms, seconds};
    return platform::Process::spawn(o);
  };
  // A program that ends while its fill runs ends cleanly.
  auto first = opener("1000", "0.3")->communicate(60.0);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->status.success()) << first->status.describe();
  EXPECT_EQ(first->out, "opened\n");
  EXPECT_EQ(first->err, "");
  const std::optional<int64_t> after_exit = filled_through(old);
  ASSERT_TRUE(after_exit);

  // One killed in the middle of its fill leaves what it committed.
  auto second = opener("1000", "600");
  ASSERT_TRUE(test::eventually([&] { return filled_through(old).value_or(0) > *after_exit; }, std::chrono::seconds(30)));
  second->kill();
  ASSERT_TRUE(second->wait(10.0));
  EXPECT_TRUE(shows_intact(old));
  const std::optional<int64_t> after_kill = filled_through(old);
  ASSERT_TRUE(after_kill);
  EXPECT_EQ(shell(old, "SELECT count(*) FROM question_search_keys;"),
            shell(old, "SELECT count(*) FROM questions WHERE rowid <= " + std::to_string(*after_kill) + ";"));

  // The next open goes on from there.
  pace(saved.pause);
  Connection c = detail::get_conn(old);
  ASSERT_TRUE(detail::wait_search_fill_idle(std::chrono::minutes(2)));
  EXPECT_FALSE(search_index_filling(c));
  EXPECT_EQ(count(c, "SELECT count(*) FROM question_search_keys"), 1200);
  EXPECT_EQ(dump_questions(old), before);
  for (const std::string& kw : kFillKeywords) {
    SCOPED_TRACE(kw);
    EXPECT_EQ(indexed(c, kw), scan(c, kw));
  }
  EXPECT_TRUE(shows_intact(old));
}

// A bank of formula questions whose search table holds the text of the
// earlier rule (an earlier program's): formulas read without the signs
// their structures draw, as "2" for a root of 2 and "fx" for f(x).
void make_bank_of_earlier_text(const fs::path& bank, int questions) {
  create_question_db(bank);
  {
    Connection c = detail::get_conn(bank);
    Transaction tx(c);
    for (int i = 0; i < questions; ++i) {
      const std::string n = std::to_string(i);
      c.execute("INSERT INTO questions (id, hash, content_html, content_opc, created_at, updated_at) "
                "VALUES (?, ?, ?, ?, 't', 't')",
                {"q" + n, "h" + n, "化简",
                 "<w:p><w:r><w:t>化简 </w:t></w:r><m:oMath><m:rad><m:deg/><m:e><m:r><m:t>" + n +
                     "</m:t></m:r></m:e></m:rad><m:r><m:t>+f</m:t></m:r><m:d><m:e><m:r><m:t>x</m:t></m:r></m:e></m:d>"
                     "<m:r><m:t> + 1</m:t></m:r></m:oMath></w:p>"});
    }
    tx.commit();
  }
  ASSERT_TRUE(detail::wait_search_fill_idle(std::chrono::minutes(2)));
  EXPECT_EQ(shell(bank, "INSERT INTO question_search(question_search, rowid, body) "
                        "SELECT 'delete', n, body FROM question_search_keys;"
                        "UPDATE question_search_keys SET body = replace(replace(replace(replace(body, '\u221A', ''), "
                        "'(', ''), ')', ''), 'x+1', 'x + 1');"
                        "INSERT INTO question_search(rowid, body) SELECT n, body FROM question_search_keys;"
                        "DELETE FROM question_search_state WHERE key = 'text_version';"),
            "");
}

TEST_F(SearchFill, TablesOfAnEarlierRuleAreFilledAfresh) {
  const std::vector<std::string> keywords = {"\u221A12", "\u221A12+", "\u221A1", "f(x)", "\u221A12+f(x)+1", "x+1", "x + 1", "化简 \u221A3"};
  // A small bank: filled afresh at its open.
  pace(saved.pause);
  const fs::path small = dir.path() / "small.lqbx";
  make_bank_of_earlier_text(small, 30);
  {
    Connection raw = Connection::open_raw(small);
    EXPECT_EQ(count(raw, "SELECT count(*) FROM question_search_keys WHERE body LIKE '%f(x)%'"), 0);
  }
  // The table holds the text of our rule and answers as the scan does.
  auto filled_afresh = [&](Connection& c, const fs::path& bank, int64_t questions) {
    EXPECT_FALSE(search_index_filling(c));
    EXPECT_EQ(count(c, "SELECT count(*) FROM question_search_keys WHERE body LIKE '%f(x)%'"), questions);
    for (const std::string& kw : keywords) {
      SCOPED_TRACE(kw);
      ASSERT_TRUE(indexed_keyword_condition(c, kw));
      EXPECT_EQ(indexed(c, kw), scan(c, kw));
      EXPECT_EQ(listed(bank, kw), scan(c, kw));
    }
  };
  {
    Connection c = detail::get_conn(small);
    filled_afresh(c, small, 30);
    EXPECT_EQ(indexed(c, "\u221A12"), Ids{"q12"});
    EXPECT_EQ(indexed(c, "\u221A1").size(), 11u);  // 1, 10 to 19
    EXPECT_EQ(indexed(c, "f(x)").size(), 30u);
    EXPECT_EQ(indexed(c, "x + 1"), Ids{});
  }

  // A larger one: emptied and filled by the background, the scan answering
  // meanwhile.
  const fs::path large = dir.path() / "large.lqbx";
  make_bank_of_earlier_text(large, 200);
  pace(std::chrono::hours(1));
  Connection c = detail::get_conn(large);
  EXPECT_TRUE(search_index_filling(c));
  EXPECT_FALSE(indexed_keyword_condition(c, "f(x)"));
  EXPECT_EQ(listed(large, "f(x)").size(), 200u);
  EXPECT_EQ(listed(large, "\u221A12+"), Ids{"q12"});
  pace(saved.pause);
  ASSERT_TRUE(detail::wait_search_fill_idle(std::chrono::minutes(2)));
  filled_afresh(c, large, 200);
  EXPECT_EQ(indexed(c, "\u221A12+f(x)+1"), Ids{"q12"});
  EXPECT_TRUE(shows_intact(large));
}

TEST_F(SearchFill, LargeWritesByAnotherProgramAreIndexedInTheBackground) {
  const fs::path old = dir.path() / "old.lqbx";
  make_old_bank(old, 1000);
  {
    detail::SearchFillTiming one_step = saved;
    one_step.rows = 1000;
    detail::set_search_fill_timing(one_step);
    Connection c = detail::get_conn(old);  // filled at once
    pace(std::chrono::hours(1));
    ASSERT_FALSE(search_index_filling(c));
  }
  // A quarter of the bank rewritten by the sqlite3 shell: the search answers
  // at once, without indexing them itself.
  EXPECT_EQ(shell(old, "UPDATE questions SET answer = '双曲线 ' || rowid WHERE rowid % 4 = 0;"), "");
  Connection c = detail::get_conn(old);
  EXPECT_EQ(scan(c, "双曲线").size(), 250u);
  EXPECT_EQ(listed(old, "双曲线"), scan(c, "双曲线"));
  EXPECT_GE(count(c, "SELECT count(*) FROM question_search_dirty"), 250 - 40);
  EXPECT_EQ(indexed(c, "双曲线"), scan(c, "双曲线"));
  pace(saved.pause);
  ASSERT_TRUE(detail::wait_search_fill_idle(std::chrono::minutes(2)));
  EXPECT_EQ(count(c, "SELECT count(*) FROM question_search_dirty"), 0);
  for (const std::string kw : {"双曲线", "双曲线 12", "抛物线", "题"}) {
    SCOPED_TRACE(kw);
    EXPECT_EQ(indexed(c, kw), scan(c, kw));
    EXPECT_EQ(listed(old, kw), scan(c, kw));
  }

  // Every question rewritten: the table is emptied and filled afresh, and
  // the scan answers meanwhile.
  EXPECT_EQ(shell(old, "UPDATE questions SET custom_tags = '{\"来源\": \"期末\"}';"), "");
  EXPECT_EQ(listed(old, "期末").size(), 1000u);
  ASSERT_TRUE(test::eventually([&] { return filled_through(old).has_value(); }, std::chrono::seconds(30)));
  EXPECT_EQ(listed(old, "期末").size(), 1000u);
  EXPECT_EQ(listed(old, "期中"), Ids{});
  ASSERT_TRUE(detail::wait_search_fill_idle(std::chrono::minutes(2)));
  EXPECT_FALSE(search_index_filling(c));
  EXPECT_EQ(count(c, "SELECT count(*) FROM question_search_dirty"), 0);
  EXPECT_EQ(count(c, "SELECT count(*) FROM question_search_keys"), 1000);
  for (const std::string kw : {"期末", "期中", "双曲线 12", "来源", "x"}) {
    SCOPED_TRACE(kw);
    ASSERT_TRUE(indexed_keyword_condition(c, kw));
    EXPECT_EQ(indexed(c, kw), scan(c, kw));
    EXPECT_EQ(listed(old, kw), scan(c, kw));
  }
  EXPECT_TRUE(shows_intact(old));
}

}  // namespace
}  // namespace larkspan::db
