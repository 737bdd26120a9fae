// A bank's knowledge-point list carried to another bank.
//
// KnowledgePointListEntry: {"id", "parent_id", "name", "description",
// "sort_order"}. The import creates new nodes with new ids and rebuilds the
// parent links among the imported entries by the ids made for each entry in
// the first pass (names may repeat across chapters). It writes no change-log
// rows and refreshes the cached counts.
#pragma once

#include <filesystem>

#include "larkspan/db/bank.h"
#include "larkspan/common/json.h"

namespace larkspan::db {

// Every node in sibling order over the whole table (a child may come before
// its parent).
Json export_knowledge_points(Bank& bank);
Json export_knowledge_points(const std::filesystem::path& db_path);

// `points`: a JSON array of objects. Returns {"imported_count",
// "skipped_count", "errors"}: an entry without a name (after trimming) is
// skipped with the error "第 <n> 行缺少 name"; errors is null when none was
// skipped. An entry that is not an object or whose name is not text fails the
// whole import with Error, and nothing of it stays. A parent link that would
// close a loop among the imported entries is not made (the entry stays at the
// top level).
Json import_knowledge_points(Bank& bank, const Json& points);
Json import_knowledge_points(const std::filesystem::path& db_path, const Json& points);

}  // namespace larkspan::db
