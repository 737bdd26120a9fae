// The bytes of one entry of a ZIP archive, for benchmarks that read the
// documents they made; "" when the archive or the entry cannot be read.
#pragma once

#include <zip.h>

#include <filesystem>
#include <string>

namespace larkspan::bench {

namespace fs = std::filesystem;

inline std::string read_zip_entry(const fs::path& path, const char* name) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!z) return "";
  std::string out;
  zip_stat_t st;
  if (zip_stat(z, name, 0, &st) == 0) {
    if (zip_file_t* f = zip_fopen(z, name, 0)) {
      out.resize(st.size);
      zip_fread(f, out.data(), st.size);
      zip_fclose(f);
    }
  }
  zip_close(z);
  return out;
}

}  // namespace larkspan::bench
