// Usage records of questions in generated exams (question_usage), their
// counts, statistics, CSV export and clean-up.
//
// UsageRecord: {"id", "question_id", "exam_history_id", "exam_title",
// "source_stl", "used_at"}.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "larkspan/db/bank.h"
#include "larkspan/common/json.h"

namespace larkspan::db {

// Writes one record with a new id and the current time. A question id that is
// not in the bank raises IntegrityError.
void add_question_usage(Bank& bank, const std::string& question_id,
                        const std::string& exam_title, const std::string& source_stl,
                        const std::optional<std::string>& exam_history_id = std::nullopt);
void add_question_usage(const std::filesystem::path& db_path, const std::string& question_id,
                        const std::string& exam_title, const std::string& source_stl,
                        const std::optional<std::string>& exam_history_id = std::nullopt);

// Writes one record per entry of `records` (a JSON array of objects; only
// "question_id" and "exam_history_id" are read) in one BEGIN IMMEDIATE
// transaction, all with the same used_at, and returns how many were written.
// Entries without a question id, and entries naming a question that is no
// longer in the bank (deleted since the exam was composed), are skipped; the
// others are still recorded. An empty list returns 0 without opening the bank.
int64_t add_question_usage_batch(Bank& bank, const Json& records,
                                 const std::string& exam_title = "", const std::string& source_stl = "");
int64_t add_question_usage_batch(const std::filesystem::path& db_path, const Json& records,
                                 const std::string& exam_title = "", const std::string& source_stl = "");

// Records of one question (empty or no id: of the whole bank), newest first.
Json list_question_usage(Bank& bank,
                         const std::optional<std::string>& question_id = std::nullopt, int64_t limit = 50);
Json list_question_usage(const std::filesystem::path& db_path,
                         const std::optional<std::string>& question_id = std::nullopt, int64_t limit = 50);

// id -> number of records (0 for none), one entry per distinct requested id.
Json get_question_usage_counts(Bank& bank, const std::vector<std::string>& question_ids);
Json get_question_usage_counts(const std::filesystem::path& db_path, const std::vector<std::string>& question_ids);
// id -> latest used_at, or null for none.
Json get_question_last_used_times(Bank& bank, const std::vector<std::string>& question_ids);
Json get_question_last_used_times(const std::filesystem::path& db_path, const std::vector<std::string>& question_ids);

// A clean-up bound comparable with stored times: no value for empty or blank
// text; "YYYY-MM-DD" becomes the stored form of 00:00 UTC of that day
// ("YYYY-MM-DDT00:00:00+00:00"), so a record stored at exactly that midnight
// is not before it; a full time with a zero fraction ".000000" is written in
// the same stored form; other text comes back trimmed.
namespace detail {
std::optional<std::string> normalize_before_date(const std::optional<std::string>& before_date);
}  // namespace detail

// Deletes records used before the bound (all without one); returns the number.
int64_t cleanup_usage_records(Bank& bank,
                              const std::optional<std::string>& before_date = std::nullopt);
int64_t cleanup_usage_records(const std::filesystem::path& db_path,
                              const std::optional<std::string>& before_date = std::nullopt);

// No section: {"total_usage", "never_used_count", "most_used_count",
// "least_used_count", "recent_usage_count"}. Sections "most_used",
// "least_used", "recent_usage": {"items", "total"}; any other name gives no
// items and total 0.
Json get_usage_stats(Bank& bank, const std::optional<std::string>& section = std::nullopt,
                     int64_t limit = 10, int64_t offset = 0);
Json get_usage_stats(const std::filesystem::path& db_path, const std::optional<std::string>& section = std::nullopt,
                     int64_t limit = 10, int64_t offset = 0);

// Every record as CSV text (header 题目ID,题目预览,题型,试卷标题,来源试题篮,使用时间;
// CR LF after every row; fields quoted only when they hold , " CR or LF). No
// byte-order mark.
std::string export_usage_csv(Bank& bank);
std::string export_usage_csv(const std::filesystem::path& db_path);

}  // namespace larkspan::db
