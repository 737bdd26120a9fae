/*
 * Checks how question fragments are tidied and labelled before they go into a paper. Each fragment
 * is parsed into elements, passed to one helper from detail, and read back by its joined text or
 * by child position. Stem numbers and labels are changed inside the tree itself, while the
 * metadata filter returns the paragraphs it keeps.
 */
#include <gtest/gtest.h>

#include "larkspan/word_gen/cleanup.h"
#include "larkspan/word_gen/elements.h"
#include "larkspan/word_gen/fragments.h"
#include "docx_util.h"

namespace larkspan::word_gen {
namespace {

std::string runs_text(const Element& e) {
  std::string out;
  e.walk([&](const Element& x) {
    if (x.tag == W + "t") out += x.text;
  });
  return out;
}

struct StemCase {
  const char* stem;
  const char* kept;
};

TEST(StemNumber, RemovesOnlyTheQuestionNumber) {
  // The mark after the digits decides. A digit behind that mark makes it a decimal or a time, so
  // 3.14 and 10:30 stay while "8:计算" loses "8:". A space alone is no mark, and 题 after a bare
  // number isn't one either: "10题中" stays, "第3题" goes.
  const StemCase cases[] = {
      // Question numbers, as documents write them.
      {"  3、已知…", "已知…"},
      {"第3题：已知…", "：已知…"},
      {"第 12 题．已知", "已知"},
      {"题1.已知…", "已知…"},
      {"２．已知…", "已知…"},
      {"12 、已知…", "已知…"},
      {"12．已知", "已知"},
      {"5. 下列说法", "下列说法"},
      {"7）下列说法", "下列说法"},
      {"7) 下列说法", "下列说法"},
      {"8:计算", "计算"},
      {"\u3000９．计算", "计算"},
      {"(1)已知…", "(1)已知…"},
      {"已知…", "已知…"},
      // A count, a year, a unit, a decimal or a time begins the stem's own text.
      {"10 以内的质数有几个", "10 以内的质数有几个"},
      {"3 个苹果平均分给 2 人", "3 个苹果平均分给 2 人"},
      {"2023 年某市的人口", "2023 年某市的人口"},
      {"2023年某市的人口", "2023年某市的人口"},
      {"5 cm 长的线段", "5 cm 长的线段"},
      {"100 米赛跑", "100 米赛跑"},
      {"2问题是…", "2问题是…"},
      {"10题中至少答对几题", "10题中至少答对几题"},
      {"3.14 是圆周率的近似值", "3.14 是圆周率的近似值"},
      {"0.5 mol 氧气", "0.5 mol 氧气"},
      {"10:30 出发", "10:30 出发"},
      {"10：30 出发", "10：30 出发"},
      {"7.5．下列", "7.5．下列"},
  };
  for (const auto& c : cases) {
    auto elems = detail::extract_body_elements(testing::para(c.stem));
    detail::strip_stem_number(elems);
    EXPECT_EQ(runs_text(*elems[0]), c.kept) << c.stem;
  }
}

TEST(StemNumber, NumberAcrossRunsAndInTables) {
  std::string ns = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";
  auto elems = detail::extract_body_elements("<w:p " + ns +
                                      "><w:r><w:t>12</w:t></w:r><w:r><w:t>．</w:t></w:r><w:r><w:t>题干</w:t></w:r></w:p>");
  detail::strip_stem_number(elems);
  // The number and its mark are blanked in place. Their runs stay in the paragraph, so the
  // positions of later runs don't shift.
  ASSERT_EQ(elems[0]->children.size(), 3u);
  EXPECT_EQ(elems[0]->children[0]->children[0]->text, "");
  EXPECT_EQ(elems[0]->children[1]->children[0]->text, "");
  EXPECT_EQ(elems[0]->children[2]->children[0]->text, "题干");

  auto tbl = detail::extract_body_elements("<w:tbl " + ns + "><w:tr><w:tc><w:p><w:r><w:t>1.表格</w:t></w:r></w:p></w:tc></w:tr></w:tbl>");
  detail::strip_stem_number(tbl);
  EXPECT_EQ(runs_text(*tbl[0]), "表格");
}

TEST(MetadataTags, CutsFromTheFirstTagParagraph) {
  auto three = detail::extract_body_elements(testing::para("题干") + testing::para("【答案】B") + testing::para("后文"));
  // The cut runs from the tagged paragraph to the end, so the untagged 后文 goes as well.
  EXPECT_EQ(detail::strip_metadata_paragraphs(three).size(), 1u);
  // Full-width and plain spaces before the tag don't hide it. With the tag in the first paragraph,
  // nothing is left.
  auto lead = detail::extract_body_elements(testing::para("　 【题型】选择题") + testing::para("题干"));
  EXPECT_TRUE(detail::strip_metadata_paragraphs(lead).empty());
  // Three near misses: a bracketed word that isn't a metadata tag, a space inside the bracket, and
  // a tag that doesn't open its paragraph.
  for (const char* keep : {"【题目】x", "【 答案】x", "题干【答案】"}) {
    auto e = detail::extract_body_elements(testing::para("a") + testing::para(keep));
    EXPECT_EQ(detail::strip_metadata_paragraphs(e).size(), 2u) << keep;
  }
}

TEST(Labels, GoAfterParagraphProperties) {
  // The style gives the paragraph a pPr, which must remain the first child, so the label's run
  // lands at index 1.
  auto p = detail::make_paragraph("内容", false, 24, "S");
  detail::prepend_label_to_p(*p, "【答案】", 24);
  const Element& run = *p->children[1];
  EXPECT_EQ(run.children[1]->text, "【答案】");
  const Element& rpr = *run.children[0];
  ASSERT_EQ(rpr.children.size(), 4u);
  // The size is written twice, in the last two run properties. Word counts it in half-points, so
  // 24 is 12 pt.
  EXPECT_EQ(rpr.children[2]->get_or(W + "val"), "24");
  EXPECT_EQ(rpr.children[3]->get_or(W + "val"), "24");
  auto empty = new_element(W + "p");
  // Without a pPr the label becomes the first child, and with no size given it takes 20.
  detail::prepend_label_to_p(*empty, "【解析】");
  ASSERT_EQ(empty->children.size(), 1u);
  EXPECT_EQ(empty->children[0]->children[0]->children[2]->get_or(W + "val"), "20");
  auto tbl = new_element(W + "tbl");
  // A table can't hold a run directly, so the call leaves it untouched.
  detail::prepend_label_to_p(*tbl, "x");
  EXPECT_TRUE(tbl->children.empty());
}

TEST(PlainText, JoinsTrimmedRuns) {
  EXPECT_EQ(detail::extract_text_from_opc(""), "");
  // Each text is trimmed and then joined without a separator, even across paragraphs.
  EXPECT_EQ(detail::extract_text_from_opc(testing::para(" A ") + testing::para("B ")), "AB");
}

}  // namespace
}  // namespace larkspan::word_gen
