// Linux: renameat2(RENAME_NOREPLACE), with a hard link where the file system
// does not offer it.
#include "larkspan/platform/file_publish.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace larkspan::platform {

int publish_new_file(const std::filesystem::path& temp, const std::filesystem::path& final_path) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
  // No exchange-free rename here: link() refuses an existing name as well.
  if (::link(temp.c_str(), final_path.c_str()) != 0) return errno;
  ::unlink(temp.c_str());
  return 0;
}

FolderWriter::FolderWriter(const std::filesystem::path& folder) {
  fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return;
  // Alone when an exclusive lock is granted at once; then the lock is turned
  // into a shared one, which other writers may share.
  alone_ = ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  while (::flock(fd_, LOCK_SH) != 0 && errno == EINTR) {
  }
}

FolderWriter::~FolderWriter() {
  if (fd_ >= 0) ::close(fd_);
}

FolderWriter::FolderWriter(FolderWriter&& other) noexcept : fd_(other.fd_), alone_(other.alone_) {
  other.fd_ = -1;
}

int sync_path(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int rc = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return rc;
}

}  // namespace larkspan::platform
