// Linux: write, fsync, rename(2), fsync of the folder.
#include "larkspan/platform/replace_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "larkspan/common/crypto.h"
#include "larkspan/common/errors.h"
#include "larkspan/platform/file_publish.h"
#include "larkspan/platform/os_reason.h"
#include "larkspan/platform/write_all.h"

namespace larkspan::platform {

namespace fs = std::filesystem;

namespace {

fs::path folder_of(const fs::path& target) {
  // A bare "out.txt" has an empty parent path, which could not be opened for the final flush, so
  // the current folder is named as ".".
  return target.has_parent_path() ? target.parent_path() : fs::path(".");
}

[[noreturn]] void raise_os(const fs::path& target, int err) {
  std::string msg = "无法写入文件 " + target.string() + ": " + os_reason(err);
  if (err == ENOENT) throw FileNotFoundError(msg, err);
  if (err == EACCES || err == EPERM) throw PermissionError(msg, err);
  throw OSError(msg, err);
}

// Writes all of `bytes` to a new file at `path`; 0 or the errno.
int write_new_file(const fs::path& path, std::string_view bytes) {
  // O_EXCL fails if the name is already taken, even by a link, so an existing file is never
  // written into.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  if (int err = write_all(fd, bytes)) {
    ::close(fd);
    return err;
  }
  // close can report a write error that came late, so its result counts as part of the write.
  return ::close(fd) == 0 ? 0 : errno;
}

}  // namespace

fs::path temp_path_beside(const fs::path& target) {
  return folder_of(target) / ("." + target.filename().string() + "." + random_hex(6) + ".tmp");
}

void replace_file(const fs::path& target, const std::function<void(const fs::path& temp)>& fill) {
  const fs::path temp = temp_path_beside(target);
  // Removes the temporary file on every way out by exception, whether fill, the flush or the
  // rename threw.
  struct TempGuard {
    const fs::path& path;
    bool done = false;
    ~TempGuard() {
      std::error_code ec;
      if (!done) fs::remove(path, ec);
    }
  } guard{temp};
  fill(temp);
  // The whole file reaches the disk before its name does.
  if (int err = sync_path(temp)) {
    throw fs::filesystem_error("cannot flush", temp, std::error_code(err, std::generic_category()));
  }
  // Both names are in one folder, so the rename normally stays within one file system, where it is
  // atomic.
  fs::rename(temp, target);
  // Set only after the rename, so a failed one still has its temporary file removed.
  guard.done = true;
  // The result is ignored: the new file is already in place and there is nothing to undo.
  sync_path(folder_of(target));
}

void replace_file(const fs::path& target, std::string_view bytes) {
  try {
    replace_file(target, [&](const fs::path& temp) {
      // Reports the target, so the user never sees the temporary name.
      if (int err = write_new_file(temp, bytes)) raise_os(target, err);
    });
  } catch (const fs::filesystem_error& e) {
    raise_os(target, e.code().value());
  }
}

}  // namespace larkspan::platform
