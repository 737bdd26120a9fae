#include "larkspan/platform/system.h"

#include <sys/utsname.h>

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

}  // namespace larkspan::platform
