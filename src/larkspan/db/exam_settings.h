// The exam settings, exam configurations and exam history of a basket file.
//
// The exam settings (ExamSettings) are one JSON object stored under the key
// "exam_settings" of basket_settings and read back laid over fixed defaults,
// so a basket that never saved settings, or saved only some, still yields a
// complete set. Exam configurations and history entries are rows of
// exam_configs and exam_history, handed out as JSON maps of every column.
//
// Every operation commits what it wrote, on the connection of the Basket
// handle it is given, or, given a path, on its own connection opened through
// get_conn (which upgrades the file) and closed before returning. Storage
// errors pass on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspan/db/bank.h"
#include "larkspan/common/json.h"

namespace larkspan::db {

inline constexpr std::string_view kSettingsKey = "exam_settings";

// A fresh copy of the eleven defaults (title "澜岫题库_试卷", …).
Json default_exam_settings();

// The defaults with every member of the stored object laid over them (keys the
// defaults lack included). A missing row, text that is not JSON or JSON that is
// not an object reads as the defaults; a read never fails on the stored value.
Json get_basket_settings(Basket& basket);
Json get_basket_settings(const std::filesystem::path& stl_path);

// Stores those of the eleven default keys that `settings` holds (values
// unchanged; other keys dropped), replacing the stored map as a whole.
void save_basket_settings(Basket& basket, const Json& settings);
void save_basket_settings(const std::filesystem::path& stl_path, const Json& settings);

// Deletes the stored settings; the next read gives the defaults.
void clear_basket_settings(Basket& basket);
void clear_basket_settings(const std::filesystem::path& stl_path);

// Inserts an exam configuration and returns it (empty map if it cannot be read back).
Json create_exam_config(Basket& basket, const std::string& title,
                        bool include_answer = true, bool include_analysis = false,
                        const std::optional<std::string>& answer_position = std::string("after"),
                        const std::optional<std::string>& analysis_position = std::nullopt);
Json create_exam_config(const std::filesystem::path& stl_path, const std::string& title,
                        bool include_answer = true, bool include_analysis = false,
                        const std::optional<std::string>& answer_position = std::string("after"),
                        const std::optional<std::string>& analysis_position = std::nullopt);

// Inserts a history entry (question_ids stored as ASCII-only JSON array text)
// and returns it. A config_id naming no configuration fails with the
// database's foreign-key error; no config_id is accepted.
Json add_exam_history(Basket& basket, const std::optional<std::string>& config_id,
                      const std::string& exam_title, const std::vector<std::string>& question_ids,
                      const std::optional<std::string>& output_path = std::nullopt);
Json add_exam_history(const std::filesystem::path& stl_path, const std::optional<std::string>& config_id,
                      const std::string& exam_title, const std::vector<std::string>& question_ids,
                      const std::optional<std::string>& output_path = std::nullopt);

// At most `limit` history entries, newest first; question_ids stays JSON text.
std::vector<Json> list_exam_history(Basket& basket, int64_t limit = 50);
std::vector<Json> list_exam_history(const std::filesystem::path& stl_path, int64_t limit = 50);

// "after"/"题后" -> "after", "end"/"卷末" -> "end" (exact, letter case counts);
// anything else comes back unchanged ("After", "", null, a number).
Json normalize_position(const Json& value);
std::string normalize_position(const std::string& value);
std::string normalize_position(const char* value);

}  // namespace larkspan::db
