/*
 * Reads and writes text key-value rows in two tables of the configuration database. The public
 * functions supply only the SQL and its bound parameters, and three helpers do the work: one
 * value, a whole map, or one change. Each helper opens its own connection through open_config and
 * closes it after a single statement, so the functions share no state, and two calls in a row are
 * two separate transactions.
 */
#include "larkspan/db/settings.h"

#include "larkspan/db/connection.h"
#include "larkspan/db/store.h"
#include "larkspan/db/user_config.h"

namespace fs = std::filesystem;

namespace larkspan::db {

namespace {

// ensure_user_config_db receives the path as the caller gave it, while the connection is opened on
// the resolved one. The ensure step comes first because the statements that follow count on the
// tables.
Connection open_config(const fs::path& db_path) {
  ensure_user_config_db(db_path);
  return detail::get_conn(detail::resolve_user_config_path(db_path));
}

std::optional<std::string> read_one(const fs::path& db_path, std::string_view sql, const Params& params) {
  Connection conn = open_config(db_path);
  auto v = conn.query_value(sql, params);
  conn.close();
  // Two cases give no value: no row matched, or the row holds NULL. A stored empty text is neither
  // and comes back as "".
  if (!v || v->is_null()) return std::nullopt;
  return v->as_text();
}

// The SQL must select the key as column 0 and the value as column 1. The result is ordered by key,
// whatever order the rows arrive in.
std::map<std::string, std::string> read_map(const fs::path& db_path, std::string_view sql,
                                            const Params& params) {
  Connection conn = open_config(db_path);
  std::map<std::string, std::string> out;
  for (const auto& row : conn.query(sql, params)) out[row.at(0).as_text()] = row.at(1).as_text();
  conn.close();
  return out;
}

// When execute throws, commit is never reached, so the caller sees the error and the change is not
// committed.
void write_one(const fs::path& db_path, std::string_view sql, const Params& params) {
  Connection conn = open_config(db_path);
  conn.execute(sql, params);
  conn.commit();
  conn.close();
}

}  // namespace

std::optional<std::string> get_setting(const std::string& key, const fs::path& db_path) {
  return read_one(db_path, "SELECT value FROM settings WHERE key = ?", {Value(key)});
}

std::map<std::string, std::string> get_all_settings(const fs::path& db_path) {
  return read_map(db_path, "SELECT key, value FROM settings", {});
}

void set_setting(const std::string& key, const std::optional<std::string>& value,
                 const fs::path& db_path) {
  // REPLACE removes the conflicting row and inserts a new one; it does not update in place.
  write_one(db_path, "INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)",
            {Value(key), Value(value)});
}

std::optional<std::string> get_plugin_setting(const std::string& plugin_name, const std::string& key,
                                              const fs::path& db_path) {
  return read_one(db_path, "SELECT value FROM plugin_settings WHERE plugin_name = ? AND key = ?",
                  {Value(plugin_name), Value(key)});
}

void set_plugin_setting(const std::string& plugin_name, const std::string& key,
                        const std::optional<std::string>& value, const fs::path& db_path) {
  write_one(db_path,
            "INSERT OR REPLACE INTO plugin_settings (plugin_name, key, value) VALUES (?, ?, ?)",
            {Value(plugin_name), Value(key), Value(value)});
}

std::map<std::string, std::string> get_all_plugin_settings(const std::string& plugin_name,
                                                           const fs::path& db_path) {
  return read_map(db_path, "SELECT key, value FROM plugin_settings WHERE plugin_name = ?",
                  {Value(plugin_name)});
}

void delete_plugin_setting(const std::string& plugin_name, const std::string& key,
                           const fs::path& db_path) {
  // An absent key matches no row, which is not an error: the call returns normally.
  write_one(db_path, "DELETE FROM plugin_settings WHERE plugin_name = ? AND key = ?",
            {Value(plugin_name), Value(key)});
}

void clear_plugin_settings(const std::string& plugin_name, const fs::path& db_path) {
  write_one(db_path, "DELETE FROM plugin_settings WHERE plugin_name = ?", {Value(plugin_name)});
}

}  // namespace larkspan::db
