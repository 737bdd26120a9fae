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

// A writer's mark on a folder it writes into, held for the object's life (a
// shared lock on the folder itself, so no file is added to it), and whether
// it found no other writer of ours at work there when it came: then every
// temporary file of ours in that folder was left by a writer that died. A
// folder that cannot be locked counts as shared. Move-only; released when
// destroyed. A Windows build would hold the folder's handle with LockFileEx
// on a stream of its own.
class FolderWriter {
 public:
  explicit FolderWriter(const std::filesystem::path& folder);
  ~FolderWriter();
  FolderWriter(FolderWriter&& other) noexcept;
  FolderWriter(const FolderWriter&) = delete;
  FolderWriter& operator=(const FolderWriter&) = delete;
  FolderWriter& operator=(FolderWriter&&) = delete;

  bool alone() const { return alone_; }

 private:
  int fd_ = -1;
  bool alone_ = false;
};

}  // namespace larkspan::platform
