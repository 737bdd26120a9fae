// Question boundary detection: the ordered body children of a Word document
// become ParsedQuestion records.
//
// Three stages: every body element becomes an ElementDescriptor; one forward
// scan finds the question ranges; each range is extracted
// (extract_single_question) and section headings (一、选择题 and the like) are
// dropped, their type going to the questions that follow.
//
// A question opens only at a numbered paragraph (question_start_re; the
// numbers the document's lists draw are text by then, list_numbering.h);
// inside an open question a second 【题型】 line, or (unless require_number)
// a long stem-like paragraph, opens the next one. A numbered line followed
// directly by 【答案】 or 【解析】 begins an answer key: nothing from there on
// is imported, and warnings() says from which element on. Sub-item answer
// lines inside a question ((1)【答案】, ①【答案】) stay in their question.
//
// Section headings: a line numbered 一、 (or （一） where that opens a range)
// is a heading whatever follows it when its title names a type, when a
// 【题型】 line of its own follows it and then a numbered line, or when
// questions numbered (1) or 1) follow it right away, each with an 【答案】
// of its own; those (1) and 1) are then questions, not sub-items. A
// one-cell table holding such a numbered line is a heading too. What stands
// below a heading before its first question is dropped with a warning,
// unless it holds an answer or analysis (a question without a number). Any
// other 一、 range is a heading when the short test below holds. A heading
// ends its section: one that names no type leaves its questions to their
// own 【题型】 line or their keywords.
//
// A splitter set to read one question takes the whole body as that question
// (its number is the one its first element carries, if any): a document made
// for editing a single question holds no number to split at.
//
// A splitter serves one document and one thread. The elements handed to
// split() belong to the caller's XmlDocument, which must outlive the call.
#pragma once

#include <libxml/tree.h>

#include <span>
#include <string>
#include <vector>

#include "larkspan/opc/descriptors.h"
#include "larkspan/opc/parsed_question.h"

namespace larkspan::opc {

// One question: descriptor positions start..end (both inclusive) and the
// number text captured at its first element ("" when opened without one).
// `heading`: the first element is a section heading whatever follows it;
// the range is that heading and what stands below it before the next
// question.
struct QuestionRange {
  size_t start = 0;
  size_t end = 0;
  std::string number;
  bool heading = false;
  bool operator==(const QuestionRange&) const = default;
};

class QuestionSplitter {
 public:
  explicit QuestionSplitter(bool strict_mode = false, bool require_number = false);

  bool strict_mode() const { return strict_mode_; }
  bool require_number() const { return require_number_; }
  void set_single_question(bool on) { single_question_ = on; }
  // Remarks of the last split, a copy: where an answer key cut the document
  // off, text before the first question, and tag lines whose formula, picture
  // or leading text stays only in the whole-question fragment.
  std::vector<std::string> warnings() const { return warnings_; }

  // The whole flow; questions in document order.
  std::vector<ParsedQuestion> split(const std::vector<xmlNode*>& body_children);

  // The descriptors the scan works on: those of descriptors.h, except that
  // body-level markers (bookmarks, proofing marks, permission and comment
  // ranges, ...) read as empty text instead of "[bookmarkStart]".
  static std::vector<ElementDescriptor> build_descriptors(const std::vector<xmlNode*>& elements);

  // The question ranges, in order, never overlapping.
  std::vector<QuestionRange> find_question_boundaries(const std::vector<ElementDescriptor>& descriptors);

  const std::string& section_type() const { return section_type_; }

 private:
  // Whether an extracted range is a section heading: a number made only of
  // 一..十, no answer, at most 2 elements, no table, a stem fragment of at most
  // 2000 characters and no analysis.
  static bool is_section_header(const ParsedQuestion& q, std::span<const ElementDescriptor> descriptors);
  // The text of a one-cell table whose cell holds one paragraph with text;
  // "" for any other element.
  static std::string boxed_text(const ElementDescriptor& d);
  // Whether the line at position i, numbered `number` (一..十) with `after`
  // behind its number, is a section heading whatever follows it.
  static bool heading_line(const std::vector<ElementDescriptor>& d, size_t i, const std::string& number,
                           const std::string& after);

  bool strict_mode_;
  bool require_number_;
  bool single_question_ = false;
  std::vector<std::string> warnings_;
  bool current_has_qtype_ = false;
  std::string section_type_;
};

}  // namespace larkspan::opc
