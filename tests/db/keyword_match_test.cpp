// The keyword rule of the bank store: what counts as visible text in markup,
// plain text and tag JSON; how a keyword is compared; the SQL function on
// real connections, and that searching leaves no trace in the bank file.
#include "larkspan/db/keyword_match.h"

#include <gtest/gtest.h>

#include <random>

#include "larkspan/db/bank_schema.h"
#include "larkspan/db/store.h"
#include "support/temp_dir.h"

namespace larkspan::db {
namespace {

// Whole strings are compared, so line feeds and blanks in an expected text count as much as its
// letters. A paragraph end puts a line feed, which is why the first case ends in one while a bare
// w:t has none. In the table case the ends of paragraph, cell, row and table fall together and
// still put a single line feed.
TEST(VisibleText, OfEachKind) {
  struct Case {
    const char* name;
    TextKind kind;
    std::string stored;
    std::string visible;
  };
  // Trace of the delimiter case: the first pair names no fences and takes the default parentheses,
  // giving f(x); the second names a bar on both sides, giving |y|; the third spells its opening
  // bracket as the number 0x005B and its separator as a comma, giving [a,b]. The fourth empties
  // its opening fence and names no separator, so the default bar stands between its two parts:
  // c|d}. The last has neither properties nor text and still draws ().
  const std::vector<Case> cases = {
      {"runs of one paragraph join", TextKind::Markup,
       R"(<w:p><w:pPr><w:jc w:val="left"/></w:pPr><w:r><w:t>抛物</w:t></w:r><w:r><w:rPr><w:b/></w:rPr><w:t xml:space="preserve">线 </w:t></w:r></w:p>)",
       "抛物线 \n"},
      {"paragraphs, breaks, tabs and cells separate", TextKind::Markup,
       "<w:p><w:r><w:t>a</w:t><w:br/><w:t>b</w:t><w:tab/><w:t>c</w:t></w:r></w:p><w:p><w:r><w:t>d</w:t></w:r></w:p>"
       "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>e</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>f</w:t></w:r></w:p></w:tc>"
       "</w:tr></w:tbl>",
       "a\nb\nc\nd\ne\nf\n"},
      {"formula text is visible", TextKind::Markup,
       "<m:oMath><m:sSup><m:e><m:r><m:t>x</m:t></m:r></m:e><m:sup><m:r><m:t>2</m:t></m:r></m:sup></m:sSup></m:oMath>",
       "x2"},
      {"a formula reads as it shows: its runs joined, the blanks its tokens leave out dropped", TextKind::Markup,
       "<w:p><w:r><w:t>解 </w:t></w:r><m:oMath><m:r><m:t>2</m:t></m:r><m:r><m:t>x</m:t></m:r><m:r><m:t> </m:t></m:r>"
       "<m:r><m:rPr><m:sty m:val=\"p\"/></m:rPr><m:t>+</m:t></m:r>\n  <m:r><m:t xml:space=\"preserve\"> 1 </m:t></m:r>"
       "</m:oMath><w:r><w:t> 的值</w:t></w:r></w:p>",
       "解 2x+1 的值\n"},
      {"a root draws its sign, a degree stands before it", TextKind::Markup,
       "<m:oMath><m:rad><m:radPr><m:degHide m:val=\"1\"/></m:radPr><m:deg/><m:e><m:r><m:t>2</m:t></m:r></m:e></m:rad>"
       "<m:r><m:t>,</m:t></m:r><m:rad><m:deg><m:r><m:t>3</m:t></m:r></m:deg><m:e><m:r><m:t>8</m:t></m:r></m:e></m:rad></m:oMath>",
       "\u221A2,3\u221A8"},
      {"a delimiter draws its fences and separators", TextKind::Markup,
       "<m:oMath><m:r><m:t>f</m:t></m:r><m:d><m:dPr><m:sepChr m:val=\"\"/></m:dPr><m:e><m:r><m:t>x</m:t></m:r></m:e></m:d>"
       "<m:d><m:dPr><m:begChr m:val=\"|\"/><m:endChr m:val=\"|\"/></m:dPr><m:e><m:r><m:t>y</m:t></m:r></m:e></m:d>"
       "<m:d><m:dPr><m:begChr m:val=\"0x005B\"/><m:endChr m:val=\"]\"/><m:sepChr m:val=\",\"/></m:dPr>"
       "<m:e><m:r><m:t>a</m:t></m:r></m:e><m:e><m:r><m:t>b</m:t></m:r></m:e></m:d>"
       "<m:d><m:dPr><m:begChr m:val=\"\"/><m:endChr m:val=\"}\"/></m:dPr><m:e><m:r><m:t>c</m:t></m:r></m:e>"
       "<m:e><m:r><m:t>d</m:t></m:r></m:e></m:d><m:d><m:e/></m:d></m:oMath>",
       "f(x)|y|[a,b]c|d}()"},
      {"fractions, n-ary operators, functions and scripts", TextKind::Markup,
       "<m:oMath><m:f><m:num><m:r><m:t>5</m:t></m:r></m:num><m:den><m:r><m:t>6</m:t></m:r></m:den></m:f>"
       "<m:f><m:fPr><m:type m:val=\"noBar\"/></m:fPr><m:num><m:r><m:t>n</m:t></m:r></m:num><m:den><m:r><m:t>k</m:t>"
       "</m:r></m:den></m:f><m:nary><m:naryPr><m:chr m:val=\"\u2211\"/></m:naryPr><m:sub><m:r><m:t>i=1</m:t></m:r></m:sub>"
       "<m:sup><m:r><m:t>n</m:t></m:r></m:sup><m:e><m:r><m:t>i</m:t></m:r></m:e></m:nary><m:nary><m:e><m:r><m:t>x</m:t>"
       "</m:r></m:e></m:nary><m:func><m:fName><m:r><m:t>sin</m:t></m:r></m:fName><m:e><m:r><m:t>x</m:t></m:r></m:e></m:func>"
       "<m:sSup><m:e><m:r><m:t>x</m:t></m:r></m:e><m:sup><m:r><m:t>2</m:t></m:r></m:sup></m:sSup></m:oMath>",
       "5/6nk\u2211i=1ni\u222Bxsinxx2"},
      {"normal text keeps its blanks, Chinese text its inner ones, in a formula", TextKind::Markup,
       "<m:oMath><m:r><m:rPr><m:nor/></m:rPr><m:t> if x </m:t></m:r><m:r><m:t>,</m:t></m:r>"
       "<m:r><m:rPr><m:nor m:val=\"off\"/></m:rPr><m:t> a b</m:t></m:r><m:r><m:t> 当 x 时 </m:t></m:r>"
       "<m:r><m:t>a&amp;b\u3000c</m:t></m:r></m:oMath>",
       " if x ,ab当 x 时a&bc"},
      {"rows of an equation array (alignment marks left out), cells of a matrix and equations of a display part "
       "stay apart", TextKind::Markup,
       "<m:oMathPara><m:oMath><m:eqArr><m:e><m:r><m:t>x&amp;+y=1</m:t></m:r></m:e><m:e><m:r><m:t>x-y=3</m:t></m:r></m:e>"
       "</m:eqArr></m:oMath><m:oMath><m:m><m:mr><m:e><m:r><m:t>1</m:t></m:r></m:e><m:e><m:r><m:t>2</m:t></m:r></m:e>"
       "</m:mr></m:m></m:oMath></m:oMathPara>",
       "x+y=1\nx-y=3\n1\n2"},
      {"references decoded", TextKind::Markup, "<w:t>a&lt;b &amp;&amp; c&gt;d &#x4E2D;&#25991; &quot;</w:t>",
       "a<b && c>d 中文 \""},
      {"HTML names decoded, unknown names kept", TextKind::Markup, "<p>1&nbsp;2 &foo; & x&amp</p>",
       "1\u00a02 &foo; & x&amp\n"},
      {"comments, processing instructions and doctype are not text", TextKind::Markup,
       "<?xml version=\"1.0\"?><!DOCTYPE x><w:t>a<!-- b -->c</w:t>", "ac"},
      {"CDATA is text, taken literally", TextKind::Markup, "<w:t><![CDATA[a<b&lt;]]>c</w:t>", "a<b&lt;c"},
      {"field codes, deleted text, styles and scripts are hidden", TextKind::Markup,
       "<w:r><w:instrText xml:space=\"preserve\"> PAGE </w:instrText></w:r><w:r><w:t>1</w:t></w:r>"
       "<w:del><w:r><w:delText>旧</w:delText></w:r></w:del><style>p{color:red}</style><SCRIPT>x()</SCRIPT><b>新</b>",
       "1新"},
      {"a quoted '>' stays inside the tag", TextKind::Markup,
       R"(<img alt="a>b" title='c>d'/>e<w:t w:x="1" w:y='>'>f</w:t>)", "ef"},
      {"a '<' that opens no tag is text", TextKind::Markup, "若 x < 3 且 y<=4，则 2<5", "若 x < 3 且 y<=4，则 2<5"},
      {"a tag that never closes is text", TextKind::Markup, "a<b 2<w:t x=\"1", "a<b 2<w:t x=\"1"},
      {"an unclosed comment ends the text", TextKind::Markup, "ab<!-- c", "ab"},
      {"plain text as stored", TextKind::Plain, "<b>a&lt;b</b> 50%", "<b>a&lt;b</b> 50%"},
      {"tag names and values, escapes decoded", TextKind::Tags,
       R"({"\u6765\u6e90": "\u671f\u4e2d", "n": 5, "ok": true, "none": null, "q": "say \"hi\"\\"})",
       "来源\n期中\nn\n5\nok\ntrue\nnone\nq\nsay \"hi\"\\\n"},
      {"tag list, surrogate pair and lone surrogate", TextKind::Tags, R"(["\ud83d\ude00", "\ud800x", "\u00e9"])",
       "\U0001F600\n\uFFFDx\n\u00e9\n"},
      {"tags that are not JSON stay as stored", TextKind::Tags, "期中, 期末", "期中, 期末"},
  };
  for (const auto& c : cases) {
    // The case name goes into the message of a failure. A failed EXPECT does not end the loop, so
    // one run shows all the kinds of text that broke.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(visible_text(c.stored, c.kind), c.visible);
  }
}

