// Tag lines of imported questions: a 【name】 in full-width lenticular brackets
// followed by its value (【答案】A, 【解析】…, 【题型】选择题, 【来源】…).
//
// classify_opc_tag_line decides what a line does to the stem/answer/analysis
// split of one question; validate_question_format checks a plain-text
// question for the minimum of the import format. Both are pure, never throw
// and may run on any thread.
//
// question_start_re() is the question-number pattern that every part of the
// import uses to recognise a number at the start of a line (multi-line mode):
//   groups 1..4  Arabic numbers: 1. 1． 1、 / (1) （1） / 第1题 1题 / 题1
//                (the traditional 題 is accepted wherever 题 is);
//   groups 5, 6  Chinese numerals: 一、 十二． / (一) （十二）;
//   group 7      an Arabic number before a closing bracket: 1) 1）;
//   circled ①..⑫ match without a group.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "larkspan/common/regex.h"

namespace larkspan::opc {

const Regex& question_start_re();

// "[【](.+?)[】]\s*(.*)": the first 【…】 pair of a text and what follows it.
const Regex& re_custom_tag();
// 【答案】 or 【answer】 followed by anything.
const Regex& re_answer_tag();

// "answer", "analysis", "info", "custom", or no value when the text holds no
// 【…】 pair. Only the first pair decides; the name is trimmed and
// lower-cased and tested by substring:
//   解析 / 分析 / explanation -> "analysis"  (so 【答案解析】 starts the analysis)
//   答案 / answer             -> "answer"    (【参考答案】, 【Answer】)
//   题型 / 知识点 / 难度       -> "info"
//   anything else             -> "custom"    (【来源】, 【章节】, 【type】)
std::optional<std::string> classify_opc_tag_line(std::string_view text);

// The value written on a tag line after its first 【…】 pair, trimmed ("" when
// the line holds nothing after it, or no pair at all).
std::string tag_line_value(std::string_view text);

// (is_valid, issues). Issues, in this order, when missing:
//   "缺少题目序号（如 '1.' 或 '一、'）"   (no question number at a line start)
//   "缺少【答案】标签"
//   "缺少题干内容（只有标签，没有实际题目文字）" (no line without 【)
// Valid when nothing is missing, or when the answer tag and a stem line exist.
std::pair<bool, std::vector<std::string>> validate_question_format(std::string_view text);

}  // namespace larkspan::opc
