// Reading a whole file into memory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace larkspan::platform {

// The file's bytes, read in one go into a buffer of its size (grown if the
// file grew meanwhile); no value when it cannot be opened or a read fails.
std::optional<std::string> read_file(const std::filesystem::path& p);

}  // namespace larkspan::platform
