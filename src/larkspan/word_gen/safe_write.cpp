/*
 * Writes a set of named parts, or a folder read into one, as a zip archive. safe_write_zip retries
 * a locked target with growing waits and then turns to a fallback name; each try goes through
 * write_zip_archive unless the options bring their own writer. write_zip_archive clears old
 * temporary files, then either replaces the target or publishes under the first free name, and in
 * both cases write_archive_at builds the archive at the temporary path it is handed. The exception
 * types matter throughout, since only PermissionError leads to another try.
 */
#include "larkspan/word_gen/safe_write.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "larkspan/common/errors.h"
#include "larkspan/common/logging.h"
#include "larkspan/common/time.h"
#include "larkspan/platform/file_publish.h"
#include "larkspan/platform/paths.h"
#include "larkspan/platform/replace_file.h"
#include "larkspan/platform/same_path.h"
#include "larkspan/platform/system.h"
#include "larkspan/platform/write_target.h"
#include "larkspan/word_gen/deflate_parts.h"
#include "larkspan/word_gen/parallel.h"

namespace fs = std::filesystem;

namespace larkspan::word_gen {

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get_logger("larkspan.word_gen"); }

// Chooses the exception type that decides what safe_write_zip does next: the four codes meaning no
// permission, read-only or busy become PermissionError and are retried, while the rest end the
// write at once.
[[noreturn]] void raise_errno(int err, const std::string& what) {
  std::string msg = "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + what + "'";
  if (err == EACCES || err == EPERM || err == EROFS || err == ETXTBSY) throw PermissionError(msg);
  if (err == ENOENT || err == ENOTDIR) throw FileNotFoundError(msg);
  throw OSError(msg);
}

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A failed stream open need not set errno, so EIO stands in for 0.
  if (!in) raise_errno(errno ? errno : EIO, p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  // Only the input stream is checked: copying an empty file sets the fail bit on ss, and that is
  // no error here, just an empty part.
  if (in.bad()) raise_errno(EIO, p.string());
  return ss.str();
}

// Top-down walk: own files (listing order), then each subfolder recursively.
void walk_files(const fs::path& root, const fs::path& dir, std::vector<std::pair<std::string, fs::path>>& out) {
  // Subfolders are held back until the listing ends, so that a folder's own files come before
  // anything deeper.
  std::vector<fs::path> subdirs;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) raise_errno(ec.value(), dir.string());
  for (const auto& entry : it) {
    std::error_code ec2;
    if (entry.is_directory(ec2)) {
      subdirs.push_back(entry.path());
    } else if (entry.is_regular_file(ec2)) {
      std::string full = entry.path().generic_string();
      std::string base = root.generic_string();
      // With root /a/pkg, the file /a/pkg/word/styles.xml leaves /word/styles.xml, and dropping
      // the leading slash gives the part name word/styles.xml.
      std::string rel = full.substr(base.size());
      while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
      out.emplace_back(rel, entry.path());
    }
  }
  for (const auto& s : subdirs) walk_files(root, s, out);
}

// Discards an archive that was not closed, so an exception midway writes nothing. After a
// successful zip_close the handle is already freed and must be released from the pointer instead.
struct ZipCloser {
  void operator()(zip_t* z) const {
    if (z) zip_discard(z);
  }
};

// The folder of a part name ("" for the package root).
std::string_view folder_of(std::string_view name) {
  // For example, word/_rels/document.xml.rels gives word/_rels.
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : name.substr(0, slash);
}

// Archive order: the parts of `dir` as added, then each subfolder (in order
// of first appearance) the same way.
void archive_order(const std::vector<PackageParts::Part>& parts, std::string_view dir, std::vector<size_t>& out) {
  // Holds views into the part names, so the parts must not change while the order is worked out.
  std::vector<std::string_view> subdirs;
  const size_t prefix = dir.empty() ? 0 : dir.size() + 1;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view name = parts[i].name;
    std::string_view folder = folder_of(name);
    if (folder == dir) {
      out.push_back(i);
      continue;
    }
    // Passes over parts that are not below dir. The slash test compares whole folder names: for
    // dir word, the folder wordx/a begins with the same letters but has no slash at position 4.
    if (!dir.empty() && (folder.size() <= dir.size() || folder.compare(0, dir.size(), dir) != 0 ||
                         folder[dir.size()] != '/')) {
      continue;
    }
    // Cuts the folder down to the direct child of dir. For dir word, prefix is 5, and
    // word/theme/sub is cut at the slash at position 10 to word/theme; a child is found this way
    // even if it holds no parts itself.
    size_t end = folder.find('/', prefix);
    std::string_view child = folder.substr(0, end == std::string_view::npos ? folder.size() : end);
    if (std::find(subdirs.begin(), subdirs.end(), child) == subdirs.end()) subdirs.push_back(child);
  }
  for (std::string_view sub : subdirs) archive_order(parts, sub, out);
}

