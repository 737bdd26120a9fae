// The process's limit on open descriptors (files, sockets, pipes).
#pragma once

#include <cstddef>

namespace larkspan::platform {

// Raises the soft limit to the hard one, as far as the system lets this
// process go, so that a program serving many connections does not run out
// of descriptors long before the system would. Returns the soft limit in
// force afterwards. Never throws; a refused raise keeps the old limit.
size_t raise_open_file_limit();

// The soft limit in force now (a large number when there is none).
size_t open_file_limit();

}  // namespace larkspan::platform
