// What our programs create belongs to the current user alone.
//
// On a computer shared by several people (a staff room) the banks, baskets
// and logs of one user must not be readable by the others. Every program
// calls keep_new_files_private() first: folders it creates are then 0700 and
// files 0600, and the children it starts inherit that. Folders that already
// exist are left as they are. A Windows build relies on the per-user
// profile's access rules and does nothing here.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace larkspan::platform {

// Sets the file-creation mask to 077 for this process and its children. The
// mask found before is kept for user_file_mask(), for the children too (in
// LARKSPAN_USER_UMASK, set by the first program of a family).
void keep_new_files_private();

// The user's own file-creation mask: what keep_new_files_private() found in
// the first program of ours, else this process's mask. Files the user chooses
// to write are made with it (write_target.h).
mode_t user_file_mask();

// The permission bits of `folder` when users other than its owner may read,
// write or enter it (group or other bits set); none when only its owner
// may, or it cannot be read.
std::optional<unsigned> open_to_others(const std::filesystem::path& folder);

}  // namespace larkspan::platform