// An archive entry whose deflate stream is made already: libzip copies it
// as it is, with the size and checksum given here, instead of compressing.
struct DeflatedSource {
  // Borrowed: the prepared part has to outlive the archive's closing, when libzip reads it.
  const PreparedPart* part;
  size_t pos = 0;
  zip_error_t error;
};

// Callback through which libzip pulls one prepared entry; it calls with a command and the state
// made by deflated_entry.
zip_int64_t deflated_source(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<DeflatedSource*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      // Each opening starts from the beginning, so the stream can be read more than once.
      s->pos = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      // Capped at what is left. Once pos reaches the end, n is 0, which tells libzip that the data
      // is complete.
      const size_t n = std::min<size_t>(static_cast<size_t>(len), s->part->data.size() - s->pos);
      std::memcpy(data, s->part->data.data() + s->pos, n);
      s->pos += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      // Marks which fields below are filled in. The size is that of the original bytes and
      // comp_size that of the deflate stream; naming the deflate method is what lets libzip take
      // the data as already compressed.
      st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC;
      st->size = s->part->size;
      st->comp_size = s->part->data.size();
      st->comp_method = ZIP_CM_DEFLATE;
      st->crc = s->part->crc;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&s->error);
      // The state belongs to the source, and this command is its last, so it is deleted here and
      // nowhere else once the source exists.
      delete s;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      // Offers sequential reading only; a command outside this switch, such as a seek, gets the
      // unsupported error.
      return ZIP_SOURCE_SUPPORTS_READABLE;
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

zip_source_t* deflated_entry(const PreparedPart& part) {
  auto* state = new DeflatedSource{&part, 0, {}};
  zip_error_init(&state->error);
  zip_source_t* src = zip_source_function_create(deflated_source, state, nullptr);
  // Without a source there will be no free command, so the state is released here. The null result
  // makes write_archive_at throw.
  if (!src) {
    zip_error_fini(&state->error);
    delete state;
  }
  return src;
}

