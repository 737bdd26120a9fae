// Path checks shared by the routes that take file paths from requests.
#pragma once

#include <filesystem>

namespace larkspan::server {

// The absolute form of `p` with links, "." and ".." resolved as far as the
// path exists (a missing tail is kept as written).
std::filesystem::path resolve_path(const std::filesystem::path& p);

// True when the resolved `path` lies inside the resolved `root` (or is it),
// component by component; on Windows without regard to case.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& root);

// True for a path that request-named file routes must not touch: the
// programs' own folder and the data folder's databases (data/ under the data
// directory, and SQLite bank, basket and configuration files anywhere).
bool is_protected_path(const std::filesystem::path& path);

}  // namespace larkspan::server
