/*
 * Turns an exception into a user-facing storage fault by testing causes in order: full disk, busy
 * database, then an unwritable data folder. The last needs two signs, an error that speaks of
 * opening or writing and a live check of the folder, unless any_failure waives the first. Without
 * a match the caller gets no fault.
 */
#include "larkspan/server/storage_fault.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "larkspan/common/errors.h"
#include "larkspan/db/data_dir.h"

namespace larkspan::server {

namespace fs = std::filesystem;

namespace {

// SQLite's and the system's words for a file that could not be opened,
// made or written.
bool says_not_writable(const std::exception& e) {
  if (const auto* se = dynamic_cast<const std::system_error*>(&e)) {
    const int v = se->code().value();
    if (v == EROFS || v == EACCES || v == EPERM) return true;
  }
  const std::string_view m = e.what();
  for (std::string_view needle : {"readonly database", "Read-only file system", "Permission denied",
                                  "unable to open database file", "Operation not permitted"})
    if (m.find(needle) != std::string_view::npos) return true;
  return false;
}

}  // namespace

bool data_folder_read_only() {
  try {
    const fs::path dir = db::get_data_dir();
    std::error_code ec;
    const fs::path folder = fs::is_directory(dir / "data", ec) ? dir / "data" : dir;
    // errno is meaningful only after access has failed, so the order of the && matters. A missing
    // folder gives ENOENT and does not count as read-only.
    return ::access(folder.c_str(), W_OK) != 0 && (errno == EROFS || errno == EACCES || errno == EPERM);
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<StorageFault> storage_fault(const std::exception& e, bool any_failure) {
  if (is_disk_full(e)) return StorageFault{"DISK_FULL", kDiskFullMessage};
  if (is_database_busy(e)) return StorageFault{"DATABASE_BUSY", kDatabaseBusyMessage};
  if ((any_failure || says_not_writable(e)) && data_folder_read_only())
    return StorageFault{"DATA_DIR_READ_ONLY", kDataDirReadOnlyMessage};
  return std::nullopt;
}

}  // namespace larkspan::server
