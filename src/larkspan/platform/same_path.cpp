#include "larkspan/platform/same_path.h"

#include <string>
#include <system_error>

#include "larkspan/common/strings.h"
#include "larkspan/platform/system.h"

namespace larkspan::platform {

namespace fs = std::filesystem;

namespace {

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
  fs::path r = fs::weakly_canonical(abs, ec);
  if (ec) return abs.lexically_normal();
  return r;
}

bool same_path(const fs::path& a, const fs::path& b, PathSpelling spelling) {
  if (same_spelling(resolved_path(a), resolved_path(b), spelling)) return true;
  std::error_code ec;
  return fs::exists(a, ec) && fs::exists(b, ec) && fs::equivalent(a, b, ec);
}

}  // namespace larkspan::platform
