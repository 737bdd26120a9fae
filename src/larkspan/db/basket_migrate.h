// The basket file format and its in-place upgrade.
//
// A basket file (".stl") is a SQLite database with six tables: basket_items,
// exam_configs, exam_history, basket_settings, basket_snapshots and
// basket_media. It carries no version record; the upgrade decides what to do
// from the tables and columns the file holds, so files of any earlier layout
// open and are brought up to date.
#pragma once

#include <string_view>

#include "larkspan/db/connection.h"

namespace larkspan::db {

// The schema script: creates each table (in the order above) and the index
// idx_basket_sort only when missing. It does not create
// idx_basket_content_hash; the upgrade does, once the column is sure to exist.
extern const std::string_view kStlDdl;

// Brings the basket file behind `conn` up to the current layout: adds the
// missing columns content_hash and score of basket_items, the index
// idx_basket_content_hash, the tables basket_settings, basket_snapshots
// (and its snapshot_type column) and basket_media, the column
// basket_media.source_db, and fills in missing content hashes.
// A file without basket_items is left untouched (not even read further).
// An up-to-date file is only read. All changes are committed before it
// returns; the connection goes back with no transaction open. The caller must
// not hold a transaction open on `conn`. Database errors propagate.
namespace detail {
void migrate_basket_db(Connection& conn);
}  // namespace detail

}  // namespace larkspan::db