// A keyword is no pattern: the SQL wildcards % and _ and the backslash stand for themselves. Case
// is ignored for A to Z only, so an accented letter has to be typed as it is stored.
TEST(VisibleText, HasComparesLiterallyAndFoldsOnlyAscii) {
  // The visible text is "Price 50% off, a_b\c, xÉ" and a line feed. The two runs join without a
  // blank, and the size 20 stands in an attribute only.
  const std::string opc =
      R"(<w:p><w:r><w:rPr><w:sz w:val="20"/></w:rPr><w:t>Price 50% off, a_b\c, x</w:t></w:r><w:r><w:t>É</w:t></w:r></w:p>)";
  struct Case {
    std::string keyword;
    bool found;
  };
  // Read as a LIKE pattern, "5_%", "a%b" and "axb" against a_b would show wildcards at work; here
  // they must miss. "xÉ" is found across the border of two runs, while "x\nÉ" misses because runs
  // put no line feed between them. An empty keyword matches.
  const std::vector<Case> cases = {
      {"price", true},  {"PRICE 50%", true}, {"50%", true},   {"5_%", false},  {"%", true},   {"0% o", true},
      {"a_b", true},    {"a%b", false},      {"axb", false},  {"b\\c", true},  {"\\", true},  {"\\d", false},
      {"val", false},   {"20", false},       {"w:t", false},  {"sz", false},   {"xé", false}, {"x\nÉ", false},
      {"xÉ", true},     {"é", false},        {"", true},      {"X", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyword);
    EXPECT_EQ(visible_text_has(opc, TextKind::Markup, c.keyword), c.found);
  }
  EXPECT_TRUE(visible_text_has("Answer ABC", TextKind::Plain, "abc"));
  EXPECT_TRUE(visible_text_has("答案 50%", TextKind::Plain, "50%"));
  EXPECT_FALSE(visible_text_has("答案 500", TextKind::Plain, "5_0"));
  EXPECT_FALSE(visible_text_has(R"({"\u671f\u4e2d": "B"})", TextKind::Tags, "671"));
  EXPECT_TRUE(visible_text_has(R"({"\u671f\u4e2d": "B"})", TextKind::Tags, "期中"));
  EXPECT_TRUE(visible_text_has(R"({"\u671f\u4e2d": "B"})", TextKind::Tags, "b"));
}

