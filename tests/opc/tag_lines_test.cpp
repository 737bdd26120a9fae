/*
 * Checks how question text in plain string form is read: the kind of tag on a line, the value
 * behind the tag, the number that opens a question, and whether a whole question has the parts it
 * needs. The tests share no state and exercise one function or pattern each, so they can run in
 * any order. Failing table cases print their input text.
 */
#include "larkspan/opc/tag_lines.h"

#include <gtest/gtest.h>

namespace larkspan::opc {
namespace {

// Spaces inside the brackets and letter case do not matter. A tag naming both answer and analysis
// counts as analysis, unknown names become "custom", and an empty pair or ASCII brackets make no
// tag.
TEST(TagLines, Classification) {
  struct Case {
    const char* text;
    const char* kind;  // nullptr: not a tag line
  } cases[] = {
      {"【答案】A", "answer"},
      {"故选：【答案】A", "answer"},
      {"【 答案 】A", "answer"},
      {"【Answer】B", "answer"},
      {"【ANSWER】B", "answer"},
      {"【参考答案】A", "answer"},
      {"【答案解析】因为…", "analysis"},  // the heading of an analysis
      {"【试题分析】…", "analysis"},
      {"【解析】…", "analysis"},
      {"【explanation】x", "analysis"},
      {"【题型】选择题", "info"},
      {"【知识点】函数", "info"},
      {"【难度】易", "info"},
      {"【章节】第一章", "custom"},
      {"【type】选择题", "custom"},
      {"【knowledge】x", "custom"},
      {"【difficulty】x", "custom"},
      {"【来源】2023年", "custom"},
      {"【来源】2023年【答案】B", "custom"},  // only the first pair decides
      {"[答案]A", nullptr},
      {"下列说法正确的是", nullptr},
      {"【】", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto kind = classify_opc_tag_line(c.text);
    // The message of the second check reads *kind only if that check fails, which is when kind
    // holds a value.
    if (c.kind)
      EXPECT_EQ(kind.value_or("(none)"), c.kind) << c.text;
    else
      EXPECT_FALSE(kind.has_value()) << c.text << " -> " << *kind;
  }
}

// Blanks around the value are trimmed. An empty value and a missing tag both give "", so this
// result alone cannot tell them apart.
TEST(TagLines, ValueAfterTheTag) {
  EXPECT_EQ(tag_line_value("【参考答案】 A "), "A");
  EXPECT_EQ(tag_line_value("故选：【答案】C"), "C");
  EXPECT_EQ(tag_line_value("【答案】"), "");
  EXPECT_EQ(tag_line_value("no tag"), "");
}

// The group number tells which form matched. The pattern looks no further than the opening, so
// "1.5 千克" also counts as question 1.
TEST(TagLines, QuestionStartAcceptsEveryNumberForm) {
  struct Case {
    const char* text;
    int group;  // 0: matches without a group; -1: no match
    const char* number;
  } cases[] = {
      {"1. 题干", 1, "1"},       {"1．题干", 1, "1"},     {"1、题干", 1, "1"},
      {"１．题干", 1, "１"},     {"（1）题干", 2, "1"},   {"(12)题干", 2, "12"},
      {"第1题 题干", 3, "1"},    {"1 题 题干", 3, "1"},   {"第 3 題 繁体", 3, "3"},
      {"题1 题干", 4, "1"},      {"題2 繁体", 4, "2"},    {"一、选择题", 5, "一"},
      {"十二．x", 5, "十二"},    {"（一）填空", 6, "一"}, {"①x", 0, ""},
      {"1.5 千克", 1, "1"},      {"1) 题干", 7, "1"},     {"１）全角", 7, "１"},
      {"A. 选项", -1, ""},
  };
  for (const auto& c : cases) {
    auto m = question_start_re().search(c.text);
    if (c.group < 0) {
      EXPECT_FALSE(m.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(m.has_value()) << c.text;
    int group = 0;
    // Takes the first group that took part in the match; 7 is the highest group the table expects.
    for (int g = 1; g <= 7; ++g)
      if (m->matched(g)) {
        group = g;
        break;
      }
    EXPECT_EQ(group, c.group) << c.text;
    // "①x" matches without a group, so there is no number to compare.
    if (group) {
      EXPECT_EQ(m->str(group), c.number) << c.text;
    }
  }
}

// A missing number is reported but leaves the text valid; a missing answer tag or stem makes it
// invalid. Issues are compared in order: number, answer, stem. The number may stand on a later
// line.
TEST(TagLines, FormatCheck) {
  const std::string no_number = "缺少题目序号（如 '1.' 或 '一、'）";
  const std::string no_answer = "缺少【答案】标签";
  const std::string no_stem = "缺少题干内容（只有标签，没有实际题目文字）";
  struct Case {
    const char* text;
    bool valid;
    std::vector<std::string> issues;
  } cases[] = {
      {"1.下列说法正确的是\n【答案】A", true, {}},
      {"下列说法正确的是\n【答案】A", true, {no_number}},
      {"1.【题型】选择题\n【答案】A", false, {no_stem}},
      {"1.下列说法正确的是", false, {no_answer}},
      {"", false, {no_number, no_answer, no_stem}},
      {"题目\n2.第二行有序号\n【答案】A", true, {}},
  };
  for (const auto& c : cases) {
    auto [valid, issues] = validate_question_format(c.text);
    EXPECT_EQ(valid, c.valid) << c.text;
    EXPECT_EQ(issues, c.issues) << c.text;
  }
}

}  // namespace
}  // namespace larkspan::opc
