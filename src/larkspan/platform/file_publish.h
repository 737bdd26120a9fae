// Publishing a finished file under its final name in one step.
//
// A writer fills a temporary file in the target's own folder, then publishes
// it: the final name either does not exist yet or is the complete file, never
// a partial one, even when the writer is killed at any moment. Publishing
// never replaces a file another writer (or the user) put under that name.
// A Windows build would use MoveFileExW without MOVEFILE_REPLACE_EXISTING.
#pragma once

#include <filesystem>

namespace larkspan::platform {

// Moves `temp` to `final_path` unless `final_path` exists. Both must lie in
// one folder (one file system). Returns 0 when published (`temp` is gone),
// EEXIST when the name is taken (`temp` stays), else the errno of the failure
// (`temp` stays).
int publish_new_file(const std::filesystem::path& temp, const std::filesystem::path& final_path);

// Flushes a file's data (and, for a folder, its entries) to the disk. Returns
// 0 or the errno of the failure.
int sync_path(const std::filesystem::path& path);

}  // namespace larkspan::platform
