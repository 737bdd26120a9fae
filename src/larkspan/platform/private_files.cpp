#include "larkspan/platform/private_files.h"

#include <sys/stat.h>

namespace larkspan::platform {

void keep_new_files_private() { ::umask(077); }

std::optional<unsigned> open_to_others(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
  unsigned mode = st.st_mode & 07777;
  if ((mode & (S_IRWXG | S_IRWXO)) == 0) return std::nullopt;
  return mode;
}

}  // namespace larkspan::platform
