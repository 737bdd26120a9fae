#include "larkspan/opc/question_split.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "larkspan/opc/fragment.h"
#include "larkspan/opc/parallel.h"
#include "split_test_util.h"

namespace larkspan::opc {
namespace {

using namespace splittest;

struct RangeCase {
  const char* body;
  std::vector<QuestionRange> ranges;
  bool require_number = false;
};

TEST(QuestionBoundaries, Table) {
  const std::string long21 = "已知函数f(x)=x+1，求值并说明理由。";  // 21 characters
  const std::string long20 = "已知函数f(x)=x+1，求值并说明理由";    // 20 characters
  const RangeCase cases[] = {
      {"1.题干一 / 【题型】选择题 / 【答案】A / 【解析】略 / 2.题干二 / 【答案】B", {{0, 3, "1"}, {4, 5, "2"}}},
      {"1．甲 / 1、乙 / （1）丙 / 第1题 丁 / 1 题 戊", {{0, 0, "1"}, {1, 2, "1"}, {3, 3, "1"}, {4, 4, "1"}}},
      {"题1 甲 / 題2 繁体 / 一、选择题 / （一）小节 / １．全角", {{0, 0, "1"}, {1, 1, "2"}, {2, 3, "一", true}, {4, 4, "１"}}},
      {"A. 不是题号 / B. 也不是", {}},
      // 1) numbers a question at the top level; inside another it is a sub-item
      {"1) 问一 / 【答案】甲 / 2) 问二", {{0, 1, "1"}, {2, 2, "2"}}},
      {"1.题干 / 1) 甲 / 2) 乙 / 【答案】A", {{0, 3, "1"}}},
      {"(1)题干 / 1) 甲 / 2) 乙", {{0, 2, "1"}}},
      {"1) 题干 / (1) 小问 / (2) 小问 / 2) 下一题", {{0, 2, "1"}, {3, 3, "2"}}},
      {"1) 题干 / 1)【答案】A", {{0, 0, "1"}}},
      // a heading stays one whatever follows it: its title names a type, a
      // 【题型】 line of its own and a number follow it, or questions (1) or
      // 1) follow it, each with its own answer
      {"二、填空题 / （1）问一 / 【答案】甲 / （2）问二 / 【答案】乙", {{0, 0, "二", true}, {1, 2, "1"}, {3, 4, "2"}}},
      {"二、填空题 / 1) 问一 / 2) 问二", {{0, 0, "二", true}, {1, 1, "1"}, {2, 2, "2"}}},
      {"二、填空题 / 本题共2小题 / （1）问一", {{0, 1, "二", true}, {2, 2, "1"}}},
      {"二、阅读理解 / （1）问一 / 【答案】甲 / （2）问二 / 【答案】乙", {{0, 0, "二", true}, {1, 2, "1"}, {3, 4, "2"}}},
      {"二、阅读理解 / 1) 问一 / 1)【答案】甲 / 2) 问二 / 2)【答案】乙", {{0, 0, "二", true}, {1, 2, "1"}, {3, 4, "2"}}},
      {"二、填空题 / （1）问一 / （1）【答案】甲 / （2）问二 / （2）【答案】乙", {{0, 0, "二", true}, {1, 2, "1"}, {3, 4, "2"}}},
      {"二、填空题 / （1）问一 / （2）问二 / （1）【答案】甲 / （2）【答案】乙", {{0, 0, "二", true}, {1, 1, "1"}, {2, 2, "2"}}},
      {"二、阅读 / 【题型】选择题 / （1）问一 / 【答案】A", {{0, 1, "二", true}, {2, 3, "1"}}},
      {"二、计算 / （1）1+1=？【答案】2 / （2）2+2=？【答案】4", {{0, 0, "二", true}, {1, 1, "1"}, {2, 2, "2"}}},
      {"二、口算 / （1）1+1=？【答案】2 / （2）2+2=？【答案】4", {{0, 0, "二", true}, {1, 1, "1"}, {2, 2, "2"}}},
      // ... but the sub-questions of one question stay in it
      {"二、阅读理解 / （1）问一 / （2）问二 / 【答案】甲乙", {{0, 3, "二"}}},
      {"二、阅读理解 / （1）问一 / 【答案】甲 / （2）问二", {{0, 3, "二"}}},
      {"一、阅读下面的材料 / 材料 / （1）问一 / 【答案】甲 / （2）问二 / 【答案】乙", {{0, 5, "一"}}},
      {"一、下列哪个是质数 / 【题型】选择题 / A. 2 B. 4 / 【答案】A", {{0, 3, "一"}}},
      {"一、计算下列各题 / （1）1+2 / （2）3+4 / 【答案】3；7", {{0, 3, "一"}}},
      {"一百、选择题 / （1）问一", {{0, 1, "一百"}}},
      {"1.5 千克的物体", {{0, 0, "1"}}},
      // sub-items of a question numbered 1. stay in it; (2) after (1) opens one
      {"1.题干 / (1)问一 / (2)问二", {{0, 2, "1"}}},
      {"(1)问一 / (2)问二", {{0, 0, "1"}, {1, 1, "2"}}},
      {"3.题干 / （二）填空题 / 4.下一题", {{0, 1, "3"}, {2, 2, "4"}}},
      {"（二）填空题 / 4.下一题", {{0, 0, "二", true}, {1, 1, "4"}}},
      {"(5)题干 / （二）填空题", {{0, 0, "5"}, {1, 1, "二", true}}},
      // the answer key at the end is cut off
      {"1.题干 / 【答案】A / 1.【答案】A / 2.【答案】B / 3.题干三", {{0, 1, "1"}}},
      {"1.题干 / 【答案】A / 1．【解析】略", {{0, 1, "1"}}},
      {"1.题干 / ①【答案】A", {{0, 1, "1"}}},
      // sub-item answer lines inside a question do not start an answer key
      {"1.阅读材料 / (1)问一 / (1)【答案】甲 / ①【答案】乙 / （二）【解析】丙 / 2.下一题",
       {{0, 4, "1"}, {5, 5, "2"}}},
      {"(1)【答案】甲 / 2.下一题", {}},
      {"1.题 / 已知函数f(x)=x+1，求值并说明理由。 / (1)【答案】甲 / 2.下一题", {{0, 0, "1"}, {1, 2, ""}, {3, 3, "2"}}},
      // a (1)【答案】 under a question numbered (1) is a key line
      {"(1)题干 / (1)【答案】A", {{0, 0, "1"}}},
      {"①【答案】A / 1.题干", {}},
      // a second 【题型】 line opens the next question
      {"1.题 / 【题型】选择题 / 【答案】A / 【题型】填空题 / 第二题 / 【答案】B", {{0, 2, "1"}, {3, 5, ""}}},
      {"1.题 / 【题型】选择题 / 【题型】填空题", {{0, 1, "1"}, {2, 2, ""}}, true},
      {"1.题 / 【type】a / 【type】b", {{0, 1, "1"}, {2, 2, ""}}},
      {"1.题 / 【Type】a / 【Type】b", {{0, 2, "1"}}},
      {"1.题 / 【题型】 / 【题型】", {{0, 2, "1"}}},
      {"【题型】选择题 / 【题型】填空题", {}},
      // questions without a number
      {"题干 / 【答案】A", {}},
  };
  for (const auto& c : cases) {
    Body b = parse_body(paras(c.body));
    QuestionSplitter s(false, c.require_number);
    auto ranges = s.find_question_boundaries(QuestionSplitter::build_descriptors(b.children));
    ASSERT_EQ(ranges.size(), c.ranges.size()) << c.body;
    for (size_t i = 0; i < ranges.size(); ++i) {
      EXPECT_EQ(ranges[i].start, c.ranges[i].start) << c.body << " #" << i;
      EXPECT_EQ(ranges[i].end, c.ranges[i].end) << c.body << " #" << i;
      EXPECT_EQ(ranges[i].number, c.ranges[i].number) << c.body << " #" << i;
      EXPECT_EQ(ranges[i].heading, c.ranges[i].heading) << c.body << " #" << i;
    }
  }
  // the long stem-like paragraph rule
  struct Long {
    std::string body;
    size_t count;
    bool require_number;
  } longs[] = {
      {"1.题 / " + long21, 2, false},
      {"1.题 / " + long20, 1, false},
      {"1.题 / " + long21, 1, true},
      {"1.题 / 【题型】选择题 / " + long21, 1, false},
      {"1.题 / 若[图]中函数f(x)=x+1，求f(2)的值并说明理由。", 1, false},
      {"1.题 / 已知函数【f(x)=x+1】，求f(2)的值并说明理由。", 1, false},
      {"1.题 / 下列说法中正确的是哪一个选项呢请选出来吧！", 2, false},
      {"1.题 / 下列说法中正确的是哪一个选项呢请选出来吧", 1, false},
      // a question that has no stem text yet is not split by a long paragraph
      {"1. / " + long21, 1, false},
      {"1.【题型】选择题 / " + long21, 1, false},
      {"1.题 / 【答案】A / 【题型】选择题 / 【题型】填空题 / " + long21, 2, false},
  };
  for (const auto& c : longs) {
    Body b = parse_body(paras(c.body));
    QuestionSplitter s(false, c.require_number);
    auto ranges = s.find_question_boundaries(QuestionSplitter::build_descriptors(b.children));
    EXPECT_EQ(ranges.size(), c.count) << c.body;
    if (c.count == 2) {
      EXPECT_EQ(ranges[1].number, "");
    }
  }
}

TEST(QuestionBoundaries, ATableNeverOpensAQuestionAndTheLastQuestionRunsToTheEnd) {
  Body b = parse_body({"1.题干", "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>已知函数f(x)=x+1，求f(2)的值并说明理由。</w:t></w:r></w:p></w:tc></w:tr></w:tbl>",
                       "<w:sectPr/>"});
  QuestionSplitter s;
  auto d = QuestionSplitter::build_descriptors(b.children);
  ASSERT_EQ(d.size(), 2u);
  auto ranges = s.find_question_boundaries(d);
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ranges[0].end, 1u);
}

TEST(QuestionSplit, SectionHeadingsAreDroppedAndPassTheirTypeOn) {
  Body b = parse_body(paras(
      "一、选择题 / 1.下列数中最大的是 / 【答案】D / 2.计算后选出正确的一项 / 【答案】C / 3.题干 / 【题型】填空题 / 【答案】x / "
      "二、判断题 / 4.地球是圆的 / 【答案】对"));
  QuestionSplitter s;
  auto qs = s.split(b.children);
  ASSERT_EQ(qs.size(), 4u);
  EXPECT_EQ(qs[0].number, "1");
  EXPECT_EQ(qs[0].question_type.value_or(""), "选择题");
  // 计算 would guess 计算题: the heading's type wins over a keyword guess
  EXPECT_EQ(qs[1].question_type.value_or(""), "选择题");
  // a 【题型】 line wins over the heading
  EXPECT_EQ(qs[2].question_type.value_or(""), "填空题");
  EXPECT_EQ(qs[3].question_type.value_or(""), "判断题");
  EXPECT_EQ(s.section_type(), "判断题");
  EXPECT_TRUE(s.warnings().empty());
}

// A question whose number stands alone before its tag lines has an empty
// stem: the preview says so, since the paper would print a bare number. A
// stem of a formula or a picture alone is not empty.
TEST(QuestionSplit, AnEmptyStemIsNamed) {
  Body b = parse_body(paras("1.有题干 / 【答案】A / 2. / 【答案】B"));
  QuestionSplitter s;
  auto qs = s.split(b.children);
  ASSERT_EQ(qs.size(), 2u);
  ASSERT_EQ(s.warnings().size(), 1u);
  EXPECT_EQ(s.warnings()[0], "第 2 题（#2）的题干为空（题号后没有题目文字、公式或图片），导入后试卷上只有题号");

  Body math = parse_body({"<w:p><w:r><w:t>1.</w:t></w:r><m:oMath><m:r><m:t>x</m:t></m:r></m:oMath></w:p>", "【答案】A"});
  QuestionSplitter with_formula;
  EXPECT_EQ(with_formula.split(math.children).size(), 1u);
  EXPECT_TRUE(with_formula.warnings().empty());
}

TEST(QuestionSplit, WhatIsNotAHeading) {
  struct Case {
    const char* body;
    size_t questions;
  } cases[] = {
      {"一、选择题 / 1.题", 1},
      {"一、选择题 / （本题共3小题） / 1.题", 1},
      {"一、阅读理解 / 说明一 / 说明二 / 1.题", 2},  // three elements below a title naming no type
      {"一、选择题 / 【答案】A / 1.题", 2},          // an answer
      {"一、选择题 / 【解析】略 / 1.题", 2},         // an analysis
      {"一百、选择题 / 1.题", 2},                    // 百 is not a heading number
      {"三、解答题（本大题共2小题） / 1.题", 1},
  };
  for (const auto& c : cases) {
    Body b = parse_body(paras(c.body));
    QuestionSplitter s;
    EXPECT_EQ(s.split(b.children).size(), c.questions) << c.body;
  }
  Body note = parse_body(paras("一、阅读理解 / 1) 下列说法正确的是 / 2.题"));
  QuestionSplitter with_note;
  EXPECT_EQ(with_note.split(note.children).size(), 1u);
  ASSERT_EQ(with_note.warnings().size(), 1u);
  EXPECT_EQ(with_note.warnings()[0], "区域标题“一、阅读理解”后的段落“1) 下列说法正确的是”随标题一并跳过，未导入");
  std::string table = "<w:tbl><w:tr><w:tc><w:p/></w:tc></w:tr></w:tbl>";
  Body with_table = parse_body({"一、阅读理解", table, "1.题"});
  QuestionSplitter s;
  EXPECT_EQ(s.split(with_table.children).size(), 2u);
  Body long_stem = parse_body({"一、选择题" + std::string(2100, 'x'), "1.题"});
  QuestionSplitter s2;
  EXPECT_EQ(s2.split(long_stem.children).size(), 2u);
}

TEST(QuestionSplit, AnswerKeyCutOffIsNamedInWarnings) {
  Body b = parse_body(paras("试卷标题 / 1.题干一 / 【答案】A / 2.题干二 / 参考答案如下 / 1.【答案】A / 2.【答案】B"));
  QuestionSplitter s;
  auto qs = s.split(b.children);
  ASSERT_EQ(qs.size(), 2u);
  EXPECT_EQ(qs[1].cached_stem_text_, "题干二\n参考答案如下");
  auto w = s.warnings();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_NE(w[0].find("第一道题之前的 1 段内容"), std::string::npos) << w[0];
  EXPECT_NE(w[1].find("从第 6 段"), std::string::npos) << w[1];
  EXPECT_NE(w[1].find("1.【答案】A"), std::string::npos) << w[1];
  EXPECT_NE(w[1].find("未导入"), std::string::npos) << w[1];
}

TEST(QuestionSplit, BodyLevelMarkersLeaveNoPlaceholderText) {
  Body b = parse_body({"1.题干", "<w:bookmarkStart w:id=\"0\" w:name=\"a\"/>", "<w:proofErr w:type=\"spellStart\"/>",
                       "<w:permStart w:id=\"1\"/>", "<w:permEnd w:id=\"1\"/>", "<w:bookmarkEnd w:id=\"0\"/>",
                       "【答案】A", "<w:bookmarkEnd w:id=\"2\"/>", "<w:sdt><w:sdtContent/></w:sdt>"});
  QuestionSplitter s;
  auto qs = s.split(b.children);
  ASSERT_EQ(qs.size(), 1u);
  EXPECT_EQ(qs[0].cached_stem_text_, "题干");
  EXPECT_EQ(qs[0].stem_text(), "题干");
  // an empty content control is content: it stays in the answer
  EXPECT_EQ(qs[0].answer_text(), "A");
  EXPECT_NE(qs[0].answer_opc.find("<w:sdt"), std::string::npos);
  EXPECT_EQ(qs[0].raw_tags_text.find("bookmark"), std::string::npos);
}

TEST(QuestionSplit, FormulasOnAnswerAndAnalysisLinesReachTheirSection) {
  const std::string formula = "<m:oMath><m:r><m:t>x=2</m:t></m:r></m:oMath>";
  Body b = parse_body({"1.题干", "<w:p><w:r><w:t>【答案】</w:t></w:r>" + formula + "</w:p>",
                       "<w:p><w:r><w:t>【解析】由</w:t></w:r>" + formula + "<w:r><w:t>可得。</w:t></w:r></w:p>",
                       "2.题干二", "阅读【材料一】后回答",
                       "<w:p><w:r><w:t>【知识点】</w:t></w:r>" + formula + "</w:p>",
                       "<w:p>" + formula + "<w:r><w:t>【答案】B</w:t></w:r></w:p>"});
  QuestionSplitter s;
  auto qs = s.split(b.children);
  ASSERT_EQ(qs.size(), 2u);
  EXPECT_NE(qs[0].answer_opc.find(formula), std::string::npos) << qs[0].answer_opc;
  EXPECT_EQ(qs[0].answer_opc.find("【答案】"), std::string::npos) << qs[0].answer_opc;
  EXPECT_NE(qs[0].analysis_opc.find("<w:t>由</w:t></w:r>" + formula + "<w:r><w:t>可得。</w:t>"), std::string::npos)
      << qs[0].analysis_opc;
  EXPECT_EQ(qs[0].cached_analysis_text_, "由可得。");
  // A formula before the tag, or on an information line, is still left out
  // and named; text before a tag too.
  EXPECT_EQ(qs[1].answer_opc.find("x=2"), std::string::npos) << qs[1].answer_opc;
  auto w = s.warnings();
  ASSERT_EQ(w.size(), 3u) << w[0];
  EXPECT_NE(w[0].find("“阅读”"), std::string::npos) << w[0];
  EXPECT_NE(w[1].find("第 2 题（#2）的标签行“【知识点】”中的公式或图片"), std::string::npos) << w[1];
  EXPECT_NE(w[2].find("“【答案】B”中的公式或图片"), std::string::npos) << w[2];
  EXPECT_EQ(qs[1].tags, (Json{{"材料一", "后回答"}}));
}

TEST(QuestionSplit, SubItemAnswersAllReachTheAnswer) {
  Body b = parse_body(paras("1.阅读材料 / (1)问一 / (2)问二 / (1)【答案】甲 / (2)【答案】乙 / 2.下一题 / 【答案】丙"));
  QuestionSplitter s;
  auto qs = s.split(b.children);
  ASSERT_EQ(qs.size(), 2u);
  EXPECT_EQ(qs[0].answer_text(), "(1)甲\n(2)乙");
  EXPECT_EQ(qs[0].answer_opc, body_fragment("(1)甲") + body_fragment("(2)乙"));
  EXPECT_EQ(qs[1].answer_text(), "丙");
  EXPECT_TRUE(s.warnings().empty()) << s.warnings().front();
}

TEST(QuestionSplit, ANumberLineCarryingItsTypeCountsAsItsTypeLine) {
  Body b = parse_body(paras("1．【题型】单选题 / 偶数是（　　） / 【答案】B / 【题型】多选题 / 质数是（　　） / 【答案】AB"));
  QuestionSplitter s;
  auto qs = s.split(b.children);
  ASSERT_EQ(qs.size(), 2u);
  EXPECT_EQ(qs[0].question_type.value_or(""), "单选题");
  EXPECT_EQ(qs[0].answer_text(), "B");
  EXPECT_EQ(qs[1].question_type.value_or(""), "多选题");
  EXPECT_EQ(qs[1].stem_text(), "质数是（　　）");
  EXPECT_EQ(qs[1].answer_text(), "AB");
}

// A long document is read several ranges at a time: every question, its
// fragments, the types headings pass on and the warnings come out as they do
// for the same content split piece by piece, in document order.
TEST(QuestionSplit, ALongDocumentSplitsAsItsPiecesDo) {
  const std::string formula = "<m:oMath><m:r><m:t>x=2</m:t></m:r></m:oMath>";
  auto piece = [&](int i) {
    std::vector<std::string> p = {"<w:p><w:r><w:t>" + std::to_string(2 * i + 1) + ".题干" + std::to_string(i) +
                                      "</w:t></w:r></w:p>",
                                  "<w:p><w:r><w:t>【答案】</w:t></w:r>" + formula + "</w:p>",
                                  "<w:p><w:r><w:t>【解析】由</w:t></w:r>" + formula + "<w:r><w:t>可得。</w:t></w:r></w:p>",
                                  std::to_string(2 * i + 2) + ".计算题干二", "阅读【材料一】后回答",
                                  "<w:p>" + formula + "<w:r><w:t>【答案】B</w:t></w:r></w:p>"};
    if (i == 0) p.insert(p.begin(), "一、选择题");
    if (i == 150) p.insert(p.begin(), "二、判断题");
    return p;
  };
  constexpr int kPieces = 300;
  std::vector<std::string> all;
  std::vector<ParsedQuestion> expected;
  std::vector<std::string> expected_warnings;
  std::string section;
  for (int i = 0; i < kPieces; ++i) {
    auto p = piece(i);
    all.insert(all.end(), p.begin(), p.end());
    if (i == 0) section = "选择题";
    if (i == 150) section = "判断题";
    Body b = parse_body(i == 0 || i == 150 ? p : [&] {
      auto q = p;
      q.insert(q.begin(), section == "选择题" ? "一、选择题" : "二、判断题");
      return q;
    }());
    QuestionSplitter s;
    for (auto& q : s.split(b.children)) expected.push_back(std::move(q));
    for (const auto& w : s.warnings()) expected_warnings.push_back(w);
  }
  Body b = parse_body(all);
  QuestionSplitter s;
  auto qs = s.split(b.children);
  ASSERT_EQ(qs.size(), expected.size());
  ASSERT_EQ(qs.size(), 2u * kPieces);
  for (size_t k = 0; k < qs.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(qs[k].number, std::to_string(k + 1));
    EXPECT_EQ(qs[k].number, expected[k].number);
    EXPECT_EQ(qs[k].stem_opc, expected[k].stem_opc);
    EXPECT_EQ(qs[k].answer_opc, expected[k].answer_opc);
    EXPECT_EQ(qs[k].analysis_opc, expected[k].analysis_opc);
    EXPECT_EQ(qs[k].full_opc, expected[k].full_opc);
    EXPECT_EQ(qs[k].stem_text(), expected[k].stem_text());
    EXPECT_EQ(qs[k].analysis_text(), expected[k].analysis_text());
    EXPECT_EQ(qs[k].question_type, expected[k].question_type);
    EXPECT_EQ(qs[k].tags, expected[k].tags);
    if (k > 0) {
      EXPECT_GT(qs[k].source_line, qs[k - 1].source_line);
    }
  }
  EXPECT_EQ(qs[299].question_type.value_or(""), "选择题");
  EXPECT_EQ(qs[300].question_type.value_or(""), "判断题");
  // Two warnings a piece, named by the question's place in the whole document.
  auto w = s.warnings();
  ASSERT_EQ(w.size(), expected_warnings.size());
  for (size_t k = 0; k < w.size(); ++k) {
    const size_t question = 2 * (k / 2) + 2;
    const std::string place = "第 " + std::to_string(question) + " 题（#" + std::to_string(question) + "）";
    EXPECT_NE(w[k].find(place), std::string::npos) << k << ": " << w[k];
  }
}

// Every index once; a failure is the one a loop in order would meet first.
TEST(QuestionSplit, WorkSpreadOverThreadsKeepsTheFirstFailure) {
  for (size_t n : {size_t{0}, size_t{5}, size_t{1000}}) {
    std::vector<int> seen(n, 0);
    for_each_index(n, [&](size_t i) { ++seen[i]; });
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<std::ptrdiff_t>(n));
  }
  try {
    for_each_index(1000, [](size_t i) {
      if (i == 900 || i == 400) throw std::runtime_error(std::to_string(i));
    });
    ADD_FAILURE() << "no failure passed on";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "400");
  }
}

