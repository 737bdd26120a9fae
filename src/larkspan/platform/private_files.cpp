/*
 * Narrows the process's file-creation mask and hands the mask found before it down to child
 * processes through an environment variable. A valid value already in that variable wins over the
 * current mask, both when storing and when reading back. A separate check reads a folder's
 * permission bits.
 */
#include "larkspan/platform/private_files.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

namespace larkspan::platform {

namespace {
constexpr const char* kUserMaskVariable = "LARKSPAN_USER_UMASK";

std::optional<mode_t> mask_from_environment() {
  const char* v = std::getenv(kUserMaskVariable);
  if (!v || !*v) return std::nullopt;
  char* end = nullptr;
  unsigned long m = std::strtoul(v, &end, 8);
  // The whole text must be octal: "022" gives 18, while "028" stops at the 8 and counts as no
  // value.
  if (*end != '\0' || m > 0777) return std::nullopt;
  return static_cast<mode_t>(m);
}
}  // namespace

void keep_new_files_private() {
  const mode_t found = ::umask(077);
  // In a child the mask found is already 077, so an inherited value must not be overwritten.
  if (!mask_from_environment()) {
    char text[8];
    std::snprintf(text, sizeof text, "%03o", static_cast<unsigned>(found & 0777));
    ::setenv(kUserMaskVariable, text, 1);
  }
}

mode_t user_file_mask() {
  if (auto m = mask_from_environment()) return *m;
  // Read back by setting it again: the only way the system offers.
  const mode_t now = ::umask(022);
  ::umask(now);
  return now;
}

std::optional<unsigned> open_to_others(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
  unsigned mode = st.st_mode & 07777;
  if ((mode & (S_IRWXG | S_IRWXO)) == 0) return std::nullopt;
  return mode;
}

}  // namespace larkspan::platform
