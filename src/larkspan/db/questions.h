// Questions of one bank file: adding and reading single questions, the
// content hash that identifies duplicates, and the change-log writer that
// every bank writer calls inside its own transaction.
//
// QuestionRecord: a row of `questions` as a Json map with all sixteen columns
// in table order: id, hash, content_html, content_opc, answer, answer_opc,
// analysis, analysis_opc, question_type, difficulty, chapter,
// knowledge_point, knowledge_point_ids (JSON text), custom_tags (JSON text),
// created_at, updated_at. Values as stored; NULL is null.
//
// The stored form of JSON kept in rows is dumps_ascii (common/json.h).
// A duplicate hash (unless the caller allows it: NewQuestion::shares_hash) or
// id fails with IntegrityError whose message begins "UNIQUE constraint
// failed"; a knowledge-point id naming no knowledge point
// fails with IntegrityError ("FOREIGN KEY constraint failed").
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspan/db/bank.h"
#include "larkspan/common/errors.h"
#include "larkspan/common/json.h"
#include "larkspan/db/connection.h"

namespace larkspan::db {

// The content hash of a stem fragment (64 lower-case hex digits): SHA-256 of
// the normal form of its w:t/m:t text (content_hash.h: html-unescaped, NFKC,
// the position of text above or below the line kept) + U+0000 + sorted
// distinct r:embed ids joined by "|". Empty input (or no value: pass "")
// hashes the empty input. Pure; never fails.
std::string compute_hash(std::string_view content_opc);

// Writes one change_log row on `conn` (new id, now, the given values). Must
// run inside a transaction the caller has begun; it neither begins, commits
// nor rolls back; failures (a NOT NULL column refused, ...) propagate.
// table_name: "questions" | "question_metadata" | "knowledge_points";
// action: "CREATE" | "UPDATE" | "DELETE"; field "*" for a whole record.
namespace detail {
void write_change_log(Connection& conn, const Value& table_name, const Value& record_id,
                      const Value& action, const Value& field = Value(),
                      const Value& old_value = Value(), const Value& new_value = Value(),
                      const Value& changed_by = Value("user"));
}  // namespace detail

// The arguments of add_question; defaults are "no value" unless stated.
struct NewQuestion {
  std::optional<std::string> content_opc = std::string();  // the stem fragment, may be empty
  std::optional<std::string> content_html;
  std::optional<std::string> answer;
  std::optional<std::string> answer_opc;
  std::optional<std::string> analysis;
  std::optional<std::string> analysis_opc;
  std::optional<std::string> question_type;
  std::optional<std::string> difficulty;
  // Stored as JSON text when non-empty (a repeated id kept), no value when
  // empty; each distinct id gets one question_kp link.
  std::vector<std::string> knowledge_point_ids;
  // Stored as JSON text when truthy (a non-empty map as a rule), else no value.
  Json custom_tags = nullptr;
  std::string changed_by = "user";
  std::string question_id;  // "" -> a new identifier
  std::string hash_value;   // "" -> compute_hash(content_opc)
  // The caller found that every question holding this hash differs from this
  // one in its formulas or pictures (question_duplicates.h): the hash may be
  // stored again. Otherwise a hash already stored is refused.
  bool shares_hash = false;
};

// Adds one question with its knowledge-point links, its change-log row
// (CREATE, "*", preview of the stem cut to 200 characters) and the refreshed
// cached counts, in one transaction, and returns the stored QuestionRecord
// (an empty map if it cannot be read back).
// With `conn`, that connection is used and left open (no reopen, no
// upgrade). The question is committed when add_question returns, unless the
// caller holds an open transaction on `conn`: then the question joins it (a
// savepoint) and is committed with it. On any failure nothing of the question
// stays (the caller's earlier writes do) and the error propagates.
Json add_question(Bank& bank, const NewQuestion& question);
Json add_question(const std::filesystem::path& db_path, const NewQuestion& question,
                  Connection* conn = nullptr);

// Adds the questions in one transaction: each that the bank (or an earlier
// one of the list) already holds, by hash and stem formulas
// (find_same_stem), is skipped (no value at its place),
// every other one is stored as add_question stores it. On any failure nothing
// of the list stays and the error propagates. `conn` as for add_question.
std::vector<std::optional<Json>> add_questions_once(Bank& bank, const std::vector<NewQuestion>& questions);
std::vector<std::optional<Json>> add_questions_once(const std::filesystem::path& db_path,
                                                    const std::vector<NewQuestion>& questions,
                                                    Connection* conn = nullptr);

// The QuestionRecord of that id, or no value.
std::optional<Json> get_question(Bank& bank, std::string_view question_id);
std::optional<Json> get_question(const std::filesystem::path& db_path, std::string_view question_id);

// Whether a question has the hash `hash_value` (when non-empty) or else
// compute_hash(content_opc). With `conn`: one query on it, nothing changed.
bool check_hash_exists(Bank& bank, std::string_view content_opc = "", std::string_view hash_value = "");
bool check_hash_exists(const std::filesystem::path& db_path, std::string_view content_opc = "",
                       std::string_view hash_value = "", Connection* conn = nullptr);

// The id of the question whose hash is `hash_value`, or no value.
std::optional<std::string> get_question_id_by_hash(Bank& bank, std::string_view hash_value);
std::optional<std::string> get_question_id_by_hash(const std::filesystem::path& db_path,
                                                   std::string_view hash_value,
                                                   Connection* conn = nullptr);

}  // namespace larkspan::db
