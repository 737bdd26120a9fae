#include "larkspan/db/file_head.h"

#include <sqlite3.h>

#include <algorithm>
#include <string_view>
#include <system_error>

#include "larkspan/common/errors.h"
#include "larkspan/db/connection.h"

namespace larkspan::db {

namespace fs = std::filesystem;

std::optional<std::string> read_file_head(const fs::path& path, size_t n) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  try {
    // A read-only handle opens the file and reads nothing yet; its file
    // object is SQLite's, so the bytes are read with SQLite's descriptor and
    // its close goes through SQLite's bookkeeping of the process's locks.
    Connection conn = Connection::open_raw(path, /*read_only=*/true);
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(conn.handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
        !file->pMethods) {
      return std::nullopt;
    }
    sqlite3_int64 size = 0;
    if (file->pMethods->xFileSize(file, &size) != SQLITE_OK || size < 0) return std::nullopt;
    std::string head(std::min<size_t>(n, static_cast<size_t>(size)), '\0');
    if (!head.empty() && file->pMethods->xRead(file, head.data(), static_cast<int>(head.size()), 0) != SQLITE_OK) {
      return std::nullopt;
    }
    return head;
  } catch (const DatabaseError&) {
    return std::nullopt;
  }
}

bool is_sqlite_file(const fs::path& path) {
  static constexpr std::string_view kHeader("SQLite format 3\0", 16);
  const std::optional<std::string> head = read_file_head(path, kHeader.size());
  return head && *head == kHeader;
}

}  // namespace larkspan::db
