// What an exam task is asked to do: the options a route stores in the task
// row and the worker reads back.
//
// The row holds them as JSON text that older programs read as well, so
// to_json writes the same keys, in the same order and forms, as they always
// were. from_json reads a row leniently, the way every version has read it:
// a missing key keeps the value of `defaults`, texts are taken by their
// display text, flags by their truthiness (null is false), a member that is
// not a map where a map belongs reads as an empty map; it never throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "larkspan/common/json.h"
#include "larkspan/word_gen/records.h"

namespace larkspan::word_gen {

// The automatic selection of questions into a basket ("auto_select").
struct SelectionOptions {
  std::string stl_path;
  Json rules = Json::array();
  bool use_frequency_weight = false;
  bool prioritize_recent_unused = false;
  int64_t recent_unused_days = 0;

  Json to_json() const;
  // `recent_unused_days` must read as a whole number: ValueError otherwise.
  static SelectionOptions from_json(const Json& params);
};

// One exam paper ("generate_exam"), or with `selection` one whose basket the
// automatic selection fills first ("auto_exam").
struct ExamOptions {
  std::string stl_path;
  // The paper's own options. Stored: title to scores, per_question_scores
  // (not for an automatic paper) and reserve_answer_space; template_path is
  // read, never stored by the routes; created_by is neither.
  ExamConfig paper = route_defaults();
  std::optional<std::string> output_path;  // stored as null when not given
  std::string output_dir;
  std::optional<SelectionOptions> selection;

  Json to_json() const;
  // Reads the paper's options (not the selection: its task reads that).
  // Positions come back in their canonical names.
  static ExamOptions from_json(const Json& params, const ExamOptions& defaults);
  static ExamOptions from_json(const Json& params) { return from_json(params, ExamOptions()); }
  // The defaults of a row written without some key: as a request's, but
  // positions default to "end".
  static ExamOptions stored_defaults(std::string title);

  // What a request without options asks for: answers after each question,
  // no analysis.
  static ExamConfig route_defaults();
};

}  // namespace larkspan::word_gen
