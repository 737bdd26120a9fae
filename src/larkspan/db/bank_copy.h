// Whole-file operations on bank files that routes ask for: telling a bank
// file from any other file, and copying a bank while writers may be active.
#pragma once

#include <filesystem>

namespace larkspan::db {

// True when `path` is a regular file named *.lqbx (any case) holding an SQLite
// database with a bank_meta table. Opens the file read-only; creates nothing.
bool is_bank_file(const std::filesystem::path& path);

// Writes a consistent copy of the database at `source` to `target` (VACUUM
// INTO, one read transaction, so writers may be active), first into a
// temporary file beside the target, then renamed over it; stale -wal/-shm/
// -journal files of an earlier file at `target` are removed first. Throws
// DatabaseError or OSError; the target is then unchanged.
void copy_database_consistent(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace larkspan::db
