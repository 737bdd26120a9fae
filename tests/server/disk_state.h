// The disk under some folders as a test compares it before and after
// requests that must change nothing.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "larkspan/common/crypto.h"

namespace larkspan::test {

namespace fs = std::filesystem;

inline std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every entry below `roots` as the disk has it: kind, and for a regular file
// its size, change time and content. Links are not followed and pipes not
// opened. Left out: the server's log and the shared-memory index beside a
// database the server holds open (readers write their marks into it). The
// content of a database this process holds open, and of its log, is not
// read: closing a descriptor of it would drop the connection's locks.
inline std::map<std::string, std::string> disk_state(const std::vector<fs::path>& roots,
                                                     const std::string& held = "") {
  std::map<std::string, std::string> out;
  for (const auto& root : roots) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
      const fs::path p = it->path();
      const std::string name = p.filename().string();
      if (name == "logs") {
        it.disable_recursion_pending();
        continue;
      }
      if (name.size() > 4 && name.compare(name.size() - 4, 4, "-shm") == 0) continue;
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0) continue;
      std::string v = std::to_string(st.st_mode & S_IFMT);
      if (S_ISREG(st.st_mode)) {
        v += " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
             std::to_string(st.st_mtim.tv_nsec);
        if (held.empty() || p.string().rfind(held, 0) != 0) v += " " + sha256_hex(read_bytes(p));
      } else if (S_ISLNK(st.st_mode)) {
        v += " -> " + fs::read_symlink(p, ec).string();
      }
      out[p.string()] = v;
    }
  }
  return out;
}

}  // namespace larkspan::test
