// Where things live on this machine.
//
// Linux now; each function is shaped so that a Windows implementation can be
// added beside it (%APPDATA%, %TEMP%, GetModuleFileNameW).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace larkspan::platform {

// The per-user application-data folder: %APPDATA% when that variable is set
// (as on Windows), else $XDG_DATA_HOME, else ~/.local/share.
std::filesystem::path app_data_dir();

// The user's documents folder: XDG_DOCUMENTS_DIR from the environment or
// from $XDG_CONFIG_HOME/user-dirs.dirs (~/.config/user-dirs.dirs), with
// $HOME expanded; else ~/Documents. On Windows this is the shell's
// Documents folder.
std::filesystem::path documents_dir();

// The system temporary folder (%TEMP%/%TMP%/$TMPDIR, else /tmp).
std::filesystem::path temp_dir();

// Absolute path of the running executable (/proc/self/exe).
std::filesystem::path executable_path();

// The path the program was invoked as (argv[0]), once set_invocation() ran;
// else executable_path(). A bare name without a folder (found on PATH) is
// recorded as executable_path().
std::filesystem::path invocation_path();
void set_invocation(const char* argv0);

// An environment variable, or no value when unset.
std::optional<std::string> getenv_str(const char* name);
void setenv_str(const char* name, const std::string& value);
// Removes the variable from this process's environment (and so from its
// children's).
void unsetenv_str(const char* name);

// A new empty folder in the temporary folder, named <prefix><random>; removed
// with its contents when the object goes away.
class ScopedTempDir {
 public:
  explicit ScopedTempDir(const std::string& prefix);
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace larkspan::platform
