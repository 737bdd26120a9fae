// Basket snapshots: copies, kept inside the basket file, of the basket's items,
// its newest exam configuration and its stored exam settings at one moment.
//
// A BasketSnapshot is one row of basket_snapshots as a JSON map: id, name,
// items_json, config_json, settings_json (JSON texts), question_count,
// snapshot_type ("manual" or "auto"), created_at. The JSON texts are written
// on one line with ", " and ": ", non-ASCII characters as they are, reals with
// their fraction (5.0). An automatic snapshot is skipped when the items text
// equals that of the newest snapshot; at most the newest 30 automatic
// snapshots remain. Manual snapshots are never pruned.
//
// Every operation borrows the basket's cached connection (basket_conn in
// basket.h) and commits what it wrote. Storage errors pass on as
// DatabaseError; a damaged snapshot body or stored settings value as
// ValueError, before anything is written.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "larkspan/db/bank.h"
#include "larkspan/common/json.h"
#include "larkspan/db/connection.h"

namespace larkspan::db {

using BasketSnapshot = Json;

inline constexpr int kMaxAutoSnapshots = 30;

// Writes a snapshot of the basket's current state and returns
// {id, name, snapshot_type, question_count, created_at}, or {"skipped": true}
// for an automatic snapshot whose items equal the newest snapshot's.
Json create_basket_snapshot(Basket& basket, const std::optional<std::string>& name,
                            const std::string& snapshot_type = "manual");
Json create_basket_snapshot(const std::filesystem::path& stl_path, const std::optional<std::string>& name,
                            const std::string& snapshot_type = "manual");

// {id, name, question_count, snapshot_type, created_at} of every snapshot, newest first.
std::vector<Json> list_basket_snapshots(Basket& basket);
std::vector<Json> list_basket_snapshots(const std::filesystem::path& stl_path);

// The whole snapshot row (bodies as JSON text), or no value.
std::optional<BasketSnapshot> get_basket_snapshot(Basket& basket,
                                                  const std::string& snapshot_id);
std::optional<BasketSnapshot> get_basket_snapshot(const std::filesystem::path& stl_path,
                                                  const std::string& snapshot_id);

// True when the snapshot was deleted.
bool delete_basket_snapshot(Basket& basket, const std::string& snapshot_id);
bool delete_basket_snapshot(const std::filesystem::path& stl_path, const std::string& snapshot_id);

// Replaces the basket's items, its exam configuration and its stored exam
// settings by the snapshot's, in one transaction (images, history and
// snapshots stay). Returns {name, question_count, restored_at}, or no value
// when no snapshot has that id.
std::optional<Json> restore_basket_snapshot(Basket& basket,
                                            const std::string& snapshot_id);
std::optional<Json> restore_basket_snapshot(const std::filesystem::path& stl_path,
                                            const std::string& snapshot_id);

// Deletes every automatic snapshot but the newest 30 and commits. The caller
// opened `conn` and closes it; it must hold no open transaction.
namespace detail {
void prune_auto_snapshots(Connection& conn);
}  // namespace detail

// ---- Helpers shared with the basket file exchange -------------------------

// What a basket holds besides its images, history and snapshots.
struct BasketState {
  std::vector<Json> items;  // every column, by ascending position
  Json config;              // the newest exam_configs row, or {}
  Json settings;            // the stored exam-settings map (parsed), or {}
  std::optional<Json> settings_row;  // the basket_settings row {key, value, updated_at}
};
// Reads the state on `conn` (the items only `with_items`). A stored settings
// value that is not JSON is a ValueError.
namespace detail {
BasketState read_basket_state(Connection& conn, bool with_items = true);
}  // namespace detail

// The three bodies of a snapshot, parsed and checked (items: array of objects;
// config and settings: objects; missing or null bodies read as [], {}, {}).
// Throws ValueError("快照数据已损坏…") on a damaged body.
struct SnapshotBodies {
  std::vector<Json> items;
  Json config;
  Json settings;
};
namespace detail {
SnapshotBodies parse_snapshot_bodies(const BasketSnapshot& snapshot);

// Inserts one item copy: its own id (a new one when it has none), defaults ""
// for question_id and source_db, 0 for sort_order and score, null for the rest.
void insert_item_copy(Connection& conn, const Json& item);

// Inserts one configuration copy: id kept (new when absent), title "", flags as
// integers (0), answer_position "after", analysis_position "end", created_at
// `created_at` when given, else the stored one (now when absent).
void insert_config_copy(Connection& conn, const Json& config,
                       const std::optional<std::string>& created_at = std::nullopt);

// Inserts or replaces the "exam_settings" row with `settings` as JSON text.
void upsert_settings(Connection& conn, const Json& settings);

// True when the configuration map is worth copying (non-empty with a non-empty id).
bool config_copyable(const Json& config);

// A JSON map member as a stored value; `fallback` when missing or null.
Value member(const Json& obj, const char* key, const Value& fallback = Value());
}  // namespace detail

}  // namespace larkspan::db
