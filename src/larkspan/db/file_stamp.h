// What identifies the bytes of a store file closely enough to notice that it
// was replaced or rewritten: device, inode, size, modification and change
// times. The change time cannot be set back by copying times, so a restored
// copy never looks unchanged. The write-ahead log beside the file has a stamp
// of its own (all zero while there is none).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace larkspan::db::detail {

struct FileStamp {
  uint64_t dev = 0, ino = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of a plain file at `path`; none for a missing file or another kind.
std::optional<FileStamp> stamp_of(const std::string& path);

// The stamp of the write-ahead log of the store file at `path`.
FileStamp wal_stamp(const std::string& path);

}  // namespace larkspan::db::detail
