// The user's settings and each plug-in's settings: text key-value pairs in the
// tables `settings` and `plugin_settings` of the user-configuration database.
//
// Every operation takes the configuration file as its last argument (empty:
// the default path), first runs ensure_user_config_db on it, then runs one
// statement on its own connection, committed before it returns. An absent key
// reads as no value, never as an empty text. Values are stored unchanged;
// writing a key replaces its row. An absent value is refused by the database
// (IntegrityError) and the previous value stays. Storage errors pass on.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace larkspan::db {

std::optional<std::string> get_setting(const std::string& key,
                                       const std::filesystem::path& db_path = {});
std::map<std::string, std::string> get_all_settings(const std::filesystem::path& db_path = {});
void set_setting(const std::string& key, const std::optional<std::string>& value,
                 const std::filesystem::path& db_path = {});

std::optional<std::string> get_plugin_setting(const std::string& plugin_name,
                                              const std::string& key,
                                              const std::filesystem::path& db_path = {});
void set_plugin_setting(const std::string& plugin_name, const std::string& key,
                        const std::optional<std::string>& value,
                        const std::filesystem::path& db_path = {});
// Empty for a plug-in that never stored anything.
std::map<std::string, std::string> get_all_plugin_settings(
    const std::string& plugin_name, const std::filesystem::path& db_path = {});
void delete_plugin_setting(const std::string& plugin_name, const std::string& key,
                           const std::filesystem::path& db_path = {});
// Removes every setting of the plug-in (called when it is uninstalled).
void clear_plugin_settings(const std::string& plugin_name,
                           const std::filesystem::path& db_path = {});

}  // namespace larkspan::db
