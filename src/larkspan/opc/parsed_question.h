// The records that carry the outcome of splitting a Word document:
// ParsedQuestion (one question as found in the document) and ParseResult (the
// outcome of parsing one document). Plain values; they never leave the
// process that parsed the document except as preview JSON or bank rows.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "larkspan/common/json.h"
#include "larkspan/opc/relationships.h"

namespace larkspan::opc {

struct ParsedQuestion {
  std::string number;        // number text found by the boundary scan; "" when none
  std::string stem_opc;      // stem fragment without tag lines, leading number removed
  std::string answer_opc;    // answer fragment ("" when none)
  std::string analysis_opc;  // analysis fragment ("" when none)
  std::string full_opc;      // the whole block, tag lines included
  std::optional<std::string> question_type;   // 【题型】 value, section type or inferred type
  std::optional<std::string> knowledge_text;  // raw 【知识点】/【knowledge】/【章节】 value
  std::optional<std::string> difficulty;      // raw 【难度】 value
  Json tags = Json::object();                 // custom tags: name -> value
  std::string raw_tags_text;                  // the tag region of the question's text
  bool has_image = false;
  int source_line = 0;  // position of the first element among the body's elements
  std::string cached_stem_text_;
  std::string cached_answer_text_;
  std::string cached_analysis_text_;
  // True when question_type was guessed from keywords rather than written on a
  // 【题型】 line; a section heading's type then takes its place.
  bool type_inferred_ = false;

  // The ten named arguments of db::add_question, in this order: content_opc,
  // content_html, answer, answer_opc, analysis, analysis_opc, question_type,
  // difficulty, custom_tags, changed_by (absent values are null).
  // `source_file` is accepted and not used.
  Json to_db_dict(const std::string& source_file = "", const std::string& changed_by = "parser") const;

  // Plain texts, falling back to the fragments when the caches are empty.
  std::string stem_text() const;
  std::string answer_text() const;
  std::string analysis_text() const;

  // "Question(#1, type='选择题', preview='…')" (None for an absent type).
  std::string repr() const;
};

struct ParseResult {
  std::vector<ParsedQuestion> questions;
  std::vector<std::string> warnings;
  std::vector<std::string> errors;
  int total_paragraphs = 0;
  std::string file_path;
  MediaMap media_map;
  RelsMap rels_map;

  bool ok() const { return errors.empty(); }
};

}  // namespace larkspan::opc
