// Single-question extraction: the element descriptors of one question range
// become one ParsedQuestion (whole block, stem / answer / analysis fragments
// with their plain texts, typed tag values, custom tags, image flag, source
// position), and the keyword guess of a question type.
//
// Everything here is a pure transformation: no file, database or log access.
// Descriptors refer to elements owned by the caller's XmlDocument, which must
// outlive the call. Safe on any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "larkspan/common/json.h"
#include "larkspan/common/regex.h"
#include "larkspan/opc/descriptors.h"
#include "larkspan/opc/parsed_question.h"

namespace larkspan::opc {

// Tag patterns (searched anywhere in a text; 【 and 】 are U+3010 / U+3011).
const Regex& re_tag();            // 【name】 value up to the next 【 or line end
const Regex& re_question_type();  // 【题型】 / 【type】
const Regex& re_knowledge();      // 【知识点】 / 【knowledge】 / 【章节】
const Regex& re_difficulty();     // 【难度】 / 【difficulty】
const Regex& re_analysis();       // 【解析】 / 【分析】 / 【explanation】
// (【答案】 / 【answer】 is re_answer_tag of tag_lines.h.)

namespace detail {

// The descriptors of one range as a question; no value for an empty range.
// `detected_number` is the number text the boundary scan found ("" for none).
// `value_cut_short`, when given, receives TagSplit::value_cut_short of the range.
std::optional<ParsedQuestion> extract_single_question(std::span<const ElementDescriptor> q_descriptors,
                                                       const std::string& detected_number,
                                                       std::vector<bool>* value_cut_short = nullptr);

// Group 1 of the first match of `pattern` in `text`, trimmed (Unicode white
// space); no value without a match, "" for an empty group.
std::optional<std::string> extract_tag_value(std::string_view text, const Regex& pattern);

// The value of a typed information tag (【题型】, 【知识点】, 【难度】): as
// extract_tag_value, but the value ends at the next 【 on its line, so that
// 【题型】选择题【难度】易 gives 选择题. A value that is itself a tag line gives "".
std::optional<std::string> extract_info_value(std::string_view text, const Regex& pattern);

// Custom tags: every 【name】value of the text, names trimmed and kept as
// written, later names replacing earlier ones; the standard tag names (题型
// type 知识点 knowledge 章节 答案 answer 解析 分析 explanation 难度 difficulty)
// removed. An ordered object name -> value.
Json extract_all_tags(std::string_view text);

// The tag region: from the first line holding both 【 and 】 up to and
// including the first later line that is not blank and holds no 【; "" when
// no line holds a tag.
std::string find_tag_section(std::string_view text);

}  // namespace detail

struct TagSplit {
  std::vector<std::string> stem_fragments, answer_fragments, analysis_fragments;
  std::string stem_text, answer_text, analysis_text;  // non-empty element texts joined by "\n"
  int answer_tag_lines = 0;    // answer tag lines met
  int analysis_tag_lines = 0;  // analysis tag lines met
  // Per descriptor: true for an answer or analysis tag line whose value
  // fragment does not stand for the whole value (the tag was not found in
  // the line's own runs, or a formula or picture before the tag went with it).
  std::vector<bool> value_cut_short;
};

// True when the text is nothing but a sub-item number ((1), ①, 1.) as it
// stands before the tag of a sub-item's answer line ((1)【答案】…).
bool is_sub_item_label(std::string_view text);

namespace detail {

// The stem / answer / analysis split by tag lines (classify_opc_tag_line). A
// tag line never enters a section itself; an answer or analysis tag line
// switches the section and contributes the value written after its tag: as
// content, the line's paragraph less its tag (formulas, pictures and run
// formatting kept; see tag_line_fragment.h), as text, the plain value. A
// sub-item number before the tag, as in (1)【答案】A, stays in front of the
// value ("(1)A"). Information and custom tag lines leave the section as it
// is. `serialized`, when given, holds the fragments of the descriptors (same
// length); otherwise each element is serialised here.
TagSplit split_elements_by_tags(std::span<const ElementDescriptor> descriptors,
                                 const std::vector<std::string>* serialized = nullptr);

// (text, fragment) with the leading question number removed: from the text
// when it starts with a number, and the same number from the fragment's first
// w:t texts (strip_number_from_runs).
std::pair<std::string, std::string> strip_question_number(std::string_view text, std::string_view opc_str);
// The fragment without the number `prefix` (as the text strip removes it)
// and the blanks after it, taken from the texts of its first w:t elements
// wherever the runs split it; unchanged when those texts do not begin with
// the number.
std::string strip_number_from_runs(std::string_view opc_str, std::string_view prefix);

// 选择题 / 填空题 / 判断题 / 计算题 / 证明题 / 解答题 / 简答题 by keywords, the
// first rule that fires winning; no value when none does. Option labels
// (has_option_labels) make a 选择题; those of `table_text` (the cells of the
// question's tables, one per line) count with those of the text, its
// keywords do not.
std::optional<std::string> infer_question_type(std::string_view text, std::string_view table_text = {});

// The texts of a table's cells, one line per cell, row by row (a cell's
// paragraphs joined by a blank, a nested table inside its cell).
std::string table_cell_lines(const xmlNode* tbl);

// Whether the text holds option labels: at least two different letters of
// A-D (or of a-d) at the start of a line or after a blank, each followed by
// "." "．" or "、", or in brackets ("(A)" "（A）" "[A]"). Full-width forms
// count as their half-width ones.
bool has_option_labels(std::string_view text);

// The type a section heading's title names (the text after its number, cut
// at a bracket, colon, comma, stop or blank), read as a teacher reads it:
// the other words for a type of the bank's own (单项选择, 单选题, 多项选择题,
// 不定项选择 -> 选择题; 填空 -> 填空题; 判断正误 -> 判断题; 计算; 证明;
// 简答, 问答 -> 简答题; 解答 -> 解答题), else a title ending in 题 as written
// (阅读理解题, 作图题) unless it is an instruction (计算下列各题); no value
// when the title names none (阅读理解, 书面表达, 基础知识, 完形填空).
std::optional<std::string> named_heading_type(std::string_view text);
// named_heading_type, else the type its keywords suggest.
std::optional<std::string> heading_type(std::string_view text);

}  // namespace detail

}  // namespace larkspan::opc
