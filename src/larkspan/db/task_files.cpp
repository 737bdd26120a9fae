#include "larkspan/db/task_files.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "larkspan/common/crypto.h"
#include "larkspan/common/errors.h"
#include "larkspan/common/strings.h"
#include "larkspan/platform/paths.h"

namespace larkspan::db {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "lp_task_input_";
constexpr std::string_view kSuffix = ".txt";
constexpr size_t kHexDigits = 24;
constexpr auto kStaleAfter = std::chrono::hours(1);

bool is_our_name(const std::string& name) {
  if (name.size() != kPrefix.size() + kHexDigits + kSuffix.size()) return false;
  if (!str::starts_with(name, kPrefix) || !str::ends_with(name, kSuffix)) return false;
  for (size_t i = kPrefix.size(); i < kPrefix.size() + kHexDigits; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Input files of killed workers, an hour old or more.
void remove_stale_inputs(const fs::path& folder) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (!is_our_name(it->path().filename().string()) || !it->is_regular_file(e2)) continue;
    auto mtime = fs::last_write_time(it->path(), e2);
    if (!e2 && now - mtime > kStaleAfter) fs::remove(it->path(), e2);
  }
}

}  // namespace

fs::path write_task_input(std::string_view text) {
  const fs::path folder = platform::temp_dir();
  remove_stale_inputs(folder);
  const fs::path path = folder / (std::string(kPrefix) + random_hex(kHexDigits / 2) + std::string(kSuffix));
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (out) out.close();
    if (!out) {
      const int err = errno;
      std::error_code ec;
      fs::remove(path, ec);
      throw OSError("无法写入临时文件 " + path.string() + ": " + std::strerror(err ? err : EIO));
    }
  }
  return path;
}

bool is_task_input_file(const fs::path& path) {
  if (!is_our_name(path.filename().string())) return false;
  std::error_code ec;
  fs::path folder = fs::weakly_canonical(path.parent_path(), ec);
  if (ec) return false;
  fs::path temp = fs::weakly_canonical(platform::temp_dir(), ec);
  return !ec && folder == temp;
}

std::string take_task_input(const fs::path& path) {
  if (!is_task_input_file(path)) throw ValueError("任务输入文件无效: " + path.string());
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ValueError("任务输入文件不存在: " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  in.close();
  remove_task_input(path);
  return std::move(ss).str();
}

void remove_task_input(const fs::path& path) {
  if (!is_task_input_file(path)) return;
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace larkspan::db
