// Replacing a file in one step: readers see the old file or the new one,
// never half of one.
//
// The new file is written under a temporary name in the target's own folder
// (".<name>.<12 hex digits>.tmp", a form the exam writer's clean-up knows),
// flushed to the disk, then renamed over the target, and the folder's entry
// is flushed as well. A Windows build would rename with MoveFileExW
// (MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH).
// For a file that must never replace another, see file_publish.h.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

namespace larkspan::platform {

// A fresh temporary name beside `target` (nothing is created).
std::filesystem::path temp_path_beside(const std::filesystem::path& target);

// Calls `fill` with a temporary path beside `target`; `fill` writes the
// complete new file there (the path does not exist yet). The file is then
// flushed and renamed over `target`. When `fill` throws, its exception passes
// on; when flushing or renaming fails, std::filesystem::filesystem_error
// (with the system's error code) is thrown. Either way the temporary file is
// removed and `target` is unchanged.
void replace_file(const std::filesystem::path& target,
                  const std::function<void(const std::filesystem::path& temp)>& fill);

// Replaces `target` with `bytes`. Every failure is an OSError
// (FileNotFoundError for a missing folder, PermissionError for a refused
// one) with the message "无法写入文件 <target>: <reason>".
void replace_file(const std::filesystem::path& target, std::string_view bytes);

}  // namespace larkspan::platform
