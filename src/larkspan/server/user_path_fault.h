// Failures on a file the user named (a text to read or save, a CSV to
// write), answered in the user's words. These are the user's paths, not
// faults of the server: where the user may not (no permission, a read-only
// disk) 403, where the path names nothing that can be read or written there
// (a link loop, a name too long, a file where a folder is wanted, a file the
// system cannot read) 400.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace larkspan::server {

struct PathFault {
  int status;             // 400 or 403
  std::string_view code;  // INVALID_PARAMETER or FORBIDDEN
  std::string reason;     // what went wrong, in Chinese (the path named where the failure names it)
};

// The answer for failure `e` of a file operation on the user's path: a
// file-system error by its error number, an OSError of ours by the number it
// carries (a PermissionError without one as 403). None for the rest (a full
// disk, too many open files, anything that is no file-system failure).
std::optional<PathFault> user_path_fault(const std::exception& e);

// The same for a system error number alone, with the system's reason.
std::optional<PathFault> user_path_fault(int error_number);

}  // namespace larkspan::server
