// Plug-in archives: the multipart reader of the install route, the limits
// on an archive and its checked extraction into the user plug-in folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "larkspan/common/json.h"

namespace larkspan::server {

// Largest sum of declared inflated sizes, and largest quotient of that sum
// over the archive file's size.
inline constexpr uint64_t kMaxUncompressed = 314572800ull;
inline constexpr double kMaxCompressionRatio = 100.0;
// Most entries one archive may list.
inline constexpr size_t kMaxArchiveEntries = 10000;

// An archive the install refuses: 400 with `code` and `message`.
struct ArchiveRefused : std::runtime_error {
  ArchiveRefused(std::string code, const std::string& message) : std::runtime_error(message), code(std::move(code)) {}
  std::string code;
};

// The content of the first non-empty part whose headers hold "filename=";
// none when there is none.
std::optional<std::string> parse_multipart_file(std::string_view data, std::string_view boundary);

// The boundary a multipart Content-Type names (quotes removed); none when
// it names none.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// JSON text in UTF-8, UTF-16 or UTF-32 (told by byte-order mark or zero
// bytes) as UTF-8; ValueError when the bytes do not decode.
std::string json_text_as_utf8(std::string_view bytes);

// Refusal for a declared total over the size limit or a quotient over the
// ratio limit (messages of the install route); nothing for an archive within.
void check_archive_limits(uint64_t declared_total, uint64_t file_size);

// What an install put in place.
struct InstalledPlugin {
  std::string name;
  Json manifest;
};

// Checks the archive at `zip_file` entry by entry and installs the plug-in
// it holds as `<user_dir>/<name>`: extracted into a fresh staging folder in
// user_dir's parent, then renamed into place; an installed copy is set aside
// and removed only once the new one is there. Throws ArchiveRefused for an
// archive it refuses and other errors for failures; either way user_dir is
// left as it was and no staging folder stays behind. A root alias that
// `alias_holders` (alias -> plug-in name) gives to another plug-in is refused.
InstalledPlugin install_plugin_archive(const std::filesystem::path& zip_file, const std::filesystem::path& user_dir,
                                       const std::map<std::string, std::string>& alias_holders = {});

// None when `plugin_dir` holds an entry file defining register(registry);
// otherwise a message naming the first fault.
std::optional<std::string> prevalidate_plugin_structure(const std::filesystem::path& plugin_dir,
                                                         const std::string& plugin_name);

}  // namespace larkspan::server
