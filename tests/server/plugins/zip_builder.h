// Plug-in archives made at test time with libzip: named entries (deflated
// or stored, folders, Unix links) and byte patches that give an entry a
// wrong checksum or a declared size that lies.
#pragma once

#include <sys/stat.h>
#include <zip.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace larkspan::test {

struct ZipItem {
  std::string name;
  std::string data;
  bool stored = false;  // no compression
  bool link = false;    // recorded as a Unix symbolic link
  bool cp437 = false;   // the name stored as it is, without the UTF-8 flag (read as CP437)
};

inline std::string make_zip(const std::vector<ZipItem>& items) {
  TempDir dir("lp_zip_");
  std::filesystem::path file = dir.path() / "a.zip";
  int err = 0;
  zip_t* za = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("zip_open failed");
  for (const auto& it : items) {
    zip_int64_t idx;
    if (!it.name.empty() && it.name.back() == '/') {
      idx = zip_dir_add(za, it.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* src = zip_source_buffer(za, it.data.data(), it.data.size(), 0);
      idx = zip_file_add(za, it.name.c_str(), src, (it.cp437 ? ZIP_FL_ENC_CP437 : ZIP_FL_ENC_UTF_8) | ZIP_FL_OVERWRITE);
      if (idx >= 0) zip_set_file_compression(za, idx, it.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    }
    if (idx < 0) throw std::runtime_error("cannot add " + it.name + ": " + zip_strerror(za));
    if (it.link) zip_file_set_external_attributes(za, idx, 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16);
  }
  if (zip_close(za) != 0) throw std::runtime_error("zip_close failed");
  return read_file(file);
}

// A multipart/form-data body (boundary XyZ) carrying `file` as the archive
// the install route reads, after a plain field.
inline std::string multipart_upload(const std::string& file) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi\r\n"
         "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.zip\"\r\n"
         "Content-Type: application/zip\r\n\r\n" +
         file + "\r\n--XyZ--\r\n";
}

// Sets the declared inflated size of `entry` in its local and central headers.
inline void patch_declared_size(std::string& zip, const std::string& entry, uint32_t size) {
  auto put32 = [&](size_t at) { std::memcpy(&zip[at], &size, 4); };  // little-endian host
  for (size_t at = 0; (at = zip.find("PK\x03\x04", at)) != std::string::npos; ++at)
    if (zip.compare(at + 30, entry.size(), entry) == 0) put32(at + 22);
  for (size_t at = 0; (at = zip.find("PK\x01\x02", at)) != std::string::npos; ++at)
    if (zip.compare(at + 46, entry.size(), entry) == 0) put32(at + 24);
}

// Flips one byte of a stored entry's data, found by its text.
inline void corrupt_stored(std::string& zip, const std::string& data) {
  size_t at = zip.find(data);
  if (at == std::string::npos) throw std::runtime_error("data not found");
  zip[at + data.size() / 2] ^= 0x20;
}

}  // namespace larkspan::test
