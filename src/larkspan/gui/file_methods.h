// The bridge's file methods: reading, writing, copying and deleting files
// anywhere on the local disks, and showing a folder in the file manager.
//
// Every function catches its own failures, logs them to larkspan.gui and
// answers its failure value (none or false); none of them throws.
//
// A database (a file SQLite's header marks as one, whatever its name) is
// never opened with ordinary file functions: it is not read as text nor
// written over, and copy_file copies it through SQLite. Closing a descriptor
// of a database drops every lock this process's connections hold on it
// (db/store.h).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "larkspan/common/json.h"

namespace larkspan::gui {

// Filter texts for a dialog from the page's file-type list: a list item of at
// least two elements gives "<first> (<second>)", any other item its text
// form; null, an empty list or a non-list gives no filters.
std::vector<std::string> format_file_types(const Json& file_types);

// The whole file as text: UTF-8, else GBK; CR LF and lone CR become LF; a
// byte-order mark stays. None (logged) for a missing path, a folder or bytes
// that are neither.
std::optional<std::string> read_text_file(const std::string& path);

// Opens the folder (a file's parent folder) with the desktop's default
// action, without waiting. `opener` does the opening (default: xdg-open);
// false for an empty or missing path (not logged) and when the opener fails.
bool open_folder(const std::string& path,
                 const std::function<void(const std::string& folder)>& opener = {});

bool copy_file(const std::string& src, const std::string& dst);
bool delete_file(const std::string& path);
// Writes `content` as UTF-8; a bare LF becomes CR LF, a CR LF stays as it is.
bool save_text_file(const std::string& path, const std::string& content);
// Writes the bytes of lenient standard Base64 text; the file is touched only
// after the whole text decoded.
bool save_exam_bytes(const std::string& path, const std::string& base64_data);

}  // namespace larkspan::gui
