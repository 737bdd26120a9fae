// The data directory (the application root above `data`, `logs`, `plugins`)
// and the program version.
//
// get_data_dir resolves the folder once per process: LARKSPAN_DATA_DIR; in an
// installed run config.json's data_dir beside the programs (one level up when
// their folder is named "server"), then the application-data root when its
// `data` folder holds anything, then the install root when it has a `data`
// folder, else the application-data root; in a development run the project
// root when it holds a marker file (CMakeLists.txt, AGENTS.md, LICENSE), else
// the application-data root. It creates nothing and never fails for a
// missing or unusable candidate. Programs that take --data-dir must set
// LARKSPAN_DATA_DIR before anything asks for the data directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "larkspan/version.h"  // larkspan::kVersion

namespace larkspan::db {

// The data directory; computed at the first call, the same value afterwards.
// Safe to call from any thread.
std::filesystem::path get_data_dir();

// Logs one warning, once per process, when `dir` exists and users other than
// its owner may read it. The folder is left as it is: the user decides.
void warn_if_data_dir_open(const std::filesystem::path& dir);

// The application-data root: <per-user application-data folder>/Larkspan.
namespace detail {
std::filesystem::path app_data_root();
}  // namespace detail

// True in an installed (packaged) run. launcher::is_frozen gives the same
// answer (and logs it); the store cannot depend on the launcher module.
bool is_packaged_run();

// What the resolution looks at; get_data_dir fills it from the process.
// Exposed so that both run kinds can be exercised.
struct DataDirInputs {
  std::optional<std::string> env_data_dir;  // LARKSPAN_DATA_DIR
  bool frozen = false;                      // installed run
  std::filesystem::path invocation_path;    // argv[0] as passed; empty when missing
  std::filesystem::path executable_path;    // the running executable image
  std::filesystem::path app_data_root;      // detail::app_data_root()
  std::filesystem::path project_root;       // the development tree's root
};

// One resolution without the per-process memo.
namespace detail {
std::filesystem::path resolve_data_dir(const DataDirInputs& in);
}  // namespace detail

}  // namespace larkspan::db
