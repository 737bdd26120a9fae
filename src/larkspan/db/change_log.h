// Reading and pruning a bank's change log (the writer, write_change_log,
// lives in questions.h).
//
// ChangeLogEntry: a JSON object with the keys id, table_name, record_id,
// action, field, old_value, new_value, changed_at, changed_by,
// question_preview and, on rows of table "knowledge_points" only,
// record_name. Knowledge-point ids in old/new values of the fields
// knowledge_point_ids and parent_id are shown as names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "larkspan/db/bank.h"
#include "larkspan/common/json.h"

namespace larkspan::db {

// One page of change-log rows, newest first. Empty or missing filters filter
// nothing; limit and offset go to the statement as they are (a negative limit
// lists every row from the offset on).
Json list_change_logs(Bank& bank, const std::optional<std::string>& table_name = std::nullopt,
                      const std::optional<std::string>& record_id = std::nullopt, int64_t limit = 100,
                      int64_t offset = 0);
Json list_change_logs(const std::filesystem::path& db_path, const std::optional<std::string>& table_name = std::nullopt,
                      const std::optional<std::string>& record_id = std::nullopt, int64_t limit = 100,
                      int64_t offset = 0);

// Number of rows passing the same filters.
int64_t count_change_logs(Bank& bank,
                          const std::optional<std::string>& table_name = std::nullopt,
                          const std::optional<std::string>& record_id = std::nullopt);
int64_t count_change_logs(const std::filesystem::path& db_path,
                          const std::optional<std::string>& table_name = std::nullopt,
                          const std::optional<std::string>& record_id = std::nullopt);

// Deletes the rows changed before `before_date` ("YYYY-MM-DD" = 00:00 UTC of
// that day, or a full time text), or every row without a date; returns the
// number deleted. A row stored at exactly the bound stays.
int64_t cleanup_change_logs(Bank& bank,
                            const std::optional<std::string>& before_date = std::nullopt);
int64_t cleanup_change_logs(const std::filesystem::path& db_path,
                            const std::optional<std::string>& before_date = std::nullopt);

}  // namespace larkspan::db
