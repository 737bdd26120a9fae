// The layout of the exam paper: header block, type sections with their
// numerals and score summaries, numbered questions, answers and analyses
// after each question or in an end section with its own footer and page
// numbering, and the writing of the main document part.
#include <filesystem>

#include "larkspan/common/strings.h"
#include "larkspan/word_gen/builder.h"
#include "larkspan/word_gen/cleanup.h"
#include "larkspan/word_gen/elements.h"
#include "larkspan/word_gen/ooxml_ns.h"
#include "larkspan/word_gen/references.h"
#include "larkspan/word_gen/skeleton.h"
#include "larkspan/word_gen/styles.h"

namespace fs = std::filesystem;

namespace larkspan::word_gen {

namespace {

// Sets centred alignment in the paragraph's properties. New properties go in as the first child,
// because WordprocessingML allows w:pPr nowhere else in a paragraph.
void centre(Element& p) {
  ElementPtr ppr;
  for (auto& c : p.children) {
    if (c->tag == W_PPR) {
      ppr = c;
      break;
    }
  }
  if (!ppr) {
    ppr = new_element(W + "pPr");
    p.children.insert(p.children.begin(), ppr);
  }
  auto jc = ppr->append(new_element(W + "jc"));
  jc->set(W + "val", "center");
}

// Colours the runs that are direct children of the paragraph; a run nested deeper, in a hyperlink
// for example, is passed over. As with paragraph properties, w:rPr has to come first in its run.
void grey_runs(Element& p) {
  for (auto& r : p.children) {
    if (r->tag != W_R) continue;
    ElementPtr rpr;
    for (auto& c : r->children) {
      if (c->tag == W_RPR) {
        rpr = c;
        break;
      }
    }
    if (!rpr) {
      rpr = new_element(W + "rPr");
      r->children.insert(r->children.begin(), rpr);
    }
    auto color = rpr->append(new_element(W + "color"));
    color->set(W + "val", "808080");
  }
}

// The index goes straight into the table. Callers count from 1, so entry 0 is not used here, and
// an index past the end of the table comes out as decimal digits.
std::string numeral(size_t index) {
  const auto& nums = chinese_numerals();
  return index < nums.size() ? nums[index] : std::to_string(index);
}

std::string type_label(const std::string& type) {
  if (const std::string* cn = type_cn_label(type)) return *cn;
  if (!type.empty()) return type;
  return "未知题型";
}

// Throws for anything but a number or a boolean, so a score stored as text or null stops the build
// instead of counting as no score.
bool positive(const Json& v) {
  if (v.is_number()) return v.get<double>() > 0;
  if (v.is_boolean()) return v.get<bool>();
  throw TypeError("'>' not supported between instances of '" + std::string(v.type_name()) + "' and 'int'");
}

// Unlike positive, this does not throw: a value that is neither number nor boolean simply counts
// as not zero.
bool is_zero(const Json& v) {
  if (v.is_number()) return v.get<double>() == 0;
  if (v.is_boolean()) return !v.get<bool>();
  return false;
}

// Points arithmetic that keeps the kind: integer with integer stays integer.
Json add_points(const Json& a, const Json& b) {
  if (!a.is_number() && !a.is_boolean()) throw TypeError("unsupported operand type(s) for +");
  if (!b.is_number() && !b.is_boolean()) throw TypeError("unsupported operand type(s) for +");
  // One floating operand makes the sum floating: 2 + 3 stays the integer 5, while 2 + 0.5 gives
  // 2.5.
  if (a.is_number_float() || b.is_number_float()) return a.get<double>() + b.get<double>();
  return a.get<int64_t>() + b.get<int64_t>();
}

Json times(const Json& a, int64_t n) {
  if (a.is_number_float()) return a.get<double>() * static_cast<double>(n);
  return a.get<int64_t>() * n;
}

// The paragraph a question's number or label goes into at the start of its
// first element: the element itself, or the first paragraph of the content
// control it is (the copy is then made the caller's own, as that paragraph
// lies in children it may share with the parsed question). nullptr for a
// table or anything else without an opening paragraph.
Element* opening_paragraph(ElementPtr& first) {
  if (first->local_name() == "p") return first.get();
  // Checked before the deep copy, so a table or other block without an opening paragraph is not
  // copied for nothing.
  if (!detail::first_paragraph_of_block(*first)) return nullptr;
  first = deep_copy(*first);
  // Searched again because the paragraph found above belongs to the old tree. The returned pointer
  // lies inside the new `first`, which the caller's vector now holds and keeps alive.
  return detail::first_paragraph_of_block(*first);
}

}  // namespace

// Builds the body in memory in reading order, then serializes it and stores it in the package. The
// main pass leaves two things for the end section: each question's printed number, in the question
// itself, and its parsed fragments.
void ExamDocumentBuilder::build_document() {
  if (layout_keys_.size() != questions_.size()) compute_layout_keys();
  auto body = new_element(W + "body");
  const bool by_type = config.numbering_mode == "by_type";

  if (!config.title.empty()) {
    auto p = detail::make_paragraph(config.title, true, 36, "Heading1");
    centre(*p);
    body->append(p);
  }
  if (!config.subtitle.empty()) {
    auto p = detail::make_paragraph(config.subtitle, false, 24);
    centre(*p);
    body->append(p);
  }
  if (!config.description.empty()) {
    auto p = detail::make_paragraph(config.description, false, 20);
    grey_runs(*p);
    body->append(p);
  }
  body->append(detail::make_paragraph());

  // Groups of question indexes.
  std::vector<std::vector<size_t>> groups;
  // Groups keep the order in which their types first appear, and questions keep their order within
  // a group: types A, B, A give the groups {0, 2} and {1}. A linear search is enough for the few
  // types a paper has.
  if (by_type) {
    std::vector<std::string> keys;
    for (size_t i = 0; i < questions_.size(); ++i) {
      std::string k = questions_[i]->question_type.empty() ? "unknown" : questions_[i]->question_type;
      size_t g = 0;
      while (g < keys.size() && keys[g] != k) ++g;
      if (g == keys.size()) {
        keys.push_back(k);
        groups.emplace_back();
      }
      groups[g].push_back(i);
    }
  } else {
    groups.emplace_back();
    for (size_t i = 0; i < questions_.size(); ++i) groups[0].push_back(i);
  }

  const size_t question_count = questions_.size();
  size_t global_q_num = 0;
  size_t group_index = 0;

  // Per-question fragments and relationship map, from media collection or parsed now.
  auto fragments_of = [&](size_t i) -> ParsedFragments {
    // Fragments parsed during media collection are reused. The returned struct is a copy, but its
    // pointers still lead to the cached elements, so they must be copied before they go into the
    // paper.
    const std::string key = layout_key(i);
    if (!key.empty()) {
      if (auto it = parsed_elements_.find(key); it != parsed_elements_.end()) return it->second;
    }
    const QuestionItem& q = *questions_[i];
    ParsedFragments f;
    f.stem = detail::extract_body_elements(q.stem_opc);
    if (!q.answer_opc.empty()) f.answer = detail::extract_body_elements(q.answer_opc);
    if (!q.analysis_opc.empty()) f.analysis = detail::extract_body_elements(q.analysis_opc);
    return f;
  };
  // Static, because map_of returns a reference that has to stay valid for questions without a map
  // of their own.
  static const RidMapping kEmpty;
  auto map_of = [&](size_t i) -> const RidMapping& {
    auto it = rid_remapping_.find(layout_key(i));
    return it != rid_remapping_.end() ? it->second : kEmpty;
  };
  // What each question's content held that the paper could not carry.
  std::vector<detail::LeftOut> left_out(questions_.size());
  auto copies_of = [&](const std::vector<ElementPtr>& elems, const RidMapping& m, size_t i) {
    std::vector<ElementPtr> out;
    for (const auto& e : elems) {
      // One source element may yield several copies or none. Whatever is dropped is recorded under
      // the question's index, for the warnings near the end.
      for (auto& c : detail::copy_for_paper(*e, m, left_out[i])) out.push_back(std::move(c));
    }
    return out;
  };
  // The elements with the number in front: in their opening paragraph, or
  // as a bold paragraph of its own before a table.
  auto append_numbered = [&](std::vector<ElementPtr> copies, const std::string& prefix) {
    // When no content is left, the number is not printed either.
    if (copies.empty()) return;
    // Runs before the copies are appended to the body, since opening_paragraph may replace the
    // first one with a deep copy.
    if (Element* p = opening_paragraph(copies.front())) {
      detail::prepend_number_to_p(*p, prefix);
    } else {
      // The prefix ends in a space meant to separate it from following text; standing alone, it is
      // trimmed.
      body->append(detail::make_paragraph(str::trim_ascii(prefix), true, 24));
    }
    for (auto& c : copies) body->append(c);
  };
  auto place = [&](const std::vector<ElementPtr>& elems, const RidMapping& m, const std::string& label, size_t i) {
    auto copies = copies_of(elems, m, i);
    if (!copies.empty() && !label.empty()) {
      if (Element* p = opening_paragraph(copies.front())) detail::prepend_label_to_p(*p, label, 20);
    }
    for (auto& c : copies) body->append(c);
  };

  // Indexed by question position, not by group order, so the end section can look up any question
  // without parsing it again.
  std::vector<ParsedFragments> all_fragments(question_count);

  for (const auto& group : groups) {
    ++group_index;
    size_t type_q_num = 0;
    const std::string group_type = questions_[group.front()]->question_type;
    if (by_type) {
      const size_t n = group.size();
      const Json& per_q = config.per_question_scores;
      bool has_per_q = per_q.is_object() && !per_q.empty();
      Json group_total = 0;
      if (has_per_q) {
        for (size_t i : group) {
          auto it = per_q.find(questions_[i]->key());
          // A question missing from the map adds 0: scores of 5 and 5 and one missing entry total
          // 10.
          group_total = add_points(group_total, it != per_q.end() ? *it : Json(0));
        }
      }
      std::string summary;
      const std::string ns = std::to_string(n);
      // Zero means either that there are no per-question scores or that they add up to nothing.
      // The type's own score is then used: 4 questions at 5 points give a total of 20.
      if (is_zero(group_total)) {
        Json score_per_q = lookup_score(group_type);
        if (positive(score_per_q)) {
          group_total = times(score_per_q, static_cast<int64_t>(n));
          summary = "（本大题共" + ns + "小题，每小题" + format_points(score_per_q) + "分，共" +
                    format_points(group_total) + "分）";
        } else {
          summary = "（共" + ns + "题）";
        }
      } else {
        // Individual scores may differ within the group, so only the total is given, with no
        // points per question.
        summary = "（本大题共" + ns + "小题，共" + format_points(group_total) + "分）";
      }
      body->append(detail::make_paragraph(numeral(group_index) + "．" + type_label(group_type) + summary, true, 24,
                                   "Heading2"));
    }

    for (size_t i : group) {
      QuestionItem& item = *questions_[i];
      ++global_q_num;
      ++type_q_num;
      // By type, numbering restarts in each group; otherwise it runs through the paper. With
      // groups of 3 and 2 questions, the last one is number 2 by type.
      const size_t display = by_type ? type_q_num : global_q_num;
      // Stored in the question because the end section prints this same number beside the answer
      // or analysis.
      item.number = std::to_string(display);
      Json score_per_q = lookup_score(item.question_type, item.key());
      ParsedFragments f = fragments_of(i);
      const RidMapping& m = map_of(i);
      // A copy of the list, so that removing entries for the paper leaves the list in f.stem as
      // parsed. The elements themselves are still shared.
      std::vector<ElementPtr> stem = f.stem;
      detail::strip_stem_number(stem);
      stem = detail::strip_metadata_paragraphs(stem);
      if (!stem.empty()) {
        // Question 3 worth 5 points opens with "3．（5分） ", and without a positive score with "3． ".
        std::string prefix = positive(score_per_q) ? item.number + "．（" + format_points(score_per_q) + "分） "
                                                   : item.number + "． ";
        append_numbered(copies_of(stem, m, i), prefix);
      }
      // Only "after" prints here and only "end" prints in the end section; with another position
      // the answer appears in neither place.
      if (config.include_answer && !item.answer_opc.empty() && config.answer_position == "after") {
        place(f.answer, m, "【答案】", i);
      }
      if (config.include_analysis && !item.analysis_opc.empty() && config.analysis_position == "after") {
        place(f.analysis, m, "【解析】", i);
      }
      if (on_progress_) {
        // Assembly covers 30 to 70 percent, following on from media collection, which ends at 30.
        // Question 5 of 20 reports 40.
        int pct = 30 + static_cast<int>(static_cast<double>(global_q_num) / static_cast<double>(question_count) * 40);
        on_progress_(pct, "组装文档 " + std::to_string(global_q_num) + "/" + std::to_string(question_count) + "...");
      }
      if (config.reserve_answer_space) body->append(detail::make_paragraph());
      // Moved only now, after the last use of f in this pass.
      all_fragments[i] = std::move(f);
    }
  }

  // End section.
  const bool answer_end = config.include_answer && config.answer_position == "end";
  const bool analysis_end = config.include_analysis && config.analysis_position == "end";
  const bool second_section = answer_end || analysis_end;
  if (second_section) {
    std::string title = answer_end && analysis_end ? "答案与解析" : (answer_end ? "参考答案" : "详细解析");
    std::string progress_label = title + " ";
    // In WordprocessingML a section's properties sit in its last paragraph, so this break closes
    // the question pages with footer rId6. What follows belongs to the section whose properties
    // end the body.
    body->append(detail::make_section_break_paragraph("rId6"));
    body->append(detail::make_paragraph());
    body->append(detail::make_paragraph(title, true, 24, "Heading1"));
    // Decides by the stored text, not the parsed elements, whether a question has anything for the
    // end section.
    auto taken = [&](size_t i) {
      const QuestionItem& q = *questions_[i];
      if (answer_end && analysis_end) return !q.answer_opc.empty() || !q.analysis_opc.empty();
      if (answer_end) return !q.answer_opc.empty();
      return !q.analysis_opc.empty();
    };
    size_t end_i = 0;
    auto place_end = [&](size_t i) {
      const QuestionItem& q = *questions_[i];
      const ParsedFragments& f = all_fragments[i];
      const RidMapping& m = map_of(i);
      if (answer_end && analysis_end) {
        if (!q.answer_opc.empty()) place(f.answer, m, q.number + "．【答案】", i);
        if (!q.analysis_opc.empty()) place(f.analysis, m, "【解析】", i);
      } else if (answer_end) {
        place(f.answer, m, q.number + "．【答案】", i);
      } else if (!f.analysis.empty()) {
        // An analysis printed without answers is numbered the way a stem is, so before a table the
        // number gets its own paragraph.
        append_numbered(copies_of(f.analysis, m, i), q.number + "． ");
      }
      if (on_progress_) {
        // The end section covers 70 to 90 percent: 10 of 20 gives 80. The lower bound of 1 keeps
        // the divisor from being zero.
        int pct = 70 + static_cast<int>(static_cast<double>(end_i) /
                                        static_cast<double>(std::max<size_t>(question_count, 1)) * 20);
        on_progress_(pct, progress_label + std::to_string(end_i) + "/" + std::to_string(question_count) + "...");
      }
    };
    if (by_type) {
      std::vector<std::string> keys;
      std::vector<std::vector<size_t>> end_groups;
      // Grouped afresh from the questions that have something to print, so a type without any gets
      // no heading and the numerals run on without a gap.
      for (size_t i = 0; i < questions_.size(); ++i) {
        if (!taken(i)) continue;
        std::string k = questions_[i]->question_type.empty() ? "unknown" : questions_[i]->question_type;
        size_t g = 0;
        while (g < keys.size() && keys[g] != k) ++g;
        if (g == keys.size()) {
          keys.push_back(k);
          end_groups.emplace_back();
        }
        end_groups[g].push_back(i);
      }
      for (size_t g = 0; g < end_groups.size(); ++g) {
        body->append(detail::make_paragraph(numeral(g + 1) + "．" + type_label(keys[g]), true, 24, "Heading2"));
        for (size_t i : end_groups[g]) {
          ++end_i;
          place_end(i);
        }
      }
    } else {
      for (size_t i = 0; i < questions_.size(); ++i) {
        // Counted before the check, so progress follows the position in the paper even when
        // questions are skipped.
        ++end_i;
        if (!taken(i)) continue;
        place_end(i);
      }
    }
  }
  // The final section's properties must be the last child of the body. With an end section they
  // name footer rId7 and restart pages at 1; otherwise the questions' footer rId6 is named here.
  body->append(second_section ? detail::make_sect_pr("rId7", 1) : detail::make_sect_pr("rId6", 0));

  // Done after both passes, because answers and analyses placed at the end add to the same record.
  // Each affected question gets one warning.
  for (size_t i = 0; i < questions_.size(); ++i) {
    if (!left_out[i].any()) continue;
    warnings_.push_back(detail::question_label(*questions_[i]) + "中的" + left_out[i].names() +
                        "无法放入试卷（题库中没有保存它们指向的内容），已从试卷中去掉，题目文字保留");
  }

  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n" +
                    ns::build_document_root_xml(serialize(*body));
  // Styles the copied question content refers to, defined where the paper's
  // styles (built-in or a template's) lack them.
  std::string* styles = package_.text("word/styles.xml");
  // Thrown before the new document part is stored in the package.
  if (!styles) throw FileNotFoundError("package lacks word/styles.xml");
  std::string completed = define_missing_styles(*styles, doc);
  // Equal length is taken to mean that no style was added, and the stored part then stays
  // untouched.
  if (completed.size() != styles->size()) *styles = std::move(completed);
  package_.set("word/document.xml", std::move(doc));
  // The body has been serialized and the fragments have had their last use, so both trees can be
  // given up here.
  detail::retire_tree(std::move(body));
  detail::retire_tree(std::make_shared<std::vector<ParsedFragments>>(std::move(all_fragments)));
  if (second_section) {
    // The relationship id must match the one named in the final section properties. When answers
    // and analyses are both at the end, the footer carries the answer wording.
    package_.set("word/footer2.xml", footer_xml(answer_end ? "答案" : "解析"));
    detail::declare_footer_part(package_, "rId7", "footer2.xml");
  }
  update_doc_rels();
}

}  // namespace larkspan::word_gen
