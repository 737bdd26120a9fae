/*
 * Upgrades a basket file in place by looking at what it holds, never at a version number.
 * migrate_basket_db takes a Layout from read_layout, stops when up_to_date finds nothing to do,
 * and otherwise lets apply_upgrade work inside a transaction. apply_upgrade takes its own fresh
 * Layout and does only the steps that one shows as needed, so running it again changes nothing
 * more. kStlDdl is the script for new files; the three smaller scripts repeat parts of it for
 * tables an older file lacks.
 */
#include "larkspan/db/basket_migrate.h"

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "larkspan/db/questions.h"

namespace larkspan::db {

// basket_media carries, beside the four columns of the first layout, the path
// key of the item's source bank, and its key includes it: two items of
// different banks that share a question id keep their own images. Rows written
// by callers that know no bank hold the empty text there.
const std::string_view kStlDdl = R"SQL(
CREATE TABLE IF NOT EXISTS basket_items (
    id TEXT PRIMARY KEY,
    question_id TEXT NOT NULL,
    source_db TEXT NOT NULL,
    question_type TEXT,
    sort_order INTEGER DEFAULT 0,
    score REAL DEFAULT 0,
    content_opc TEXT,
    content_hash TEXT,
    answer_opc TEXT,
    analysis_opc TEXT
);
CREATE TABLE IF NOT EXISTS exam_configs (
    id TEXT PRIMARY KEY,
    title TEXT,
    include_answer INTEGER DEFAULT 0,
    include_analysis INTEGER DEFAULT 0,
    answer_position TEXT,
    analysis_position TEXT,
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS exam_history (
    id TEXT PRIMARY KEY,
    config_id TEXT,
    exam_title TEXT,
    question_ids TEXT,
    output_path TEXT,
    created_at TEXT NOT NULL,
    FOREIGN KEY (config_id) REFERENCES exam_configs(id) ON DELETE SET NULL
);
CREATE TABLE IF NOT EXISTS basket_settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS basket_snapshots (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    items_json TEXT NOT NULL,
    config_json TEXT,
    settings_json TEXT,
    question_count INTEGER DEFAULT 0,
    snapshot_type TEXT NOT NULL DEFAULT 'manual',
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS basket_media (
    question_id TEXT NOT NULL,
    rid TEXT NOT NULL,
    filename TEXT NOT NULL,
    data BLOB NOT NULL,
    source_db TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (question_id, source_db, rid)
);
CREATE INDEX IF NOT EXISTS idx_basket_sort ON basket_items(sort_order);
CREATE INDEX IF NOT EXISTS idx_basket_snapshots_created ON basket_snapshots(created_at);
CREATE INDEX IF NOT EXISTS idx_basket_snapshots_type_created ON basket_snapshots(snapshot_type, created_at);
)SQL";

namespace {

// This and the next two scripts repeat statements of kStlDdl so that the upgrade can add one table
// at a time. A column changed in one place must change in the other too, or upgraded files and new
// ones end up with different tables.
constexpr std::string_view kSettingsDdl = R"SQL(
CREATE TABLE IF NOT EXISTS basket_settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL
))SQL";

constexpr std::string_view kSnapshotsDdl = R"SQL(
CREATE TABLE IF NOT EXISTS basket_snapshots (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    items_json TEXT NOT NULL,
    config_json TEXT,
    settings_json TEXT,
    question_count INTEGER DEFAULT 0,
    snapshot_type TEXT NOT NULL DEFAULT 'manual',
    created_at TEXT NOT NULL
))SQL";

constexpr std::string_view kMediaDdl = R"SQL(
CREATE TABLE IF NOT EXISTS basket_media (
    question_id TEXT NOT NULL,
    rid TEXT NOT NULL,
    filename TEXT NOT NULL,
    data BLOB NOT NULL,
    source_db TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (question_id, source_db, rid)
))SQL";

// What a file held at one moment. It is not refreshed while the upgrade runs, so after a step has
// added a table or column the sets still describe the state before it.
struct Layout {
  std::set<std::string> tables;
  std::set<std::string> item_columns;
  std::set<std::string> snapshot_columns;
  std::set<std::string> media_columns;
  bool hash_index = false;
  bool snapshot_index = false;
  bool backfill_needed = false;
};

std::set<std::string> column_names(Connection& conn, std::string_view table) {
  std::set<std::string> out;
  for (const auto& row : conn.query("PRAGMA table_info(" + std::string(table) + ")")) {
    out.insert(row["name"].as_text());
  }
  return out;
}

Layout read_layout(Connection& conn) {
  Layout l;
  for (const auto& row : conn.query("SELECT name FROM sqlite_master WHERE type='table'")) {
    l.tables.insert(row.at(0).as_text());
  }
  // Without basket_items the remaining fields keep their defaults, so callers must test for that
  // table before they read anything else from the result.
  if (!l.tables.count("basket_items")) return l;
  l.item_columns = column_names(conn, "basket_items");
  if (l.tables.count("basket_snapshots")) l.snapshot_columns = column_names(conn, "basket_snapshots");
  if (l.tables.count("basket_media")) l.media_columns = column_names(conn, "basket_media");
  // kStlDdl does not create this index, so a file made from that script alone fails up_to_date
  // once and gets the index from its first upgrade.
  l.hash_index = conn.query_value(
                         "SELECT 1 FROM sqlite_master WHERE type='index' AND "
                         "name='idx_basket_content_hash'")
                     .has_value();
  // The newest snapshot and the pruning read snapshots by type and time.
  l.snapshot_index = conn.query_value(
                             "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name IN "
                             "('idx_basket_snapshots_created', 'idx_basket_snapshots_type_created')")
                         ->as_int() == 2;
  // Both columns must exist before the query names them, or SQLite rejects the statement. Where
  // content_hash is missing the flag stays false, but up_to_date already fails on the missing
  // column.
  if (l.item_columns.count("content_hash") && l.item_columns.count("content_opc")) {
    l.backfill_needed = conn.query_value(
                                "SELECT 1 FROM basket_items WHERE content_hash IS NULL "
                                "AND content_opc IS NOT NULL LIMIT 1")
                            .has_value();
  }
  return l;
}

