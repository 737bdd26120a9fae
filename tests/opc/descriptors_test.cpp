/*
 * Checks how the children of a document body turn into descriptors (position, text, table flag,
 * image flag, element pointer) and which texts the question-start pattern accepts. The small cases
 * parse a snippet of body markup and hand its child elements to build_descriptors; the last test
 * chains both steps on a real .docx, feeding descriptor texts to the pattern. The element pointers
 * lead into the parsed tree, so the document or reader must stay alive while descriptors are read.
 */
#include "larkspan/opc/descriptors.h"

#include <gtest/gtest.h>

#include "larkspan/opc/namespaces.h"
#include "larkspan/opc/package.h"
#include "larkspan/opc/xml.h"
#include "opc_test_util.h"

namespace larkspan::opc {
namespace {

std::string row(int cells) {
  std::string r = "<w:tr>";
  for (int i = 0; i < cells; ++i) r += "<w:tc><w:p><w:r><w:t>c</w:t></w:r></w:p></w:tc>";
  return r + "</w:tr>";
}

XmlDocument body(const std::string& inner) {
  return XmlDocument::parse(testutil::w_document(inner));
}
// The nodes belong to `doc`, which must outlive the returned vector.
std::vector<xmlNode*> children(const XmlDocument& doc) {
  return element_children(first_child(doc.root(), W_URI, "body"));
}

TEST(Descriptors, ParagraphTableAndClosingSectPr) {
  XmlDocument doc = body("<w:p><w:r><w:t>1. 题干</w:t></w:r></w:p><w:tbl>" + row(4) + row(4) + row(4) +
                         "</w:tbl><w:sectPr/>");
  auto d = detail::build_descriptors(children(doc));
  // Three children give two descriptors: the closing sectPr gets none.
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].index, 0);
  EXPECT_EQ(d[0].text, "1. 题干");
  EXPECT_FALSE(d[0].is_table);
  EXPECT_EQ(d[1].index, 1);
  EXPECT_EQ(d[1].text, "[TABLE:3x4]");
  EXPECT_TRUE(d[1].is_table);
  // Compares addresses: the descriptor points at the node in the tree, not at a copy.
  EXPECT_EQ(d[1].elem, children(doc)[1]);
}

TEST(Descriptors, IndexKeepsInputPositionAfterSectPr) {
  XmlDocument doc = body("<w:sectPr/><w:p/><w:sdt><w:sdtPr/></w:sdt>");
  auto d = detail::build_descriptors(children(doc));
  ASSERT_EQ(d.size(), 2u);
  // The skipped sectPr still uses up position 0, so an index can be applied to the original child
  // list.
  EXPECT_EQ(d[0].index, 1);
  EXPECT_EQ(d[0].text, "");
  EXPECT_EQ(d[1].index, 2);
  EXPECT_EQ(d[1].text, "[sdt]");
}

TEST(Descriptors, TextsAndFlags) {
  struct Case {
    std::string xml;
    std::string text;
    bool table;
    bool image;
  };
  // Rows of 2 and 3 cells read as 2x2: the column count agrees with the first row, not the widest.
  // Formula text stays out of the descriptor's text, so a paragraph with only a formula has an
  // empty one.
  const Case cases[] = {
      {"<w:tbl>" + row(2) + row(3) + "</w:tbl>", "[TABLE:2x2]", true, false},
      {"<w:tbl><w:tblPr/></w:tbl>", "[TABLE:0x0]", true, false},
      {"<w:p><w:r><w:drawing><wp:inline><a:graphic><a:graphicData><pic:pic/></a:graphicData></a:graphic>"
       "</wp:inline></w:drawing></w:r></w:p>",
       "", false, true},
      {"<w:p><m:oMath><m:r><m:t>x</m:t></m:r></m:oMath></w:p>", "", false, false},
      {"<w:sdt><w:sdtContent><w:p><w:r><w:t>控件内</w:t></w:r></w:p></w:sdtContent></w:sdt>", "控件内", false,
       false},
      {"<v:shape/>", "[{urn:schemas-microsoft-com:vml}shape]", false, false},
      {"<w:bookmarkStart w:id=\"0\"/>", "[bookmarkStart]", false, false},
  };
  for (const auto& c : cases) {
    XmlDocument doc = body(c.xml);
    auto d = detail::build_descriptors(children(doc));
    ASSERT_EQ(d.size(), 1u) << c.xml;
    EXPECT_EQ(d[0].text, c.text) << c.xml;
    EXPECT_EQ(d[0].is_table, c.table) << c.xml;
    EXPECT_EQ(d[0].has_image, c.image) << c.xml;
  }
}

