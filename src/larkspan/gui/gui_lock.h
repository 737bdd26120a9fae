// The desktop program's single-instance lock: `gui.lock` in the data
// directory, holding the decimal process id of the program that runs on it.
//
// A lock file names a live holder only when that process runs the desktop
// program's own executable and belongs to the current user; a dead id, an id
// now given to some other program, or content that is not a number is stale
// and is overwritten. When the folder or the file cannot be written the
// program runs without the lock (acquire answers true).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace larkspan::gui {

// The executable file name that marks a live holder.
inline constexpr const char* kGuiExeName = "larkspan-gui";

struct GuiLock {
  // Whether `pid` is a live desktop program (default: the process table).
  std::function<bool(std::int64_t pid)> holder_alive;
  std::int64_t own_pid = 0;  // 0: the calling process
  std::optional<std::filesystem::path> file;  // set by acquire

  // True when this process may run (it holds the lock, or handling the lock
  // failed); false when a live desktop program holds it (logged as warning).
  bool acquire(const std::filesystem::path& data_dir);
  // Deletes the file when it still holds this process's id. Never fails.
  void release();
};

// The default holder test: a process of the current user whose executable is
// `kGuiExeName`.
bool gui_process_alive(std::int64_t pid);

}  // namespace larkspan::gui
