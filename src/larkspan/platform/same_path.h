// Whether two paths name the same file.
//
// A path is compared in its resolved form: made absolute, "." and ".."
// folded and the symbolic links of its existing part followed (a link to a
// file not made yet too), so a file not created yet still compares by where
// it would be. Two existing paths that
// are one file under different names (a hard link, a second mount) are the
// same too. A Windows build would compare the resolved forms without regard
// to letter case and ask GetFileInformationByHandle for the file identity.
#pragma once

#include <filesystem>
#include <optional>

namespace larkspan::platform {

// The resolved form described above; the lexically normal absolute path when
// the file system cannot be asked.
std::filesystem::path resolved_path(const std::filesystem::path& p);

enum class PathSpelling {
  system,   // letter case matters where the system says so (not on Windows)
  windows,  // on every system: letter case ignored and "\" taken as "/"
};

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b,
               PathSpelling spelling = PathSpelling::system);

// Another name under which this process has the file at `path` open (a hard
// link of it opened by that name), if any; none for a file without a second
// link. Asks the system which files the process has open (/proc/self/fd); a
// Windows build would compare the file identity of its open handles.
std::optional<std::filesystem::path> open_under_other_name(const std::filesystem::path& path);

}  // namespace larkspan::platform
