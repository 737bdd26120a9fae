#include "larkspan/platform/paths.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "larkspan/common/errors.h"

namespace larkspan::platform {
namespace {

std::mutex g_invocation_mu;
std::filesystem::path g_invocation;

[[noreturn]] void raise_os(const std::string& what, int err) {
  std::string msg = what + ": " + std::strerror(err);
  if (err == ENOENT) throw FileNotFoundError(msg);
  if (err == EACCES || err == EPERM) throw PermissionError(msg);
  throw OSError(msg);
}

}  // namespace

std::optional<std::string> getenv_str(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

void setenv_str(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

std::filesystem::path app_data_dir() {
  if (auto v = getenv_str("APPDATA"); v && !v->empty()) return *v;
  if (auto v = getenv_str("XDG_DATA_HOME"); v && !v->empty()) return *v;
  if (auto home = getenv_str("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / ".local" / "share";
  }
  return std::filesystem::temp_directory_path();
}

std::filesystem::path temp_dir() {
  for (const char* name : {"TEMP", "TMP", "TMPDIR"}) {
    if (auto v = getenv_str(name); v && !v->empty()) return *v;
  }
  return "/tmp";
}

std::filesystem::path executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return p;
}

std::filesystem::path invocation_path() {
  std::lock_guard<std::mutex> lock(g_invocation_mu);
  if (!g_invocation.empty()) return g_invocation;
  return executable_path();
}

void set_invocation(const char* argv0) {
  std::filesystem::path started = argv0 ? std::filesystem::path(argv0) : std::filesystem::path();
  // A bare program name was found on PATH by whoever started us (a shell, a
  // desktop entry's Exec=larkspan-gui): it names no folder, and read against
  // the working folder it would point wherever the user happens to be. The
  // program that runs is then the one on record in /proc.
  if (!started.empty() && !started.has_parent_path()) {
    std::filesystem::path image = executable_path();
    if (!image.empty()) started = image;
  }
  std::lock_guard<std::mutex> lock(g_invocation_mu);
  g_invocation = started;
}

ScopedTempDir::ScopedTempDir(const std::string& prefix) {
  std::string tmpl = (temp_dir() / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) raise_os("无法创建临时目录", errno);
  path_ = tmpl;
}

ScopedTempDir::~ScopedTempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace larkspan::platform