// A document for editing one question: the whole body is that question,
// whether it carries a number or not; without the setting the unnumbered one
// yields nothing and the numbered one splits.
TEST(QuestionSplit, ASingleQuestionDocumentIsReadWhole) {
  const std::string formula = "<w:p><m:oMath><m:r><m:t>x=2</m:t></m:r></m:oMath></w:p>";
  struct Case {
    std::vector<std::string> body;
    size_t split_normally;
    std::string number, stem, answer, analysis;
  };
  const Case cases[] = {
      {{"计算下式", formula, " ", "【题型】填空题", "【难度】中等", "【答案】", "2", "【解析】", "一加一"},
       0, "", "计算下式", "2", "一加一"},
      {{"3.求值如下", "1.先化简", "2.再代入", "【答案】", "5"}, 3, "3", "求值如下\n1.先化简\n2.再代入", "5", ""},
  };
  for (const auto& c : cases) {
    Body b = parse_body(c.body);
    EXPECT_EQ(QuestionSplitter().split(b.children).size(), c.split_normally) << c.body[0];
    QuestionSplitter s;
    s.set_single_question(true);
    auto qs = s.split(b.children);
    ASSERT_EQ(qs.size(), 1u) << c.body[0];
    EXPECT_EQ(qs[0].number, c.number);
    EXPECT_EQ(qs[0].stem_text(), c.stem) << c.body[0];
    EXPECT_EQ(qs[0].answer_text(), c.answer) << c.body[0];
    EXPECT_EQ(qs[0].analysis_text(), c.analysis) << c.body[0];
    EXPECT_TRUE(s.warnings().empty()) << s.warnings()[0];
  }
  Body b = parse_body(cases[0].body);
  QuestionSplitter s;
  s.set_single_question(true);
  auto q = s.split(b.children);
  EXPECT_NE(q.at(0).stem_opc.find("<m:oMath"), std::string::npos) << q[0].stem_opc;
  EXPECT_EQ(q[0].question_type.value_or(""), "填空题");
  EXPECT_EQ(q[0].difficulty.value_or(""), "中等");
}

