// Writing the whole of a buffer to a descriptor.
#pragma once

#include <string_view>

namespace larkspan::platform {

// Writes all of `bytes` to `fd`, going on where a signal or a full pipe cut a
// write short; 0, or the errno of the write that failed.
int write_all(int fd, std::string_view bytes);

}  // namespace larkspan::platform
