// Whole-file operations on bank files that routes ask for: telling a bank
// file from any other file, copying a bank while writers may be active, and
// replacing a database file without harm to a program that uses it.
#pragma once

#include <filesystem>
#include <functional>

namespace larkspan::db {

// True when `path` is a regular file named *.lqbx (any case) holding an SQLite
// database with a bank_meta table. Opens the file read-only; creates nothing.
bool is_bank_file(const std::filesystem::path& path);

// Replaces the file at `target` with the database `fill` writes at the
// temporary path it is given (see platform::replace_file), so that the new
// file never meets the log of the one it replaces and no program using that
// one loses anything:
//  - a database at `target` is locked exclusively through SQLite before
//    `fill` runs and stays locked until it is replaced; one that another
//    connection holds open (of this program's other threads or of another
//    program) is not replaced: ValueError "目标文件正在被使用，未覆盖:
//    <target>". Idle connections this process keeps cached are closed first.
//    Right before the rename, what its log holds is written into it and the
//    log removed by SQLite itself, under that lock;
//  - beside anything else there (nothing, a file that is no database), no
//    connection can be using the side files of the path: stale -wal, -shm
//    and -journal files are removed.
// Throws what `fill` throws, DatabaseError, or std::filesystem::filesystem_error
// for a failed rename; the target then holds what it held.
// Who the written file is for: the data folder's own files stay private to
// the user; a file the user chose (an export) gets the permissions of their
// own file-creation mask, and a pipe or device at its path is refused
// (ValueError; write_target.h).
enum class WrittenFor { data_folder, user };

void replace_database_file(const std::filesystem::path& target,
                           const std::function<void(const std::filesystem::path& temp)>& fill,
                           WrittenFor written_for = WrittenFor::data_folder);

// Writes a consistent copy of the database at `source` to `target` (VACUUM
// INTO, one read transaction, so writers may be active) with
// replace_database_file. Throws ValueError, DatabaseError or OSError.
void copy_database_consistent(const std::filesystem::path& source, const std::filesystem::path& target,
                              WrittenFor written_for = WrittenFor::data_folder);

}  // namespace larkspan::db
