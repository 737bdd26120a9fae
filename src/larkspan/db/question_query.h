// Read-only queries over the questions of a bank file: the paged list with
// keyword and filters, selection and counting by knowledge points, and the
// distinct types and difficulties. Each call opens the bank, begins no
// transaction and closes the connection before returning.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "larkspan/db/bank.h"
#include "larkspan/db/connection.h"
#include "larkspan/common/json.h"

namespace larkspan::db {

struct ListQuestionsArgs {
  int64_t page = 1;        // counts from 1; not bounded here
  int64_t page_size = 20;  // a negative size lists every match
  std::string keyword = "";  // visible text of seven columns holds it (keyword_match.h)
  std::string question_type = "";
  std::string difficulty = "";
  std::string knowledge_point_id = "";  // questions linked to exactly this point
  std::string sort_by = "created_at";  // created_at, updated_at, hash, question_type, difficulty
  std::string sort_order = "DESC";     // ASC or DESC (any case); else DESC
};

// {"total", "page", "page_size", "items"}: items are question rows with one
// more key, "last_used" (latest use time, or null).
Json list_questions(Bank& bank, const ListQuestionsArgs& args = {});

// The same page as rows: the count of matching questions and the page's rows
// (every question column, then "last_used"), for writers that make text of
// them without building Json values first.
struct QuestionPage {
  int64_t total = 0;
  std::vector<Row> rows;
};
QuestionPage list_questions_page(Bank& bank, const ListQuestionsArgs& args = {});
Json list_questions(const std::filesystem::path& db_path, const ListQuestionsArgs& args = {});

// Every question linked to any of the listed points (no descendants), of the
// given type and difficulty (empty: any), newest first, each once.
Json list_questions_by_criteria(Bank& bank,
                                const std::optional<std::vector<std::string>>& knowledge_point_ids = std::nullopt,
                                const std::string& question_type = "", const std::string& difficulty = "",
                                std::optional<int64_t> limit = std::nullopt);
Json list_questions_by_criteria(const std::filesystem::path& db_path,
                                const std::optional<std::vector<std::string>>& knowledge_point_ids = std::nullopt,
                                const std::string& question_type = "", const std::string& difficulty = "",
                                std::optional<int64_t> limit = std::nullopt);

// Number of questions below the listed points (each with its whole subtree)
// and/or below a chapter (its descendants, not the chapter itself).
int64_t count_questions_by_criteria(Bank& bank,
                                    const std::optional<std::vector<std::string>>& knowledge_point_ids = std::nullopt,
                                    const std::string& chapter_id = "", const std::string& question_type = "",
                                    const std::string& difficulty = "");
int64_t count_questions_by_criteria(const std::filesystem::path& db_path,
                                    const std::optional<std::vector<std::string>>& knowledge_point_ids = std::nullopt,
                                    const std::string& chapter_id = "", const std::string& question_type = "",
                                    const std::string& difficulty = "");

// Distinct non-empty question types, in binary text order.
std::vector<std::string> get_distinct_question_types(Bank& bank);
std::vector<std::string> get_distinct_question_types(const std::filesystem::path& db_path);
// Distinct non-empty difficulties: 简单, 中等, 困难 first (those present), then
// the others in binary text order.
std::vector<std::string> get_distinct_difficulties(Bank& bank);
std::vector<std::string> get_distinct_difficulties(const std::filesystem::path& db_path);

}  // namespace larkspan::db
