// Why a file operation failed, in the user's words.
#pragma once

#include <string>

namespace larkspan::platform {

// The reason the system gave with error number `err` (errno): in Chinese for
// the failures a teacher meets with a path of their own (no permission, a
// read-only disk, a link loop, a name too long, ...), followed by the
// system's own text in parentheses; the system's text alone for the rest.
std::string os_reason(int err);

}  // namespace larkspan::platform
