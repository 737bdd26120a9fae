// Linux: stat, open(O_NONBLOCK) and fstat, the umask the programs found.
#include "larkspan/platform/write_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "larkspan/common/errors.h"
#include "larkspan/platform/os_reason.h"
#include "larkspan/platform/private_files.h"
#include "larkspan/platform/replace_file.h"
#include "larkspan/platform/same_path.h"
#include "larkspan/platform/write_all.h"

namespace larkspan::platform {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void refuse_kind(const fs::path& path, mode_t mode) {
  if (S_ISDIR(mode)) throw ValueError("输出路径是一个文件夹: " + path.string());
  throw ValueError("输出路径不是普通文件（管道、设备或套接字），未写入: " + path.string());
}

[[noreturn]] void raise_os(const fs::path& path, int err) {
  std::string msg = "无法写入文件 " + path.string() + ": " + os_reason(err);
  if (err == ENOENT || err == ENOTDIR) throw FileNotFoundError(msg, err);
  if (err == EACCES || err == EPERM || err == EROFS) throw PermissionError(msg, err);
  throw OSError(msg, err);
}

// Clears O_NONBLOCK again, empties the file and writes all of `bytes`; 0 or
// the errno of the failure.
int fill_descriptor(int fd, std::string_view bytes) {
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) return errno;
  if (::ftruncate(fd, 0) != 0) return errno;
  return write_all(fd, bytes);
}

}  // namespace

void check_write_target(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) refuse_kind(path, st.st_mode);
    return;
  }
  const int err = errno;
  if (err == ENOENT) return;  // nothing there yet (or a link to a file not made yet)
  if (err == ELOOP) throw ValueError("输出路径的链接无法解析（链接循环）: " + path.string());
  if (err == ENAMETOOLONG) throw ValueError("输出路径过长: " + path.string());
  // ENOTDIR (a file where a folder is named), EACCES: the write reports it.
}

mode_t chosen_file_mode() { return 0666 & ~user_file_mask(); }

void write_chosen_file(const fs::path& path, std::string_view bytes) {
  check_write_target(path);
  // The path as checked, its links resolved, opened without following a
  // link put in its place meanwhile.
  const fs::path real = resolved_path(path);
  const int common = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW;
  bool created = true;
  int fd = ::open(real.c_str(), common | O_CREAT | O_EXCL, chosen_file_mode());
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = ::open(real.c_str(), common);
  }
  if (fd < 0) {
    const int err = errno;
    // ENXIO: a FIFO without a reader; ELOOP: a link swapped in.
    if (err == ENXIO || err == ELOOP)
      throw ValueError("输出路径不是普通文件（管道、设备或套接字），未写入: " + path.string());
    if (err == EISDIR) throw ValueError("输出路径是一个文件夹: " + path.string());
    raise_os(path, err);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    raise_os(path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    refuse_kind(path, st.st_mode);
  }
  // The process's own mask narrowed the mode given to open.
  if (created) ::fchmod(fd, chosen_file_mode());
  int err = fill_descriptor(fd, bytes);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) raise_os(path, err);
}

void replace_chosen_file(const fs::path& target, const std::function<void(const fs::path& temp)>& fill) {
  check_write_target(target);
  struct stat st {};
  const mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : chosen_file_mode();
  replace_file(target, [&](const fs::path& temp) {
    fill(temp);
    ::chmod(temp.c_str(), mode);
    // A node put at the target while the new file was written is kept.
    check_write_target(target);
  });
}

}  // namespace larkspan::platform
