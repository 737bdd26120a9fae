#include "larkspan/platform/system.h"

#include <sys/utsname.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace larkspan::platform {

std::string system_name() {
  if constexpr (kWindows) return "Windows";
  utsname u{};
  if (::uname(&u) == 0) return u.sysname;
  return "Linux";
}

std::string program_file_name(std::string_view base) {
  return std::string(base) + (kWindows ? ".exe" : "");
}

void keep_freed_memory() {
#ifdef __GLIBC__
  // Blocks up to the largest size glibc allows come from the heap, and the
  // heap's top is given back only past a quarter of a gigabyte.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
#endif
}

}  // namespace larkspan::platform
