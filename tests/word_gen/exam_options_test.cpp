// The options of the exam tasks: what a route stores is what the task reads
// back, and rows in the forms older programs stored read as they always did.
#include "larkspan/word_gen/exam_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "larkspan/common/errors.h"

namespace larkspan::word_gen {
namespace {

// The flags, positions and numbering mode are the opposite of what stored_defaults gives, so a key
// lost on the way to or from JSON falls back to a different value and shows up in the comparison.
ExamOptions filled() {
  ExamOptions o;
  o.stl_path = "/baskets/七年级.stl";
  ExamConfig& c = o.paper;
  c.title = "期末";
  c.subtitle = "副标题";
  c.description = "说明\n第二行";
  c.include_answer = false;
  c.include_analysis = true;
  c.answer_position = "after";
  c.analysis_position = "inline";
  c.numbering_mode = "global";
  c.scores = {{"choice", 5}, {"fill", 2.5}};
  c.per_question_scores = {{"q1", 3}};
  c.reserve_answer_space = false;
  o.output_path = "/out/期末.docx";
  o.output_dir = "/out";
  return o;
}

TEST(ExamOptions, WhatIsStoredReadsBackTheSame) {
  const ExamOptions defaults = ExamOptions::stored_defaults("Exam");
  ExamOptions paper = filled();
  // The comparison is made on the JSON form, so it covers what to_json writes; a field that it
  // leaves out would not be noticed here.
  EXPECT_EQ(ExamOptions::from_json(paper.to_json(), defaults).to_json(), paper.to_json());

  ExamOptions automatic = filled();
  automatic.selection = SelectionOptions{"/baskets/七年级.stl", Json::array({{{"count", 2}}}), true, true, 30};
  const Json stored = automatic.to_json();
  // With a selection present the per-question scores are not stored. They therefore cannot come
  // back from the row, and the test puts them back by hand further down before comparing.
  EXPECT_FALSE(stored.contains("per_question_scores"));
  ExamOptions back = ExamOptions::from_json(stored, defaults);
  EXPECT_FALSE(back.selection);  // the selection task reads its own part
  // The selection keys sit in the same flat object as the paper's, so both readers are given the
  // same row and each picks its own keys.
  back.selection = SelectionOptions::from_json(stored);
  back.paper.per_question_scores = automatic.paper.per_question_scores;
  EXPECT_EQ(back.to_json(), stored);
  EXPECT_EQ(back.selection->to_json(), automatic.selection->to_json());

  // A request with nothing but a title: the routes' defaults.
  ExamOptions plain;
  plain.paper.title = "t";
  EXPECT_EQ(ExamOptions::from_json(plain.to_json(), defaults).to_json(), plain.to_json());
  EXPECT_EQ(plain.to_json()["output_path"], nullptr);
}

TEST(ExamOptions, OlderRowsReadAsBefore) {
  struct Case {
    const char* what;
    Json row;
    std::string title, answer_position, numbering_mode, output_path;
    bool include_answer, include_analysis, reserve_answer_space, has_output_path;
    Json scores;
  };
  // Missing and null differ for flags. An absent include_answer takes the default true, but a null
  // one reads as false, while null strings still fall back to the default. Other kinds follow
  // truthiness: the string "no" is true because it is not empty, whereas 0, an empty string and an
  // empty array are false. Numbers and booleans become text, so title 7 reads as "7" and numbering
  // mode true as "True". The label 题后 maps to after, and scores that are not an object become an
  // empty one. An empty output_path still counts as present.
  const std::vector<Case> cases = {
      {"empty row", Json::object(), "Exam", "end", "by_type", "", true, false, true, false, Json::object()},
      {"nulls", {{"title", nullptr}, {"include_answer", nullptr}, {"answer_position", nullptr},
                 {"numbering_mode", nullptr}, {"reserve_answer_space", nullptr}, {"output_path", nullptr}},
       "Exam", "end", "by_type", "", false, false, false, false, Json::object()},
      {"loose kinds", {{"title", 7}, {"include_answer", "no"}, {"include_analysis", 1}, {"answer_position", "题后"},
                       {"numbering_mode", true}, {"scores", Json::array({1})}, {"output_path", 5}},
       "7", "after", "True", "5", true, true, true, true, Json::object()},
      {"falsy kinds", {{"include_answer", 0}, {"include_analysis", ""}, {"reserve_answer_space", Json::array()},
                       {"output_path", ""}, {"scores", {{"choice", 2}}}},
       "Exam", "end", "by_type", "", false, false, false, true, {{"choice", 2}}},
  };
  for (const Case& c : cases) {
    ExamOptions o = ExamOptions::from_json(c.row, ExamOptions::stored_defaults("Exam"));
    const ExamConfig& p = o.paper;
    EXPECT_EQ(p.title, c.title) << c.what;
    EXPECT_EQ(p.answer_position, c.answer_position) << c.what;
    // No row sets the analysis position, per-question scores or template path, so these
    // expectations are fixed rather than columns of the table.
    EXPECT_EQ(p.analysis_position, "end") << c.what;
    EXPECT_EQ(p.numbering_mode, c.numbering_mode) << c.what;
    EXPECT_EQ(p.include_answer, c.include_answer) << c.what;
    EXPECT_EQ(p.include_analysis, c.include_analysis) << c.what;
    EXPECT_EQ(p.reserve_answer_space, c.reserve_answer_space) << c.what;
    EXPECT_EQ(p.scores, c.scores) << c.what;
    EXPECT_EQ(p.per_question_scores, Json::object()) << c.what;
    EXPECT_EQ(p.template_path, "") << c.what;
    EXPECT_EQ(o.output_path.has_value(), c.has_output_path) << c.what;
    // has_value is checked separately because value_or turns both an absent path and a stored
    // empty one into the same empty string.
    EXPECT_EQ(o.output_path.value_or(""), c.output_path) << c.what;
  }
  // template_path is read from a row but not written back, so it does not survive a round trip
  // through to_json.
  EXPECT_EQ(ExamOptions::from_json({{"template_path", "/t.docx"}}).paper.template_path, "/t.docx");
  EXPECT_FALSE(ExamOptions::from_json({{"template_path", "/t.docx"}}).to_json().contains("template_path"));
}

TEST(SelectionOptions, ReadsTheSelectionKeys) {
  // Null rules become an empty array, the number 1 counts as true, a missing flag is false, and
  // blanks around the number of days are ignored.
  SelectionOptions s = SelectionOptions::from_json(
      {{"stl_path", "/b.stl"}, {"rules", nullptr}, {"use_frequency_weight", 1}, {"recent_unused_days", " 7 "}});
  EXPECT_EQ(s.stl_path, "/b.stl");
  EXPECT_EQ(s.rules, Json::array());
  EXPECT_TRUE(s.use_frequency_weight);
  EXPECT_FALSE(s.prioritize_recent_unused);
  EXPECT_EQ(s.recent_unused_days, 7);
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(s.to_json().dump(),
            R"({"stl_path":"/b.stl","rules":[],"use_frequency_weight":true,"prioritize_recent_unused":false,)"
            R"("recent_unused_days":7})");
  // Text that is not a number is refused rather than replaced by a default, unlike the loose
  // values accepted for the paper options.
  EXPECT_THROW(SelectionOptions::from_json({{"recent_unused_days", "abc"}}), ValueError);
}

}  // namespace
}  // namespace larkspan::word_gen
