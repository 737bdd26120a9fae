#include "larkspan/opc/question_split.h"

#include <set>

#include "larkspan/common/logging.h"
#include "larkspan/common/unicode.h"
#include "larkspan/opc/fragment.h"
#include "larkspan/opc/namespaces.h"
#include "larkspan/opc/parallel.h"
#include "larkspan/opc/xml.h"
#include "larkspan/opc/question_extract.h"
#include "larkspan/opc/tag_line_fragment.h"
#include "larkspan/opc/tag_lines.h"

namespace larkspan::opc {

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get_logger("larkspan.opc"); }

// Body-level elements that mark a position and hold no content of their own.
bool is_marker(const std::string& tag) {
  static const std::set<std::string> kMarkers = {
      "bookmarkStart",       "bookmarkEnd",         "proofErr",
      "permStart",           "permEnd",             "commentRangeStart",
      "commentRangeEnd",     "moveFromRangeStart",  "moveFromRangeEnd",
      "moveToRangeStart",    "moveToRangeEnd",      "customXmlInsRangeStart",
      "customXmlInsRangeEnd", "customXmlDelRangeStart", "customXmlDelRangeEnd",
      "customXmlMoveFromRangeStart", "customXmlMoveFromRangeEnd",
      "customXmlMoveToRangeStart",   "customXmlMoveToRangeEnd"};
  return kMarkers.count(tag) > 0;
}

bool holds_formula_or_image(const xmlNode* elem) {
  if (detail::has_image_element(elem)) return true;
  bool found = false;
  for_each_descendant(elem, [&](xmlNode* n) {
    if (has_name(n, M_URI, "oMath") || has_name(n, M_URI, "oMathPara") || has_name(n, W_URI, "pict")) found = true;
    return !found;
  });
  return found;
}

bool fragment_holds_formula_or_image(std::string_view opc) {
  for (std::string_view tag : {"<w:drawing", "<w:pict", "<w:object", "<m:oMath"}) {
    if (opc.find(tag) != std::string_view::npos) return true;
  }
  return false;
}

// The label of a question in warnings: its position and number.
std::string question_label(size_t position, const ParsedQuestion& q) {
  std::string s = "第 " + std::to_string(position) + " 题";
  if (!q.number.empty()) s += "（#" + q.number + "）";
  return s;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

const Regex& section_number_re() {
  static const Regex re("^[一二三四五六七八九十]+$");
  return re;
}

// Where a number of the question-number pattern stands at the start of a
// text: the group that holds it (-1 for circled digits) and what follows it.
struct NumberAt {
  int group = -1;
  std::string number;
  std::string after;
};
std::optional<NumberAt> number_at(std::string_view text) {
  auto m = question_start_re().match(text);
  if (!m) return std::nullopt;
  NumberAt n;
  for (int g = 1; g <= 7; ++g)
    if (m->matched(g)) {
      n.group = g;
      n.number = m->str(g);
      break;
    }
  n.after = unicode::strip(text.substr(m->end()));
  return n;
}

bool starts_key(std::string_view after) { return starts_with(after, "【答案】") || starts_with(after, "【解析】"); }

// Numbers in brackets or before a closing bracket: (1) （一） 1)
bool bracketed(int group) { return group == 2 || group == 6 || group == 7; }

bool is_answer_or_analysis(std::string_view text) {
  auto kind = classify_opc_tag_line(text);
  return kind && (*kind == "answer" || *kind == "analysis");
}

// A heading numbered 一、 or （一） below another heading.
bool is_sub_heading(const std::string& text) {
  auto num = number_at(text);
  return num && (num->group == 5 || num->group == 6) && section_number_re().match(num->number);
}

// The type the first sub-heading among these elements names ("" for none).
std::string sub_heading_type(std::span<const ElementDescriptor> below) {
  for (const ElementDescriptor& d : below)
    if (is_sub_heading(d.text))
      if (auto type = detail::named_heading_type(number_at(d.text)->after)) return *type;
  return "";
}

const Regex& stem_starts_re() {
  static const Regex re("^(?:[\\d]|题|題|已知|求|证明|计算|如图|若|设|则|因为|所以|下列|以下|关于|阅读|看图|根据)");
  return re;
}

}  // namespace

QuestionSplitter::QuestionSplitter(bool strict_mode, bool require_number)
    : strict_mode_(strict_mode), require_number_(require_number) {}

