/*
 * Opens a path without waiting, refuses anything but a regular file, and hands out its bytes
 * through a descriptor that the object owns. The constructor either yields a usable descriptor or
 * throws a typed error with a message for the user. read_regular_file builds on it and applies the
 * byte limit twice, to the size at opening and to the running total.
 */
#include "larkspan/platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "larkspan/platform/os_reason.h"

namespace larkspan::platform {

namespace {

// 5242880 gives "5 MiB", while 1500000 is no whole number of MiB and is given in bytes, so the
// limit shown is exact.
std::string mib_text(std::uint64_t bytes) {
  std::uint64_t mib = bytes >> 20;
  if ((mib << 20) == bytes) return std::to_string(mib) + " MiB";
  return std::to_string(bytes) + " 字节";
}

[[noreturn]] void throw_too_large(std::uint64_t limit) {
  throw FileTooLarge("文件过大：超过 " + mib_text(limit) + " 上限", limit);
}

}  // namespace

RegularFile::RegularFile(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd_ < 0) {
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR) throw FileNotFoundError("文件不存在", e);
    if (e == EACCES || e == EPERM) throw PermissionError("没有读取权限", e);
    // Opening a socket file fails with ENXIO, so it never reaches the type check below.
    if (e == ENXIO) throw NotRegularFile("不是普通文件（管道、设备或套接字）", e);
    throw OSError("无法打开文件: " + os_reason(e), e);
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    // Saved before close, which may overwrite errno. The descriptor is closed by hand because a
    // constructor that throws gets no destructor call.
    const int e = errno;
    ::close(fd_);
    throw OSError("无法读取文件信息: " + os_reason(e), e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd_);
    if (S_ISDIR(st.st_mode)) throw NotRegularFile("是一个文件夹，不是文件");
    throw NotRegularFile("不是普通文件（管道、设备或套接字）");
  }
  // A regular file: reads may block as usual.
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  size_ = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

size_t RegularFile::read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    const int e = errno;
    if (e == EINTR) continue;
    throw OSError("读取失败: " + os_reason(e), e);
  }
}

std::string read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  RegularFile file(path);
  if (file.size() > max_bytes) throw_too_large(max_bytes);
  std::string out;
  out.reserve(static_cast<size_t>(file.size()));
  char buf[65536];
  for (;;) {
    size_t got = file.read(buf, sizeof buf);
    if (got == 0) break;
    // Tested before appending, so a file that grew after opening cannot push the result past the
    // limit.
    if (out.size() + got > max_bytes) throw_too_large(max_bytes);
    out.append(buf, got);
  }
  return out;
}

}  // namespace larkspan::platform
