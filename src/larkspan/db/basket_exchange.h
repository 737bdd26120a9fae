// Basket files as exchange copies: export of the basket or of one snapshot to
// a basket file of the user's choice, the summary of such a file, and import
// of one into a basket (replacing its content or merging new questions).
//
// An exported file carries the items, the newest exam configuration, the
// exam settings and the items' pictures (the basket's copies and, for a
// picture the basket lacks, the source bank's), so that a paper can be made
// from it where the source banks are not; no history or snapshots. An import
// copies the file's pictures of the items it writes. It is written complete
// beside the target and then moved over it, so an existing file there is
// replaced only by a finished copy and none of its old -wal/-shm side files
// stay beside the new file. An export writes over an earlier basket file
// only: never over its source basket, the active basket, a bank, the
// configuration or any file that is not a basket (a text, a document, another
// program's database, an empty file, a pipe or device), nor at a path named
// as a bank (ValueError). The exported file gets the user's own permissions.
//
// Files that are read are opened only when they exist (FileNotFoundError
// otherwise) and are upgraded in place by the opener. A file that is not a
// database or holds no basket tables fails with a DatabaseError naming it.
// An import writes the target in one transaction: a failure leaves it as it was.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "larkspan/common/json.h"

namespace larkspan::db {

// {question_count, title, include_answer, include_analysis} of a basket file.
Json preview_stl_basket(const std::filesystem::path& file_path);

// {target_path (normalised text), question_count}.
Json export_basket_to_stl(const std::filesystem::path& stl_path, const std::filesystem::path& target_path);

// The same for one snapshot of the basket; no value (and the target untouched)
// when the basket has no snapshot with that id.
std::optional<Json> export_snapshot_to_stl(const std::filesystem::path& stl_path, const std::string& snapshot_id,
                                           const std::filesystem::path& target_path);

// {mode (as given), imported_count, skipped_count}. "replace" replaces items
// and configuration; any other mode merges items that are new by content hash
// and by (question_id, source_db). Stored settings of the source replace the
// target's in both modes.
Json import_basket_from_stl(const std::filesystem::path& source_path,
                            const std::filesystem::path& target_stl_path, const std::string& mode = "replace");

}  // namespace larkspan::db
