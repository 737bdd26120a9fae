// Claiming one named task for the worker started with its id.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "larkspan/common/json.h"

namespace larkspan::db {

// Moves the task from pending to running in one statement and returns the
// row; no value when no row has that id or the row is not pending (another
// worker owns it, or it has ended). Two claimers never both get the row.
std::optional<Json> claim_task_by_id(const std::string& task_id, const std::filesystem::path& db_path = {});

}  // namespace larkspan::db
