// Summaries of one bank file: statistics for the statistics view and the
// information shown before an export.
#pragma once

#include <filesystem>

#include "larkspan/db/bank.h"
#include "larkspan/common/json.h"

namespace larkspan::db {

// {"question_count", "knowledge_count" (cached in bank_meta; counted and
// written back when either is missing, unless `bank` was opened for
// reading), "usage_count", "type_distribution",
// "difficulty_distribution" (objects, descending count), "recent_questions"
// (five newest: {"id", "preview"})}. A cached count that is not a decimal
// integer raises ValueError.
Json get_bank_stats(Bank& bank);
Json get_bank_stats(const std::filesystem::path& db_path);

// {"name", "description", "author", "bank_version", "question_count",
// "knowledge_count", "media_count", "created_at", "estimated_size_mb"}; the
// counts are always counted; media_count is 0 when it cannot be counted; the
// size covers the file and its -wal and -shm side files (MB of 1048576 bytes,
// two decimals; 0 when none was found).
// The bank is read as it is (see open_to_read), nothing is written.
Json get_export_info(const std::filesystem::path& db_path);

}  // namespace larkspan::db