std::vector<ElementDescriptor> QuestionSplitter::build_descriptors(const std::vector<xmlNode*>& elements) {
  std::vector<ElementDescriptor> out = opc::detail::build_descriptors(elements);
  for (auto& d : out) {
    if (d.is_table || !d.text.starts_with("[")) continue;
    std::string tag = local_tag(d.elem);
    if (is_marker(tag) && d.text == "[" + tag + "]") d.text.clear();
  }
  return out;
}

std::string QuestionSplitter::boxed_text(const ElementDescriptor& d) {
  // One row of one cell, holding one paragraph with text.
  if (!d.is_table || d.text != "[TABLE:1x1]") return "";
  const xmlNode* row = first_child(d.elem, W_URI, "tr");
  const xmlNode* cell = first_child(row, W_URI, "tc");
  std::string text;
  for (const xmlNode* c : element_children(cell)) {
    if (has_name(c, W_URI, "tcPr")) continue;
    if (has_name(c, W_URI, "tbl")) return "";
    std::string t = detail::get_paragraph_text(c);  // a paragraph, a content control, a marker
    if (t.empty()) continue;
    if (!text.empty()) return "";
    text = std::move(t);
  }
  return text;
}

namespace {

// The next position from `from` on whose text is not empty; `size` when none.
size_t next_with_text(const std::vector<ElementDescriptor>& d, size_t from) {
  while (from < d.size() && d[from].text.empty()) ++from;
  return from;
}

}  // namespace

bool QuestionSplitter::heading_line(const std::vector<ElementDescriptor>& d, size_t i, const std::string& number,
                                    const std::string& after) {
  if (!section_number_re().match(number) || is_answer_or_analysis(d[i].text)) return false;
  // Its title names a type.
  if (detail::named_heading_type(after)) return true;
  const size_t next = next_with_text(d, i + 1);
  if (next == d.size()) return false;
  // A 【题型】 line of its own, and a numbered line after it.
  if (!d[next].is_table && re_question_type().match(d[next].text)) {
    const size_t then = next_with_text(d, next + 1);
    if (then == d.size()) return false;
    auto n = number_at(d[then].text);
    return n && n.value().group > 0 && !starts_key(n.value().after);
  }
  // Questions numbered (1) or 1) right below it, each with its own answer.
  int items = 0;
  bool answered = false;
  NumberAt item;
  for (size_t k = next; k < d.size(); ++k) {
    const ElementDescriptor& e = d[k];
    if (e.text.empty()) continue;
    if (e.is_table) {
      if (!boxed_text(e).empty() && number_at(boxed_text(e))) break;
      continue;
    }
    if (auto n = number_at(e.text); n && n->group > 0) {
      if (n->group == 2 || n->group == 7) {
        if (starts_key(n->after)) {
          // (1)【答案】 right below its question (1) is that question's
          // answer; with another number it reads as an answer key.
          if (items == 0 || n->group != item.group || n->number != item.number) return false;
          answered = true;
          continue;
        }
        if (items > 0 && !answered) return false;
        ++items;
        item = *n;
        auto kind = classify_opc_tag_line(e.text);  // an answer on the item's own line
        answered = kind && *kind == "answer";
        continue;
      }
      break;  // a question or heading of another kind ends the run
    }
    if (items == 0) return false;  // text between the heading and its first item
    auto kind = classify_opc_tag_line(e.text);
    if (kind && *kind == "answer") answered = true;
  }
  return items > 0 && answered;
}

