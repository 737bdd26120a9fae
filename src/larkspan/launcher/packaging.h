// Installed run or development run, and things beside the running program.
//
// An installed build is made with the CMake option LARKSPAN_PACKAGED; all
// five executables then lie in one folder. A development build knows its
// source root at compile time; its programs land in one build/bin folder.
// Paths are returned as text in native form. Nothing here caches anything.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace larkspan::launcher {

// True for an installed (packaged) run. Never fails; logs its decision at
// debug level to "larkspan.launcher".
bool is_frozen();

// The first existing regular file named `exe_name` among: the folder of the
// running executable image, the folder of the invocation path, and (only in a
// development run) the current working folder. None found: in an installed
// run no value; in a development run `dev_main_py` when given, non-empty and
// existing, else no value. Never fails.
std::optional<std::string> find_executable_in_siblings(
    const std::string& exe_name, const std::optional<std::string>& dev_main_py = std::nullopt);

// The running program's folder in an installed run; the empty relative path in
// a development run. Path errors propagate.
std::filesystem::path get_exe_dir();

namespace detail {

// "<exe dir>/larkspan-worker.exe" (the platform's executable name of the
// worker) in an installed run; "" in a development run.
std::string get_worker_exe();

}  // namespace detail

// The folder worker children run in: the program's folder in an installed
// run, the project root in a development run.
std::string get_project_root();

namespace detail {

// The file name of the task-worker executable on this platform
// ("larkspan-worker.exe" on Windows, "larkspan-worker" elsewhere).
std::string worker_exe_name();

// The candidate list of find_executable_in_siblings, built from explicit
// inputs (empty paths are skipped). Exposed for tests.
std::vector<std::filesystem::path> sibling_candidates(const std::string& exe_name, bool frozen,
                                                       const std::filesystem::path& image_path,
                                                       const std::filesystem::path& invocation_path,
                                                       const std::filesystem::path& cwd);

// find_executable_in_siblings with explicit inputs. Exposed for tests.
std::optional<std::string> find_in_candidates(const std::vector<std::filesystem::path>& candidates,
                                               bool frozen,
                                               const std::optional<std::string>& dev_main_py);

}  // namespace detail

}  // namespace larkspan::launcher
