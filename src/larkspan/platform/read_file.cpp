// Whole-file reads with one sized buffer.
#include "larkspan/platform/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace larkspan::platform {

namespace {

std::optional<std::string> read_open_file(int fd);

}  // namespace

std::optional<std::string> read_file(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return read_open_file(fd);
}

std::optional<std::string> read_own_file(const std::filesystem::path& p) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a link, and O_NONBLOCK keeps
  // a FIFO from waiting for a writer.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Asked of the descriptor, not the path, so the file checked is the file read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return std::nullopt;
  }
  return read_open_file(fd);
}

namespace {

// Reads `fd` to its end and closes it.
std::optional<std::string> read_open_file(int fd) {
  struct stat st {};
  // The spare byte lets a 100-byte file fit in 101, so the read that finds the end needs no
  // doubling. Files reporting size 0 start at 64 KiB.
  std::string data(::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 65536, '\0');
  size_t len = 0;
  while (true) {  // a folder fails here (EISDIR)
    // A full buffer must grow first: a read of zero bytes would return 0 and pass for the end.
    if (len == data.size()) data.resize(data.size() * 2);
    ssize_t n = ::read(fd, data.data() + len, data.size() - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  data.resize(len);
  ::close(fd);
  return data;
}

}  // namespace

}  // namespace larkspan::platform