std::vector<QuestionRange> QuestionSplitter::find_question_boundaries(
    const std::vector<ElementDescriptor>& descriptors) {
  std::vector<QuestionRange> result;
  std::optional<size_t> current_start;
  std::string current_number;
  int current_match_group = -1;
  bool current_heading = false;
  // Below a heading of the kind above and up to the next 一、 range: its
  // questions (1) may carry their answers as (1)【答案】.
  bool heading_section = false;
  bool in_answer_section = false;
  // Whether the open question has stem-like text yet (something besides its
  // number and tag lines): a long paragraph never splits off a question that
  // is still empty, such as one opened at its 【题型】 line or at a bare "1.".
  bool current_has_content = false;
  current_has_qtype_ = false;
  auto close = [&](size_t last) {
    if (current_start) result.push_back({*current_start, last, current_number, current_heading});
    current_start.reset();
  };

  for (size_t i = 0; i < descriptors.size(); ++i) {
    if (in_answer_section) break;
    const std::string& text = descriptors[i].text;

    // A section heading boxed in a one-cell table is that heading.
    if (descriptors[i].is_table) {
      const std::string boxed = boxed_text(descriptors[i]);
      auto n = boxed.empty() ? std::nullopt : number_at(boxed);
      if (n && (n->group == 5 || n->group == 6) && section_number_re().match(n->number) &&
          boxed.find("【") == std::string::npos) {
        if (current_start) close(i - 1);
        current_start = i;
        current_number = n->number;
        current_match_group = n->group;
        current_heading = true;
        heading_section = true;
        current_has_qtype_ = false;
        current_has_content = true;
        continue;
      }
    }

    std::optional<std::string> number_match;
    int match_group = -1;
    std::string after;
    if (auto n = number_at(text)) {
      match_group = n->group;
      number_match = n->number;
      after = n->after;
      if (starts_key(after)) {
        // A sub-item's answer inside an open question ((1)【答案】, ①【答案】)
        // belongs to that question; only a top-level number starts a key.
        // (An open question that is itself numbered (1), （一） or 1) keeps
        // the rule that such a line is a key line.)
        bool sub_item = current_start.has_value() &&
                        (match_group == -1 || (bracketed(match_group) && !bracketed(current_match_group)));
        // A heading's question (1) followed by (1)【答案】: its own answer.
        if (heading_section && current_start && !current_heading && match_group == current_match_group &&
            bracketed(match_group) && n->number == current_number)
          sub_item = true;
        if (sub_item) {
          number_match.reset();
          match_group = -1;
        } else {
          log()->debug("进入答案区 (i={}): '{}'", i, unicode::truncate(text, 50));
          in_answer_section = true;
          close(i - 1);
          warnings_.push_back("从第 " + std::to_string(descriptors[i].index + 1) + " 段（“" +
                              unicode::truncate(text, 30) +
                              "”）起被识别为答案区，该段及其后的内容均未导入");
          continue;
        }
      }
    }

    // Sub-items of an open question: (1) and （一） of a question numbered
    // 1. / 第1题 / 题1 / 一、 / 1); 1) of any question not itself numbered 1).
    // Below a section heading, (1) and 1) are its questions.
    if (number_match && match_group >= 0 && current_start) {
      bool sub_item = false;
      if (match_group == 2 || match_group == 6)
        sub_item = (current_match_group == 1 || current_match_group == 3 || current_match_group == 4 ||
                    current_match_group == 5 || current_match_group == 7) &&
                   !(current_heading && match_group == 2);
      else if (match_group == 7)
        sub_item = !current_heading && current_match_group != 7;
      if (sub_item) {
        number_match.reset();
        match_group = -1;
      }
    }

    bool qtype_line = current_start.has_value() && re_question_type().match(text).has_value();
    bool is_new_by_tag = qtype_line && current_has_qtype_;
    if (qtype_line) current_has_qtype_ = true;

    bool number_empty = !number_match || number_match->empty();
    bool is_new_by_text = false;
    if (!require_number_ && current_start && current_has_content && number_empty && !is_new_by_tag &&
        !current_has_qtype_ &&
        !descriptors[i].is_table && unicode::length(text) > 20 && text.find("【") == std::string::npos &&
        unicode::truncate(text, 5).find('[') == std::string::npos && stem_starts_re().match(text)) {
      is_new_by_text = true;
    }

    if (!number_empty || is_new_by_tag || is_new_by_text) {
      if (current_start) close(i - 1);
      current_start = i;
      current_number = number_empty ? "" : *number_match;
      current_match_group = number_empty ? -1 : match_group;
      current_heading = (current_match_group == 5 || current_match_group == 6) &&
                        heading_line(descriptors, i, current_number, after);
      if (current_heading) heading_section = true;
      else if (current_match_group == 5) heading_section = false;
      // A number line that carries its own 【题型】 (1．【题型】单选题) has had
      // its type line: the next 【题型】 line opens the next question.
      current_has_qtype_ = !number_empty && re_question_type().match(after).has_value();
      std::string_view own = number_empty ? std::string_view(text) : std::string_view(after);
      current_has_content = !is_new_by_tag && !own.empty() && !classify_opc_tag_line(own);
    } else if (current_start && !text.empty() && !classify_opc_tag_line(text)) {
      current_has_content = true;
    }
  }
  if (current_start && !descriptors.empty()) {
    // Closed at the last descriptor (an answer key closes it earlier, above).
    close(descriptors.size() - 1);
  }
  return result;
}

