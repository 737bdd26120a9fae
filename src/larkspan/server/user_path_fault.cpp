/*
 * Maps a failure on a user's path to a status, a code and a reason. Error numbers go through one
 * table, and a number outside it yields no fault. For example, ENOENT gives 400 INVALID_PARAMETER,
 * EROFS gives 403 FORBIDDEN, and ENOSPC gives nothing.
 */
#include "larkspan/server/user_path_fault.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "larkspan/common/errors.h"
#include "larkspan/platform/os_reason.h"

namespace larkspan::server {

namespace {

std::optional<int> status_of(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
    case EROFS:
      return 403;
    case ENOENT:
    case ENOTDIR:
    case EISDIR:
    case ELOOP:
    case ENAMETOOLONG:
    case EIO:
    case EINVAL:
    case EEXIST:
    case ENXIO:
    case ENODEV:
    case ETXTBSY:
    case EFBIG:
    case EOVERFLOW:
      return 400;
    default:
      return std::nullopt;
  }
}

std::optional<PathFault> fault(int err, std::string reason) {
  auto status = status_of(err);
  if (!status) return std::nullopt;
  return PathFault{*status, *status == 403 ? "FORBIDDEN" : "INVALID_PARAMETER", std::move(reason)};
}

}  // namespace

std::optional<PathFault> user_path_fault(int error_number) {
  return fault(error_number, platform::os_reason(error_number));
}

std::optional<PathFault> user_path_fault(const std::exception& e) {
  // filesystem_error derives from system_error, so it has to be tested first; otherwise the path
  // would be missing from the reason.
  if (const auto* fe = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) {
    const int err = fe->code().value();
    std::string where = fe->path1().empty() ? std::string() : fe->path1().string() + ": ";
    return fault(err, where + platform::os_reason(err));
  }
  if (const auto* se = dynamic_cast<const std::system_error*>(&e)) {
    // The table holds errno values, so a number from another category, such as a stream error,
    // must not be looked up in it.
    if (se->code().category() != std::generic_category() && se->code().category() != std::system_category())
      return std::nullopt;
    return user_path_fault(se->code().value());
  }
  if (const auto* oe = dynamic_cast<const OSError*>(&e)) {
    if (oe->error_number() != 0) return fault(oe->error_number(), oe->what());
    if (dynamic_cast<const PermissionError*>(&e)) return PathFault{403, "FORBIDDEN", oe->what()};
  }
  return std::nullopt;
}

}  // namespace larkspan::server
