// Reading a whole file into memory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace larkspan::platform {

// The file's bytes, read in one go into a buffer of its size (grown if the
// file grew meanwhile); no value when it cannot be opened or a read fails.
std::optional<std::string> read_file(const std::filesystem::path& p);

// The same for a file that must be this user's own regular file (not a link,
// a FIFO or a device, which are not opened as such): no value otherwise. For
// files of ours in a folder other users share.
std::optional<std::string> read_own_file(const std::filesystem::path& p);

}  // namespace larkspan::platform
