/*
 * Sets up the user-configuration database and the files beside it, once per file and process.
 * ensure_user_config_db resolves the path, looks it up in a set of initialised files and, if
 * needed, runs the schema script, adding default settings and a default bank only when the file is
 * new. The path enters the set after the last step, so a call that failed is repeated by the next
 * one. The mutex is not held during the work: two threads may initialise one file together, so the
 * SQL here must stay repeatable.
 */
#include "larkspan/db/user_config.h"

#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "larkspan/common/errors.h"
#include "larkspan/common/logging.h"
#include "larkspan/db/bank_schema.h"
#include "larkspan/db/basket.h"
#include "larkspan/db/data_dir.h"
#include "larkspan/db/store.h"
#include "larkspan/platform/paths.h"

namespace fs = std::filesystem;

namespace larkspan::db {

// Also run on existing files, once per process. IF NOT EXISTS leaves a table that is already there
// untouched, so a column added to this text does not reach older files by itself.
const std::string_view kUserConfigDdl = R"SQL(
CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS tasks (
    id TEXT PRIMARY KEY,
    task_type TEXT NOT NULL,
    params TEXT NOT NULL DEFAULT '{}',
    status TEXT NOT NULL DEFAULT 'pending',
    result TEXT,
    progress INTEGER DEFAULT 0,
    message TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_tasks_status ON tasks(status);
CREATE TABLE IF NOT EXISTS task_workers (
    task_id TEXT PRIMARY KEY,
    pid INTEGER NOT NULL,
    start_token TEXT NOT NULL,
    claimed_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS plugin_settings (
    plugin_name TEXT NOT NULL,
    key TEXT NOT NULL,
    value TEXT NOT NULL,
    PRIMARY KEY (plugin_name, key)
);
)SQL";

namespace {

std::mutex g_init_mutex;
std::set<std::string> g_user_config_initialized;  // absolute paths, links resolved

// Gives different spellings of one file the same key; weakly_canonical also accepts a file that
// does not exist yet. On an error it falls back to a less resolved path instead of throwing.
std::string init_key(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  fs::path canon = fs::weakly_canonical(abs, ec);
  if (ec) canon = abs.lexically_normal();
  return canon.string();
}

// Changes A to Z only, whatever the locale; the bytes of UTF-8 names pass unchanged.
std::string lower_ascii(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Creates the folder chain; failures become the store's OSError kinds.
void make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Folders that already exist are no error, so repeated calls pass here.
  if (!ec) return;
  const std::string msg = "无法创建目录: " + dir.string() + ": " + ec.message();
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
      ec == std::errc::read_only_file_system) {
    throw PermissionError(msg);
  }
  throw OSError(msg);
}

// Inserted only when the configuration file is new; an existing file that lacks one of these keys
// is not filled up.
const std::vector<std::pair<const char*, const char*>> kDefaultSettings = {
    {"sidebar_width", "320"},
    {"remember_settings", "1"},
    {"theme", "light"},
    {"font_size", "normal"},
};

}  // namespace

fs::path detail::get_default_user_config_path() { return get_data_dir() / "data" / "user_config.db"; }

fs::path detail::get_default_basket_path() { return get_data_dir() / "data" / "default.stl"; }

fs::path detail::resolve_user_config_path(const fs::path& db_path) {
  if (db_path.empty()) return DEFAULT_USER_CONFIG_PATH();
  return db_path;
}

bool detail::is_double_data_dir(const fs::path& path) {
  std::string prev;
  bool have_prev = false;
  // Compares whole components: "/srv/Data/data/x.db" is doubled, while "/srv/data/a/data/x.db" and
  // "/srv/mydata/data/x.db" are not.
  for (const auto& part : path) {
    std::string name = lower_ascii(part.string());
    if (have_prev && prev == "data" && name == "data") return true;
    prev = name;
    have_prev = true;
  }
  return false;
}

bool detail::is_doubled_layout(const fs::path& path, const fs::path& data_dir) {
  if (!detail::is_double_data_dir(path)) return false;
  if (data_dir.empty()) return true;
  // The folder two levels above the file must be the data directory itself. For data_dir
  // "/srv/data", the file "/srv/data/data/user_config.db" gives "/srv/data" and is normal;
  // "/srv/data/data/data/user_config.db" gives "/srv/data/data" and is doubled.
  fs::path home = path.parent_path().parent_path();
  if (lower_ascii(path.parent_path().filename().string()) != "data") return true;
  fs::path dir = data_dir.lexically_normal();
  if (!dir.has_filename()) dir = dir.parent_path();  // a trailing separator
  return init_key(home) != init_key(dir);
}

void detail::ensure_default_basket(const fs::path& data_dir) { create_basket_db(data_dir / "default.stl"); }

void detail::ensure_default_bank(const fs::path& data_dir, Connection& conn) {
  fs::path banks = data_dir / "banks";
  make_dirs(banks);
  fs::path bank = banks / "default.lqbx";
  if (!fs::exists(bank)) create_question_db(bank, "默认题库");
  create_basket_db(data_dir / "default.stl");
  // Comes after the bank was created, so a failure there leaves no setting that points to a
  // missing file. OR IGNORE keeps a value that is already stored.
  conn.execute("INSERT OR IGNORE INTO settings (key, value) VALUES ('last_opened_db', ?)",
               {Value(bank.string())});
}

void ensure_user_config_db(const fs::path& db_path) {
  const fs::path path = detail::resolve_user_config_path(db_path);
  const std::string key = init_key(path);

  {
    std::lock_guard<std::mutex> lock(g_init_mutex);
    // The existence test matters for a file deleted while the process runs: its key is still in
    // the set, but the file has to be created again.
    if (g_user_config_initialized.count(key) && fs::exists(path)) return;
  }

  if (detail::is_doubled_layout(path, get_data_dir())) {
    // A data directory may itself be named "data"; the path is used as given,
    // so the configuration file, the banks folder and the default basket stay
    // together under one data directory. Warned once per file and process
    // (until it is initialised), not at every settings or task call.
    auto env = platform::getenv_str("LARKSPAN_DATA_DIR");
    logging::get_logger("larkspan.db")
        ->warn("ensure_user_config_db 检测到双层 data 目录路径: {} (db_path='{}', "
               "LARKSPAN_DATA_DIR={}, get_data_dir()={})",
               path.string(), db_path.string(), env ? *env : std::string("(unset)"),
               get_data_dir().string());
  }

  fs::path data_dir = path.parent_path();
  // An existing file gets its missing tables and the basket, but neither the default bank nor
  // default settings, so a default bank the user removed does not come back.
  if (fs::exists(path)) {
    Connection conn = detail::get_conn(path);
    conn.executescript(kUserConfigDdl);
    detail::ensure_default_basket(data_dir.empty() ? fs::path(".") : data_dir);
    conn.commit();
    conn.close();
  } else {
    if (!data_dir.empty()) make_dirs(data_dir);
    Connection conn = detail::get_conn(path);
    conn.executescript(kUserConfigDdl);
    for (const auto& [k, v] : kDefaultSettings) {
      conn.execute("INSERT OR IGNORE INTO settings (key, value) VALUES (?, ?)", {Value(k), Value(v)});
    }
    // A bare file name has an empty parent path; "." then puts the banks folder and the basket
    // beside the file.
    detail::ensure_default_bank(data_dir.empty() ? fs::path(".") : data_dir, conn);
    conn.commit();
    conn.close();
  }

  std::lock_guard<std::mutex> lock(g_init_mutex);
  g_user_config_initialized.insert(key);
}

}  // namespace larkspan::db
