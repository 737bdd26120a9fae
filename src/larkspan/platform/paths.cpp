#include "larkspan/platform/paths.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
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
void unsetenv_str(const char* name) { ::unsetenv(name); }

std::filesystem::path app_data_dir() {
  if (auto v = getenv_str("APPDATA"); v && !v->empty()) return *v;
  if (auto v = getenv_str("XDG_DATA_HOME"); v && !v->empty()) return *v;
  if (auto home = getenv_str("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / ".local" / "share";
  }
  return std::filesystem::temp_directory_path();
}

namespace {

// A value of user-dirs.dirs: "$HOME/Dokumente" with $HOME expanded, or an
// absolute path; anything else is not used.
std::optional<std::filesystem::path> user_dir_value(std::string v, const std::string& home) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  if (v.rfind("$HOME", 0) == 0) {
    if (home.empty()) return std::nullopt;
    v = home + v.substr(5);
  }
  if (v.empty() || v.front() != '/') return std::nullopt;
  auto plain = [](std::filesystem::path p) {
    p = p.lexically_normal();
    return p.has_filename() || p == p.root_path() ? p : p.parent_path();
  };
  std::filesystem::path p = plain(v);
  // A setting that names the home folder itself means "no documents folder".
  if (!home.empty() && p == plain(home)) return std::nullopt;
  return p;
}

}  // namespace

std::filesystem::path documents_dir() {
  const std::string home = getenv_str("HOME").value_or("");
  if (auto v = getenv_str("XDG_DOCUMENTS_DIR"); v && !v->empty()) {
    if (auto p = user_dir_value(*v, home)) return *p;
  }
  std::filesystem::path config;
  if (auto v = getenv_str("XDG_CONFIG_HOME"); v && !v->empty()) config = *v;
  else if (!home.empty()) config = std::filesystem::path(home) / ".config";
  if (!config.empty()) {
    std::ifstream in(config / "user-dirs.dirs");
    for (std::string line; std::getline(in, line);) {
      const std::string key = "XDG_DOCUMENTS_DIR=";
      size_t at = line.find_first_not_of(" \t");
      if (at == std::string::npos || line.compare(at, key.size(), key) != 0) continue;
      std::string value = line.substr(at + key.size());
      while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
      if (auto p = user_dir_value(value, home)) return *p;
    }
  }
  if (!home.empty()) return std::filesystem::path(home) / "Documents";
  return temp_dir();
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
