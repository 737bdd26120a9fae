// Writing a package (held in memory, or unpacked in a folder) as one .docx
// archive to a path the user may hold open in the office suite.
//
// The archive holds one entry per part ("/"-separated names, top-down: a
// folder's own parts before its subfolders', so "[Content_Types].xml" comes
// first; parts of one folder, and subfolders, in the order they were added,
// or for a folder on disk in listing order); folders get no entry. Parts are
// deflated at zlib's default level, pictures compressed already are stored
// as they are (deflate_parts.h).
// It is written to a temporary file beside the target (".<name>.<12 hex>.tmp")
// and published in one step, so the target is either the old file (or none)
// or the complete new one, never a partial archive, whenever the writer is
// killed. Leftover temporary files of that form are removed from the folder
// when the next archive is written there: all of them when no other writer of
// ours is at work in that folder, else those older than a day. While the target is
// locked (permission denied) the writer retries after growing waits, then
// writes under a time-stamped name beside it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace larkspan::word_gen {

// The parts of a package in memory: name -> bytes, in the order added. A part
// either owns its bytes or borrows them from the caller, who keeps them
// unchanged until the archive is written.
class PackageParts {
 public:
  struct Part {
    std::string name;
    std::string owned;
    const std::string* borrowed = nullptr;
    std::string_view bytes() const { return borrowed ? std::string_view(*borrowed) : std::string_view(owned); }
  };

  // Sets a part's own bytes: in place when it exists, else appended.
  void set(const std::string& name, std::string bytes);
  // Adds (or replaces in place) a part that reads `bytes` where they are.
  void borrow(const std::string& name, const std::string& bytes);
  // The owned bytes of a part, for editing; nullptr when missing or borrowed.
  std::string* text(const std::string& name);
  bool contains(const std::string& name) const;
  const std::vector<Part>& parts() const { return parts_; }
  void clear() { parts_.clear(); }

  // Every file below `dir`, by relative name, in the folder walk's order.
  static PackageParts read_folder(const std::filesystem::path& dir);

 private:
  Part* find(const std::string& name);
  std::vector<Part> parts_;
};

struct SafeWriteOptions {
  int max_retries = 4;
  double base_delay = 1.0;                     // seconds; doubles after each failed attempt
  std::optional<std::string> fallback_suffix;  // none: local time as "_%Y%m%d_%H%M%S"
  // True for a generated name: an existing file is never replaced; a taken
  // name becomes "<stem>_2<ext>", "<stem>_3<ext>", ... False: the archive
  // replaces the target (the path the caller named).
  bool keep_existing = false;
  // Seams for tests: how to wait, and how one archive is written to one path
  // (must throw PermissionError when the path is locked). Empty: the real ones.
  std::function<void(double seconds)> sleep;
  std::function<void(const PackageParts& parts, const std::filesystem::path& target)> write_archive;
};

namespace detail {

// Returns (the absolute resolved path written, false) or (the fallback path, true).
// Throws PermissionError when the fallback is refused too (the last error on
// the requested path when there was one); any other failure at once.
std::pair<std::string, bool> safe_write_zip(const PackageParts& parts, const std::string& output_path,
                                             const SafeWriteOptions& options = {});
// The same for the files of a package folder.
std::pair<std::string, bool> safe_write_zip(const std::string& temp_dir, const std::string& output_path,
                                             const SafeWriteOptions& options = {});

}  // namespace detail

// Writes the archive of `parts` to `target` through a temporary file published
// in one step (replacing `target`, or with `keep_existing` under the first
// free numbered name) and returns the path published. PermissionError when
// the target or its folder refuses writing, FileNotFoundError when the folder
// is missing, OSError otherwise; the temporary file is removed on failure.
std::filesystem::path write_zip_archive(const PackageParts& parts, const std::filesystem::path& target,
                                        bool keep_existing = false);
// The same for the files of a package folder.
std::filesystem::path write_zip_archive(const std::filesystem::path& dir, const std::filesystem::path& target,
                                        bool keep_existing = false);

// True for a file name of the writer's temporary form.
bool is_writer_temp_name(const std::string& file_name);
// Removes the writer's temporary files in `folder` last changed more than
// `max_age_seconds` ago (a negative age: all of them); returns how many were
// removed. Never fails.
int remove_stale_temp_files(const std::filesystem::path& folder, double max_age_seconds = 86400.0);

// The fallback path: `suffix` put between stem and extension of the last component.
std::string fallback_path_for(const std::string& path, const std::string& suffix);

}  // namespace larkspan::word_gen
