/*
 * Works out where the running program lies, where its sibling executables are and what the project
 * root is. is_frozen() picks between packaged and development behaviour for the lookups here.
 * find_executable_in_siblings() asks the platform for the paths, sibling_candidates() turns them
 * into an ordered list, and find_in_candidates() takes the first that is a regular file.
 */
#include "larkspan/launcher/packaging.h"

#include <system_error>

#include "larkspan/common/logging.h"
#include "larkspan/db/data_dir.h"
#include "larkspan/platform/paths.h"
#include "larkspan/platform/system.h"
#include "larkspan/version.h"

namespace larkspan::launcher {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get_logger("larkspan.launcher"); }

// weakly_canonical resolves links in the part of the path that exists and accepts a missing tail,
// where canonical would throw.
fs::path resolved(const fs::path& p) { return fs::weakly_canonical(fs::absolute(p)); }

}  // namespace

// The result rests on db::is_packaged_run() alone; the paths gathered further down serve the log
// line. An exception, one from logging included, gives false.
bool is_frozen() {
  try {
    // The packaging marker: set by the packaged build (CMake option
    // LARKSPAN_PACKAGED).
    if (db::is_packaged_run()) {
      log()->debug("is_frozen: 打包标记 kPackagedBuild={} → True", kPackagedBuild ? "True" : "False");
      return true;
    }
    std::string argv0 = "<N/A>";
    std::string exe;
    try {
      argv0 = platform::invocation_path().string();
      exe = platform::executable_path().string();
    } catch (const std::exception& e) {
      log()->debug("is_frozen: 读取调用路径失败: {}", e.what());
    }
    log()->debug("is_frozen: False (kPackagedBuild=False, source_root={}, argv[0]={}, executable={})",
                 kSourceRoot, argv0, exe);
  } catch (...) {
  }
  return false;
}

std::vector<fs::path> detail::sibling_candidates(const std::string& exe_name, bool frozen,
                                          const fs::path& image_path, const fs::path& invocation_path,
                                          const fs::path& cwd) {
  std::vector<fs::path> out;
  // 1. The program's own folder: where the running executable image lies.
  try {
    // Links are resolved before the parent is taken, so a program started through a link looks
    // beside its real file. Each step has its own try block: a path that fails costs one candidate
    // and the rest still count.
    if (!image_path.empty()) out.push_back(resolved(image_path).parent_path() / exe_name);
  } catch (const std::exception&) {
  }
  // 2. The folder of the invocation path.
  try {
    if (!invocation_path.empty()) {
      fs::path dir = resolved(invocation_path).parent_path();
      if (fs::is_directory(dir)) out.push_back(dir / exe_name);
    }
  } catch (const std::exception&) {
  }
  // 3. The working folder, in a development run only: an installed program
  // never runs an executable that someone placed in its working folder.
  try {
    if (!frozen && !cwd.empty()) out.push_back(cwd / exe_name);
  } catch (const std::exception&) {
  }
  return out;
}

std::optional<std::string> detail::find_in_candidates(const std::vector<fs::path>& candidates, bool frozen,
                                               const std::optional<std::string>& dev_main_py) {
  for (const fs::path& c : candidates) {
    std::error_code ec;
    // With an error_code, a missing or unreadable candidate is a miss and the search goes on to
    // the next; a folder of that name is passed over too.
    if (fs::is_regular_file(c, ec)) return c.string();
  }
  // A packaged run ends here, so dev_main_py is looked at in a development run only.
  if (frozen) return std::nullopt;
  if (dev_main_py && !dev_main_py->empty()) {
    std::error_code ec;
    if (fs::exists(fs::path(*dev_main_py), ec)) return *dev_main_py;
  }
  return std::nullopt;
}

std::optional<std::string> find_executable_in_siblings(const std::string& exe_name,
                                                       const std::optional<std::string>& dev_main_py) {
  const bool frozen = is_frozen();
  // Each path is fetched on its own, and one whose lookup throws stays empty; sibling_candidates()
  // skips empty paths.
  fs::path image, invocation, cwd;
  try {
    image = platform::executable_path();
  } catch (const std::exception&) {
  }
  try {
    invocation = platform::invocation_path();
  } catch (const std::exception&) {
  }
  try {
    cwd = fs::current_path();
  } catch (const std::exception&) {
  }
  return detail::find_in_candidates(detail::sibling_candidates(exe_name, frozen, image, invocation, cwd), frozen,
                             dev_main_py);
}

fs::path get_exe_dir() {
  // The empty path stands for a development run; detail::get_worker_exe() tests for it.
  if (!is_frozen()) return fs::path();
  fs::path inv = platform::invocation_path();
  std::error_code ec;
  // canonical throws when the path does not exist, so the invocation path is used only once it is
  // known to name a regular file. Otherwise, as when argv[0] is a bare name found through PATH,
  // the folder comes from the executable image.
  if (!inv.empty() && fs::is_regular_file(inv, ec)) return fs::canonical(fs::absolute(inv)).parent_path();
  return fs::canonical(platform::executable_path()).parent_path();
}

std::string detail::worker_exe_name() {
  return platform::program_file_name("larkspan-worker");
}

std::string detail::get_worker_exe() {
  fs::path dir = get_exe_dir();
  // The path is only put together, with no look at whether the file exists; empty text means there
  // is no packaged worker to name.
  if (is_frozen() && !dir.empty()) return (dir / detail::worker_exe_name()).string();
  return "";
}

std::string get_project_root() {
  if (is_frozen()) return get_exe_dir().string();
  return fs::weakly_canonical(fs::absolute(fs::path(kSourceRoot))).string();
}

}  // namespace larkspan::launcher
