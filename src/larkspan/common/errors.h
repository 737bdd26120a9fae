// Error kinds shared by every module.
//
// The hierarchy mirrors what callers catch:
//   Error                      any failure not named below ("runtime error")
//   ├─ ValueError              a bad argument; the HTTP layer answers 400 INVALID_PARAMETER
//   ├─ DatabaseError           any SQLite failure, a lock not obtained in time included
//   │   └─ IntegrityError      the database refused a row; the message keeps SQLite's
//   │                          text, e.g. "UNIQUE constraint failed: questions.hash"
//   └─ OSError                 a file-system or process failure
//       ├─ FileNotFoundError
//       ├─ PermissionError
//       └─ TimeoutError
#pragma once

#include <cerrno>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace larkspan {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
using RuntimeError = Error;

class ValueError : public Error {
 public:
  using Error::Error;
};

class DatabaseError : public Error {
 public:
  using Error::Error;
};

class IntegrityError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

class OSError : public Error {
 public:
  using Error::Error;
  // With the system's error number of the failure (errno), for callers that
  // answer by its kind.
  OSError(const std::string& what, int error_number) : Error(what), error_number_(error_number) {}
  // The system's error number, 0 when the failure gave none.
  int error_number() const { return error_number_; }

 private:
  int error_number_ = 0;
};

class FileNotFoundError : public OSError {
 public:
  using OSError::OSError;
};

class PermissionError : public OSError {
 public:
  using OSError::OSError;
};

class TimeoutError : public OSError {
 public:
  using OSError::OSError;
};

// The message a full disk is answered with.
inline constexpr const char* kDiskFullMessage = "磁盘空间不足";
// The message a database that another program holds locked past the wait
// is answered with.
inline constexpr const char* kDatabaseBusyMessage = "题库正忙：另一个程序正在写入，请稍后重试";
// The message a data folder that cannot be written is answered with.
inline constexpr const char* kDataDirReadOnlyMessage = "数据目录只读";

// True for a failure that says the disk is full: a system error ENOSPC or
// EDQUOT (file-system errors included), or a message of SQLite's
// SQLITE_FULL ("database or disk is full") or of the system's texts for
// those errors, wherever the failure was wrapped on its way.
inline bool is_disk_full(const std::exception& e) {
  if (const auto* se = dynamic_cast<const std::system_error*>(&e)) {
    const int v = se->code().value();
    if (se->code().category() == std::generic_category() || se->code().category() == std::system_category())
      if (v == ENOSPC || v == EDQUOT) return true;
  }
  const std::string_view m = e.what();
  for (std::string_view needle : {"database or disk is full", "No space left on device", "Disk quota exceeded"})
    if (m.find(needle) != std::string_view::npos) return true;
  return false;
}

// True for a failure that says another connection held the database's lock
// past the wait: SQLite's SQLITE_BUSY ("database is locked") or
// SQLITE_LOCKED ("database table is locked"), wherever it was wrapped.
inline bool is_database_busy(const std::exception& e) {
  const std::string_view m = e.what();
  for (std::string_view needle : {"database is locked", "database table is locked", "database schema is locked"})
    if (m.find(needle) != std::string_view::npos) return true;
  return false;
}

}  // namespace larkspan
