// The front-end file store: every file of the desktop window's front end is
// read through these functions.
//
// The front-end folder is resolved afresh on every call (nothing is cached):
// LARKSPAN_FRONTEND_DIR when set and not empty; else gui_frontend/ beside the
// running executable when it is a folder (the installed layout); else, in a
// development build, src/larkspan/gui/frontend of the source tree when it is
// a folder; else the gui_frontend/ path beside the executable, although it
// does not exist. Files are encoded (codec.h) exactly when the folder's own
// name is "gui_frontend", plain otherwise.
//
// `relative` is a path below the folder with forward slashes, joined without
// change: a caller that builds it from outside input must keep it inside the
// folder first. A missing file is a warning and an empty result, never an
// error. The functions keep no state and may run on any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "larkspan/common/json.h"

namespace larkspan::gui {

inline constexpr const char* kEncodedFolderName = "gui_frontend";
inline constexpr const char* kIconCacheFile = "icons_cache.json";
inline constexpr const char* kDiskCacheFile = "gui_html_cache.dat";

// What the folder rules look at; get_frontend_dir() fills it from the process.
struct FrontendDirInputs {
  std::optional<std::string> env_dir;             // LARKSPAN_FRONTEND_DIR
  std::filesystem::path executable;               // the running executable (absolute)
  std::optional<std::filesystem::path> dev_dir;   // the source-tree folder (development builds)
};
std::filesystem::path resolve_frontend_dir(const FrontendDirInputs& in);

std::filesystem::path get_frontend_dir();
// True when files in `dir` are encoded (its last component is gui_frontend).
bool is_encoded_folder(const std::filesystem::path& dir);

// The file's text (UTF-8, a byte order mark kept). Empty when the file is
// missing or, in encoded mode, does not decode (logged). In plain mode a read
// failure or invalid UTF-8 throws.
std::string read_frontend_file(std::string_view relative);
// The file's bytes, decoded in encoded mode; empty when missing. Any other
// failure (reading, malformed Base64) throws.
std::string read_frontend_file_bytes(std::string_view relative);

// "data:image/svg+xml;base64,..." of an SVG file; empty on any failure.
std::string svg_to_data_uri(std::string_view relative);
// "data:<mime>;base64,..." of any file; empty on any failure. An empty file
// gives the URI with an empty Base64 part.
std::string binary_to_data_uri(std::string_view relative, std::string_view mime = "image/x-icon");

// The parsed icon cache (file name -> data URI); an empty object when the
// file is missing or cannot be read, decoded or parsed.
Json read_icon_cache();

// The disk copy of the assembled page: "<key>" 0x00 "<encoded page>", written
// to a temporary file and renamed, so a reader sees a whole copy or none.
std::filesystem::path html_disk_cache_path(const std::filesystem::path& data_dir);  // <data dir>/gui_html_cache.dat
// The stored page when the stored key equals `key` exactly; none otherwise
// or on any failure (logged at debug level).
std::optional<std::string> load_disk_html_cache(const std::string& key,
                                                 const std::filesystem::path& data_dir);
// Writes the copy, creating the data directory; never throws (a failure is a
// warning).
void save_disk_html_cache(const std::string& key, std::string_view html_bytes,
                           const std::filesystem::path& data_dir);

}  // namespace larkspan::gui