// Writes the archive of `parts` as a new file at `tmp`; errors name
// `target`, the path the caller asked for.
void write_archive_at(const fs::path& tmp, const fs::path& target, const PackageParts& package) {
  const std::vector<PackageParts::Part>& parts = package.parts();
  // Indices into parts in archive order. From here on order[k], contents[k] and prepared[k]
  // describe the same entry.
  std::vector<size_t> order;
  order.reserve(parts.size());
  archive_order(parts, {}, order);
  int zerr = 0;
  // ZIP_TRUNCATE ignores whatever the file held before. The archive itself is written by zip_close
  // further down, not while entries are added.
  std::unique_ptr<zip_t, ZipCloser> za(zip_open(tmp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr));
  if (!za) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    int sys = zip_error_code_system(&e);
    zip_error_fini(&e);
    raise_errno(sys ? sys : EIO, target.string());
  }
  std::vector<std::string_view> contents;
  contents.reserve(order.size());
  for (size_t i : order) contents.push_back(parts[i].bytes());
  // Both contents and prepared must stay alive and unchanged until zip_close, because the sources
  // added below point into them rather than holding copies.
  const std::vector<PreparedPart> prepared = prepare_parts(contents, paper_threads());
  const time_t now = std::time(nullptr);
  for (size_t k = 0; k < order.size(); ++k) {
    const PackageParts::Part& part = parts[order[k]];
    const PreparedPart& ready = prepared[k];
    // The final 0 keeps libzip from freeing the buffer, which belongs to the package.
    zip_source_t* src = ready.stored ? zip_source_buffer(za.get(), contents[k].data(), contents[k].size(), 0)
                                     : deflated_entry(ready);
    if (!src) throw OSError("cannot add archive entry " + part.name);
    zip_int64_t idx = zip_file_add(za.get(), part.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (idx < 0) {
      // A source passes to the archive only when adding succeeds; after a failure it is still ours
      // to free.
      zip_source_free(src);
      throw OSError("cannot add archive entry " + part.name + ": " + zip_strerror(za.get()));
    }
    // A stored part arrives as plain bytes, which libzip would otherwise compress by default.
    if (ready.stored) zip_set_file_compression(za.get(), static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
    zip_file_set_mtime(za.get(), static_cast<zip_uint64_t>(idx), now, 0);
  }
  if (parts.empty()) {
    // libzip writes nothing for an empty archive; an empty package is still a file.
    za.reset();
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    // The length is given explicitly because the text contains null bytes and would end after 4
    // characters as a C string.
    out.write("PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22);
    out.close();
    if (!out) raise_errno(EIO, tmp.string());
  } else if (zip_close(za.get()) != 0) {
    // The error belongs to the archive, so its code and text are copied before reset frees both. A
    // failed zip_close leaves the handle open, hence the discard.
    zip_error_t* e = zip_get_error(za.get());
    int sys = zip_error_code_system(e);
    std::string msg = zip_error_strerror(e);
    za.reset();
    // A system error goes through raise_errno, so that a lock noticed only at closing still counts
    // as PermissionError and is retried.
    if (sys) raise_errno(sys, target.string());
    throw OSError(msg + ": '" + target.string() + "'");
  } else {
    za.release();  // closed
  }
}

}  // namespace

// The pointer holds only until a part is added, as the vector may then move its elements.
PackageParts::Part* PackageParts::find(const std::string& name) {
  for (Part& p : parts_) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// A known name keeps its place in the order and only its bytes change; clearing borrowed makes the
// part use its own bytes again.
void PackageParts::set(const std::string& name, std::string bytes) {
  Part* p = find(name);
  if (!p) p = &parts_.emplace_back(Part{name, {}, nullptr});
  p->owned = std::move(bytes);
  p->borrowed = nullptr;
}

void PackageParts::borrow(const std::string& name, const std::string& bytes) {
  Part* p = find(name);
  if (!p) p = &parts_.emplace_back(Part{name, {}, nullptr});
  p->owned.clear();
  // Only the address is kept, so the caller's string must outlive the package's use of this part.
  p->borrowed = &bytes;
}

// Gives the bytes for editing in place. Null means the part is absent or borrowed, since borrowed
// bytes are not the package's to change.
std::string* PackageParts::text(const std::string& name) {
  Part* p = find(name);
  return p && !p->borrowed ? &p->owned : nullptr;
}

bool PackageParts::contains(const std::string& name) const {
  for (const Part& p : parts_) {
    if (p.name == name) return true;
  }
  return false;
}

PackageParts PackageParts::read_folder(const fs::path& dir) {
  std::vector<std::pair<std::string, fs::path>> files;
  walk_files(dir, dir, files);
  PackageParts out;
  out.parts_.reserve(files.size());
  for (const auto& f : files) out.parts_.push_back(Part{f.first, read_bytes(f.second), nullptr});
  return out;
}

// Puts the suffix before the extension: /out/paper.docx with _x becomes /out/paper_x.docx. A name
// without an extension gets it at the end, and so does /out/.hidden, whose only dot is a leading
// one.
std::string fallback_path_for(const std::string& path, const std::string& suffix) {
  size_t slash = path.find_last_of('/');
  if constexpr (platform::kBackslashSeparates) {
    size_t bslash = path.find_last_of('\\');
    if (bslash != std::string::npos && (slash == std::string::npos || bslash > slash)) slash = bslash;
  }
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  size_t first_non_dot = start;
  while (first_non_dot < path.size() && path[first_non_dot] == '.') ++first_non_dot;
  size_t dot = path.find_last_of('.');
  // The last dot may also lie in a folder name, as in /a.b/paper; it is then before start and does
  // not mark an extension.
  if (dot == std::string::npos || dot < first_non_dot || dot < start) {
    return path + suffix;
  }
  return path.substr(0, dot) + suffix + path.substr(dot);
}

bool is_writer_temp_name(const std::string& file_name) {
  // "." + final name + "." + 12 lower-case hex digits + ".tmp", optionally
  // followed by the archive library's own "." + 6 characters while it writes.
  std::string name = file_name;
  // Strips the library's 7 extra characters, so .paper.docx.0123456789ab.tmp.Ab12Cd is judged as
  // .paper.docx.0123456789ab.tmp.
  if (name.size() > 11 && name[name.size() - 7] == '.' && name.compare(name.size() - 11, 4, ".tmp") == 0) {
    bool tail_ok = true;
    for (size_t i = name.size() - 6; i < name.size(); ++i)
      tail_ok = tail_ok && std::isalnum(static_cast<unsigned char>(name[i]));
    if (tail_ok) name.resize(name.size() - 7);
  }
  static constexpr size_t kTail = 1 + 12 + 4;
  // Requires the leading dot, at least one character of the final name and the 17-character tail,
  // 19 in all. This also keeps the index arithmetic below within the name.
  if (name.size() < 2 + kTail || name[0] != '.') return false;
  if (name.compare(name.size() - 4, 4, ".tmp") != 0) return false;
  size_t hex = name.size() - 4 - 12;
  if (name[hex - 1] != '.') return false;
  for (size_t i = hex; i < hex + 12; ++i) {
    char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Removes our own temporary files older than the limit and returns how many went. A folder that
// cannot be listed gives 0, and a file whose time cannot be read is left alone, so cleaning up
// does not stop a write.
int remove_stale_temp_files(const fs::path& folder, double max_age_seconds) {
  int removed = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  const auto now = fs::file_time_type::clock::now();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    if (!is_writer_temp_name(it->path().filename().string()) || !it->is_regular_file(e2)) continue;
    auto mtime = fs::last_write_time(it->path(), e2);
    if (e2) continue;
    double age = std::chrono::duration<double>(now - mtime).count();
    // A file exactly at the limit stays. A limit of -1 also takes files just written, even with a
    // time up to a second ahead of the clock.
    if (age <= max_age_seconds) continue;
    if (fs::remove(it->path(), e2)) {
      ++removed;
      log()->info("Removed stale temporary file '{}'", it->path().string());
    }
  }
  return removed;
}

namespace {
// A paper the teacher writes gets the permissions of their own files; the
// temporary Word files handed to the office suite stay theirs alone.
bool chosen_by_user(const fs::path& target) {
  const fs::path temp = platform::resolved_path(platform::temp_dir());
  const fs::path real = platform::resolved_path(target);
  // Compares whole path components: the target lies in the temporary folder when all of that
  // folder's components match. With /tmp as that folder, /tmp/a.docx gives false and /tmpx/a.docx
  // gives true.
  return std::mismatch(temp.begin(), temp.end(), real.begin(), real.end()).first != temp.end();
}
}  // namespace

fs::path write_zip_archive(const fs::path& dir, const fs::path& target, bool keep_existing) {
  return write_zip_archive(PackageParts::read_folder(dir), target, keep_existing);
}

fs::path write_zip_archive(const PackageParts& parts, const fs::path& target, bool keep_existing) {
  // A bare file name has an empty parent and is refused as not found, so the target needs its
  // folder; safe_write_zip passes a resolved path.
  fs::path folder = target.parent_path();
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) raise_errno(ENOENT, target.string());
  // With no other writer of ours at work in the folder, every temporary file
  // of ours there was left by one that died (a killed worker): all go. Else
  // only those untouched for a day.
  const platform::FolderWriter mark(folder);
  remove_stale_temp_files(folder, mark.alone() ? -1.0 : 86400.0);
  auto write_at = [&](const fs::path& tmp) { write_archive_at(tmp, target, parts); };

  if (!keep_existing) {
    // File system errors are turned into our own types here, otherwise safe_write_zip would not
    // recognise a locked target.
    try {
      if (chosen_by_user(target)) {
        platform::replace_chosen_file(target, write_at);
      } else {
        platform::replace_file(target, write_at);
      }
    } catch (const fs::filesystem_error& e) {
      // A failed flush names the temporary file, a failed rename the target.
      raise_errno(e.code().value(), e.path2().empty() ? e.path1().string() : target.string());
    }
    return target;
  }
  // A generated name never replaces a file: the archive is published under
  // the first free numbered form of it.
  const fs::path tmp = platform::temp_path_beside(target);
  fs::path published = target;
  try {
    write_at(tmp);
    // Set before publishing, so the paper does not appear under its name with the temporary file's
    // permissions. The result is not checked: a failure here does not stop the write.
    if (chosen_by_user(target)) ::chmod(tmp.c_str(), platform::chosen_file_mode());
    // The whole archive reaches the disk before its name does.
    if (int err = platform::sync_path(tmp)) raise_errno(err, tmp.string());
    const fs::path stem = folder / target.stem();
    const std::string ext = target.extension().string();
    // Starting with EEXIST lets the loop run, and only that code moves it on. The names tried are
    // paper.docx, paper_2.docx and so on up to paper_999.docx; any other error ends the search and
    // is raised below.
    int err = EEXIST;
    for (int n = 1; n < 1000 && err == EEXIST; ++n) {
      published = n == 1 ? target : fs::path(stem.string() + "_" + std::to_string(n) + ext);
      err = platform::publish_new_file(tmp, published);
    }
    if (err) raise_errno(err, target.string());
  } catch (...) {
    // Whatever failed, the temporary file goes; ec absorbs a failed removal so that the first
    // error is the one passed on.
    fs::remove(tmp, ec);
    throw;
  }
  // Flushes the folder so that the new name lasts too. The archive is already published, so the
  // result does not change the outcome.
  platform::sync_path(folder);
  return published;
}

std::pair<std::string, bool> detail::safe_write_zip(const std::string& temp_dir, const std::string& output_path,
                                             const SafeWriteOptions& options) {
  // The folder is read once, before the first try, so each retry writes the same bytes.
  return safe_write_zip(PackageParts::read_folder(fs::path(temp_dir)), output_path, options);
}

std::pair<std::string, bool> detail::safe_write_zip(const PackageParts& parts, const std::string& output_path,
                                             const SafeWriteOptions& options) {
  // The path actually written: a generated name may move on to a numbered one.
  auto writer = [&](const fs::path& target) -> fs::path {
    // A supplied writer reports no path, so the target is taken as the one written.
    if (options.write_archive) {
      options.write_archive(parts, target);
      return target;
    }
    return write_zip_archive(parts, target, options.keep_existing);
  };
  auto sleeper = options.sleep ? options.sleep : [](double s) {
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
  };
  std::error_code ec;
  // Resolves the part of the path that exists and accepts a file not yet there; if that fails, the
  // path is only tidied as text.
  fs::path resolved = fs::weakly_canonical(fs::absolute(fs::path(output_path)), ec);
  if (ec) resolved = fs::absolute(fs::path(output_path)).lexically_normal();
  const std::string path = resolved.string();
  std::optional<PermissionError> last_error;
  const int max_retries = options.max_retries;
  // max_retries counts all tries on the target, the first included; at 0 the loop is skipped and
  // the fallback is used directly.
  for (int attempt = 0; attempt < max_retries; ++attempt) {
    try {
      fs::path written = writer(resolved);
      // The flag stays false for a numbered name chosen under keep_existing; only the fallback
      // below sets it.
      return {written.string(), false};
    } catch (const PermissionError& e) {
      last_error = e;
      if (attempt < max_retries - 1) {
        // The wait doubles each time: a base_delay of 1 with 3 tries waits 1 s and 2 s, and the
        // third failure goes on to the fallback without waiting.
        double wait = options.base_delay * std::pow(2.0, attempt);
        log()->warn("Output file locked '{}', retrying in {:.1f}s (attempt {}/{})...", path, wait, attempt + 2,
                    max_retries);
        sleeper(wait);
      } else {
        log()->warn("Output file still locked after {} retries: {}", max_retries, path);
      }
    }
  }
  std::string suffix = options.fallback_suffix ? *options.fallback_suffix : local_time_format("_%Y%m%d_%H%M%S");
  std::string fallback = fallback_path_for(path, suffix);
  fs::path written;
  try {
    written = writer(fs::path(fallback));
  } catch (const PermissionError&) {
    // The fallback gets a single try. If it is refused too, the error about the wanted path is
    // thrown, as that is the file the caller asked for; without an earlier error, the fallback's
    // own goes out.
    if (last_error) throw *last_error;
    throw;
  }
  log()->info("Fallback path used: '{}'", written.string());
  return {written.string(), true};
}

}  // namespace larkspan::word_gen
