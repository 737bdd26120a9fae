// Large task inputs and results handed between a route and a worker in a
// file instead of the task row.
//
// A route that queues a task with a whole document as its input (a Word
// import's flat OPC text runs to megabytes) writes the text to a file of its
// own in the system temporary folder and names the file in the task's
// params; the worker reads the text and removes the file. A worker whose
// result data runs to megabytes (a document's preview) writes it the same
// way and names the file in its result row; the route that waits for the
// task reads it and removes it. The row then stays small for its whole life.
// A file left by a worker that was killed before it read its input, or by a
// route that gave up waiting, is removed by a later write of its kind once
// it is an hour old (the longest task time-out is ten minutes).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace larkspan::db {

// Writes `text` to a new file "lp_task_input_<24 hex>.txt" in the system
// temporary folder and returns its path. Errors: OSError (the disk full
// included, the part written removed).
std::filesystem::path write_task_input(std::string_view text);

// True when `path` names a file of the form write_task_input makes, in the
// system temporary folder: the only files take_task_input reads and removes.
bool is_task_input_file(const std::filesystem::path& path);

// The text of a task input file, which is removed once read. Errors:
// ValueError for a path that is not of our form or a file that is gone.
std::string take_task_input(const std::filesystem::path& path);

// Removes a task input file if it is of our form and still there. Never fails.
void remove_task_input(const std::filesystem::path& path);

// The same for results: a new file "lp_task_result_<24 hex>.json" holding
// `text`; whether a path names one; its text (ValueError for a path not of
// our form or a file that is gone), left in place or removed once read;
// removing it, never failing.
std::filesystem::path write_task_output(std::string_view text);
bool is_task_output_file(const std::filesystem::path& path);
std::string read_task_output(const std::filesystem::path& path);
std::string take_task_output(const std::filesystem::path& path);
void remove_task_output(const std::filesystem::path& path);

// A document's preview kept for its import, so that the page that shows it
// names it in the import instead of sending its megabytes back: the result
// file the preview route has read is renamed "lp_preview_<24 hex>.json" in
// the same folder, and its hex digits are the preview's id. The id begins
// with the key of the data folder that kept it (preview_folder_key of
// `data_dir`, by default get_data_dir()): each data folder keeps its own
// newest kKeptPreviews previews, none for more than an hour, and keeping one
// removes that folder's others (another window's or server's previews are
// left to it). keep_preview returns the id (OSError when the file cannot be
// renamed; the result file is then removed). read_kept_preview gives the
// preview's text: ValueError for an id not of our form, and for a preview
// that is gone or is not a regular file of this user's.
inline constexpr size_t kKeptPreviews = 4;
inline constexpr size_t kPreviewFolderKeyDigits = 8;
std::string preview_folder_key(const std::filesystem::path& data_dir);
std::string keep_preview(const std::filesystem::path& result_file, const std::filesystem::path& data_dir = {});
std::string read_kept_preview(std::string_view id);

}  // namespace larkspan::db
