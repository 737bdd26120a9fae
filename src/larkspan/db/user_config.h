// The user-configuration database: one SQLite file shared by all programs,
// holding the settings, the plug-in settings and the task queue.
//
// Every settings and task operation calls ensure_user_config_db with the path
// it was given (empty: the default path) before it opens the file. The first
// call for a file in a process creates the file when missing (with the default
// settings, the default bank "banks/default.lqbx" and `last_opened_db`),
// completes its tables and makes sure the default basket "default.stl" beside
// it exists; later calls only test that the file still exists.
#pragma once

#include <filesystem>
#include <string_view>

#include "larkspan/db/connection.h"

namespace larkspan::db {

// Schema script: tables settings, tasks (with idx_tasks_status),
// task_workers (see task_claim.h) and plugin_settings, each created only when
// missing.
extern const std::string_view kUserConfigDdl;

// get_data_dir() / "data" / "user_config.db", computed at each call.
namespace detail {
std::filesystem::path get_default_user_config_path();
// get_data_dir() / "data" / "default.stl", computed at each call.
std::filesystem::path get_default_basket_path();
}  // namespace detail
inline constexpr auto DEFAULT_USER_CONFIG_PATH = &detail::get_default_user_config_path;
inline constexpr auto DEFAULT_BASKET_PATH = &detail::get_default_basket_path;

// The configuration file named by `db_path`: the path itself, or the default
// path when it is empty.
namespace detail {
std::filesystem::path resolve_user_config_path(const std::filesystem::path& db_path);
}  // namespace detail

// Initialises the configuration file (see above). Storage and file-system
// errors pass to the caller; the file is then initialised again by the next
// call. A path holding two consecutive "data" folders is used as given (a data
// directory may itself be named "data"); only a warning is logged.
void ensure_user_config_db(const std::filesystem::path& db_path = {});

// First-run step: makes data_dir/banks, the default bank (only when missing)
// and the default basket, and inserts-or-ignores `last_opened_db` on `conn`
// (committed by the caller).
namespace detail {
void ensure_default_bank(const std::filesystem::path& data_dir, Connection& conn);

// Makes sure data_dir/default.stl exists with its full schema.
void ensure_default_basket(const std::filesystem::path& data_dir);

// True when two consecutive components of the path are both "data" (any case).
bool is_double_data_dir(const std::filesystem::path& path);

// True when the configuration file `path` really lies in a doubled layout:
// is_double_data_dir holds and the file is not simply <data_dir>/data/<name>
// (a data directory that is itself named "data" is the normal layout).
bool is_doubled_layout(const std::filesystem::path& path, const std::filesystem::path& data_dir);
}  // namespace detail

}  // namespace larkspan::db
