// Path checks shared by the routes that take file paths from requests.
#pragma once

#include <filesystem>
#include <string_view>

#include "larkspan/common/json.h"

namespace larkspan::server {

// The absolute form of `p` with links, "." and ".." resolved as far as the
// path exists (a missing tail is kept as written).
std::filesystem::path resolve_path(const std::filesystem::path& p);

// What a route does with the bank file a request names.
enum class BankUse {
  read,    // reads it: a bank must be there
  write,   // changes it: a bank must be there
  create,  // may make it: a missing or empty file becomes a bank there
  remove,  // deletes it: a bank must be there, named by itself, not by a link
};

// Checks the bank path `path` (as the request gave it) before a route opens
// it for `use`. The path must name a bank after "..", "." and links are
// resolved: a file named *.lqbx (by the request and after its links) that is
// not the user-configuration database, no folder, device or pipe, a SQLite
// database holding the bank tables (an empty file or a database without
// tables only where the route may create the bank, and there no ".." in a
// path not made yet). Returns false when nothing is at the path and the use
// needs a file (the route answers 404); throws ValueError saying what is
// wrong otherwise. Reads at most the file's header and table names, through
// SQLite; creates and changes nothing.
bool check_bank_path(const std::filesystem::path& path, BankUse use);

// True when the resolved `path` lies inside the resolved `root` (or is it),
// component by component; on Windows without regard to case.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& root);

// True for a path that request-named file routes must not touch: the
// programs' own folder and the data folder's databases (data/ under the data
// directory, and SQLite bank, basket and configuration files anywhere, by
// name or, under any name, by the header of an existing file, read through
// SQLite so that the check itself never costs this process its locks).
bool is_protected_path(const std::filesystem::path& path);

// True for a request member or argument name that carries a file or folder
// path: "path", "db", "source_db", "last_opened_db", and names ending in
// "_path", "_paths" or "_dir".
bool is_path_key(std::string_view key);
// True when the text holds a control character (C0, DEL or C1): no file name
// of ours holds one, and a NUL would cut the name short at the system call.
bool has_control_character(std::string_view text);
// ValueError "<name> 包含无效的控制字符" when the path text `text` holds one.
void check_path_text(std::string_view text, std::string_view name);
// Applies check_path_text to every text under a path key of `body`, at any
// depth (in lists under such a key too).
void check_body_paths(const Json& body);

}  // namespace larkspan::server