// A formula shows characters that no text of its markup holds (named by its
// properties, as themselves or as hexadecimal numbers, or its structures'
// defaults) and leaves blanks out: such keywords are found, while one that
// only its markup holds is not.
TEST(VisibleText, FormulaCharactersNoRunHolds) {
  // This reads as ⟨a;b⟩∑k√2: 0x27E8, 0x27E9 and 0x3B name the fences and the semicolon, the root
  // sign comes from the structure itself, and the blanks after a and before b are dropped.
  const std::string stored =
      "<w:p><m:oMath><m:d><m:dPr><m:begChr m:val=\"0x27E8\"/><m:endChr m:val=\"0x27E9\"/><m:sepChr m:val=\"0x3B\"/>"
      "</m:dPr><m:e><m:r><m:t>a </m:t></m:r></m:e><m:e><m:r><m:t> b</m:t></m:r></m:e></m:d><m:nary><m:naryPr>"
      "<m:chr m:val=\"\u2211\"/></m:naryPr><m:e><m:r><m:t>k</m:t></m:r></m:e></m:nary><m:rad><m:deg/><m:e><m:r>"
      "<m:t>2</m:t></m:r></m:e></m:rad></m:oMath></w:p>";
  struct Case {
    std::string keyword;
    bool found;
  };
  // "b⟩∑" runs from a text through a closing fence into the next structure, so a match may cross
  // their borders. "a ;" misses because the stored blank is not shown, and "(" misses because the
  // named fence replaces the default one.
  const std::vector<Case> cases = {
      {"\u27E8a;b\u27E9", true}, {";", true},  {"\u2211k", true}, {"\u221A2", true}, {"b\u27E9\u2211", true},
      {"a ;", false},           {"val", false}, {"0x3b", false},   {"m:t", false},     {"(", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyword);
    EXPECT_EQ(visible_text_has(stored, TextKind::Markup, c.keyword), c.found);
  }
}

