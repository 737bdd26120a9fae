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

#include <stdexcept>
#include <string>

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

}  // namespace larkspan
