/*
 * Hands large texts between processes as files in the system temporary folder, each named by a
 * fixed prefix, 24 random-looking hex digits and a suffix. One set of private helpers writes,
 * checks, reads and removes them, and a FileKind argument tells inputs, results and previews
 * apart. A result file can then become a preview by renaming, after which it is addressed by its
 * hex digits and no longer by its path. No state is held in memory: the file names and
 * modification times carry it all, so separate processes can share the folder.
 */
#include "larkspan/db/task_files.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include "larkspan/common/crypto.h"
#include "larkspan/common/errors.h"
#include "larkspan/common/strings.h"
#include "larkspan/db/data_dir.h"
#include "larkspan/platform/paths.h"
#include "larkspan/platform/read_file.h"

namespace larkspan::db {

namespace fs = std::filesystem;

namespace {

// The two kinds of task files: a route's input to a worker, a worker's
// result data to the route.
struct FileKind {
  // `prefix` and `suffix` make up the file name around the hex digits; `what` only begins error
  // messages.
  std::string_view prefix, suffix, what;
};
constexpr FileKind kInput{"lp_task_input_", ".txt", "任务输入文件"};
constexpr FileKind kOutput{"lp_task_result_", ".json", "任务结果文件"};
constexpr FileKind kPreview{"lp_preview_", ".json", "预览文件"};
// Must stay even and above kPreviewFolderKeyDigits, since names are filled by random_hex calls
// that are given half the digits still needed.
constexpr size_t kHexDigits = 24;
constexpr auto kStaleAfter = std::chrono::hours(1);

// The exact length is tested first, which keeps the digit loop in range: a preview name has 11 +
// 24 + 5 = 40 characters. Upper-case hex is refused.
bool is_our_name(const FileKind& kind, const std::string& name) {
  if (name.size() != kind.prefix.size() + kHexDigits + kind.suffix.size()) return false;
  if (!str::starts_with(name, kind.prefix) || !str::ends_with(name, kind.suffix)) return false;
  for (size_t i = kind.prefix.size(); i < kind.prefix.size() + kHexDigits; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The time is kept with the path so that keep_preview can order previews without asking the file
// system again.
struct OurFile {
  fs::path path;
  fs::file_time_type mtime;
};

// Removes the files of `kind` in `folder` that are an hour old or more
// (those of killed workers, of routes that gave up waiting, of previews
// never imported) and answers the others.
std::vector<OurFile> remove_stale(const FileKind& kind, const fs::path& folder) {
  std::vector<OurFile> kept;
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  // A folder that cannot be opened or read further ends the walk without throwing, and the files
  // found so far are answered.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    // Errors on a single file go to `e2`, because one set in `ec` would end the whole walk.
    if (!is_our_name(kind, it->path().filename().string()) || !it->is_regular_file(e2)) continue;
    auto mtime = fs::last_write_time(it->path(), e2);
    // Another process may have removed the file since it was listed.
    if (e2) continue;
    if (now - mtime > kStaleAfter) {
      fs::remove(it->path(), e2);
    } else {
      kept.push_back({it->path(), mtime});
    }
  }
  return kept;
}

fs::path write_file(const FileKind& kind, std::string_view text) {
  const fs::path folder = platform::temp_dir();
  // Old files go first, so their space is free before the new text is written.
  remove_stale(kind, folder);
  const fs::path path = folder / (std::string(kind.prefix) + random_hex(kHexDigits / 2) + std::string(kind.suffix));
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing here flushes the buffer while the stream can still be tested; a full disk may show
    // only now, and the destructor would not report it.
    if (out) out.close();
    if (!out) {
      // Copied before the removal below can change it; a zero is reported as EIO.
      const int err = errno;
      std::error_code ec;
      fs::remove(path, ec);
      throw OSError("无法写入临时文件 " + path.string() + ": " + std::strerror(err ? err : EIO));
    }
  }
  return path;
}

// Checks name and folder, not that the file exists. Both folders are resolved first, so a
// temporary folder reached through a symbolic link or ".." still compares equal. A folder that
// cannot be resolved counts as no match.
bool is_file_of(const FileKind& kind, const fs::path& path) {
  if (!is_our_name(kind, path.filename().string())) return false;
  std::error_code ec;
  fs::path folder = fs::weakly_canonical(path.parent_path(), ec);
  if (ec) return false;
  fs::path temp = fs::weakly_canonical(platform::temp_dir(), ec);
  return !ec && folder == temp;
}

std::string read_file_of(const FileKind& kind, const fs::path& path) {
  if (!is_file_of(kind, path)) throw ValueError(std::string(kind.what) + "无效: " + path.string());
  std::optional<std::string> text = platform::read_file(path);
  if (!text) throw ValueError(std::string(kind.what) + "不存在: " + path.string());
  // Moved out explicitly, since returning `*text` would copy the whole text.
  return std::move(*text);
}

void remove_file_of(const FileKind& kind, const fs::path& path) {
  // A foreign path is passed over in silence, which lets error paths call this without a check of
  // their own.
  if (!is_file_of(kind, path)) return;
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

fs::path write_task_input(std::string_view text) { return write_file(kInput, text); }

bool is_task_input_file(const fs::path& path) { return is_file_of(kInput, path); }

std::string take_task_input(const fs::path& path) {
  // Reading comes first: if it throws, nothing is removed. A second take of the same path throws
  // ValueError.
  std::string text = read_file_of(kInput, path);
  remove_task_input(path);
  return text;
}

void remove_task_input(const fs::path& path) { remove_file_of(kInput, path); }

fs::path write_task_output(std::string_view text) { return write_file(kOutput, text); }

bool is_task_output_file(const fs::path& path) { return is_file_of(kOutput, path); }

std::string read_task_output(const fs::path& path) { return read_file_of(kOutput, path); }

std::string take_task_output(const fs::path& path) {
  std::string text = read_file_of(kOutput, path);
  remove_task_output(path);
  return text;
}

void remove_task_output(const fs::path& path) { remove_file_of(kOutput, path); }

// Different spellings of one folder must give one key, or its earlier previews would not be found,
// so the path is resolved before it is hashed.
std::string preview_folder_key(const fs::path& data_dir) {
  std::error_code ec;
  fs::path dir = fs::weakly_canonical(data_dir, ec);
  if (ec) dir = data_dir.lexically_normal();
  // A trailing separator leaves an empty file name: "/srv/data/" becomes "/srv/data". The root
  // itself is left as it is.
  if (!dir.has_filename() && dir.has_parent_path() && dir != dir.root_path()) dir = dir.parent_path();
  return sha256_hex(dir.string()).substr(0, kPreviewFolderKeyDigits);
}

std::string keep_preview(const fs::path& result_file, const fs::path& data_dir) {
  // This check also means the result already lies in the temporary folder, so the rename below
  // stays within one folder.
  if (!is_task_output_file(result_file)) throw ValueError("任务结果文件无效: " + result_file.string());
  const fs::path folder = result_file.parent_path();
  const std::string key = preview_folder_key(data_dir.empty() ? get_data_dir() : data_dir);
  // The previews this data folder kept before: the newest ones stay, beside
  // the new one. Other data folders' previews (another window or server of
  // the user's) are theirs to keep.
  std::vector<OurFile> kept = remove_stale(kPreview, folder);
  // Compares the 8 characters after the prefix with this folder's key; remove_stale answers only
  // names of full length, so the position is in range.
  std::erase_if(kept, [&](const OurFile& f) {
    return f.path.filename().string().compare(kPreview.prefix.size(), key.size(), key) != 0;
  });
  std::sort(kept.begin(), kept.end(), [](const OurFile& a, const OurFile& b) { return a.mtime > b.mtime; });
  // With newest first and a limit of 4, removal starts at index 3: three old previews stay and the
  // new one makes four. The test for zero keeps the unsigned subtraction from wrapping.
  for (size_t i = kKeptPreviews > 0 ? kKeptPreviews - 1 : 0; i < kept.size(); ++i) {
    std::error_code e2;
    fs::remove(kept[i].path, e2);
  }
  // 8 key digits and 8 random bytes, written as 16 digits, give the 24 that is_our_name expects.
  const std::string id = key + random_hex((kHexDigits - key.size()) / 2);
  const fs::path target = folder / (std::string(kPreview.prefix) + id + std::string(kPreview.suffix));
  std::error_code ec;
  fs::rename(result_file, target, ec);
  if (ec) {
    remove_task_output(result_file);
    throw OSError("无法保留预览文件 " + target.string() + ": " + ec.message());
  }
  // Its age counts from now: a preview is kept an hour after it was shown.
  fs::last_write_time(target, fs::file_time_type::clock::now(), ec);
  // A failure to set the time is ignored, as the preview is already in place under its id.
  return id;
}

std::string read_kept_preview(std::string_view id) {
  // The id is checked before it becomes part of a path: with hex digits alone it cannot hold a
  // separator or lead out of the folder.
  bool ours = id.size() == kHexDigits;
  for (char c : id) ours = ours && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!ours) throw ValueError("预览编号无效");
  const fs::path path = platform::temp_dir() / (std::string(kPreview.prefix) + std::string(id) + std::string(kPreview.suffix));
  // Only a file this user's server kept is read: the temporary folder is
  // shared with other users.
  std::optional<std::string> text = platform::read_own_file(path);
  if (!text) throw ValueError("预览已失效，请重新解析预览");
  // The file stays, so the same id can be read again until a later sweep or keep_preview removes
  // it.
  return std::move(*text);
}

}  // namespace larkspan::db
