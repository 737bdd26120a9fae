// The knowledge-point tree of a bank file: add, read, list, edit, move,
// reorder and delete nodes, and the whole tree with question counts.
//
// KnowledgePointNode: a knowledge_points row as a JSON object with id,
// parent_id (null for a top-level node), name, description, sort_order,
// created_at, updated_at; the tree adds "children" and "question_count".
// Lists come in sibling order: sort_order ascending, then name in binary order.
//
// Every writer runs one transaction (BEGIN IMMEDIATE) holding its change-log
// rows (table "knowledge_points", actor "user"). A node can never be moved
// below itself or one of its descendants (ValueError); walks of the tree
// survive a parent loop already stored in a bank.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "larkspan/db/bank.h"
#include "larkspan/common/json.h"

namespace larkspan::db {

// Adds a node (the parent is not checked) and returns it as read back; an
// empty object when it cannot be read back. Refreshes the cached counts.
// Inside a transaction the caller holds open, the node is a savepoint of it
// (kept or undone with it); `changed_by` is the change log's actor.
Json add_knowledge_point(Bank& bank, const std::string& name,
                         const std::optional<std::string>& parent_id = std::nullopt,
                         const std::optional<std::string>& description = std::nullopt, int64_t sort_order = 0,
                         const std::string& changed_by = "user");
Json add_knowledge_point(const std::filesystem::path& db_path, const std::string& name,
                         const std::optional<std::string>& parent_id = std::nullopt,
                         const std::optional<std::string>& description = std::nullopt, int64_t sort_order = 0);

std::optional<Json> get_knowledge_point(Bank& bank, const std::string& kp_id);
std::optional<Json> get_knowledge_point(const std::filesystem::path& db_path, const std::string& kp_id);

// Direct children of `parent_id`, or the nodes whose parent_id is null.
Json list_knowledge_points(Bank& bank,
                           const std::optional<std::string>& parent_id = std::nullopt);
Json list_knowledge_points(const std::filesystem::path& db_path,
                           const std::optional<std::string>& parent_id = std::nullopt);

// Top-level nodes (no parent, or a parent that names no node) with nested
// "children" and "question_count" (distinct questions linked to the node or
// below it). Nodes on a parent loop, and below one, are left out.
Json get_knowledge_tree(Bank& bank);
Json get_knowledge_tree(const std::filesystem::path& db_path);

// Deletes one node and its question links (children keep their parent_id).
// False when no node has that id.
bool delete_knowledge_point(Bank& bank, const std::string& kp_id);
bool delete_knowledge_point(const std::filesystem::path& db_path, const std::string& kp_id);

// Sets parent_id, name, description and sort_order from `fields` (a JSON
// object; other keys ignored) and renews updated_at. No kept key: returns the
// node unchanged. A parent_id that is the node itself or one of its
// descendants raises ValueError and writes nothing. Returns the node as read
// back, or no value when no node has that id.
std::optional<Json> update_knowledge_point(Bank& bank, const std::string& kp_id,
                                           const Json& fields);
std::optional<Json> update_knowledge_point(const std::filesystem::path& db_path, const std::string& kp_id,
                                           const Json& fields);

// update_knowledge_point with the one field parent_id (no value: top level).
std::optional<Json> move_knowledge_point(Bank& bank, const std::string& kp_id,
                                         const std::optional<std::string>& new_parent_id);
std::optional<Json> move_knowledge_point(const std::filesystem::path& db_path, const std::string& kp_id,
                                         const std::optional<std::string>& new_parent_id);

// Gives each listed child of `parent_id` its position (0, 1, ...) as
// sort_order and returns all children of `parent_id` afterwards. An empty list
// returns an empty list without opening the bank.
Json reorder_knowledge_points(Bank& bank, const std::vector<std::string>& ordered_ids,
                              const std::optional<std::string>& parent_id = std::nullopt);
Json reorder_knowledge_points(const std::filesystem::path& db_path, const std::vector<std::string>& ordered_ids,
                              const std::optional<std::string>& parent_id = std::nullopt);

// Name -> id over a knowledge-point tree (a list of nodes with "name", "id"
// and optional "children"), walked depth first in pre-order: a name that
// occurs twice keeps the id of the node visited last. ValueError for a node
// without a text "name" or without "id".
Json build_kp_name_map(const Json& tree);


}  // namespace larkspan::db