TEST(Descriptors, QuestionStartPattern) {
  struct Case {
    const char* text;
    int group;          // capturing group that holds the number; 0: match without group; -1: no match
    const char* value;  // the number's text
  };
  // "12.5 千克" yields 12, so a decimal at the start of a line counts as a number. "答案 1." fails
  // because its number comes later in the line, while "2." after a line feed matches.
  const Case cases[] = {
      {"1. 题", 1, "1"},      {"1．题", 1, "1"},      {"1、题", 1, "1"},     {"１．全角", 1, "１"},
      {"12.5 千克", 1, "12"}, {"（1）题", 2, "1"},    {"(3) 题", 2, "3"},    {"第1题", 3, "1"},
      {"第 12 题", 3, "12"},  {"1 题", 3, "1"},       {"题1", 4, "1"},       {"一、选择题", 5, "一"},
      {"十二．x", 5, "十二"}, {"（一）", 6, "一"},    {"(十二)", 6, "十二"}, {"①", 0, ""},
      {"  ⑫ 末", 0, ""},      {"1) 题", 7, "1"},      {"2）题", 7, "2"},     {"A. 选项", -1, ""},
      {"答案 1.", -1, ""},
      {"第二行\n2. 题", 1, "2"},
  };
  const Regex& re = RE_QUESTION_START();
  for (const auto& c : cases) {
    auto m = re.search(c.text);
    if (c.group < 0) {
      EXPECT_FALSE(m) << c.text;
      continue;
    }
    ASSERT_TRUE(m) << c.text;
    // Exactly one group may be set, or none for circled digits; callers tell the numbering style
    // by it.
    for (int g = 1; g <= 7; ++g) EXPECT_EQ(m->matched(g), g == c.group) << c.text << " group " << g;
    if (c.group > 0) {
      EXPECT_EQ(m->str(c.group), c.value) << c.text;
    }
  }
}

// The question document made by pandoc: numbers written as "1\." survive as
// literal text, the section headings, the picture and the formula are seen.
TEST(Descriptors, PandocQuestionDocument) {
  DocxExtractor reader(testutil::fixture("pandoc_questions.docx"));
  reader.open();
  auto d = detail::build_descriptors(reader.get_body_children());
  std::vector<std::string> starts;
  bool image_question = false, formula_stem = false;
  for (const auto& x : d) {
    // At most one of groups 1 and 5 is set, so joining them gives its number. A match through
    // another group would add an empty string and fail the comparison below.
    if (auto m = RE_QUESTION_START().search(x.text)) starts.push_back(m->str(1) + m->str(5));
    if (x.has_image && x.text.empty()) image_question = true;
    // The walk returns false once the callback does, so the negation means a math node was found.
    if (x.text.rfind("1. 下列各数中最大的是", 0) == 0)
      formula_stem = !for_each_descendant(x.elem, [](xmlNode* n) { return ns_uri(n) != M_URI; });
  }
  EXPECT_EQ(starts, (std::vector<std::string>{"一", "1", "2", "二", "3"}));
  EXPECT_TRUE(image_question);
  EXPECT_TRUE(formula_stem);
  EXPECT_EQ(d.back().text.rfind("【解析】", 0), 0u);
  EXPECT_TRUE(d.back().has_image);
}

}  // namespace
}  // namespace larkspan::opc
