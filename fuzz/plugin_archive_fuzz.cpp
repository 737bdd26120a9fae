// libFuzzer target: arbitrary bytes as a plug-in archive sent to the install
// route, and as the multipart body that carries it. Every failure is an
// error the route answers (a refusal, a bad value or a file failure, never a
// logic or type error); whatever happens, nothing is written outside the
// plug-in folder, no staging folder stays behind, and a refused archive
// leaves the folder empty.
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "larkspan/common/errors.h"
#include "larkspan/common/unicode.h"
#include "larkspan/server/plugin_archive.h"

namespace fs = std::filesystem;
using namespace larkspan;

namespace {

// base/ holds the archive file and root/; root/ holds the plug-in folder.
struct Workspace {
  fs::path base, zip, root, plugins;
};

const Workspace& workspace() {
  static const Workspace w = [] {
    Workspace v;
    v.base = fs::temp_directory_path() / ("larkspan_plugin_fuzz_" + std::to_string(::getpid()));
    v.zip = v.base / "upload.zip";
    v.root = v.base / "root";
    v.plugins = v.root / "plugins";
    fs::create_directories(v.plugins);
    return v;
  }();
  return w;
}

// The names directly inside a folder.
std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Writes an archive of the entries the text lists as NUL-separated name and
// content fields, so that mutations reach the entry checks and the manifest
// instead of stopping at the ZIP reader. A name ending in "/" is a folder;
// with `link`, the last entry is recorded as a Unix symbolic link.
bool write_archive(std::string_view fields, bool link) {
  std::vector<std::string> parts;
  size_t pos = 0;
  for (;;) {
    size_t cut = fields.find('\0', pos);
    parts.emplace_back(fields.substr(pos, cut == std::string_view::npos ? std::string_view::npos : cut - pos));
    if (cut == std::string_view::npos) break;
    pos = cut + 1;
  }
  int err = 0;
  zip_t* za = zip_open(workspace().zip.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) return false;
  zip_int64_t last = -1;
  for (size_t i = 0; i + 1 <= parts.size(); i += 2) {
    const std::string& name = parts[i];
    const std::string* data = i + 1 < parts.size() ? &parts[i + 1] : nullptr;
    if (name.empty()) continue;
    zip_int64_t idx;
    if (name.back() == '/') {
      idx = zip_dir_add(za, name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      static const std::string none;
      const std::string& bytes = data ? *data : none;
      zip_source_t* src = zip_source_buffer(za, bytes.data(), bytes.size(), 0);
      idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
      if (idx < 0) zip_source_free(src);
    }
    if (idx >= 0) last = idx;
  }
  if (link && last >= 0) zip_file_set_external_attributes(za, last, 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16);
  if (zip_close(za) != 0) {
    zip_discard(za);
    return false;
  }
  return true;
}

// Reports what a check found and stops the run (libFuzzer keeps the input).
[[noreturn]] void fail(const std::string& what, const std::set<std::string>& names) {
  std::fprintf(stderr, "%s:", what.c_str());
  for (const auto& n : names) std::fprintf(stderr, " %s", n.c_str());
  std::fprintf(stderr, "\n");
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Workspace& w = workspace();
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  // The multipart reader and the manifest decoder take the raw bytes.
  (void)server::multipart_boundary(bytes);
  (void)server::parse_multipart_file(bytes, bytes.substr(0, std::min<size_t>(bytes.size(), 16)));
  try {
    if (!unicode::is_valid_utf8(server::json_text_as_utf8(bytes))) std::abort();
  } catch (const ValueError&) {
  }

  // The first byte chooses: bit 0 set, the rest lists entries of an archive
  // made here (bit 1: the last one a link); clear, the rest is the file itself.
  if (data[0] & 1) {
    if (!write_archive(bytes, data[0] & 2)) return 0;
  } else {
    std::ofstream out(w.zip, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  bool installed = false;
  std::string name;
  try {
    name = server::install_plugin_archive(w.zip, w.plugins).name;
    installed = true;
  } catch (const std::runtime_error&) {
    // refusals, bad values and file failures: answered by the route
  }
  // (libzip writes no file for an archive of no entries)
  std::set<std::string> beside = listing(w.base);
  beside.erase("upload.zip");
  if (beside != std::set<std::string>{"root"})
    fail("written beside the plug-in folder's parent", beside);
  if (auto names = listing(w.root); names != std::set<std::string>{"plugins"})
    fail("left beside the plug-in folder", names);
  std::set<std::string> in_folder = listing(w.plugins);
  if (installed ? in_folder != std::set<std::string>{name} : !in_folder.empty())
    fail(installed ? "installed as " + name + ", the folder holds" : "refused, the folder holds", in_folder);
  for (const auto& e : fs::directory_iterator(w.plugins)) fs::remove_all(e.path());
  return 0;
}
