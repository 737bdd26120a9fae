// One change applied to many questions of a bank file in a single transaction
// (BEGIN IMMEDIATE), stored whole or not at all, with its change-log rows.
//
// Results are JSON objects with keys in this order:
//   {"updated_count" | "deleted_count", "not_found_count", "not_found_ids"}
// where "not_found_ids" lists the ids that named no question, in the order
// met, repeats kept, and is null instead of an empty list.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "larkspan/db/bank.h"
#include "larkspan/common/json.h"

namespace larkspan::db {

// Sets question_type, difficulty, knowledge_point_ids and custom_tags (the
// keys of `updates` among these four, in the caller's order; other keys are
// ignored) on every listed question. An edited knowledge_point_ids replaces all
// links; a refused link fails the whole batch with IntegrityError. When no
// batch-editable key is given, returns zero counts without opening the bank.
// An id listed twice is edited (and counted) twice.
Json batch_update_questions(Bank& bank, const std::vector<std::string>& question_ids,
                            const Json& updates, const std::string& changed_by = "user");
Json batch_update_questions(const std::filesystem::path& db_path, const std::vector<std::string>& question_ids,
                            const Json& updates, const std::string& changed_by = "user");

// Deletes every listed question with its dependent rows (change-log rows
// stay), one "DELETE" row each, and refreshes the cached counts once, also
// when nothing was deleted. A second occurrence of an id counts as not found.
Json batch_delete_questions(Bank& bank, const std::vector<std::string>& question_ids,
                            const std::string& changed_by = "user");
Json batch_delete_questions(const std::filesystem::path& db_path, const std::vector<std::string>& question_ids,
                            const std::string& changed_by = "user");

}  // namespace larkspan::db