// Each test here answers to a step in apply_upgrade. A new step needs its test here as well, or
// files that pass the present tests never reach it; a test that no step can satisfy would send a
// file through the upgrade on every open.
bool up_to_date(const Layout& l) {
  return l.item_columns.count("content_hash") && l.item_columns.count("score") && l.hash_index &&
         !l.backfill_needed && l.tables.count("basket_settings") &&
         l.tables.count("basket_snapshots") && l.snapshot_columns.count("snapshot_type") &&
         l.snapshot_index && l.tables.count("basket_media") && l.media_columns.count("source_db");
}

void apply_upgrade(Connection& conn) {
  // Re-read under the write lock: another connection may have upgraded the
  // file between the first look and now.
  Layout l = read_layout(conn);
  if (!l.tables.count("basket_items")) return;
  if (!l.item_columns.count("content_hash")) {
    conn.execute("ALTER TABLE basket_items ADD COLUMN content_hash TEXT");
  }
  if (!l.item_columns.count("score")) {
    conn.execute("ALTER TABLE basket_items ADD COLUMN score REAL DEFAULT 0");
  }
  // Must follow the ALTER above, because the index names content_hash, which an older file has
  // only from that point on.
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_basket_content_hash ON basket_items(content_hash)");

  // Only content_opc is tested, since content_hash exists by now even if the Layout says
  // otherwise. In a file that just got the column every row has a NULL hash, so each row with
  // content is hashed. Rows are collected first and written afterwards, so the table is not
  // changed while it is being read.
  if (l.item_columns.count("content_opc")) {
    std::vector<Params> updates;
    for (const auto& row : conn.query(
             "SELECT id, content_opc FROM basket_items WHERE content_hash IS NULL "
             "AND content_opc IS NOT NULL")) {
      updates.push_back({Value(compute_hash(row.at(1).as_text())), row.at(0)});
    }
    if (!updates.empty()) {
      conn.executemany("UPDATE basket_items SET content_hash = ? WHERE id = ?", updates);
    }
  }

  conn.execute(kSettingsDdl);
  conn.execute(kSnapshotsDdl);
  // Looks at the table as it was before the upgrade: one created just above already has the
  // column, while an older one was left alone by IF NOT EXISTS. SQLite accepts a new NOT NULL
  // column only with a non-null default, and existing snapshots then read as 'manual'.
  if (l.tables.count("basket_snapshots") && !l.snapshot_columns.count("snapshot_type")) {
    conn.execute(
        "ALTER TABLE basket_snapshots ADD COLUMN snapshot_type TEXT NOT NULL DEFAULT 'manual'");
  }
  conn.execute("CREATE INDEX IF NOT EXISTS idx_basket_snapshots_created ON basket_snapshots(created_at)");
  // Needs snapshot_type, so it has to come after the column is added.
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_basket_snapshots_type_created ON basket_snapshots(snapshot_type, created_at)");

  if (!l.tables.count("basket_media")) {
    conn.execute(kMediaDdl);
  } else if (!l.media_columns.count("source_db")) {
    // The first layout keyed images by (question_id, rid) alone. The table is
    // rebuilt with the added column in its key; every stored image is kept and
    // marked as belonging to no particular bank.
    conn.execute("DROP TABLE IF EXISTS basket_media_upgrade");
    conn.execute(
        "CREATE TABLE basket_media_upgrade (question_id TEXT NOT NULL, rid TEXT NOT NULL, "
        "filename TEXT NOT NULL, data BLOB NOT NULL, source_db TEXT NOT NULL DEFAULT '', "
        "PRIMARY KEY (question_id, source_db, rid))");
    // The old key allowed one row per (question_id, rid), so giving every row the same empty
    // source_db cannot produce a duplicate under the new key.
    conn.execute(
        "INSERT INTO basket_media_upgrade (question_id, rid, filename, data, source_db) "
        "SELECT question_id, rid, filename, data, '' FROM basket_media");
    // The old table goes only after its rows are copied, which frees the name for the rebuilt one.
    // SQLite cannot alter a primary key in place, hence the second table.
    conn.execute("DROP TABLE basket_media");
    conn.execute("ALTER TABLE basket_media_upgrade RENAME TO basket_media");
  }
}

}  // namespace

void detail::migrate_basket_db(Connection& conn) {
  Layout first = read_layout(conn);
  if (!first.tables.count("basket_items")) return;
  if (up_to_date(first)) return;  // an up-to-date file is only read
  if (conn.in_transaction()) {
    // The caller's transaction carries the changes; its commit makes them durable.
    apply_upgrade(conn);
    return;
  }
  // Immediate takes the write lock at the start, before apply_upgrade reads the layout again, so
  // no other connection can change the file between that reading and the steps based on it.
  Transaction tx(conn, Transaction::Mode::Immediate);
  apply_upgrade(conn);
  tx.commit();
}

}  // namespace larkspan::db
