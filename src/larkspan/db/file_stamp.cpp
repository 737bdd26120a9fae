/*
 * Turns one stat call into a FileStamp with whole-nanosecond times that compares field by field,
 * and reads the log file through the same function by adding "-wal" to the path.
 */
#include "larkspan/db/file_stamp.h"

#include <sys/stat.h>

namespace larkspan::db::detail {

std::optional<FileStamp> stamp_of(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link is judged by its target.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileStamp s;
  s.dev = static_cast<uint64_t>(st.st_dev);
  s.ino = static_cast<uint64_t>(st.st_ino);
  s.size = static_cast<int64_t>(st.st_size);
  // Seconds are widened before multiplying: 2 s and 5 ns give 2000000005.
  s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return s;
}

FileStamp wal_stamp(const std::string& path) { return stamp_of(path + "-wal").value_or(FileStamp{}); }

}  // namespace larkspan::db::detail
