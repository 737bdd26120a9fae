// Pieces of the exam tasks, exposed for their tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "larkspan/common/json.h"
#include "larkspan/word_gen/exam_options.h"
#include "larkspan/word_gen/records.h"

namespace larkspan::worker::tasks::generate_exam {

namespace detail {

// The title reduced to letters, numbers, blanks, "_" and "-" ("exam" when empty).
std::string file_stem(const std::string& title);
// output_path, else <output_dir | basket folder | "."> / <stem>_<YYYYmmdd_HHMMSS>.docx
std::filesystem::path decide_output(const word_gen::ExamOptions& options);
void create_output_folder(const std::filesystem::path& output);
// ['a', 'b'] as a dynamic language writes a list of texts.
std::string list_notation(const std::vector<std::string>& texts);
// Basket items -> question items (in order) and the usage groups per bank.
std::vector<word_gen::QuestionItem> question_items(const std::vector<Json>& items, Json& usage_groups);
int64_t record_usage(const Json& usage_groups, const std::string& title, const std::string& stl_path);
// Type key -> points from the rules (first rule per key wins; fractions kept).
Json build_scores_from_rules(const Json& rules);

// The writer's point maps for a paper whose questions carry their own points
// (`items`: the basket items, each with its "score", in paper order). Each
// type section whose questions share their points is scored by type (its
// heading reads "每小题 N 分"); in a section whose questions differ, each
// question is scored on its own and the section totals their points. Every
// type present gets an entry of its own in `scores`, 0 for no points, so no
// other label of the type decides it.
struct PointMaps {
  Json scores = Json::object();
  Json per_question_scores = Json::object();
};
PointMaps point_maps(const std::vector<Json>& items);

}  // namespace detail

}  // namespace larkspan::worker::tasks::generate_exam
