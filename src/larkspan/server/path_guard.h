// Path checks shared by the routes that take file paths from requests.
#pragma once

#include <filesystem>
#include <string_view>

#include "larkspan/common/json.h"

namespace larkspan::server {

// The absolute form of `p` with links, "." and ".." resolved as far as the
// path exists (a missing tail is kept as written).
std::filesystem::path resolve_path(const std::filesystem::path& p);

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
