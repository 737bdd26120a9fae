// Reading a regular file that a request names, without ever waiting on
// something that is not one.
//
// A path from a request may name a FIFO, a device or a folder. Opening a FIFO
// for reading waits until a writer comes, and reading /dev/zero never ends.
// The file is therefore opened without waiting and looked at through the
// descriptor itself (so a file swapped in after a check is seen as it is),
// and anything but a regular file is refused at once.
//
// Whoever reads a path with these must know it is no database this process
// may hold open: closing any descriptor of a file drops all of the process's
// locks on it (see db/file_head.h for looking at such a file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "larkspan/common/errors.h"

namespace larkspan::platform {

// A folder, FIFO, socket or device where a regular file was wanted.
class NotRegularFile : public OSError {
 public:
  using OSError::OSError;
};

// A file holding more bytes than the reader takes.
class FileTooLarge : public OSError {
 public:
  FileTooLarge(const std::string& what, std::uint64_t limit) : OSError(what), limit(limit) {}
  std::uint64_t limit;
};

// An open regular file, read from its start.
class RegularFile {
 public:
  // FileNotFoundError when nothing is at `path`, NotRegularFile for anything
  // but a regular file (a link is followed), PermissionError or OSError when
  // it cannot be opened. Messages are meant for the user.
  explicit RegularFile(const std::filesystem::path& path);
  ~RegularFile();
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;

  // The file's size when it was opened.
  std::uint64_t size() const { return size_; }
  // Up to `n` bytes; 0 at the end. OSError when a read fails.
  size_t read(char* buf, size_t n);

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// The whole file at `path` (see RegularFile for its failures); FileTooLarge
// when it holds more than `max_bytes`, told by its size before anything is
// read, and by the bytes a read brings for a file that grows or reports no
// size. Never more than `max_bytes` + one read's worth is held.
std::string read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace larkspan::platform
