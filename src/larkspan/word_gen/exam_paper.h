// Public entry points of the exam paper writer.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "larkspan/word_gen/builder.h"
#include "larkspan/word_gen/records.h"

namespace larkspan::word_gen {

// Builds the paper of `questions` (in their order) into `output_path`. Each
// item's `number` is set to the number printed for it. The only failure that
// reaches the caller is one creating the output's folder; every later failure
// is reported in the result. With `keep_existing` (a generated name) an
// existing file is never replaced: the paper takes the first free numbered
// name, which the result's output_path reports.
GenerateResult generate_exam_paper(std::vector<QuestionItem>& questions, const std::string& output_path,
                                   const std::optional<ExamConfig>& config = std::nullopt,
                                   const ExternalMedia& external_media = {}, const ProgressFn& on_progress = {},
                                   const QuestionMediaCache& question_media_cache = {},
                                   bool keep_existing = false);

// Where the media cache and the basket entry read their data. The defaults
// are the bank and basket stores; tests hand in-memory functions.
struct ExamDataSources {
  // question id -> images, for the given ids of one bank file.
  std::function<QuestionMediaCache(const std::string& db_path, const std::vector<std::string>& ids)> bank_batch;
  // question id -> images, for the given ids of the basket file.
  std::function<QuestionMediaCache(const std::string& stl_path, const std::vector<std::string>& ids)> basket_batch;
  // The basket's items in sort order (string-keyed rows).
  std::function<std::vector<Json>(const std::string& stl_path)> basket_items;
};
const ExamDataSources& default_exam_data_sources();

// Loads the images of all questions in one read per source bank (banks that
// no longer exist are skipped, never created), then the basket's copies for
// the questions still missing. Never fails because of a store.
QuestionMediaCache build_question_media_cache(const std::vector<QuestionItem>& q_items,
                                               const std::string& stl_path = "",
                                               const ExamDataSources& sources = default_exam_data_sources());

// A paper straight from a basket file, with default options unless given.
GenerateResult generate_exam_from_basket(const std::string& stl_path, const std::string& output_path,
                                         const std::optional<ExamConfig>& config = std::nullopt,
                                         const ExamDataSources& sources = default_exam_data_sources());

}  // namespace larkspan::word_gen
