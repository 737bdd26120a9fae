// The lowest layer of the store: how every database file of the system is
// opened, the forms of row identifiers and timestamps, the plain-text preview
// of a content fragment, and a file-level backup/restore pair.
//
// A store operation works on the connection of the Bank or Basket handle
// (bank.h) it is given. Given a path, it opens its connection through
// get_conn (or, for read routes that must never create anything,
// open_existing) and closes it before returning, on failure too; the busiest
// ones borrow an open one from the cache of conn_cache.h instead, with the
// same settings and upgrade check. A connection is used by one thread at a time. The transaction rule
// is that of db::Connection.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "larkspan/common/errors.h"
#include "larkspan/db/connection.h"

namespace larkspan::db {

// Opens `db_path` with the shared settings and no schema upgrade:
//  - the folder chain is created when missing, and SQLite creates a missing file;
//  - journal mode WAL, busy time-out 5000 ms;
//  - "PRAGMA foreign_keys=ON" unless `foreign_keys` is false.
// Folder creation failures reach the caller as OSError kinds
// (PermissionError, FileNotFoundError, OSError); an SQLite failure (open or
// PRAGMA) as DatabaseError, with the connection closed. The caller owns and
// closes the returned connection.
namespace detail {
Connection connect_wal(const std::filesystem::path& db_path, bool foreign_keys = true);

// The migrating open: connect_wal(db_path) followed by migrate_conn. The
// connection comes back only once the upgrade succeeded, with no transaction
// open; on failure it is closed and the error propagates.
Connection get_conn(const std::filesystem::path& db_path);

// Like get_conn, but never creates a missing file or folder: throws
// FileNotFoundError (message "数据库文件不存在: <path>") when no regular file
// exists at `db_path`. An existing file is still upgraded on open.
// For read routes, which must not create anything.
Connection open_existing(const std::filesystem::path& db_path);

// Upgrades the file behind `conn` by the kind its file-name extension names
// (compared without regard to case; the dot must be neither the first nor the
// last character of the final component):
//  ".lqbx" -> migrate_bank, then migrate_clean_content_html (bank_migrations.h);
//  ".stl"  -> migrate_basket_db (basket_migrate.h);
//  anything else is left untouched.
// Leaves no transaction open on `conn`.
void migrate_conn(Connection& conn, const std::filesystem::path& db_path);
}  // namespace detail

// Current UTC time text: "2026-04-13T10:30:00.123456+00:00", or without the
// fraction when the microseconds are zero ("2026-04-13T10:30:00+00:00").
std::string now_iso();

// A new random UUID version 4 in canonical lower-case 36-character form.
std::string generate_id();

// Plain-text preview of a content fragment (no value: pass empty text).
//  - empty input gives empty text;
//  - text without "<w:t" and "<m:t" comes back unchanged (only cut);
//  - otherwise the inner text of every w:t / m:t element, joined, remaining
//    tags removed, HTML5 character references decoded, Unicode white space
//    stripped from both ends and runs of blanks/tabs collapsed to one space.
// `max_len` > 0 cuts the result to that many characters (code points).
// Never fails, whatever the text.
std::string opc_strip_text(std::string_view opc_str, size_t max_len = 0);

// The backup path of a database file: its full name with ".bak" appended.
std::filesystem::path backup_path(const std::filesystem::path& db_path);

// Copies the database file (contents, times and permission bits) to its
// backup path, replacing an older backup. Changes still in the write-ahead
// log are checkpointed into the file first. No value when the file is missing
// or the copy fails with a file-system error.
std::optional<std::filesystem::path> backup_db(const std::filesystem::path& db_path);

// Copies the backup back over the database file. Stale write-ahead-log side
// files of the database are removed first, so they cannot be replayed over
// the restored file. False when no backup exists or the copy fails with a
// file-system error.
bool restore_backup(const std::filesystem::path& db_path);

}  // namespace larkspan::db