// The quick rejection in front of the full read must never drop a match:
// on many generated markup texts, the answer equals a plain search of the
// folded visible text.
TEST(VisibleText, QuickRejectionAgreesWithAFullRead) {
  // The order matters: the keyword generator below picks from positions 12 to 19, which are a, A,
  // b, x, 2, 0, 中 and 文. Insert new pieces after those, or adjust the offset. Joined at random,
  // the pieces also give broken markup, such as unclosed tags and comments, on which both ways of
  // reading must still agree.
  const std::vector<std::string> pieces = {
      "<w:p>", "</w:p>", "<w:r>", "<w:t>", "</w:t>", "<w:t xml:space=\"preserve\">", "<w:sz w:val=\"20\"/>",
      "<m:t>", "</m:t>", "&lt;", "&amp;", "&#x41;", "a", "A", "b", "x", "2", "0", "中", "文", " ", "<", ">",
      "\"", "'", "<!--", "-->", "<![CDATA[", "]]>", "<?pi ", "?>", "<w:instrText>", "</w:instrText>", "<br>",
      "\n", "%", "_", "</ ", "<b", "=\"", "<w:t w:v=\"a>b\">",
      // Formulas, whose reading adds and leaves out characters.
      "<m:oMath>", "</m:oMath>", "<m:r>", "</m:r>", "<m:e>", "</m:e>", "<m:rad>", "</m:rad>", "<m:d>", "</m:d>",
      "<m:dPr><m:begChr m:val=\"[\"/><m:sepChr m:val=\"0x2C\"/></m:dPr>", "<m:f><m:num>", "</m:num><m:den>",
      "</m:den></m:f>", "(", "|", "/", "\u221A"};
  // A fixed seed makes the rounds the same on each run, so a failure can be repeated. Adding a
  // piece or another call of rng changes the texts of the rounds.
  std::mt19937 rng(7);
  // Adding 32 turns A to Z into a to z. The bytes of a multi-byte UTF-8 character lie outside that
  // range and stay as they are, which is the ASCII-only rule the search itself has to follow.
  auto fold = [](std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
  };
  int found = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int n = 1 + static_cast<int>(rng() % 24);
    for (int i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
    const std::string visible = visible_text(text, TextKind::Markup);
    std::string keyword;
    // About half the rounds with visible text cut the keyword out of it, so a match is certain
    // there. Positions are bytes: a cut of 1 to 4 bytes may split a Chinese character, and the
    // search must find such a fragment too. Near the end of the text substr returns fewer bytes.
    if (!visible.empty() && rng() % 2) {
      size_t from = rng() % visible.size();
      keyword = visible.substr(from, 1 + rng() % 4);
    } else {
      // Otherwise the keyword is one to three plain pieces, which may or may not occur in the
      // text. An empty visible text ends up here as well, since there is nothing to cut from.
      for (int i = 0, k = 1 + static_cast<int>(rng() % 3); i < k; ++i) keyword += pieces[12 + rng() % 8];
    }
    // In about a third of the rounds the keyword is put in capitals, so that folding is tried on
    // the keyword's side as well as on the text's.
    if (rng() % 3 == 0)
      for (char& c : keyword)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    // The expected answer rests on visible_text, so this loop proves only that the two functions
    // agree. Whether the visible text itself is right is for the tables above to show.
    const bool expected = fold(visible).find(fold(keyword)) != std::string::npos;
    found += expected;
    // ASSERT stops at the first disagreement and prints the text and keyword, instead of repeating
    // a fault through thousands of rounds.
    ASSERT_EQ(visible_text_has(text, TextKind::Markup, keyword), expected) << "text: [" << text << "]\nkeyword: [" << keyword << "]";
  }
  // Without a fair number of matches the loop could pass while testing little but rejections. A
  // change of the pieces that makes matches rare fails here.
  EXPECT_GT(found, 500) << "the generated cases should find something often";
}

