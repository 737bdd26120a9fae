// The bank file (".lqbx"): its complete schema and the bank_meta key/value
// table.
//
// Tables (each followed by its indexes): questions, question_metadata,
// bank_meta, knowledge_points, question_kp, change_log, question_media,
// question_usage. Deleting a question removes its question_metadata,
// question_kp, question_media and question_usage rows (ON DELETE CASCADE;
// foreign keys are enforced by every store connection); its change_log rows
// stay. knowledge_points.parent_id has no foreign key.
//
// bank_meta keys written by create_question_db, in this order:
// created_at, bank_version, name, description, author, user, shared,
// copy_info, hint, is_pinned ("0"), last_opened_at (""). The cached keys
// question_count, knowledge_count and last_modified_at appear at the first
// addition or deletion of a question or knowledge point.
//
// Every operation here takes a Bank handle and works on its connection, or the
// bank path, opening through get_conn (which upgrades an older bank) and
// closing before returning. SQLite failures reach
// the caller as DatabaseError (IntegrityError where a row is refused).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "larkspan/db/bank.h"
#include "larkspan/common/json.h"
#include "larkspan/db/connection.h"

namespace larkspan::db {

// The bank schema script: only "CREATE TABLE IF NOT EXISTS" and
// "CREATE INDEX IF NOT EXISTS", so it may run against any bank at any time.
extern const std::string_view kLqbxDdl;

// Creates the bank file if missing (its folder too), runs kLqbxDdl and adds
// the eleven default bank_meta keys with INSERT OR IGNORE (an existing key
// never changes). `name` / `description`: no value or empty -> "".
void create_question_db(Bank& bank,
                        const std::optional<std::string>& name = std::nullopt,
                        const std::optional<std::string>& description = std::nullopt);
void create_question_db(const std::filesystem::path& db_path,
                        const std::optional<std::string>& name = std::nullopt,
                        const std::optional<std::string>& description = std::nullopt);

// Every row of bank_meta as a map of key -> value text (null for a NULL value).
Json get_bank_meta(Bank& bank);
Json get_bank_meta(const std::filesystem::path& db_path);

// INSERT OR REPLACE of one key, committed. Writes no change-log row.
void set_bank_meta(Bank& bank, std::string_view key,
                   std::string_view value);
void set_bank_meta(const std::filesystem::path& db_path, std::string_view key,
                   std::string_view value);

// Opens the bank through the migrating open (the path form closes it again),
// so that an older bank is upgraded; a handle already open is not checked
// again. Creates a missing file (as every migrating open), unless the handle
// was made with Open::existing.
void ensure_bank_migrated(Bank& bank);
void ensure_bank_migrated(const std::filesystem::path& db_path);

// Refreshes question_count, knowledge_count (recounted, decimal text) and
// last_modified_at (now) on `conn`, which must be inside the caller's
// transaction; commits nothing. `db_path` is accepted and not used.
//
// While a CachedStatsBatch is alive for `conn` on the calling thread, the
// refresh is only noted, and the batch refreshes once when it ends: an import
// of many questions then counts the bank once instead of once per question.
namespace detail {
void update_cached_stats(const std::filesystem::path& db_path, Connection& conn);
}  // namespace detail

// Defers update_cached_stats on `conn` (same thread) for its lifetime. The
// writes in between commit as usual; only the cached counts lag until
// finish() (or the destructor) refreshes them in one transaction of its own.
// `conn` must outlive the batch and hold no open transaction when it ends.
// Batches nest: an inner batch on the same connection defers to the outer.
class CachedStatsBatch {
 public:
  explicit CachedStatsBatch(Connection& conn);
  CachedStatsBatch(const CachedStatsBatch&) = delete;
  CachedStatsBatch& operator=(const CachedStatsBatch&) = delete;
  // Refreshes what is still pending; a failure is swallowed (the counts are
  // recounted at the bank's next write).
  ~CachedStatsBatch();
  // Refreshes now if any write asked for it; failures propagate.
  void finish();

 private:
  friend void detail::update_cached_stats(const std::filesystem::path& db_path, Connection& conn);
  Connection& conn_;
  CachedStatsBatch* outer_;
  bool pending_ = false;
};

}  // namespace larkspan::db
