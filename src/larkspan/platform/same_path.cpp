#include "larkspan/platform/same_path.h"

#include <sys/stat.h>

#include <string>
#include <system_error>

#include "larkspan/common/strings.h"
#include "larkspan/platform/system.h"

namespace larkspan::platform {

namespace fs = std::filesystem;

namespace {

// Links followed by hand before giving up (the system's own limit is 40).
constexpr int kMaxLinkHops = 40;

std::string windows_spelling(const fs::path& p) {
  std::string s = p.string();
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return str::to_lower_ascii(s);
}

bool same_spelling(const fs::path& a, const fs::path& b, PathSpelling spelling) {
  if (spelling == PathSpelling::windows) return windows_spelling(a) == windows_spelling(b);
  if constexpr (kPathsIgnoreCase) return str::to_lower_ascii(a.string()) == str::to_lower_ascii(b.string());
  return a == b;
}

}  // namespace

fs::path resolved_path(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  // weakly_canonical follows the links of the part that exists; a link whose
  // target does not exist yet (a dangling one) ends that part, yet a write
  // through it lands at the target. So such a link is followed by hand and
  // the rest resolved again, a bounded number of times (link loops).
  for (int hops = 0; hops < kMaxLinkHops; ++hops) {
    fs::path r = fs::weakly_canonical(abs, ec);
    if (ec) return abs.lexically_normal();
    fs::path walked;
    auto it = r.begin();
    for (; it != r.end(); ++it) {
      walked /= *it;
      auto st = fs::symlink_status(walked, ec);
      if (ec || !fs::exists(st) || fs::is_symlink(st)) break;
    }
    if (it == r.end() || !fs::is_symlink(fs::symlink_status(walked, ec))) return r;
    fs::path target = fs::read_symlink(walked, ec);
    if (ec) return r;
    fs::path next = target.is_absolute() ? target : walked.parent_path() / target;
    for (++it; it != r.end(); ++it) next /= *it;
    abs = next;
  }
  return abs.lexically_normal();
}

bool same_path(const fs::path& a, const fs::path& b, PathSpelling spelling) {
  if (same_spelling(resolved_path(a), resolved_path(b), spelling)) return true;
  std::error_code ec;
  return fs::exists(a, ec) && fs::exists(b, ec) && fs::equivalent(a, b, ec);
}

std::optional<fs::path> open_under_other_name(const fs::path& path) {
  struct stat want {};
  if (::stat(path.c_str(), &want) != 0 || want.st_nlink < 2) return std::nullopt;
  const fs::path real = resolved_path(path);
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0 || st.st_dev != want.st_dev || st.st_ino != want.st_ino) continue;
    std::error_code rec;
    fs::path name = fs::read_symlink(it->path(), rec);
    if (!rec && name != real) return name;
  }
  return std::nullopt;
}

}  // namespace larkspan::platform
