// The desktop program's gui.lock.
#include "larkspan/gui/gui_lock.h"

#include <fstream>
#include <sstream>

#include "larkspan/common/logging.h"
#include "larkspan/common/strings.h"
#include "larkspan/platform/process_identity.h"
#include "larkspan/platform/process_table.h"

namespace fs = std::filesystem;

namespace larkspan::gui {

namespace {

// None means the file could not be opened; a blank file gives an empty string. Trimming lets an id
// followed by a line break still match.
std::optional<std::string> read_trimmed(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  size_t a = s.find_first_not_of(" \t\r\n\v\f");
  if (a == std::string::npos) return std::string();
  size_t b = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(a, b - a + 1);
}

// Checks every character first because stoll alone would read "12abc" as 12. One leading sign is
// accepted, and a number too large for the type gives none.
std::optional<std::int64_t> parse_pid(const std::string& s) {
  if (s.empty()) return std::nullopt;
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
  try {
    return std::stoll(s);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

bool gui_process_alive(std::int64_t pid) {
  // Ids of zero or below, which parse_pid lets through, are never a holder.
  if (pid <= 0) return false;
  for (const auto& p : platform::find_user_processes(kGuiExeName))
    if (p.pid == pid) return true;
  return false;
}

bool GuiLock::acquire(const fs::path& data_dir) {
  try {
    std::int64_t me = own_pid ? own_pid : platform::current_pid();
    fs::create_directories(data_dir);
    file = data_dir / "gui.lock";
    if (fs::exists(*file)) {
      try {
        auto text = read_trimmed(*file);
        auto pid = text ? parse_pid(*text) : std::nullopt;
        auto alive = holder_alive ? holder_alive : gui_process_alive;
        // A file with this process's own id is no rival: the id may have been reused after an
        // earlier run left its file behind. It is then simply rewritten.
        if (pid && *pid != me && alive(*pid)) {
          logging::get_logger("larkspan.gui")->warn("已有 GUI 实例在运行 (PID: {})，退出", *pid);
          return false;
        }
      } catch (...) {
        // unreadable or untestable: stale
      }
    }
    std::ofstream out(*file, std::ios::binary | std::ios::trunc);
    out << me;
    return true;
  } catch (...) {
    return true;
  }
}

void GuiLock::release() {
  try {
    if (!file || !fs::exists(*file)) return;
    std::int64_t me = own_pid ? own_pid : platform::current_pid();
    auto text = read_trimmed(*file);
    // acquire sets the path even when it answers false, so the id is compared to keep a refused
    // process from deleting the live holder's file.
    if (text && *text == std::to_string(me)) fs::remove(*file);
  } catch (...) {
  }
}

}  // namespace larkspan::gui
