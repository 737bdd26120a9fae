// Editing, deleting and per-question metadata of one question of a bank file.
//
// Every write runs in one transaction begun with BEGIN IMMEDIATE, together
// with its change-log rows, so an edit made while another process writes the
// same bank waits for the busy time-out instead of failing at once.
// Each call works on the connection of the Bank handle it is given, or, given
// a path, opens the bank with get_conn (which upgrades an older file) and
// closes it before returning, on failure too; a connection passed to
// delete_question stays open and is the caller's.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "larkspan/db/bank.h"
#include "larkspan/common/json.h"
#include "larkspan/db/connection.h"

namespace larkspan::db {

// Fragment fields: the change log records their plain-text previews instead of
// the fragments ("stem_opc" names no column of questions).
extern const std::set<std::string> kOpcFields;

// Edits chosen columns of a question. `fields` is a JSON object whose key order
// is the caller's order; only the ten editable columns (content_html,
// content_opc, answer, answer_opc, analysis, analysis_opc, question_type,
// difficulty, knowledge_point_ids, custom_tags) are used, other keys are
// ignored. Lists and maps are stored as ASCII-only JSON text. A new stem gets
// a new content hash; a stem another question already has raises
// IntegrityError "UNIQUE constraint failed: 题目内容与其他题目重复 (id=<other>)".
// An edited knowledge_point_ids replaces the question's links (a refused link
// is an IntegrityError). Writes one change-log row per edited column (and one
// for the new hash), actor "user". Returns the stored row after the edit, or
// no value when no question has that id. Cached counts are left as they are.
std::optional<Json> update_question(Bank& bank, const std::string& question_id,
                                    const Json& fields);
std::optional<Json> update_question(const std::filesystem::path& db_path, const std::string& question_id,
                                    const Json& fields);

// Deletes a question and, through the cascades, its metadata, links, images
// and usage records (its change-log rows stay); writes one "DELETE" row and
// refreshes the cached counts. Returns false when no question has that id.
// With `conn` the call runs its own transaction on it and leaves it open; the
// caller must hold no open transaction on it.
bool delete_question(Bank& bank, const std::string& question_id, const std::string& changed_by = "user");
bool delete_question(const std::filesystem::path& db_path, const std::string& question_id,
                     const std::string& changed_by = "user", Connection* conn = nullptr);

// Sets one metadata key of a question (no value removes the key), with a
// change-log row of table "question_metadata" and record "<question id>:<key>".
// Setting a value for an id that names no question raises IntegrityError.
void set_question_meta(Bank& bank, const std::string& question_id, const std::string& key,
                       const std::optional<std::string>& value, const std::string& changed_by = "user");
void set_question_meta(const std::filesystem::path& db_path, const std::string& question_id, const std::string& key,
                       const std::optional<std::string>& value, const std::string& changed_by = "user");

// Every metadata row of a question as a JSON object key -> text (or null).
Json get_question_meta(Bank& bank, const std::string& question_id);
Json get_question_meta(const std::filesystem::path& db_path, const std::string& question_id);

// ---- helpers shared with the batch forms (question_batch.h) ----------------

// The value written to a column: a list or a map as ASCII-only JSON text,
// text, numbers and null unchanged.
namespace detail {
Value stored_column_value(const Json& v);
// The change-log text of a value written to a column: JSON text of a list or
// map, text unchanged, a number in decimal notation, no value for null.
std::optional<std::string> change_log_text(const Json& v);
// Knowledge-point links named by an edited knowledge_point_ids value: a list's
// elements as text; JSON text holding an array, its elements; else none.
std::vector<std::string> kp_links_from_value(const Json& v);
}  // namespace detail

}  // namespace larkspan::db
