// Failures that the data folder is to blame for, told in the user's words:
// a full disk and a data folder that cannot be written are the user's to
// fix, and a bank that another program holds locked is worth trying again,
// not faults of the server; they say so instead of "服务器内部错误".
#pragma once

#include <exception>
#include <optional>
#include <string_view>

namespace larkspan::server {

struct StorageFault {
  std::string_view code;     // DISK_FULL or DATA_DIR_READ_ONLY (507 both), DATABASE_BUSY (503)
  std::string_view message;  // "磁盘空间不足", "数据目录只读", kDatabaseBusyMessage
};

// DISK_FULL for a failure that says the disk is full (is_disk_full);
// DATABASE_BUSY for a lock another program held past the wait
// (is_database_busy);
// DATA_DIR_READ_ONLY for a failure to open, create or write a file
// (SQLite's or the system's words for it) while the data folder cannot be
// written; none for anything else. With `any_failure`, every failure counts
// as the folder's while it cannot be written (a worker that ended at once
// tells no reason of its own).
std::optional<StorageFault> storage_fault(const std::exception& e, bool any_failure = false);

// True when the data folder ("data" under the data directory, or the data
// directory itself before that exists) cannot be written by this process.
bool data_folder_read_only();

}  // namespace larkspan::server
