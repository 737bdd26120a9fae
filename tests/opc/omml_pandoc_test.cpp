// Our MathML against pandoc's, an independent reader of the same documents:
// the fixtures in tests/fixtures/math hold .docx files made by pandoc and the
// MathML pandoc itself writes for them (make_fixture.sh), so these tests run
// without pandoc.
#include <gtest/gtest.h>
#include <libxml/tree.h>

#include <set>
#include <string>
#include <vector>

#include "larkspan/opc/html_render.h"
#include "larkspan/opc/omml.h"
#include "larkspan/opc/xml.h"
#include "opc/opc_test_util.h"
#include "opc/render_cases.h"
#include "support/temp_dir.h"

namespace larkspan::opc {
namespace {

const std::string kDir = std::string(LARKSPAN_TEST_FIXTURES) + "/math/";

// Our MathML for every formula of a fixture document, cut out of its
// paragraphs as the renderer cuts them (without namespace declarations).
std::vector<std::string> our_formulas(const std::string& docx) {
  std::string document = testutil::read_zip_entry(kDir + docx, "word/document.xml");
  EXPECT_FALSE(document.empty()) << docx;
  std::vector<std::string> out;
  ElementScanner paras(document, "m:oMathPara"), maths(document, "m:oMath");
  for (size_t pos = 0;;) {
    auto a = paras.next(pos), b = maths.next(pos);
    if (!a && !b) break;
    const ElementSpan& m = (a && (!b || a->start < b->start)) ? *a : *b;
    out.push_back(omml_to_mathml(document.substr(m.start, m.end - m.start)));
    pos = m.end;
  }
  return out;
}

// The math elements of pandoc's HTML, in order.
std::vector<std::string> pandoc_formulas(const std::string& html_file) {
  std::string html = test::read_file(kDir + html_file);
  EXPECT_FALSE(html.empty()) << html_file;
  std::vector<std::string> out;
  for (size_t at = html.find("<math"); at != std::string::npos; at = html.find("<math", at + 1)) {
    size_t end = html.find("</math>", at);
    if (end == std::string::npos) break;
    out.push_back(html.substr(at, end + 7 - at));
  }
  return out;
}

std::string text_of(const xmlNode* n) {
  std::string text;
  for (const xmlNode* c = n->children; c; c = c->next)
    if (c->type == XML_TEXT_NODE && c->content) text += reinterpret_cast<const char*>(c->content);
  return text;
}

bool is_token(std::string_view name) { return name == "mi" || name == "mn" || name == "mo" || name == "mtext"; }

// Elements whose children form one row, so an mrow among them only groups.
bool is_row_like(std::string_view name) {
  return name == "math" || name == "mrow" || name == "mtd" || name == "msqrt" || name == "mstyle" ||
         name == "semantics" || name == "mphantom" || name == "menclose";
}

// The MathML tree as a line of text with what does not change the drawing
// taken out: attributes, mspace, the annotation, mstyle (its alphabet is in
// the characters), and mrows that only group within a row or hold a single
// element. An empty token is an empty mrow. Tokens read kind"text".
void normalise(const xmlNode* n, std::string& out, bool in_row) {
  std::string_view name = local_name(n);
  if (name == "annotation" || name == "annotation-xml" || name == "mspace") return;
  if (is_token(name)) {
    std::string text = text_of(n);
    if (text.empty()) {
      out += "mrow() ";
      return;
    }
    out += std::string(name) + "\"" + text + "\" ";
    return;
  }
  auto kids = element_children(n);
  const bool unwrap = name == "mstyle" || name == "semantics" ||
                      (name == "mrow" && ((in_row && !kids.empty()) || kids.size() == 1));
  if (unwrap) {
    // A lone child stands where its mrow stood; the children of a row's
    // mrow, mstyle or semantics are members of a row.
    const bool child_in_row = (name == "mrow" && kids.size() == 1) ? in_row : true;
    for (const xmlNode* c : kids) normalise(c, out, child_in_row);
    return;
  }
  out += std::string(name) + "( ";
  for (const xmlNode* c : kids) normalise(c, out, is_row_like(name));
  out += ") ";
}

std::string normalised(const std::string& mathml) {
  XmlDocument doc = XmlDocument::parse(mathml);
  std::string out;
  normalise(doc.root(), out, false);
  return out;
}

// Where we write something else than pandoc on purpose: the formula (by its
// place in the document, or kEvery for each place pandoc writes it), pandoc's
// text and ours, and why.
constexpr size_t kEvery = static_cast<size_t>(-1);

struct Difference {
  size_t formula;
  const char* theirs;
  const char* ours;
  const char* why;
};

void expect_same_as_pandoc(const std::string& docx, const std::string& html, const std::vector<Difference>& table) {
  auto ours = our_formulas(docx);
  auto theirs = pandoc_formulas(html);
  ASSERT_EQ(ours.size(), theirs.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    ASSERT_FALSE(ours[i].empty()) << "formula " << i;
    std::string expected = normalised(theirs[i]);
    for (const auto& d : table) {
      if (d.formula == kEvery) {
        expected = test::replace_all_in(expected, d.theirs, d.ours);
        continue;
      }
      if (d.formula != i) continue;
      auto at = expected.find(d.theirs);
      ASSERT_NE(at, std::string::npos) << "formula " << i << ": pandoc no longer writes " << d.theirs << "\n"
                                       << expected;
      expected.replace(at, std::string_view(d.theirs).size(), d.ours);
    }
    EXPECT_EQ(normalised(ours[i]), expected) << "formula " << i << "\nours:   " << ours[i];
  }
}

// Accents: Chromium centres the spacing form of an accent over its base but
// sets a combining mark beside it, so we write the spacing forms; pandoc
// keeps the combining marks Word stores.
const std::vector<Difference> kAccents = {
    {kEvery, "mo\"\u0302\"", "mo\"^\"", "circumflex"},
    {kEvery, "mo\"\u20D7\"", "mo\"→\"", "vector arrow"},
    {kEvery, "mo\"\u0303\"", "mo\"~\"", "tilde"},
};

std::vector<Difference> with_accents(std::vector<Difference> rows) {
  rows.insert(rows.end(), kAccents.begin(), kAccents.end());
  return rows;
}

// Formulas as pandoc writes them from TeX: one token per run.
TEST(OmmlAgainstPandoc, FormulasWrittenFromTex) {
  const char* const kLimitsAtTheSide =
      "pandoc puts the limits of an n-ary operator at its side in an inline formula whatever m:limLoc says; "
      "we follow m:limLoc (undOvr here), as Word draws it";
  const char* const kFunctionNames = "function names are identifiers for us (upright by their length), "
                                     "operators for pandoc; both draw them upright";
  expect_same_as_pandoc("formulas.docx", "formulas.pandoc.html",
                        with_accents({
                            {7, "msubsup( mo\"∑\"", "munderover( mo\"∑\"", kLimitsAtTheSide},
                            {18, "mo\"lim\"", "mi\"lim\"", kFunctionNames},
                            {19, "mo\"sin\"", "mi\"sin\"", kFunctionNames},
                            {23, "msub( mo\"lim\"", "munder( mi\"lim\"",
                             "m:limLow puts the limit below its base, as Word draws it; pandoc makes it a "
                             "subscript in an inline formula"},
                            {28, "msubsup( mo\"∑\"", "munderover( mo\"∑\"", kLimitsAtTheSide},
                        }));
}

// Formulas as Word stores them: whole typed runs in one m:t, math styles,
// fraction types, alignment points.
TEST(OmmlAgainstPandoc, FormulasStoredAsWordTypesThem) {
  const char* const kAlignment =
      "\"&\" in an equation-array row is an alignment point that splits the row into cells; pandoc keeps it as "
      "a literal character";
  expect_same_as_pandoc(
      "word_formulas.docx", "word_formulas.pandoc.html",
      with_accents({
          {2, "mi\"s\" mi\"i\" mi\"n\"", "mi\"sin\"",
           "a known function name typed in a run stays one identifier; pandoc splits it into letters"},
          {2, "mi\"c\" mi\"o\" mi\"s\"", "mi\"cos\"", "the same for cos"},
          {5, "mtd( mi\"x\" mo\"+\" mi\"y\" mi\"&\" mo\"=\" mn\"1\" )",
           "mtd( mi\"x\" mo\"+\" mi\"y\" ) mtd( mo\"=\" mn\"1\" )", kAlignment},
          {5, "mtd( mi\"x\" mo\"−\" mi\"y\" mi\"&\" mo\"=\" mn\"3\" )",
           "mtd( mi\"x\" mo\"−\" mi\"y\" ) mtd( mo\"=\" mn\"3\" )", kAlignment},
          {6, "mo\"∥\" mi\"A\" mo\"∥\"", "mo\"‖\" mi\"A\" mo\"‖\"",
           "the fence is the character Word stores (U+2016); pandoc turns it into U+2225 PARALLEL TO"},
          {9, "msubsup( mo\"∑\"", "munderover( mo\"∑\"",
           "m:limLoc undOvr puts the limits below and above; pandoc puts them at the side"},
      }));
}

// Normal text keeps the spaces at its edges as no-break spaces, which HTML
// does not trim from a token; pandoc writes ASCII spaces (and an mspace
// beside them).
const char* const kEdgeSpaces = "the edge spaces of normal text are no-break spaces, which HTML keeps";
const char* const kUnspaced =
    "an ellipsis or a slash is an operator without spacing for us, an identifier for pandoc; both draw unspaced";

// Formulas as Word writes them, laid out as Word lays them out: fences,
// spaces of normal text, numbers and dots, separators, matrix columns,
// group characters, formula paragraphs.
TEST(OmmlAgainstPandoc, LayoutFormulasAsWordWritesThem) {
  const char* const kAlignment =
      "\"&\" in an equation-array row is an alignment point that splits the row into cells; pandoc keeps it as "
      "a literal character";
  expect_same_as_pandoc(
      "word_layout.docx", "word_layout.pandoc.html",
      {
          {0, "mtd( mi\"x\" mo\",\" mi\"&\" mi\"x\" mo\"≥\" mn\"0\" )",
           "mtd( mi\"x\" mo\",\" ) mtd( mi\"x\" mo\"≥\" mn\"0\" )", kAlignment},
          {0, "mtd( mo\"−\" mi\"x\" mo\",\" mi\"&\" mi\"x\" mo\"<\" mn\"0\" )",
           "mtd( mo\"−\" mi\"x\" mo\",\" ) mtd( mi\"x\" mo\"<\" mn\"0\" )", kAlignment},
          {0, "mtd( mn\"0\" mo\",\" mi\"&\" mi\"x\" mo\"=\" mi\"π\" )",
           "mtd( mn\"0\" mo\",\" ) mtd( mi\"x\" mo\"=\" mi\"π\" )", kAlignment},
          {2, "mtext\" under \"", "mtext\"\u00a0under\u00a0\"", kEdgeSpaces},
          {2, "mtext\" except when \"", "mtext\"\u00a0except when\u00a0\"", kEdgeSpaces},
          {2, "mtext\" is less than \"", "mtext\"\u00a0is less than\u00a0\"", kEdgeSpaces},
          {4, "mi\".\" mi\".\" mi\".\"", "mo\"...\"", "three full stops are one ellipsis; pandoc keeps three"},
          {4, "mi\"/\"", "mo\"/\"", kUnspaced},
          {4, "mi\"…\"", "mo\"…\"", kUnspaced},
          {5, "mo\"↑\" mo\"↑\"", "mo\"↑\" mrow( ) mo\"↑\"",
           "an empty part of a delimiter stays a part between its separators; pandoc leaves it out"},
          {5, "mo\"+\" mo\"∥\"", "mo\"+\" mrow( ) mo\"‖\"",
           "the same, and the separator is the character Word stores (U+2016); pandoc turns it into U+2225"},
          {9, "mi\"&\"", "mo\"&\"", "a literal ampersand is punctuation, an operator, for us"},
          {10, "mo\"∥\" mfrac( mi\"a\" mi\"b\" ) mo\"∥\" mo\"⌈\"", "mo\"‖\" mfrac( mi\"a\" mi\"b\" ) mo\"‖\" mo\"⌈\"",
           "the fence is the character Word stores (U+2016); pandoc turns it into U+2225 PARALLEL TO"},
      });
}

// The same rules on formulas typed in TeX, as pandoc writes them.
TEST(OmmlAgainstPandoc, LayoutFormulasWrittenFromTex) {
  expect_same_as_pandoc("tex_layout.docx", "tex_layout.pandoc.html",
                        {
                            {2, "mtext\" under \"", "mtext\"\u00a0under\u00a0\"", kEdgeSpaces},
                            {2, "mtext\" except when \"", "mtext\"\u00a0except when\u00a0\"", kEdgeSpaces},
                            {2, "mtext\" is less than \"", "mtext\"\u00a0is less than\u00a0\"", kEdgeSpaces},
                            {5, "mi\"…\"", "mo\"…\"", kUnspaced},
                        });
}

}  // namespace
}  // namespace larkspan::opc
