/*
 * Finds question numbers and bracketed tags with three shared patterns, each built on first use
 * and then reused. Classifying a line and reading its value search with the same pattern, so both
 * work from the same first pair. Validation uses the other two patterns on the whole text and then
 * scans it line by line for a stem.
 */
#include "larkspan/opc/tag_lines.h"

#include "larkspan/common/unicode.h"

namespace larkspan::opc {

const Regex& question_start_re() {
  static const Regex re(
      "^\\s*(?:(\\d+)[\\.．、]\\s*|[\\(（](\\d+)[\\)）]\\s*|(?:第\\s*)?(\\d+)\\s*[题題]|[题題]\\s*(\\d+)|"
      "([一二三四五六七八九十百]+)[\\.、．]|[\\(（]([一二三四五六七八九十]+)[\\)）]|(\\d+)[\\)）]\\s*|"
      "[①②③④⑤⑥⑦⑧⑨⑩⑪⑫])",
      Regex::MULTILINE);
  return re;
}

const Regex& re_custom_tag() {
  // The lazy group ends the name at the nearest closing bracket, so 【答案】A【解析】B gives the name 答案
  // and the rest A【解析】B.
  static const Regex re("[\\x{3010}](.+?)[\\x{3011}]\\s*(.*)");
  return re;
}

const Regex& re_answer_tag() {
  static const Regex re("[\\x{3010}](?:答案|answer)[\\x{3011}]\\s*(.*)");
  return re;
}

namespace {

bool contains_any(const std::string& s, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (s.find(w) != std::string::npos) return true;
  return false;
}

}  // namespace

std::optional<std::string> classify_opc_tag_line(std::string_view text) {
  auto m = re_custom_tag().search(text);
  if (!m) return std::nullopt;
  std::string name = unicode::lower(unicode::strip(m->group(1)));
  // Analysis words are tested first: a name that holds both (答案解析) is the
  // heading of an analysis, not of an answer.
  if (contains_any(name, {"解析", "分析", "explanation"})) return "analysis";
  if (contains_any(name, {"答案", "answer"})) return "answer";
  if (contains_any(name, {"题型", "知识点", "难度"})) return "info";
  return "custom";
}

std::string tag_line_value(std::string_view text) {
  auto m = re_custom_tag().search(text);
  if (!m) return "";
  return unicode::strip(m->group(2));
}

std::pair<bool, std::vector<std::string>> validate_question_format(std::string_view text) {
  std::vector<std::string> issues;
  bool has_number = question_start_re().contains(text);
  bool has_answer = re_answer_tag().contains(text);
  if (!has_number) issues.emplace_back("缺少题目序号（如 '1.' 或 '一、'）");
  if (!has_answer) issues.emplace_back("缺少【答案】标签");
  bool has_stem_line = false;
  size_t pos = 0;
  // With <=, empty text and the end after a final newline still give one last, empty line, which
  // does not count as a stem.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // One 【 rules out the whole line: "1. 2+2=? 【答案】4" has no stem line, although text stands
    // before the tag.
    if (!unicode::strip(line).empty() && line.find("【") == std::string_view::npos) has_stem_line = true;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (!has_stem_line) issues.emplace_back("缺少题干内容（只有标签，没有实际题目文字）");
  // A missing number alone is reported but does not make the question invalid.
  bool valid = issues.empty() || (has_answer && has_stem_line);
  return {valid, issues};
}

}  // namespace larkspan::opc
