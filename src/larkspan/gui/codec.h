// The front-end codec: the bytes XOR-ed with a repeating 19-byte key, then
// written as standard Base64 text (padding kept, no line breaks).
//
// It serves the encoded front-end files of an installation, their icon cache
// and the disk copy of the assembled page. It hides those files from casual
// reading and is no protection: the key is a build setting
// (LARKSPAN_FRONTEND_KEY) that the desktop program and the pack program share.
// Every value is encoded on its own, the key starting at its first byte.
#pragma once

#include <string>
#include <string_view>

namespace larkspan::gui {

// The key in use (19 bytes).
std::string_view frontend_key();

// Encoded text: 4 * ceil(n / 3) ASCII bytes for n input bytes.
std::string encrypt_data(std::string_view data);
// The decoded bytes. Characters outside the Base64 alphabet are skipped; the
// rest must be complete groups of four, else ValueError.
std::string decrypt_data(std::string_view data);

// The same codec with an explicit key (any length but zero).
std::string encrypt_with(std::string_view data, std::string_view key);
std::string decrypt_with(std::string_view data, std::string_view key);

}  // namespace larkspan::gui
