// What a path named as a bank or a basket must be before it is opened.
//
// Requests name bank and basket files by path; a path that names something
// else (a text file, a folder, the configuration database, a basket where a
// bank is wanted or the other way round, a name longer than the system takes)
// is bad input, told to the caller in its own words, not a failure of the
// store.
#pragma once

#include <filesystem>
#include <string>

namespace larkspan::db {

enum class StoreKind { bank, basket };

// What check_store_file found at a path it accepts.
enum class StoreFile {
  absent,  // nothing there yet (its folder may be missing)
  blank,   // an empty file, or a SQLite database without any table
  store,   // a SQLite database holding the tables of the kind (or one whose
           // tables could not be listed at the moment)
};

// Returns what is at `path` when it may be opened as a store of `kind`: a
// file not made yet, an empty file, or a SQLite database that holds the
// tables of that kind (or none at all). Throws ValueError saying what is
// wrong otherwise: the path too long, a folder, not a SQLite database, or a
// database of another kind. Reads at most the file's first bytes and its
// table names, both through SQLite (the caller may hold the file open: see
// file_head.h); writes nothing. A database whose tables cannot be listed at
// the moment passes (the open that follows reports what is wrong). The table
// names found are kept per path with the stamps of the file and its
// write-ahead log (file_stamp.h), and listed again once either has changed.
StoreFile check_store_file(const std::filesystem::path& path, StoreKind kind);

// What a caller does with a basket path.
enum class BasketUse {
  existing,  // works on the basket there; nothing there is the caller's to answer
  create,    // makes the basket when nothing is there
};

// Checks the basket path `path` (as a request or a task gave it) before it
// is opened as a basket: it must name an existing basket file (any name;
// check_store_file), or, where nothing is yet and the use may create it, a
// new file under any name but a bank's (*.lqbx, by the request and after its
// links); missing folders above it are made with the basket, so the nearest
// existing one must be a folder. An empty file or a database without tables
// passes only under such a name. The user-configuration database, a bank and
// a file holding both kinds are refused. Returns what is there; throws
// ValueError saying what is wrong. Creates and changes nothing.
StoreFile check_basket_path(const std::filesystem::path& path, BasketUse use = BasketUse::create);

// True when the file name of `path` ends with the bank's suffix ".lqbx", in
// any letter case.
bool named_as_bank(const std::filesystem::path& path);

// The text of a path for a message, cut short (a path of 100,000 characters
// is not echoed whole).
std::string path_for_message(const std::filesystem::path& path);

}  // namespace larkspan::db
