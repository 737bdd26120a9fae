/*
 * Turns exam and selection options into the JSON kept in a task row and back again. Writing builds
 * one object step by step, and an automatic paper merges its selection's keys into the same
 * object. Reading goes key by key and falls back to a defaults object given by the caller, so the
 * same row can read differently under route_defaults and stored_defaults. The two directions are
 * not mirror images: the paper's reader leaves `selection` unset and takes a template_path that
 * the writer leaves out.
 */
#include "larkspan/word_gen/exam_options.h"

#include <string_view>
#include <utility>

#include "larkspan/common/value.h"
#include "larkspan/db/exam_settings.h"

namespace larkspan::word_gen {

namespace {

std::string text(const Json& params, std::string_view key, const std::string& fallback) {
  return value::get_string(params, key, fallback);
}

// A key that is present decides the result even when its value is null: with a fallback of true, a
// null include_answer gives false, while a missing one gives true.
bool flag(const Json& params, const char* key, bool fallback) {
  auto it = params.find(key);
  return it == params.end() ? fallback : value::truthy(*it);
}

// The fallback serves a missing key only. With default scores of {"single": 2}, a row whose scores
// are [1, 2] gives {} and not the default.
Json map_member(const Json& params, const char* key, const Json& fallback) {
  auto it = params.find(key);
  if (it == params.end()) return fallback;
  return it->is_object() ? *it : Json::object();
}

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Json SelectionOptions::to_json() const {
  return {{"stl_path", stl_path}, {"rules", rules}, {"use_frequency_weight", use_frequency_weight},
          {"prioritize_recent_unused", prioritize_recent_unused}, {"recent_unused_days", recent_unused_days}};
}

SelectionOptions SelectionOptions::from_json(const Json& params) {
  SelectionOptions s;
  s.stl_path = text(params, "stl_path", "");
  // Taken as found; nothing here checks that the rules are an array.
  s.rules = value::get_or(params, "rules", Json::array());
  s.use_frequency_weight = value::truthy(value::get_or(params, "use_frequency_weight", Json(false)));
  s.prioritize_recent_unused = value::truthy(value::get_or(params, "prioritize_recent_unused", Json(false)));
  s.recent_unused_days = value::to_int(value::get_or(params, "recent_unused_days", Json(0)), "recent_unused_days");
  return s;
}

Json ExamOptions::to_json() const {
  // Keys are kept in the order of insertion: the order is part of the text.
  const ExamConfig& c = paper;
  Json p = {{"stl_path", stl_path}, {"title", c.title}, {"subtitle", c.subtitle}, {"description", c.description}};
  // Must be set at this point so that the key lands between description and include_answer; set
  // after the update below, it would follow scores.
  if (selection) p["rules"] = selection->rules;
  p.update(Json{{"include_answer", c.include_answer},
                {"include_analysis", c.include_analysis},
                {"answer_position", c.answer_position},
                {"analysis_position", c.analysis_position},
                {"numbering_mode", c.numbering_mode},
                {"scores", c.scores}});
  if (selection) {
    // The selection carries its own stl_path, which the update would write over the paper's, and
    // its rules already have their place above. Erasing both leaves the three weighting keys to
    // append.
    Json weights = selection->to_json();
    weights.erase("stl_path");
    weights.erase("rules");
    p.update(weights);
  } else {
    p["per_question_scores"] = c.per_question_scores;
  }
  p.update(Json{{"reserve_answer_space", c.reserve_answer_space},
                {"output_path", optional_text(output_path)},
                {"output_dir", output_dir}});
  return p;
}

ExamOptions ExamOptions::from_json(const Json& params, const ExamOptions& defaults) {
  const ExamConfig& d = defaults.paper;
  ExamOptions o;
  o.stl_path = text(params, "stl_path", defaults.stl_path);
  ExamConfig& c = o.paper;
  c.title = text(params, "title", d.title);
  c.subtitle = text(params, "subtitle", d.subtitle);
  c.description = text(params, "description", d.description);
  c.include_answer = flag(params, "include_answer", d.include_answer);
  c.include_analysis = flag(params, "include_analysis", d.include_analysis);
  // Normalising runs on the default as well, so a position from `defaults` also ends in canonical
  // form.
  c.answer_position = db::normalize_position(text(params, "answer_position", d.answer_position));
  c.analysis_position = db::normalize_position(text(params, "analysis_position", d.analysis_position));
  c.numbering_mode = text(params, "numbering_mode", d.numbering_mode);
  c.scores = map_member(params, "scores", d.scores);
  c.per_question_scores = map_member(params, "per_question_scores", d.per_question_scores);
  c.reserve_answer_space = flag(params, "reserve_answer_space", d.reserve_answer_space);
  c.template_path = text(params, "template_path", d.template_path);
  // A named object, because `path` may refer to it until the end of the function. A missing key
  // takes the default path, but an explicit null leaves output_path unset even when the defaults
  // have one.
  const Json fallback_path = optional_text(defaults.output_path);
  const Json& path = value::get_or(params, "output_path", fallback_path);
  if (!path.is_null()) o.output_path = value::text_of(path);
  o.output_dir = text(params, "output_dir", defaults.output_dir);
  return o;
}

// Starts from a plain ExamOptions, whose paper is route_defaults(), so include_analysis stays
// false and answer_position alone moves from "after" to "end".
ExamOptions ExamOptions::stored_defaults(std::string title) {
  ExamOptions o;
  o.paper.title = std::move(title);
  o.paper.answer_position = "end";
  return o;
}

// Initialises `paper` in every new ExamOptions, so a change here also reaches stored_defaults and
// the one-argument from_json. It must not create an ExamOptions itself, or the two would call each
// other without end.
ExamConfig ExamOptions::route_defaults() {
  ExamConfig c;
  c.include_analysis = false;
  c.answer_position = "after";
  return c;
}

}  // namespace larkspan::word_gen
