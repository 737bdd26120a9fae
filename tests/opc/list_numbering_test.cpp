/*
 * Builds small numbering, styles and document parts as strings, has write_list_labels turn
 * automatic list numbers into ordinary text, and checks the outcome. The string helpers produce
 * levels, definitions, lists and paragraphs; label() parses them, builds a ListNumbering, writes
 * the labels and then collects the paragraph texts, so the expected texts include the labels. The
 * first test skips this path and checks only how a single counter value is written. The later ones
 * cover counting across levels and lists, numbering that comes from styles, and the exact XML left
 * behind.
 */
#include "larkspan/opc/list_numbering.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "larkspan/opc/fragment.h"
#include "larkspan/opc/namespaces.h"
#include "larkspan/opc/xml.h"
#include "opc_test_util.h"

namespace larkspan::opc {
namespace {

std::string w_ns() { return std::string(W_URI); }

// An empty start leaves w:start out altogether, which is how the case that counts from 0 is made.
// Whatever is in more goes after the level text, for instance a suffix, a restart rule or a linked
// style.
std::string lvl(int ilvl, const std::string& fmt, const std::string& text, const std::string& more = "",
                const std::string& start = "1") {
  std::string s = "<w:lvl w:ilvl=\"" + std::to_string(ilvl) + "\">";
  if (!start.empty()) s += "<w:start w:val=\"" + start + "\"/>";
  return s + "<w:numFmt w:val=\"" + fmt + "\"/><w:lvlText w:val=\"" + text + "\"/>" + more + "</w:lvl>";
}
std::string abstract(int id, const std::string& levels) {
  return "<w:abstractNum w:abstractNumId=\"" + std::to_string(id) + "\">" + levels + "</w:abstractNum>";
}
// Several lists may name the same abstract_id. They then share its definition and, unless one
// overrides something, its running count too.
std::string num(int id, int abstract_id, const std::string& overrides = "") {
  return "<w:num w:numId=\"" + std::to_string(id) + "\"><w:abstractNumId w:val=\"" + std::to_string(abstract_id) +
         "\"/>" + overrides + "</w:num>";
}
std::string start_override(int ilvl, int value) {
  return "<w:lvlOverride w:ilvl=\"" + std::to_string(ilvl) + "\"><w:startOverride w:val=\"" + std::to_string(value) +
         "\"/></w:lvlOverride>";
}
// A paragraph in list `num_id` at level `ilvl` (no numPr when num_id < 0),
// with `style` as its paragraph style when given.
std::string np(int num_id, int ilvl, const std::string& text, const std::string& style = "") {
  // Properties are collected first so that a paragraph with neither style nor list gets no w:pPr
  // at all. A num_id of 0 still writes w:numPr, because 0 is the explicit way to take a paragraph
  // out of the list its style names.
  std::string ppr;
  if (!style.empty()) ppr += "<w:pStyle w:val=\"" + style + "\"/>";
  if (num_id >= 0)
    ppr += "<w:numPr><w:ilvl w:val=\"" + std::to_string(ilvl) + "\"/><w:numId w:val=\"" + std::to_string(num_id) +
           "\"/></w:numPr>";
  return "<w:p>" + (ppr.empty() ? "" : "<w:pPr>" + ppr + "</w:pPr>") + "<w:r><w:t>" + text + "</w:t></w:r></w:p>";
}

// The children are raw pointers to nodes owned by doc, so they are valid only as long as it lives.
// Keeping both in one object lets a test serialize them after label() has returned.
struct Labelled {
  XmlDocument doc;
  std::vector<xmlNode*> children;
  std::vector<std::string> texts;  // every paragraph's text, in document order
  size_t count = 0;
};

// Each call parses its own parts and makes a new ListNumbering, so no count carries over from one
// call to the next.
Labelled label(const std::string& body, const std::string& numbering_inner, const std::string& styles_inner = "") {
  XmlDocument numbering = XmlDocument::parse("<w:numbering xmlns:w=\"" + w_ns() + "\">" + numbering_inner + "</w:numbering>");
  XmlDocument styles = XmlDocument::parse("<w:styles xmlns:w=\"" + w_ns() + "\">" + styles_inner + "</w:styles>");
  ListNumbering lists = ListNumbering::from_parts(numbering.root(), styles.root());
  Labelled out;
  out.doc = XmlDocument::parse(testutil::w_document(body));
  out.children = element_children(first_child(out.doc.root(), W_URI, "body"));
  // This changes the tree in place, so it has to run before the texts are read. The result is the
  // number of paragraphs that were given a label.
  out.count = write_list_labels(out.children, lists);
  // The walk covers the whole tree and not just the body's children, so paragraphs in table cells
  // and text boxes are listed too. A paragraph that holds a text box appears before the paragraphs
  // inside the box.
  for_each_descendant(out.doc.root(), [&](xmlNode* n) {
    if (has_name(n, W_URI, "p")) out.texts.push_back(detail::get_paragraph_text(n));
    return true;
  });
  return out;
}

// Letters repeat instead of counting in base 26: 27 is AA and 28 is bb, not ab. The Chinese
// counting formats write one zero character for a gap, as in 101 and 1001, and drop the leading
// one for 10 to 19, while the legal forms keep it. The Japanese form has neither, so 101 is just
// hundred-one. ideographDigital writes digit by digit, so 10 is a one followed by a zero.
TEST(ListNumbering, CountersAreWrittenAsTheirFormatDraws) {
  struct Case {
    const char* format;
    int value;
    const char* text;
  } cases[] = {
      {"decimal", 7, "7"},
      {"decimalZero", 7, "07"},
      {"decimalZero", 12, "12"},
      {"decimalFullWidth", 12, "１２"},
      {"decimalFullWidth2", 3, "３"},
      {"decimalHalfWidth", 3, "3"},
      {"decimalEnclosedCircle", 1, "①"},
      {"decimalEnclosedCircle", 20, "⑳"},
      {"decimalEnclosedCircle", 21, "㉑"},
      {"decimalEnclosedCircle", 36, "㊱"},
      {"decimalEnclosedCircle", 50, "㊿"},
      {"decimalEnclosedCircle", 51, "51"},
      {"decimalEnclosedCircleChinese", 3, "③"},
      {"decimalEnclosedParen", 3, "⑶"},
      {"decimalEnclosedFullstop", 3, "⒊"},
      {"ideographEnclosedCircle", 1, "㊀"},
      {"chineseCounting", 1, "一"},
      {"chineseCounting", 10, "十"},
      {"chineseCounting", 11, "十一"},
      {"chineseCounting", 20, "二十"},
      {"chineseCounting", 21, "二十一"},
      {"chineseCounting", 100, "一百"},
      {"chineseCounting", 101, "一百零一"},
      {"chineseCounting", 110, "一百一十"},
      {"chineseCounting", 1001, "一千零一"},
      {"chineseCounting", 1010, "一千零一十"},
      {"chineseCounting", 10000, "一万"},
      {"chineseCounting", 10001, "一万零一"},
      {"chineseCounting", 100000, "十万"},
      {"chineseCountingThousand", 12, "十二"},
      {"taiwaneseCountingThousand", 11, "十一"},
      {"taiwaneseCounting", 10000, "一萬"},
      {"japaneseCounting", 101, "百一"},
      {"chineseLegalSimplified", 10, "壹拾"},
      {"chineseLegalSimplified", 101, "壹佰零壹"},
      {"ideographLegalTraditional", 12, "壹拾貳"},
      {"ideographDigital", 10, "一〇"},
      {"ideographTraditional", 1, "甲"},
      {"ideographTraditional", 10, "癸"},
      {"ideographTraditional", 11, "11"},
      {"ideographZodiac", 12, "亥"},
      {"upperLetter", 1, "A"},
      {"upperLetter", 26, "Z"},
      {"upperLetter", 27, "AA"},
      {"lowerLetter", 28, "bb"},
      {"upperRoman", 4, "IV"},
      {"upperRoman", 1999, "MCMXCIX"},
      {"upperRoman", 2147483647, "2147483647"},
      {"upperLetter", 2147483647, "2147483647"},
      {"lowerRoman", 9, "ix"},
      {"ordinal", 1, "1st"},
      {"ordinal", 2, "2nd"},
      {"ordinal", 3, "3rd"},
      {"ordinal", 11, "11th"},
      {"ordinal", 22, "22nd"},
      {"none", 3, ""},
      {"someFormatOfTomorrow", 3, "3"},
      {"chineseCounting", 0, "0"},
      {"upperLetter", 0, "0"},
  };
  // A value the format cannot draw is written as a plain decimal: 51 lies past the last circled
  // number, 11 past the ten heavenly stems, and 0 has no letter. An unknown format name does the
  // same. The largest int must also take this way out, since as letters it would be over 82
  // million characters long.
  for (const auto& c : cases) EXPECT_EQ(format_list_counter(c.value, c.format), c.text) << c.format << " " << c.value;
}

// Counting as Word counts: levels, restarts, lists continuing one another,
// overrides, the level text with several counters.
TEST(ListNumbering, CountersFollowTheLevelsAndTheLists) {
  // Placeholders count levels from 1 while w:ilvl counts from 0, so "%2" in the level with ilvl 1
  // is that level's own counter. The "nothing" suffix puts no blank between label and text; levels
  // without a suffix element behave like a tab and read as one blank.
  const std::string two_levels = abstract(1, lvl(0, "chineseCounting", "%1、", "<w:suff w:val=\"nothing\"/>") +
                                                 lvl(1, "decimal", "%2．", "<w:suff w:val=\"nothing\"/>"));
  // In the lvlRestart 1 case the third level counts a, then b although the second level was used
  // in between, and returns to a only after the first level moves to 2. With a start override of
  // 5, list 2 gives 5 and 6 while list 1 goes on from 2 to 3; without an override the two lists
  // would share 1, 2, 3, 4. In the case that draws nothing, list 2 has a definition but no level
  // with ilvl 3, and list 9 does not exist.
  struct Case {
    const char* about;
    std::string numbering;
    std::string body;
    std::vector<std::string> texts;
  } cases[] = {
      {"a deeper level restarts when a higher one is used",
       two_levels + num(1, 1),
       np(1, 0, "选择题") + np(1, 1, "甲") + np(1, 1, "乙") + np(1, 0, "填空题") + np(1, 1, "丙"),
       {"一、选择题", "1．甲", "2．乙", "二、填空题", "1．丙"}},
      {"lvlRestart 0: never restarted",
       abstract(1, lvl(0, "chineseCounting", "%1、", "<w:suff w:val=\"nothing\"/>") +
                       lvl(1, "decimal", "%2．", "<w:suff w:val=\"nothing\"/><w:lvlRestart w:val=\"0\"/>")) +
           num(1, 1),
       np(1, 0, "甲") + np(1, 1, "a") + np(1, 0, "乙") + np(1, 1, "b"),
       {"一、甲", "1．a", "二、乙", "2．b"}},
      {"lvlRestart 1 on the third level: the second level does not restart it",
       abstract(1, lvl(0, "decimal", "%1.") + lvl(1, "decimal", "%1.%2") +
                       lvl(2, "lowerLetter", "%3)", "<w:lvlRestart w:val=\"1\"/>")) +
           num(1, 1),
       np(1, 0, "x") + np(1, 2, "p") + np(1, 1, "y") + np(1, 2, "q") + np(1, 0, "z") + np(1, 2, "r"),
       {"1. x", "a) p", "1.1 y", "b) q", "2. z", "a) r"}},
      {"several counters in one level text; an unused level shows its start",
       abstract(1, lvl(0, "decimal", "%1.") + lvl(1, "decimal", "%1.%2")) + num(1, 1),
       np(1, 1, "a") + np(1, 1, "b"),
       {"1.1 a", "1.2 b"}},
      {"a legal level writes its higher levels as decimals",
       abstract(1, lvl(0, "chineseCounting", "%1、") + lvl(1, "decimal", "%1.%2", "<w:isLgl/>")) + num(1, 1),
       np(1, 0, "x") + np(1, 1, "a"),
       {"一、 x", "1.1 a"}},
      {"lists of one definition that override nothing continue one another",
       abstract(1, lvl(0, "decimal", "%1.")) + num(1, 1) + num(2, 1),
       np(1, 0, "a") + np(1, 0, "b") + np(2, 0, "c") + np(1, 0, "d"),
       {"1. a", "2. b", "3. c", "4. d"}},
      {"a list with a start override counts on its own",
       abstract(1, lvl(0, "decimal", "%1.")) + num(1, 1) + num(2, 1, start_override(0, 5)),
       np(1, 0, "a") + np(1, 0, "b") + np(2, 0, "c") + np(2, 0, "d") + np(1, 0, "e"),
       {"1. a", "2. b", "5. c", "6. d", "3. e"}},
      {"a level override replaces the definition's level",
       abstract(1, lvl(0, "decimal", "%1.")) + num(1, 1) +
           num(2, 1, "<w:lvlOverride w:ilvl=\"0\">" + lvl(0, "upperLetter", "(%1)", "", "2") + "</w:lvlOverride>"),
       np(1, 0, "a") + np(2, 0, "b") + np(2, 0, "c"),
       {"1. a", "(B) b", "(C) c"}},
      {"a counter at its largest value stays there",
       abstract(1, lvl(0, "decimal", "%1.", "", "2147483647")) + num(1, 1),
       np(1, 0, "a") + np(1, 0, "b"),
       {"2147483647. a", "2147483647. b"}},
      {"no w:start: counting starts at 0",
       abstract(1, lvl(0, "decimal", "%1.", "", "")) + num(1, 1),
       np(1, 0, "a") + np(1, 0, "b"),
       {"0. a", "1. b"}},
      {"suffixes: a tab and a space read as a blank, nothing as nothing",
       abstract(1, lvl(0, "decimal", "%1.")) + abstract(2, lvl(0, "decimal", "%1、", "<w:suff w:val=\"space\"/>")) +
           abstract(3, lvl(0, "decimal", "%1．", "<w:suff w:val=\"nothing\"/>")) + num(1, 1) + num(2, 2) + num(3, 3),
       np(1, 0, "a") + np(2, 0, "b") + np(3, 0, "c"),
       {"1. a", "1、 b", "1．c"}},
      {"bullets: a symbol font's bullet as the character it draws; a blank one draws nothing",
       abstract(1, lvl(0, "bullet", "\xEF\x82\xB7", "<w:rPr><w:rFonts w:ascii=\"Symbol\" w:hAnsi=\"Symbol\"/></w:rPr>")) +
           abstract(2, lvl(0, "bullet", " ")) + abstract(3, lvl(0, "bullet", "\xE2\x97\x8F")) +
           abstract(4, lvl(0, "bullet", "\xEF\x82\xA7", "<w:rPr><w:rFonts w:ascii=\"Wingdings\"/></w:rPr>")) +
           abstract(5, lvl(0, "bullet", "\xEF\x82\xB7")) + num(1, 1) + num(2, 2) + num(3, 3) + num(4, 4) + num(5, 5),
       np(1, 0, "a") + np(2, 0, "b") + np(3, 0, "c") + np(4, 0, "d") + np(5, 0, "e"),
       {"• a", "b", "● c", "• d", "• e"}},
      {"an empty level text, an undefined level and an unknown list draw nothing",
       abstract(1, lvl(0, "decimal", "")) + num(1, 1) + num(2, 1),
       np(1, 0, "a") + np(2, 3, "b") + np(9, 0, "c") + np(0, 0, "d"),
       {"a", "b", "c", "d"}},
      {"a custom format falls back to the form kept for older readers",
       abstract(1, "<w:lvl w:ilvl=\"0\"><w:start w:val=\"1\"/><mc:AlternateContent xmlns:mc=\"" + std::string(MC_URI) +
                       "\"><mc:Choice Requires=\"w14\"><w:numFmt w:val=\"custom\" w:format=\"01, 02, 03, ...\"/>"
                       "</mc:Choice><mc:Fallback><w:numFmt w:val=\"decimalZero\"/></mc:Fallback></mc:AlternateContent>"
                       "<w:lvlText w:val=\"%1.\"/></w:lvl>") +
           num(1, 1),
       np(1, 0, "a"),
       {"01. a"}},
      {"paragraphs in table cells count in document order; the copy kept for older readers does not",
       abstract(1, lvl(0, "decimal", "%1.")) + num(1, 1),
       np(1, 0, "a") + "<w:tbl><w:tr><w:tc>" + np(1, 0, "b") + "</w:tc><w:tc>" + np(1, 0, "c") +
           "</w:tc></w:tr></w:tbl>" + "<w:p><w:r><mc:AlternateContent><mc:Choice Requires=\"wps\"><w:txbxContent>" +
           np(1, 0, "d") + "</w:txbxContent></mc:Choice><mc:Fallback><w:txbxContent>" + np(1, 0, "d") +
           "</w:txbxContent></mc:Fallback></mc:AlternateContent></w:r></w:p>" + np(1, 0, "e"),
       {"1. a", "2. b", "3. c", "4. d", "4. d", "d", "5. e"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.about);
    Labelled l = label(c.body, c.numbering);
    // The text box case lists "4. d" twice: once for the outer paragraph, whose text includes its
    // box, and once for the paragraph inside the box. The bare "d" after them is the fallback
    // copy. It gets no label and uses up no number, so the next paragraph is 5.
    EXPECT_EQ(l.texts, c.texts);
  }
}

// A paragraph numbered through its style (or a style its style is based
// on), at the level its style names or, failing that, the level linked to
// its style; numId 0 takes it out.
TEST(ListNumbering, StylesNumberTheirParagraphs) {
  // The definition's two levels are linked to styles H and Q through w:pStyle. List 4 uses this
  // definition; list 5 uses a separate one that is reached only through the numbering style.
  const std::string numbering =
      abstract(1, lvl(0, "chineseCounting", "%1、", "<w:pStyle w:val=\"H\"/><w:suff w:val=\"nothing\"/>") +
                      lvl(1, "decimalFullWidth", "%2．", "<w:pStyle w:val=\"Q\"/><w:suff w:val=\"nothing\"/>")) +
      num(4, 1) + abstract(2, lvl(0, "decimal", "%1)", "<w:suff w:val=\"nothing\"/>")) + num(5, 2);
  // H and Q both name list 4 without a level, so the links in the definition place H on the first
  // level and Q on the second. QBold has no numbering itself and takes it from Q. Lvl1 is linked
  // to no level but names ilvl 1 directly, so it counts together with Q. Normal is the default
  // style and numbers nothing.
  const std::string styles =
      "<w:style w:type=\"paragraph\" w:styleId=\"H\"><w:pPr><w:numPr><w:numId w:val=\"4\"/></w:numPr></w:pPr></w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"Q\"><w:pPr><w:numPr><w:numId w:val=\"4\"/></w:numPr></w:pPr></w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"QBold\"><w:basedOn w:val=\"Q\"/></w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"Lvl1\"><w:pPr><w:numPr><w:ilvl w:val=\"1\"/><w:numId w:val=\"4\"/>"
      "</w:numPr></w:pPr></w:style>"
      "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"/>"
      "<w:style w:type=\"numbering\" w:styleId=\"Link\"><w:pPr><w:numPr><w:numId w:val=\"5\"/></w:numPr></w:pPr></w:style>";
  // Definition 3 has no levels, only a link to a numbering style. List 6 therefore resolves
  // through style Link to list 5 and its definition, which draws "1)".
  const std::string linked = abstract(3, "<w:numStyleLink w:val=\"Link\"/>") + num(6, 3);
  // The answer paragraph has style Q but numId 0, so it gets no label and does not advance the
  // count: the second level runs 1, 2, then 3 for the Lvl1 paragraph. The second H paragraph
  // restarts it at 1.
  Labelled l = label(np(-1, 0, "选择题", "H") + np(-1, 0, "甲", "Q") + np(-1, 0, "乙", "QBold") +
                         np(0, 0, "【答案】A", "Q") + np(-1, 0, "丙", "Lvl1") + np(-1, 0, "解答题", "H") +
                         np(-1, 0, "丁", "Q") + np(6, 0, "戊") + np(-1, 0, "己"),
                     numbering + linked, styles);
  EXPECT_EQ(l.texts, (std::vector<std::string>{"一、选择题", "１．甲", "２．乙", "【答案】A", "３．丙", "二、解答题",
                                               "１．丁", "1)戊", "己"}));
  // Nine paragraphs went in. The one with numId 0 and the last one, which has neither style nor
  // list, are not counted.
  EXPECT_EQ(l.count, 7u);
}

// The label becomes the paragraph's first run and the paragraph leaves its
// list: its own w:numPr goes, and where its style would number it, numId 0
// says it is in none (placed in the properties where w:numPr belongs).
TEST(ListNumbering, TheParagraphKeepsItsLabelAndLeavesItsList) {
  const std::string numbering = abstract(1, lvl(0, "decimal", "%1．", "<w:suff w:val=\"nothing\"/>")) + num(3, 1);
  const std::string styles =
      "<w:style w:type=\"paragraph\" w:styleId=\"Q\"><w:pPr><w:numPr><w:numId w:val=\"3\"/></w:numPr></w:pPr></w:style>";
  // The four paragraphs are in the list in different ways: by their own w:numPr, by style alone,
  // by both, and by style with no run in the paragraph. All share one count from 1 to 4.
  Labelled l = label(np(3, 0, "甲") +
                         "<w:p><w:pPr><w:pStyle w:val=\"Q\"/><w:keepNext/><w:jc w:val=\"left\"/></w:pPr>"
                         "<w:r><w:t>乙</w:t></w:r></w:p>" +
                         "<w:p><w:pPr><w:pStyle w:val=\"Q\"/><w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"3\"/>"
                         "</w:numPr><w:jc w:val=\"left\"/></w:pPr><w:r><w:t>丙</w:t></w:r></w:p>" +
                         "<w:p><w:pPr><w:pStyle w:val=\"Q\"/></w:pPr></w:p>",
                     numbering, styles);
  // The checks below index children, so a wrong size has to stop the test here.
  ASSERT_EQ(l.children.size(), 4u);
  const std::string W = " xmlns:w=\"" + w_ns() + "\"";
  // No style would number this paragraph again, so removing its w:numPr is enough and the
  // properties element stays behind empty. The label's text carries xml:space="preserve", without
  // which a trailing blank in a label could be lost.
  EXPECT_EQ(serialize_element(l.children[0]),
            "<w:p" + W + "><w:pPr /><w:r><w:t xml:space=\"preserve\">1．</w:t></w:r><w:r><w:t>甲</w:t></w:r></w:p>");
  // The style would still number this paragraph, which would show the number a second time beside
  // the written label, so numId 0 is added. It goes after w:keepNext and before w:jc because the
  // schema fixes the order of paragraph properties.
  EXPECT_EQ(serialize_element(l.children[1]),
            "<w:p" + W + "><w:pPr><w:pStyle w:val=\"Q\" /><w:keepNext /><w:numPr><w:numId w:val=\"0\" /></w:numPr>"
                         "<w:jc w:val=\"left\" /></w:pPr><w:r><w:t xml:space=\"preserve\">2．</w:t></w:r>"
                         "<w:r><w:t>乙</w:t></w:r></w:p>");
  // Here the paragraph had its own w:numPr. It ends up with a single one that holds only numId 0,
  // and its w:ilvl is gone.
  EXPECT_EQ(serialize_element(l.children[2]),
            "<w:p" + W + "><w:pPr><w:pStyle w:val=\"Q\" /><w:numPr><w:numId w:val=\"0\" /></w:numPr>"
                         "<w:jc w:val=\"left\" /></w:pPr><w:r><w:t xml:space=\"preserve\">3．</w:t></w:r>"
                         "<w:r><w:t>丙</w:t></w:r></w:p>");
  // An empty numbered paragraph is counted and draws its number.
  EXPECT_EQ(l.texts[3], "4．");
  // Nothing to do without lists.
  Labelled none = label(np(3, 0, "甲"), "");
  // The paragraph names list 3 but the numbering part defines no lists. It is neither labelled nor
  // counted, and its w:numPr must stay, since removing it would lose the reference with no label
  // in its place.
  EXPECT_EQ(none.count, 0u);
  EXPECT_NE(serialize_element(none.children[0]).find("<w:numPr>"), std::string::npos);
}

}  // namespace
}  // namespace larkspan::opc
