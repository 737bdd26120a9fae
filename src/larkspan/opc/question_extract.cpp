#include "larkspan/opc/question_extract.h"

#include <array>

#include "larkspan/common/regex.h"
#include "larkspan/common/unicode.h"
#include "larkspan/opc/fragment.h"
#include "larkspan/opc/namespaces.h"
#include "larkspan/opc/xml.h"
#include "larkspan/opc/tag_line_fragment.h"
#include "larkspan/opc/tag_lines.h"

namespace larkspan::opc {

const Regex& re_tag() {
  static const Regex re("[\\x{3010}]([^\\x{3011}]+?)[\\x{3011}]\\s*([^【\\n]*)");
  return re;
}
const Regex& re_question_type() {
  static const Regex re("[\\x{3010}](?:题型|type)[\\x{3011}]\\s*(.+)");
  return re;
}
const Regex& re_knowledge() {
  static const Regex re("[\\x{3010}](?:知识点|knowledge|章节)[\\x{3011}]\\s*(.+)");
  return re;
}
const Regex& re_difficulty() {
  static const Regex re("[\\x{3010}](?:难度|difficulty)[\\x{3011}]\\s*(.+)");
  return re;
}
const Regex& re_analysis() {
  static const Regex re("[\\x{3010}](?:解析|分析|explanation)[\\x{3011}]\\s*(.*)");
  return re;
}

std::optional<std::string> detail::extract_tag_value(std::string_view text, const Regex& pattern) {
  auto m = pattern.search(text);
  if (!m) return std::nullopt;
  return unicode::strip(m->group(1));
}

std::optional<std::string> detail::extract_info_value(std::string_view text, const Regex& pattern) {
  auto v = detail::extract_tag_value(text, pattern);
  if (!v) return v;
  size_t cut = v->find("【");
  if (cut != std::string::npos) *v = unicode::strip(v->substr(0, cut));
  return v;
}

namespace {

// The inline value of an answer or analysis tag in the combined text. A tag
// with nothing behind it on its line takes the next line, unless that line is
// a tag line of its own (then there is no inline value).
std::string inline_value(std::string_view text, const Regex& pattern) {
  auto v = detail::extract_tag_value(text, pattern);
  if (!v || v->rfind("【", 0) == 0) return "";
  return *v;
}

const std::array<std::string_view, 12> kStandardKeys = {
    "题型", "type", "知识点", "knowledge", "章节", "答案", "answer", "解析", "分析", "explanation", "难度", "difficulty"};

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  size_t n = 0;
  for (const auto& p : parts) n += p.size();
  std::string out;
  out.reserve(n);
  for (const auto& p : parts) out += p;
  return out;
}

// Element texts write a break inside a paragraph as detail::kLineBreakInText; the
// values taken from them say it as `with`.
std::string breaks_as(std::string s, std::string_view with) {
  if (s.find(detail::kLineBreakInText) == std::string::npos) return s;
  std::string out;
  out.reserve(s.size());
  size_t from = 0;
  for (size_t at = s.find(detail::kLineBreakInText); at != std::string::npos;
       from = at + detail::kLineBreakInText.size(), at = s.find(detail::kLineBreakInText, from))
    out.append(s, from, at - from).append(with);
  out.append(s, from, std::string::npos);
  return out;
}

std::optional<std::string> breaks_as(std::optional<std::string> s, std::string_view with) {
  if (s) *s = breaks_as(std::move(*s), with);
  return s;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (true) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

}  // namespace

Json detail::extract_all_tags(std::string_view text) {
  Json tags = Json::object();
  for (const Match& m : re_tag().find_all(text)) {
    std::string name = unicode::strip(m.group(1));
    if (name.empty()) continue;
    tags[name] = unicode::strip(m.group(2));
  }
  for (auto key : kStandardKeys) tags.erase(std::string(key));
  return tags;
}

std::string detail::find_tag_section(std::string_view text) {
  std::vector<std::string> out;
  bool in_region = false;
  for (std::string_view line : split_lines(text)) {
    bool has_open = line.find("【") != std::string_view::npos;
    if (!in_region) {
      if (has_open && line.find("】") != std::string_view::npos) {
        in_region = true;
        out.emplace_back(line);
      }
      continue;
    }
    out.emplace_back(line);
    if (!unicode::strip(line).empty() && !has_open) break;
  }
  return join(out, "\n");
}

bool is_sub_item_label(std::string_view text) {
  if (text.empty()) return false;
  auto m = question_start_re().match(text);
  return m && unicode::strip(text.substr(m->end())).empty();
}

TagSplit detail::split_elements_by_tags(std::span<const ElementDescriptor> descriptors,
                                 const std::vector<std::string>* serialized) {
  TagSplit out;
  out.value_cut_short.assign(descriptors.size(), false);
  std::vector<std::string> stem_texts, answer_texts, analysis_texts;
  enum { STEM, ANSWER, ANALYSIS } section = STEM;
  for (size_t i = 0; i < descriptors.size(); ++i) {
    const auto& d = descriptors[i];
    std::string text = unicode::strip(d.text);
    std::string xml = serialized ? (*serialized)[i] : detail::element_to_xml(d.elem);
    auto kind = classify_opc_tag_line(text);
    if (!kind) {
      auto& frags = section == STEM ? out.stem_fragments
                    : section == ANSWER ? out.answer_fragments
                                        : out.analysis_fragments;
      auto& texts = section == STEM ? stem_texts : section == ANSWER ? answer_texts : analysis_texts;
      frags.push_back(std::move(xml));
      if (!text.empty()) texts.push_back(text);
      continue;
    }
    if (*kind == "answer" || *kind == "analysis") {
      bool answer = *kind == "answer";
      section = answer ? ANSWER : ANALYSIS;
      // The value written after the tag itself, whatever the tag's exact
      // name (【答案】A, 【参考答案】A, 【答案解析】…).
      std::string value = tag_line_value(text);
      std::string label = unicode::strip(std::string_view(text).substr(0, text.find("【")));
      bool keep_label = is_sub_item_label(label);
      if (!value.empty() && keep_label) value = label + value;
      ++(answer ? out.answer_tag_lines : out.analysis_tag_lines);
      // The line's own paragraph less its tag keeps the formulas, pictures
      // and formatting written after the tag; the plain text value serves
      // where the line is no paragraph of runs.
      TagLineCut cut = detail::tag_line_value_fragment(d.elem, keep_label);
      out.value_cut_short[i] = !cut.tag_found || cut.dropped_media;
      std::string fragment = std::move(cut.fragment);
      if (fragment.empty() && !value.empty()) fragment = detail::text_to_opc(value);
      if (!fragment.empty()) (answer ? out.answer_fragments : out.analysis_fragments).push_back(std::move(fragment));
      if (!value.empty()) (answer ? answer_texts : analysis_texts).push_back(value);
    }
  }
  out.stem_text = join(stem_texts, "\n");
  out.answer_text = join(answer_texts, "\n");
  out.analysis_text = join(analysis_texts, "\n");
  return out;
}

std::pair<std::string, std::string> detail::strip_question_number(std::string_view text, std::string_view opc_str) {
  auto m = question_start_re().match(text);
  if (!m) return {std::string(text), std::string(opc_str)};
  size_t end = m->end();
  static const std::array<std::string_view, 9> kFollow = {".", "．", "、", "，", ",", "：", ":", " "};
  for (auto f : kFollow) {
    if (!f.empty() && text.substr(end, f.size()) == f) {
      end += f.size();
      break;
    }
  }
  std::string_view prefix = text.substr(0, end);
  std::string rest = unicode::lstrip(text.substr(end));
  return {rest, detail::strip_number_from_runs(opc_str, prefix)};
}

std::string detail::strip_number_from_runs(std::string_view opc_str, std::string_view prefix) {
  // The number may be typed over several runs ("第" "5" "题", "1" "．"): the
  // texts of the first <w:t> elements, in order, lose the number between
  // them, then the white space after it. Blanks before the number are
  // skipped. When the texts do not spell the number the fragment is kept.
  static const Regex wt(R"re(<w:t(?:\s[^>]*)?>([^<]*)</w:t>)re");
  struct Cut {
    size_t from, to;
  };
  std::vector<Cut> cuts;
  std::string_view left = prefix;
  auto leading_blanks = [](std::string_view t) { return t.size() - unicode::lstrip(t).size(); };
  for (const Match& m : wt.find_all(opc_str)) {
    size_t from = m.start(1);
    std::string_view t = opc_str.substr(from, m.end(1) - from);
    if (!left.empty()) {
      if (left.size() == prefix.size()) {
        size_t n = leading_blanks(t);
        if (n) cuts.push_back({from, from + n});
        from += n;
        t.remove_prefix(n);
      }
      if (t.empty()) continue;
      size_t k = std::min(t.size(), left.size());
      if (t.substr(0, k) != left.substr(0, k)) return std::string(opc_str);  // not the number
      cuts.push_back({from, from + k});
      from += k;
      t.remove_prefix(k);
      left.remove_prefix(k);
      if (!left.empty()) continue;
    }
    size_t n = leading_blanks(t);
    if (n) cuts.push_back({from, from + n});
    if (n < t.size()) break;
  }
  if (!left.empty()) return std::string(opc_str);
  std::string opc;
  opc.reserve(opc_str.size());
  size_t at = 0;
  for (const Cut& c : cuts) {
    opc.append(opc_str.substr(at, c.from - at));
    at = c.to;
  }
  opc.append(opc_str.substr(at));
  return opc;
}

bool detail::has_option_labels(std::string_view text) {
  // Full-width letters, stops, brackets and blanks read as their
  // half-width forms. A label stands at the start of a line or after a
  // blank: "moved." or "U.S.A." holds none.
  static const Regex label(R"re((?:^|\s)(?:([A-D])[.、]|[(\[]([A-D])[)\]]))re", Regex::MULTILINE);
  static const Regex lower_label(R"re((?:^|\s)(?:([a-d])[.、]|[(\[]([a-d])[)\]]))re", Regex::MULTILINE);
  const std::string folded = unicode::nfkc(text);
  for (const Regex* re : {&label, &lower_label}) {
    std::array<bool, 4> seen{};
    int distinct = 0;
    for (const Match& m : re->find_all(folded)) {
      const std::string_view letter = m.matched(1) ? m.group(1) : m.group(2);
      const int k = (letter[0] | 0x20) - 'a';
      if (!seen[k]) {
        seen[k] = true;
        if (++distinct > 1) return true;
      }
    }
  }
  return false;
}

std::optional<std::string> detail::infer_question_type(std::string_view text, std::string_view table_text) {
  struct Rule {
    std::vector<std::string_view> words;
    const char* type;
  };
  static const std::vector<Rule> rules = {
      {{"选择题", "单选", "多选"}, "选择题"},
      {{"填空", "_____", "（    ）", "___"}, "填空题"},
      {{"判断", "对错", " √ ", " × ", "正确", "错误"}, "判断题"},
      {{"计算", "求解", "求值", "多少"}, "计算题"},
      {{"证明", "求证"}, "证明题"},
      // A text that names the type 解答题 means that type, not 简答题.
      {{"解答题"}, "解答题"},
      {{"简答", "论述", "回答问题", "请简要", "解答", "问答"}, "简答题"},
  };
  std::string lower = unicode::lower(text);
  // The original text is tested as well as its NFKC form, so full-width
  // keywords such as （    ） still count.
  std::string folded = unicode::lower(unicode::nfkc(text));
  for (const auto& r : rules) {
    for (auto w : r.words)
      if (lower.find(w) != std::string::npos || folded.find(w) != std::string::npos) return std::string(r.type);
    // Option labels count for the first rule, after its words; options laid
    // out in a table count as well.
    if (&r == &rules.front()) {
      if (has_option_labels(text)) return std::string(r.type);
      if (!table_text.empty() && has_option_labels(std::string(text) + "\n" + std::string(table_text)))
        return std::string(r.type);
    }
  }
  return std::nullopt;
}

std::string detail::table_cell_lines(const xmlNode* tbl) {
  std::string out;
  for (const xmlNode* row : element_children(tbl)) {
    if (!has_name(row, W_URI, "tr")) continue;
    for (const xmlNode* cell : element_children(row)) {
      if (!has_name(cell, W_URI, "tc")) continue;
      std::string t = detail::get_paragraph_text(cell);
      if (t.empty()) continue;
      if (!out.empty()) out += '\n';
      out += breaks_as(std::move(t), " ");
    }
  }
  return out;
}

namespace {

// A heading's title: its first line up to the first bracket, colon, comma,
// stop or blank (一、解答题（本大题共6小题） -> 解答题).
std::u32string heading_title(std::string_view text) {
  std::u32string line = unicode::to_u32(unicode::strip(text.substr(0, text.find('\n'))));
  static const std::u32string stops = U"（(【[：:，,。；;．.、 \t\u3000";
  size_t start = 0;
  while (start < line.size() && stops.find(line[start]) != std::u32string::npos) ++start;
  size_t end = start;
  while (end < line.size() && stops.find(line[end]) == std::u32string::npos) ++end;
  return line.substr(start, end - start);
}

}  // namespace

std::optional<std::string> detail::named_heading_type(std::string_view text) {
  // Other words for the bank's own types, with or without their final 题.
  static const std::vector<std::pair<std::u32string, const char*>> kOtherWords = {
      {U"选择", "选择题"},     {U"单选", "选择题"},     {U"多选", "选择题"},   {U"单项选择", "选择题"},
      {U"多项选择", "选择题"}, {U"不定项选择", "选择题"}, {U"双项选择", "选择题"}, {U"填空", "填空题"},
      {U"判断", "判断题"},     {U"判断正误", "判断题"}, {U"是非", "判断题"},   {U"计算", "计算题"},
      {U"证明", "证明题"},     {U"简答", "简答题"},     {U"问答", "简答题"},   {U"解答", "解答题"},
  };
  const std::u32string title = heading_title(text);
  // A title whose word for the type is not what it means names none of
  // them: a cloze (完形填空) is answered by choosing.
  if (title == U"完形填空") return std::nullopt;
  const bool ends_in_ti = !title.empty() && title.back() == U'题';
  const std::u32string base = ends_in_ti ? title.substr(0, title.size() - 1) : title;
  for (const auto& [word, type] : kOtherWords)
    if (base == word) return std::string(type);
  // A title that tells what to do with the questions (计算下列各题, 完成以下
  // 各小题) names no type.
  static const std::u32string kInstruction = U"下列以下面如各每本共小道这此该几";
  if (ends_in_ti && title.size() >= 2 && title.size() <= 12 &&
      title.find_first_of(kInstruction) == std::u32string::npos)
    return unicode::from_u32(title);
  return std::nullopt;
}

std::optional<std::string> detail::heading_type(std::string_view text) {
  if (auto named = named_heading_type(text)) return named;
  if (heading_title(text) == U"完形填空") return std::nullopt;
  return infer_question_type(text);
}

std::optional<ParsedQuestion> detail::extract_single_question(std::span<const ElementDescriptor> q_descriptors,
                                                       const std::string& detected_number,
                                                       std::vector<bool>* value_cut_short) {
  if (q_descriptors.empty()) return std::nullopt;
  ParsedQuestion q;
  q.source_line = q_descriptors.front().index;
  q.number = detected_number;

  std::vector<std::string> serialized;
  serialized.reserve(q_descriptors.size());
  std::vector<std::string> texts;
  texts.reserve(q_descriptors.size());
  std::string table_text;  // the cells of the question's tables, for option labels
  for (const auto& d : q_descriptors) {
    serialized.push_back(detail::element_to_xml(d.elem));
    if (d.has_image) q.has_image = true;
    texts.push_back(d.text);
    if (d.is_table) {
      std::string cells = detail::table_cell_lines(d.elem);
      if (!cells.empty()) table_text += (table_text.empty() ? "" : "\n") + cells;
    }
  }
  q.full_opc = joined(serialized);
  std::string combined = join(texts, "\n");

  auto type = detail::extract_info_value(combined, re_question_type());
  q.knowledge_text = detail::extract_info_value(combined, re_knowledge());
  q.difficulty = detail::extract_info_value(combined, re_difficulty());
  std::string inline_answer = inline_value(combined, re_answer_tag());
  std::string inline_analysis = inline_value(combined, re_analysis());

  q.tags = detail::extract_all_tags(combined);
  q.raw_tags_text = detail::find_tag_section(combined);

  TagSplit parts = detail::split_elements_by_tags(q_descriptors, &serialized);
  if (value_cut_short) *value_cut_short = std::move(parts.value_cut_short);
  auto [stem_text, stem_opc] = detail::strip_question_number(parts.stem_text, joined(parts.stem_fragments));
  q.stem_opc = std::move(stem_opc);
  q.answer_opc = joined(parts.answer_fragments);
  q.analysis_opc = joined(parts.analysis_fragments);
  q.cached_stem_text_ = breaks_as(std::move(stem_text), "\n");
  // Several answer lines (one per sub-item) all count: the section text holds
  // every value, the first inline value only the first.
  q.cached_answer_text_ = breaks_as(
      !inline_answer.empty() && parts.answer_tag_lines <= 1 ? inline_answer : parts.answer_text, "\n");
  q.cached_analysis_text_ = breaks_as(
      !inline_analysis.empty() && parts.analysis_tag_lines <= 1 ? inline_analysis : parts.analysis_text, "\n");
  q.knowledge_text = breaks_as(std::move(q.knowledge_text), " ");
  q.difficulty = breaks_as(std::move(q.difficulty), " ");
  type = breaks_as(std::move(type), " ");
  for (auto& [name, value] : q.tags.items())
    if (value.is_string()) value = breaks_as(value.get<std::string>(), " ");

  if (type && !type->empty()) {
    q.question_type = type;
  } else {
    q.question_type = detail::infer_question_type(combined, table_text);
    q.type_inferred_ = q.question_type.has_value();
  }
  return q;
}

}  // namespace larkspan::opc
