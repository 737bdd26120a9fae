// Files the teacher chooses to write: papers, PDFs, exported banks and
// baskets, usage CSV files, texts.
//
// The target a request names must be a regular file or nothing yet. Opening
// a FIFO for writing waits until a reader comes (a request thread held for
// ever), and a rename over a FIFO or a device node replaces the node. So an
// existing target is looked at first (links followed), and a file written in
// place is opened without waiting and looked at again through its
// descriptor, so that something swapped in after the check is refused too.
//
// The programs create their own files for the current user alone (see
// private_files.h); a chosen output instead gets the permissions the user's
// own file-creation mask gives, as any other program of theirs would make it.
// A Windows build would check the file's attributes and leave permissions to
// the folder's access rules.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string_view>

namespace larkspan::platform {

// ValueError (a message for the user naming the path) when something that is
// not a regular file is at `path`: a folder, FIFO, socket or device, reached
// through links or not, or a link that cannot be followed (a loop). Nothing
// at the path, or a regular file, passes.
void check_write_target(const std::filesystem::path& path);

// The permission bits of a new chosen output: 0666 without the bits of the
// user's own file-creation mask (as the first program of ours found it).
mode_t chosen_file_mode();

// Writes `bytes` as the whole content of the file at `path`: a new file (with
// chosen_file_mode) or an existing regular file (truncated, its permissions
// kept). Never waits on a FIFO. Throws ValueError for a target that is not a
// regular file (check_write_target), OSError (FileNotFoundError,
// PermissionError) naming the path when it cannot be written.
void write_chosen_file(const std::filesystem::path& path, std::string_view bytes);

// replace_file (replace_file.h) for a chosen output: the target is checked
// first (check_write_target), and the new file gets the permissions of the
// file it replaces, or chosen_file_mode when there was none.
void replace_chosen_file(const std::filesystem::path& target,
                         const std::function<void(const std::filesystem::path& temp)>& fill);

}  // namespace larkspan::platform