TEST(KeywordFunction, OnRealConnectionsLeavesTheFileAsItWas) {
  test::TempDir dir;
  const auto bank = dir.path() / "kw.lqbx";
  create_question_db(bank);
  Connection c = detail::get_conn(bank);
  // Taken before the first search and ordered by name, so that the rows can be compared one by one
  // at the end.
  const auto schema_before = c.query("SELECT type, name, sql FROM sqlite_master ORDER BY name");
  c.execute("INSERT INTO questions (id, hash, content_html, content_opc, answer, custom_tags, created_at, updated_at) "
            "VALUES ('a', 'h1', NULL, '<w:t>抛物</w:t><w:t>线</w:t>', 'ABC', '{\"\\u6765\": \"\\u671f\"}', 't', 't')");
  c.commit();
  struct Case {
    std::string keyword;
    int64_t count;
  };
  // The hits come from the markup, the answer (folded), a tag's value and a tag's name, in that
  // order. "w:t" and "u67" occur in the stored row but only as markup and as part of an escape, so
  // they count nothing.
  for (const Case& k : std::vector<Case>{{"抛物线", 1}, {"abc", 1}, {"期", 1}, {"来", 1}, {"w:t", 0}, {"u67", 0}}) {
    SCOPED_TRACE(k.keyword);
    const KeywordCondition cond = keyword_condition(k.keyword);
    EXPECT_EQ(cond.params.size(), 7u);
    // The condition refers to the table by the alias q, so a query that uses it has to name
    // questions that way. Its values are bound in the order of cond.params.
    EXPECT_EQ(c.query_value("SELECT COUNT(*) FROM questions q WHERE " + cond.sql, cond.params)->as_int(), k.count);
  }
  // A NULL text or keyword matches nothing; an unknown kind is an error.
  EXPECT_EQ(c.query_value("SELECT visible_text_has(0, NULL, 'a') + visible_text_has(1, 'a', NULL)")->as_int(), 0);
  // An unknown kind fails the query rather than counting as no match, so a wrong number in a
  // caller's SQL cannot pass for an empty result.
  EXPECT_THROW(c.query_value("SELECT visible_text_has(9, 'a', 'a')"), DatabaseError);
  // Searching wrote nothing into the file: its schema is unchanged, so other
  // readers of the bank see the file they know.
  EXPECT_EQ(c.query("SELECT type, name, sql FROM sqlite_master ORDER BY name").size(), schema_before.size());
  for (size_t i = 0; i < schema_before.size(); ++i) {
    EXPECT_EQ(c.query("SELECT type, name, sql FROM sqlite_master ORDER BY name")[i].to_json(),
              schema_before[i].to_json());
  }
  // Every connection has the function, also one opened without the store's settings.
  Connection raw = Connection::open_raw(bank, /*read_only=*/true);
  // This second connection sees the row because the insert was committed above. With one question
  // in the bank, the single value returned is the answer for that row.
  EXPECT_EQ(raw.query_value("SELECT visible_text_has(0, content_opc, '抛物线') FROM questions")->as_int(), 1);
}

}  // namespace
}  // namespace larkspan::db
