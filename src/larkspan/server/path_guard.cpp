#include "larkspan/server/path_guard.h"

#include "larkspan/common/strings.h"
#include "larkspan/platform/paths.h"
#include "larkspan/server/neighbours.h"

namespace larkspan::server {

namespace fs = std::filesystem;

fs::path resolve_path(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  fs::path r = fs::weakly_canonical(abs, ec);
  if (ec) return abs.lexically_normal();
  return r;
}

namespace {
bool same_component(const fs::path& a, const fs::path& b) {
#ifdef _WIN32
  return str::iequals_ascii(a.string(), b.string());
#else
  return a == b;
#endif
}
}  // namespace

bool path_within(const fs::path& path, const fs::path& root) {
  fs::path rp = resolve_path(path), rr = resolve_path(root);
  auto pi = rp.begin();
  for (auto ri = rr.begin(); ri != rr.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // a trailing separator of the root
    if (pi == rp.end() || !same_component(*pi, *ri)) return false;
  }
  return true;
}

bool is_protected_path(const fs::path& path) {
  fs::path r = resolve_path(path);
  std::error_code ec;
  fs::path exe_dir = platform::executable_path().parent_path();
  if (!exe_dir.empty() && path_within(r, exe_dir)) return true;
  try {
    fs::path data = nb::data_dir() / "data";
    if (path_within(r, data)) return true;
  } catch (...) {
    return true;  // no data directory known: refuse rather than guess
  }
  std::string name = str::to_lower_ascii(r.filename().string());
  for (const char* suffix : {".db", ".lqbx", ".stl"}) {
    for (const char* extra : {"", "-wal", "-shm", "-journal"}) {
      if (str::ends_with(name, std::string(suffix) + extra)) return true;
    }
  }
  return false;
}

}  // namespace larkspan::server
