// The lowest layer of the store: how every database file of the system is
// opened, the forms of row identifiers and timestamps, the plain-text preview
// of a content fragment, and a file-level backup/restore pair.
//
// One rule over every program: a process that holds a connection to a
// database file (a bank, a basket, user_config.db) never opens that file any
// other way. POSIX record locks belong to the process, and closing any
// descriptor of a file drops all of them, those of its SQLite connections
// included; another program then takes itself for the file's last user,
// checkpoints and deletes the write-ahead log still in use, and what this
// process writes afterwards is lost. So a header or kind is read through
// SQLite (file_head.h, or a query on a connection), sizes and stamps by stat
// (file_stamp.h), copies through VACUUM INTO (bank_copy.h) or the backup API;
// no std::ifstream, std::ofstream, fopen, open(2), std::filesystem::copy_file,
// libzip, hash or size helper ever opens a database. Routes that read or
// write a file a request names refuse one that SQLite's header marks as a
// database (server/path_guard.h), whatever its name.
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
// backup path, replacing an older backup. A database is copied through
// SQLite (VACUUM INTO, bank_copy.h), so the copy holds what still sits in its
// write-ahead log; a file that is not a database is copied as it is. No value
// when the file is missing or the copy fails with a file-system error; a
// database that cannot be read throws DatabaseError.
std::optional<std::filesystem::path> backup_db(const std::filesystem::path& db_path);

// Copies the backup back over the database file. Over a database the pages
// are written through SQLite's backup API, so connections that hold it open
// keep their locks and read the restored content, and a stale write-ahead
// log beside it is recovered first instead of replayed later. Over any other
// file (or none) stale side files are removed and the backup is copied.
// False when no backup exists or the copy fails with a file-system error;
// DatabaseError when SQLite cannot write it (a lock held past the busy
// time-out, a backup that is not a database).
bool restore_backup(const std::filesystem::path& db_path);

}  // namespace larkspan::db
