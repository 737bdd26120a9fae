// What a path named as a bank or a basket must be before it is opened.
//
// Requests name bank and basket files by path; a path that names something
// else (a text file, a folder, the configuration database, a basket where a
// bank is wanted or the other way round, a name longer than the system takes)
// is bad input, told to the caller in its own words, not a failure of the
// store.
#pragma once

#include <filesystem>

namespace larkspan::db {

enum class StoreKind { bank, basket };

// Returns when `path` may be opened as a store of `kind`: a file not made yet
// (its folder may be missing), an empty file, or a SQLite database that holds
// the tables of that kind (or none at all). Throws ValueError saying what is
// wrong otherwise: the path too long, a folder, not a SQLite database, or a
// database of another kind. Reads at most the file's first bytes and its
// table names, both through SQLite (the caller may hold the file open: see
// file_head.h); writes nothing. A database whose tables cannot be listed at
// the moment passes (the open that follows reports what is wrong). The table
// names found are kept per path with the stamps of the file and its
// write-ahead log (file_stamp.h), and listed again once either has changed.
void check_store_file(const std::filesystem::path& path, StoreKind kind);

}  // namespace larkspan::db