TEST(QuestionSplit, EmptyBodyGivesNothing) {
  QuestionSplitter s;
  EXPECT_TRUE(s.split({}).empty());
  EXPECT_TRUE(s.warnings().empty());
}

// A heading whose title names a type, or that its own 【题型】 line types,
// is dropped whatever stands below it; its questions are numbered as the
// document numbers them, and nothing of them lands in the question before.
TEST(QuestionSplit, HeadingsStayHeadingsWhateverFollowsThem) {
  struct Q {
    std::string number, type, stem, answer;
  };
  struct Case {
    const char* body;
    std::vector<Q> questions;
    std::vector<std::string> warnings;
  } cases[] = {
      {"1.题 / 【答案】A / 【解析】略 / 二、填空题 / （1）中国的首都是___ / 【答案】北京 / （2）一年有___个月 / 【答案】12",
       {{"1", "", "题", "A"}, {"1", "填空题", "中国的首都是___", "北京"}, {"2", "填空题", "一年有___个月", "12"}},
       {}},
      {"一、选择题 / 1) 下列说法正确的是 / 【答案】A / 2) 下列计算正确的是 / 【答案】B",
       {{"1", "选择题", "下列说法正确的是", "A"}, {"2", "选择题", "下列计算正确的是", "B"}},
       {}},
      {"一、选择题 / 本题共3小题 / 每小题5分 / 1.题 / 【答案】A",
       {{"1", "选择题", "题", "A"}},
       {"区域标题“一、选择题”后的段落“本题共3小题”随标题一并跳过，未导入",
        "区域标题“一、选择题”后的段落“每小题5分”随标题一并跳过，未导入"}},
      // a question without a number below its heading is kept
      {"一、选择题 / 下列说法正确的是 / 【答案】A / 2.题 / 【答案】B",
       {{"", "选择题", "下列说法正确的是", "A"}, {"2", "选择题", "题", "B"}},
       {}},
      {"二、阅读 / 【题型】选择题 / （1）Where? / 【答案】A", {{"1", "选择题", "Where?", "A"}}, {}},
      // a question (1) of a heading may give its answer as (1)【答案】
      {"二、填空题 / （1）中国的首都是___ / （1）【答案】北京 / （2）一年有___个月 / （2）【答案】12",
       {{"1", "填空题", "中国的首都是___", "北京"}, {"2", "填空题", "一年有___个月", "12"}},
       {}},
      // questions 1) at the top level
      {"1) 下列说法正确的是 / 【答案】A / 2) 下列计算正确的是 / 【答案】B",
       {{"1", "判断题", "下列说法正确的是", "A"}, {"2", "判断题", "下列计算正确的是", "B"}},
       {}},
      // a sub-heading below a heading names the section's type
      {"二、阅读理解 / （一）单项选择 / 1.Where? / 【答案】A", {{"1", "选择题", "Where?", "A"}}, {}},
      {"二、阅读理解 / （1）Where? / 【答案】A / （2）Who? / 【答案】Tom",
       {{"1", "", "Where?", "A"}, {"2", "", "Who?", "Tom"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Body b = parse_body(paras(c.body));
    QuestionSplitter s;
    auto qs = s.split(b.children);
    ASSERT_EQ(qs.size(), c.questions.size());
    for (size_t i = 0; i < qs.size(); ++i) {
      EXPECT_EQ(qs[i].number, c.questions[i].number) << i;
      EXPECT_EQ(qs[i].question_type.value_or(""), c.questions[i].type) << i;
      EXPECT_EQ(qs[i].stem_text(), c.questions[i].stem) << i;
      EXPECT_EQ(qs[i].answer_text(), c.questions[i].answer) << i;
    }
    EXPECT_EQ(s.warnings(), c.warnings);
  }
  // The first question keeps only what is its own.
  Body b = parse_body(paras("1.题 / 【答案】A / 【解析】略 / 二、填空题 / （1）问 / 【答案】甲"));
  QuestionSplitter s;
  auto qs = s.split(b.children);
  ASSERT_EQ(qs.size(), 2u);
  EXPECT_EQ(qs[0].analysis_opc, body_fragment("略"));
  EXPECT_EQ(qs[0].full_opc.find("填空题"), std::string::npos);
}

// A heading ends its section: one that names no type leaves its questions
// to their 【题型】 line or their keywords; one that names a type in other
// words passes the bank's own type on.
TEST(QuestionSplit, AHeadingEndsItsSection) {
  Body b = parse_body(paras(
      "一、填空题 / 1.中国的首都是___ / 【答案】北京 / 二、阅读理解 / 2.Where does Tom live? A. London B. Paris / 【答案】A / "
      "三、书面表达 / 3.写一篇短文 / 【答案】略 / 四、单项选择 / 4.She ___ a teacher. / 【答案】is / "
      "五、基础知识 / 5.【题型】作图题 / 画一个三角形 / 【答案】略 / 六、多选题 / 6.下列说法 / 【答案】AB / "
      "七、完形填空 / 7.He ___ to school. A. go B. goes / 【答案】B"));
  QuestionSplitter s;
  auto qs = s.split(b.children);
  ASSERT_EQ(qs.size(), 7u);
  std::vector<std::string> types;
  for (const auto& q : qs) types.push_back(q.question_type.value_or(""));
  EXPECT_EQ(types, (std::vector<std::string>{"填空题", "选择题", "", "选择题", "作图题", "选择题", "选择题"}));
  EXPECT_TRUE(s.warnings().empty()) << s.warnings().front();
}

// A one-cell table holding a numbered heading is that heading; a box of
// anything else stays where it stands.
TEST(QuestionSplit, AHeadingInAOneCellTableIsAHeading) {
  auto box = [](const std::string& inner) { return "<w:tbl><w:tr><w:tc>" + inner + "</w:tc></w:tr></w:tbl>"; };
  auto para = [](const std::string& text) { return "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>"; };
  Body b = parse_body({"1.题", "【答案】A",
                       box("<w:tcPr/><w:bookmarkStart w:id=\"0\" w:name=\"h\"/>" + para("二、填空题") +
                           "<w:bookmarkEnd w:id=\"0\"/><w:p/>"),
                       "2.中国的首都是___",
                       "【答案】北京", box(para("三、阅读理解")), "（1）Where? A. x B. y", "【答案】A"});
  QuestionSplitter s;
  auto qs = s.split(b.children);
  ASSERT_EQ(qs.size(), 3u);
  EXPECT_EQ(qs[0].answer_opc, body_fragment("A"));
  EXPECT_EQ(qs[1].question_type.value_or(""), "填空题");
  EXPECT_EQ(qs[2].number, "1");
  EXPECT_EQ(qs[2].question_type.value_or(""), "选择题");
  EXPECT_TRUE(s.warnings().empty()) << s.warnings().front();

  // Two paragraphs of text, a tag, or no heading number: a table of the question.
  for (const std::string& inner : {para("二、填空题") + para("说明"), para("二、填空题【答案】"), para("填空题"),
                                   para("二、填空题") + box(para("表"))}) {
    Body other = parse_body({"1.题", box(inner), "【答案】A"});
    QuestionSplitter t;
    auto one = t.split(other.children);
    ASSERT_EQ(one.size(), 1u) << inner;
    EXPECT_NE(one[0].stem_opc.find("<w:tbl"), std::string::npos) << inner;
  }
}

// Options laid out in a table count for the type as options written in
// paragraphs do; other words in a table do not.
TEST(QuestionSplit, OptionsInATableMakeAChoiceQuestion) {
  auto table = [](const std::vector<std::vector<std::string>>& rows) {
    std::string t = "<w:tbl>";
    for (const auto& row : rows) {
      t += "<w:tr>";
      for (const auto& cell : row) t += "<w:tc><w:p><w:r><w:t>" + cell + "</w:t></w:r></w:p></w:tc>";
      t += "</w:tr>";
    }
    return t + "</w:tbl>";
  };
  struct Case {
    std::string table;
    const char* type;
  } cases[] = {
      {table({{"A．北京", "B．上海"}, {"C．广州", "D．深圳"}}), "选择题"},
      {table({{"A．北京"}, {"B．上海"}}), "选择题"},
      {table({{"(A) 北京", "(B) 上海"}}), "选择题"},
      {table({{"A．北京", "上海"}}), ""},
      {table({{"地名", "人口"}, {"北京", "2000万"}}), ""},
      {table({{"计算", "填空"}}), ""},
  };
  for (const auto& c : cases) {
    Body b = parse_body({"1.我国的首都是哪座城市？", c.table, "【答案】A"});
    QuestionSplitter s;
    auto qs = s.split(b.children);
    ASSERT_EQ(qs.size(), 1u);
    EXPECT_EQ(qs[0].question_type.value_or(""), c.type) << c.table;
  }
}

}  // namespace
}  // namespace larkspan::opc