bool QuestionSplitter::is_section_header(const ParsedQuestion& q, std::span<const ElementDescriptor> descriptors) {
  if (q.number.empty() || !section_number_re().match(q.number)) return false;
  if (!q.cached_answer_text_.empty() || !q.answer_opc.empty()) return false;
  if (descriptors.size() > 2) return false;
  for (const auto& d : descriptors)
    if (d.is_table) return false;
  if (unicode::length(q.stem_opc) > 2000) return false;
  if (!q.cached_analysis_text_.empty()) return false;
  return true;
}

std::vector<ParsedQuestion> QuestionSplitter::split(const std::vector<xmlNode*>& body_children) {
  std::vector<ElementDescriptor> descriptors = build_descriptors(body_children);
  std::vector<QuestionRange> ranges = find_question_boundaries(descriptors);
  if (single_question_ && !descriptors.empty()) {
    // The scan's remarks (an answer key, text before a question) do not
    // apply: everything in the body belongs to the one question.
    warnings_.clear();
    size_t first = 0;
    while (first < descriptors.size() && descriptors[first].text.empty()) ++first;
    std::string number = !ranges.empty() && ranges.front().start == first ? ranges.front().number : "";
    ranges = {QuestionRange{0, descriptors.size() - 1, number}};
  }
  std::vector<ParsedQuestion> questions;
  std::span<const ElementDescriptor> all(descriptors);
  auto slice_of = [&](const QuestionRange& r) { return all.subspan(r.start, r.end - r.start + 1); };
  // What each range is read as: a question range whole; a heading range
  // (from the scan) as its heading lines, the heading's own 【题型】 line
  // included, and what stands below them, a question only when it holds an
  // answer or analysis.
  struct Piece {
    std::span<const ElementDescriptor> heading, below, question;
  };
  std::vector<Piece> pieces(ranges.size());
  for (size_t k = 0; k < ranges.size(); ++k) {
    auto slice = slice_of(ranges[k]);
    if (!ranges[k].heading) {
      pieces[k].question = slice;
      continue;
    }
    size_t head = 1;
    size_t next = head;
    while (next < slice.size() && slice[next].text.empty()) ++next;
    if (next < slice.size() && !slice[next].is_table && re_question_type().match(slice[next].text)) head = next + 1;
    pieces[k].heading = slice.subspan(0, head);
    pieces[k].below = slice.subspan(head);
    for (const ElementDescriptor& d : pieces[k].below)
      if (is_answer_or_analysis(d.text)) {
        pieces[k].question = pieces[k].below;
        break;
      }
  }
  // Each range is read on its own (several at a time); what follows takes
  // them in document order.
  std::vector<std::optional<ParsedQuestion>> extracted(ranges.size());
  std::vector<std::vector<bool>> cuts(ranges.size());
  for_each_index(ranges.size(), [&](size_t k) {
    if (pieces[k].question.empty()) return;
    extracted[k] = detail::extract_single_question(pieces[k].question, ranges[k].heading ? "" : ranges[k].number,
                                                   &cuts[k]);
  });
  size_t skipped = 0;
  for (size_t n = 0; n < ranges.size(); ++n) {
    const QuestionRange& r = ranges[n];
    auto slice = pieces[n].question;
    const std::vector<bool>& value_cut_short = cuts[n];
    std::optional<ParsedQuestion>& q = extracted[n];
    if (r.heading) {
      ++skipped;
      // The heading's own 【题型】 line, else the type its title names, else
      // that of a sub-heading below it; none ends the section's type.
      const ElementDescriptor& first = pieces[n].heading.front();
      const std::string title = first.is_table ? boxed_text(first) : first.text;
      std::string type;
      for (size_t k = 1; k < pieces[n].heading.size() && type.empty(); ++k)
        type = detail::extract_info_value(pieces[n].heading[k].text, re_question_type()).value_or("");
      if (type.empty())
        if (auto num = number_at(title)) type = detail::heading_type(num->after).value_or("");
      if (type.empty()) type = sub_heading_type(pieces[n].below);
      section_type_ = type;
      log()->debug("跳过区域标题: #{} type={}", r.number, section_type_);
      if (!q) {
        for (const ElementDescriptor& d : pieces[n].below)
          if (!d.text.empty() && !is_sub_heading(d.text))
            warnings_.push_back("区域标题“" + unicode::truncate(title, 20) + "”后的段落“" +
                                unicode::truncate(d.text, 30) + "”随标题一并跳过，未导入");
        continue;
      }
    }
    if (!q) {
      ++skipped;
      continue;
    }
    if (!r.heading && is_section_header(*q, slice)) {
      ++skipped;
      // A 【题型】 line of the heading, else the type its title names; a
      // heading that names none ends the type of the section before it.
      std::string type = q->type_inferred_ ? std::string() : q->question_type.value_or("");
      if (type.empty()) type = detail::heading_type(q->cached_stem_text_).value_or("");
      if (type.empty()) type = sub_heading_type(slice.subspan(1));
      section_type_ = type;
      log()->debug("跳过区域标题: #{} type={}", q->number, section_type_);
      // A heading range may hold one more paragraph; name it when it has text.
      for (size_t k = 1; k < slice.size(); ++k)
        if (!slice[k].text.empty() && !is_sub_heading(slice[k].text))
          warnings_.push_back("区域标题“" + unicode::truncate(slice[0].text, 20) + "”后的段落“" +
                              unicode::truncate(slice[k].text, 30) + "”随标题一并跳过，未导入");
      continue;
    }
    // The section heading's type outranks a keyword guess; a 【题型】 line
    // outranks both.
    if (!section_type_.empty() && (!q->question_type || q->question_type->empty() || q->type_inferred_)) {
      q->question_type = section_type_;
      q->type_inferred_ = false;
    }
    // Content that the tag-line rules leave out of stem, answer and analysis
    // (it stays in the whole-question fragment only) is named in warnings:
    // text before a tag, and formulas or pictures on information and custom
    // tag lines or before the tag of an answer or analysis line.
    for (size_t k = 0; k < slice.size(); ++k) {
      const ElementDescriptor& d = slice[k];
      auto kind = classify_opc_tag_line(d.text);
      if (!kind) continue;
      std::string before = unicode::strip(std::string_view(d.text).substr(0, d.text.find("【")));
      bool label = is_sub_item_label(before);
      if (label) before.clear();
      bool lost_media = holds_formula_or_image(d.elem);
      if (lost_media && (*kind == "answer" || *kind == "analysis")) lost_media = value_cut_short[k];
      if (!lost_media && before.empty()) continue;
      std::string what = lost_media ? "公式或图片" : "标签前的文字“" + unicode::truncate(before, 20) + "”";
      warnings_.push_back(question_label(questions.size() + 1, *q) + "的标签行“" + unicode::truncate(d.text, 30) +
                          "”中的" + what + "未进入题干、答案或解析，仅保留在整题内容中");
    }
    // A stem with neither text nor a formula or picture (the number stood
    // alone before the tag lines) would print as a bare number.
    if (unicode::strip(q->cached_stem_text_).empty() && !fragment_holds_formula_or_image(q->stem_opc))
      warnings_.push_back(question_label(questions.size() + 1, *q) +
                          "的题干为空（题号后没有题目文字、公式或图片），导入后试卷上只有题号");
    questions.push_back(std::move(*q));
  }
  if (!questions.empty()) {
    // Text before the first question belongs to no question.
    size_t first = ranges.front().start;
    size_t dropped = 0;
    std::string sample;
    for (size_t i = 0; i < first; ++i) {
      if (descriptors[i].text.empty()) continue;
      if (sample.empty()) sample = descriptors[i].text;
      ++dropped;
    }
    if (dropped > 0)
      warnings_.insert(warnings_.begin(), "第一道题之前的 " + std::to_string(dropped) + " 段内容（“" +
                                              unicode::truncate(sample, 20) + "”…）不属于任何题目，未导入");
  }
  log()->info("拆分完成: {} 个元素 → {} 道题目（跳过 {} 个区域标题）, {} 条警告", descriptors.size(), questions.size(),
              skipped, warnings_.size());
  return questions;
}

}  // namespace larkspan::opc
