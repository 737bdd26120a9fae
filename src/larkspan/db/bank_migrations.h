// Bank upgrades run by the migrating open (migrate_conn in store.h) on every
// open of a ".lqbx" file, before the caller receives the connection.
//
//  - migrate_bank: repairs a bank without a questions table (runs
//    kLqbxDdl), runs the migrations of lqbx_migrations that lie between the
//    bank's bank_version and the program version, and stamps bank_version.
//    The pending scripts and the stamp run in one transaction: when a script
//    fails (a warning is logged to "larkspan") nothing of the migration stays
//    and bank_version keeps its old value, so the next open tries again; the
//    open itself goes on. A failure of the stamp or its commit fails the open
//    with DatabaseError. A bank of the same or a newer version is not written.
//  - migrate_clean_content_html: rewrites content_html values that still
//    hold fragment markup from their fragments, in one transaction that is
//    rolled back on any failure (the open goes on, the connection holds no
//    open transaction). Once a bank is known clean, the database header's
//    user_version carries kContentCleanStamp, so later opens skip the scan;
//    a writer that stores markup in content_html clears the stamp through
//    note_content_html_written, in its own transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "larkspan/db/connection.h"

namespace larkspan::db {

// Version -> scripts that bring a bank up to that version (each run as one
// script; each safe to run more than once).
const std::vector<std::pair<std::string, std::vector<std::string>>>& lqbx_migrations();

namespace detail {
void migrate_bank(Connection& conn);
// Whether the bank's questions.hash still carries its old UNIQUE constraint.
bool hash_column_is_unique(Connection& conn);
// Drops that constraint (values and the hash index kept) by rebuilding the
// table in one transaction; skipped when a transaction is open or the
// column is not unique; a failure is logged and leaves the bank as it was.
void migrate_shared_hashes(Connection& conn);
void migrate_clean_content_html(Connection& conn);
// Renews, once per bank (noted in the table bank_upgrades), the stored
// hashes made by the first normal form of the content hash for text above
// or below the line (content_hash.h), all in one transaction; skipped when a
// transaction is open; a failure is logged and leaves the bank as it was.
// Opens no longer run it: the background upgrade of hash_upgrade.h does
// this and more, in short steps.
void migrate_positioned_hashes(Connection& conn);

// "0.5.13" -> {0, 5, 13}; blanks around parts and a sign are allowed; any part
// that is not an integer (or no value at all) gives {0}.
std::vector<int64_t> version_tuple(std::optional<std::string_view> version);
}  // namespace detail

// The user_version stamp meaning "content_html holds no fragment markup".
inline constexpr int64_t kContentCleanStamp = 1;

// True when `content_html` would be selected by the clean-up
// (contains "<w:" with the w in either case).
namespace detail {
bool content_html_is_dirty(std::string_view content_html);

// For writers of content_html: when `content_html` is dirty, clears the
// clean stamp on `conn` (inside the caller's transaction) so that the next
// open cleans the row. Does nothing for clean text or no value.
void note_content_html_written(Connection& conn, const std::optional<std::string>& content_html);
}  // namespace detail

}  // namespace larkspan::db
