// Looking at a file that may be a database some connection of this process
// holds, without costing the process its locks on it.
//
// POSIX record locks belong to the process, and closing any descriptor of a
// file drops all of them, those of every SQLite connection on it included.
// So a file that may be a database is never opened with ordinary file
// functions. Its first bytes are read here through SQLite's own file layer,
// which knows the files the process holds locks on and keeps a descriptor it
// closes open until those locks are released.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace larkspan::db {

// The first `n` bytes of the regular file at `path` (all of it when it is
// shorter); none when there is no regular file there or it cannot be opened
// for reading. Creates nothing, takes no lock and leaves no side file.
std::optional<std::string> read_file_head(const std::filesystem::path& path, size_t n);

// True when the file at `path` begins with SQLite's 16-byte header: a
// database of any program, in use or not, which only SQLite may open. False
// for a missing, empty or unreadable file and for any other content.
bool is_sqlite_file(const std::filesystem::path& path);

}  // namespace larkspan::db
