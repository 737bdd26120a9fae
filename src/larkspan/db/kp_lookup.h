// Read-only look-ups in the knowledge-point tree of a bank file.
//
// Descents are depth first, pre-order, children in sibling order (sort_order,
// then name in binary order); the starting node is never part of the result.
// They iterate with a visited set, so a parent loop stored in a bank ends the
// walk at the first node met again instead of recursing without end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "larkspan/db/bank.h"
#include "larkspan/common/json.h"
#include "larkspan/db/connection.h"

namespace larkspan::db {

// Ids of every descendant of `parent_id`, on the caller's connection (nothing
// is begun, committed or closed on it). No value or an unknown id: empty.
namespace detail {
std::vector<std::string> get_descendant_kp_ids(Connection& conn, const std::optional<std::string>& parent_id);

// The descendants as KnowledgePointNode objects with "depth": `depth` for the
// direct children, one more per level.
Json get_descendant_kp_nodes(Connection& conn, const std::optional<std::string>& parent_id, int64_t depth = 0);
}  // namespace detail

// Opens the bank and returns get_descendant_kp_nodes(conn, parent_id, 0).
Json list_knowledge_points_recursive(Bank& bank, const std::optional<std::string>& parent_id);
Json list_knowledge_points_recursive(const std::filesystem::path& db_path, const std::optional<std::string>& parent_id);

// {"id", "name", "parent_id"} (parent_id "" for a root) for every listed id
// that names a point, in the order of `kp_ids` (repeats kept). An empty list
// returns at once without opening the bank.
Json get_knowledge_point_details_batch(Bank& bank, const std::vector<std::string>& kp_ids);
Json get_knowledge_point_details_batch(const std::filesystem::path& db_path, const std::vector<std::string>& kp_ids);

// Names of the points linked to the question, in sibling order.
std::vector<std::string> get_knowledge_point_names_by_question_id(Bank& bank,
                                                                  const std::string& question_id);
std::vector<std::string> get_knowledge_point_names_by_question_id(const std::filesystem::path& db_path,
                                                                  const std::string& question_id);

// Names of the listed points that exist, each point once, in the database's
// order. An empty list returns at once without opening the bank.
std::vector<std::string> get_knowledge_point_names_by_ids(Bank& bank,
                                                          const std::vector<std::string>& kp_ids);
std::vector<std::string> get_knowledge_point_names_by_ids(const std::filesystem::path& db_path,
                                                          const std::vector<std::string>& kp_ids);

}  // namespace larkspan::db
