// Writing an unpacked package folder as one .docx archive to a path the user
// may hold open in the office suite.
//
// The archive holds one deflate-compressed entry per file below the folder
// ("/"-separated relative names, top-down walk, a folder's own files before
// its subfolders', so "[Content_Types].xml" comes first); folders get no entry.
// It is written to a temporary file beside the target and renamed over it, so
// the target is either the old file or the complete new one, never a partial
// archive. While the target is locked (permission denied) the writer retries
// after growing waits, then writes under a time-stamped name beside it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace larkspan::word_gen {

struct SafeWriteOptions {
  int max_retries = 4;
  double base_delay = 1.0;                     // seconds; doubles after each failed attempt
  std::optional<std::string> fallback_suffix;  // none: local time as "_%Y%m%d_%H%M%S"
  // Seams for tests: how to wait, and how one archive is written to one path
  // (must throw PermissionError when the path is locked). Empty: the real ones.
  std::function<void(double seconds)> sleep;
  std::function<void(const std::filesystem::path& dir, const std::filesystem::path& target)> write_archive;
};

// Returns (the absolute resolved path written, false) or (the fallback path, true).
// Throws PermissionError when the fallback is refused too (the last error on
// the requested path when there was one); any other failure at once.
std::pair<std::string, bool> _safe_write_zip(const std::string& temp_dir, const std::string& output_path,
                                             const SafeWriteOptions& options = {});

// Writes the archive of `dir` to `target` through a temporary file and a rename.
// PermissionError when the target or its folder refuses writing,
// FileNotFoundError when the folder is missing, OSError otherwise.
void write_zip_archive(const std::filesystem::path& dir, const std::filesystem::path& target);

// The fallback path: `suffix` put between stem and extension of the last component.
std::string fallback_path_for(const std::string& path, const std::string& suffix);

}  // namespace larkspan::word_gen
