/*
 * Changes one question at a time and records each change in the change log within the same
 * transaction. A write first reads the row or value it is about to replace, since the log needs
 * the old state, then writes, logs and commits; leaving before the commit undoes all of it. The
 * overloads taking a path open a bank of their own and pass it on, except for deletion, where the
 * path form does the work and the Bank form lends it a connection. The detail helpers turn JSON
 * input into column values, log texts and links.
 */
#include "larkspan/db/question_edit.h"

#include <utility>

#include "larkspan/common/errors.h"
#include "larkspan/common/value.h"
#include "larkspan/db/bank_migrations.h"
#include "larkspan/db/bank_schema.h"
#include "larkspan/db/questions.h"
#include "larkspan/db/store.h"

namespace larkspan::db {

const std::set<std::string> kOpcFields = {"content_opc", "answer_opc", "analysis_opc", "stem_opc"};

namespace {

// The only column names that ever reach the UPDATE statement of an edit.
const char* const kEditableColumns[] = {"content_html", "content_opc",   "answer",     "answer_opc",
                                        "analysis",     "analysis_opc",  "question_type", "difficulty",
                                        "knowledge_point_ids", "custom_tags"};

// Returns the pointer from the table, not the caller's text, so the names joined into the SQL come
// from the fixed list. Null means the key is not editable.
const char* editable_column(const std::string& key) {
  for (const char* c : kEditableColumns) {
    if (key == c) return c;
  }
  return nullptr;
}

// A stored value as change-log text: text as stored, numbers in decimal.
std::optional<std::string> stored_text(const Value& v) { return v.as_optional_text(); }

// Preview of a fragment for the change log: no value when the fragment is empty.
std::optional<std::string> fragment_preview(const std::optional<std::string>& fragment) {
  if (!fragment || fragment->empty()) return std::nullopt;
  return opc_strip_text(*fragment, 200);
}

}  // namespace

Value detail::stored_column_value(const Json& v) {
  if (v.is_array() || v.is_object()) return Value(dumps_ascii(v));
  return Value::from_json(v);
}

// Null gives no value while an empty string stays an empty string, so the log can tell the two
// apart.
std::optional<std::string> detail::change_log_text(const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_array() || v.is_object()) return dumps_ascii(v);
  if (v.is_string()) return v.get<std::string>();
  return value::display_text(v);
}

// The array ["a", "b"] and a string holding that same JSON both give the links a and b. In
// update_question an empty result does not mean "unchanged": it removes every link of the
// question.
std::vector<std::string> detail::kp_links_from_value(const Json& v) {
  std::vector<std::string> out;
  Json list;
  if (v.is_array()) {
    list = v;
  } else if (v.is_string()) {
    Json parsed = loads_or_discarded(v.get<std::string>());
    if (parsed.is_discarded() || !parsed.is_array()) return out;
    list = std::move(parsed);
  } else {
    return out;
  }
  for (const auto& e : list) out.push_back(value::text_of(e));
  return out;
}

std::optional<Json> update_question(Bank& bank, const std::string& question_id,
                                    const Json& fields) {
  // 1. The editable columns, in the caller's order.
  std::vector<std::pair<std::string, const Json*>> edited;
  if (fields.is_object()) {
    for (auto it = fields.begin(); it != fields.end(); ++it) {
      if (const char* col = editable_column(it.key())) edited.emplace_back(col, &it.value());
    }
  }
  // Reached too when `fields` is not an object. No write lock is taken and updated_at does not
  // move.
  if (edited.empty()) return get_question(bank, question_id);

  // 2. New hash and 3. new links.
  std::optional<std::string> new_hash;
  // No value means the links were not edited; an empty list means they were edited down to none.
  std::optional<std::vector<std::string>> new_links;
  for (const auto& [col, v] : edited) {
    // The hash covers the new stem alone, and a stem that is not a string is hashed as empty text.
    if (col == "content_opc") new_hash = compute_hash(v->is_string() ? v->get<std::string>() : std::string());
    if (col == "knowledge_point_ids") new_links = detail::kp_links_from_value(*v);
  }

  // 4. Assignments.
  std::string sql = "UPDATE questions SET ";
  // Values are pushed in the order of their placeholders. Editing difficulty and then content_opc
  // gives "SET difficulty = ?, content_opc = ?, updated_at = ?, hash = ? WHERE id = ?", with five
  // values in that order. A new assignment must add its text and its value at the same point.
  Params params;
  for (const auto& [col, v] : edited) {
    sql += col + " = ?, ";
    params.push_back(detail::stored_column_value(*v));
  }
  // Always present, so the comma left by the loop is always followed by an assignment.
  sql += "updated_at = ?";
  params.emplace_back(now_iso());
  if (new_hash) {
    sql += ", hash = ?";
    params.emplace_back(*new_hash);
  }
  sql += " WHERE id = ?";
  params.emplace_back(question_id);

  // 5. The edit reads the row, then writes: take the write lock first.
  Connection& conn = bank.conn();
  RollbackOnThrow guard(conn);
  // The row is read inside this transaction, so the old values logged below are the ones the
  // UPDATE replaces.
  Transaction tx(conn);
  // 6.
  auto current = conn.query_one("SELECT * FROM questions WHERE id = ?", {question_id});
  if (!current) return std::nullopt;
  // 7.
  if (new_hash && *new_hash != (*current)["hash"].as_text()) {
    // Reached only when the hash changes, so saving a question with its stem unchanged is not
    // refused. Looking before the UPDATE lets the error name the other question.
    auto other = conn.query_one("SELECT id FROM questions WHERE hash = ? AND id != ?", {*new_hash, question_id});
    if (other) {
      throw IntegrityError("UNIQUE constraint failed: 题目内容与其他题目重复 (id=" + (*other)["id"].as_text() + ")");
    }
  }
  // 8.
  conn.execute(sql, params);
  for (const auto& [col, v] : edited) {
    // Markup stored as display text is repaired by the next open.
    if (col == "content_html" && v->is_string()) detail::note_content_html_written(conn, v->get<std::string>());
  }
  // 9.
  if (new_links) {
    conn.execute("DELETE FROM question_kp WHERE question_id = ?", {question_id});
    for (const auto& kp : *new_links) {
      // OR IGNORE passes over rows that break a uniqueness rule, but in SQLite it does not cover
      // foreign keys: a link refused by one still throws, and the whole edit is undone.
      conn.execute("INSERT OR IGNORE INTO question_kp (question_id, kp_id) VALUES (?, ?)", {question_id, kp});
    }
  }
  // 10.
  for (const auto& [col, v] : edited) {
    // `current` was read before the UPDATE, so it still holds the old value. A row is logged for
    // every edited column, even when old and new are equal.
    std::optional<std::string> old_v = stored_text((*current)[col]);
    std::optional<std::string> new_v = detail::change_log_text(*v);
    if (kOpcFields.count(col)) {
      old_v = fragment_preview(old_v);
      // Null logs no value. An empty new fragment still goes through opc_strip_text, whereas an
      // empty old one is logged as no value.
      new_v = v->is_null() ? std::nullopt : std::optional<std::string>(opc_strip_text(new_v.value_or(""), 200));
    }
    detail::write_change_log(conn, "questions", question_id, "UPDATE", col, old_v, new_v);
  }
  // Logged whenever the stem was edited, also when the hash came out the same.
  if (new_hash) {
    detail::write_change_log(conn, "questions", question_id, "UPDATE", "hash", stored_text((*current)["hash"]), *new_hash);
  }
  // 11.
  tx.commit();
  // Read again so the caller gets the values as stored, updated_at included. This happens after
  // the commit, so a question deleted by another process in between gives no value.
  auto row = conn.query_one("SELECT * FROM questions WHERE id = ?", {question_id});
  if (!row) return std::nullopt;
  return row->to_json();
}

std::optional<Json> update_question(const std::filesystem::path& db_path, const std::string& question_id,
                                    const Json& fields) {
  Bank bank = Bank::uncached(db_path);
  return update_question(bank, question_id, fields);
}

bool delete_question(const std::filesystem::path& db_path, const std::string& question_id,
                     const std::string& changed_by, Connection* conn) {
  // Declared before the transaction and therefore destroyed after it: on an early return the
  // rollback still has an open connection.
  std::optional<Bank> own;
  if (!conn) conn = &own.emplace(Bank::uncached(db_path)).conn();
  Transaction tx(*conn);
  auto row = conn->query_one("SELECT * FROM questions WHERE id = ?", {question_id});
  if (!row) return false;  // the guard rolls back
  // The log names "*" in place of a column and keeps a preview of the stem as the old value.
  detail::write_change_log(*conn, "questions", question_id, "DELETE", "*",
                           opc_strip_text((*row)["content_opc"].as_text(), 200), Value(), changed_by);
  conn->execute("DELETE FROM questions WHERE id = ?", {question_id});
  // Runs after the DELETE and on the same connection, so that counts taken there leave the
  // question out, and before the commit, so that they are kept or undone with it.
  detail::update_cached_stats(db_path, *conn);
  tx.commit();
  return true;
}

void set_question_meta(Bank& bank, const std::string& question_id, const std::string& key,
                       const std::optional<std::string>& value, const std::string& changed_by) {
  Connection& conn = bank.conn();
  RollbackOnThrow guard(conn);
  Transaction tx(conn);
  // Question q1 with key note gives the record "q1:note".
  const std::string record_id = question_id + ":" + key;
  if (!value) {
    conn.execute("DELETE FROM question_metadata WHERE question_id = ? AND key = ?", {question_id, key});
    // Written whether or not the key existed; the removed value is not recorded.
    detail::write_change_log(conn, "question_metadata", record_id, "DELETE", key, Value(), Value(), changed_by);
  } else {
    // Must come before the REPLACE, which would hide the earlier state. Whether a row was found
    // decides between UPDATE and CREATE, so a key stored with NULL still counts as an update.
    auto prev = conn.query_one("SELECT value FROM question_metadata WHERE question_id = ? AND key = ?",
                               {question_id, key});
    conn.execute("INSERT OR REPLACE INTO question_metadata (question_id, key, value) VALUES (?, ?, ?)",
                 {question_id, key, *value});
    detail::write_change_log(conn, "question_metadata", record_id, prev ? "UPDATE" : "CREATE", key,
                             prev ? (*prev)["value"] : Value(), *value, changed_by);
  }
  tx.commit();
}

void set_question_meta(const std::filesystem::path& db_path, const std::string& question_id, const std::string& key,
                       const std::optional<std::string>& value, const std::string& changed_by) {
  Bank bank = Bank::uncached(db_path);
  return set_question_meta(bank, question_id, key, value, changed_by);
}

// The question itself is not looked up, so an unknown id gives the same empty object as a question
// without metadata.
Json get_question_meta(Bank& bank, const std::string& question_id) {
  Connection& conn = bank.conn();
  auto rows = conn.query("SELECT key, value FROM question_metadata WHERE question_id = ?", {question_id});
  Json out = Json::object();
  for (const auto& r : rows) out[r["key"].as_text()] = r["value"].to_json();
  return out;
}

Json get_question_meta(const std::filesystem::path& db_path, const std::string& question_id) {
  Bank bank = Bank::uncached(db_path);
  return get_question_meta(bank, question_id);
}

// Lends the bank's own connection, which stays open afterwards; the path is still needed for
// refreshing the cached counts.
bool delete_question(Bank& bank, const std::string& question_id, const std::string& changed_by) {
  return delete_question(bank.path(), question_id, changed_by, &bank.conn());
}

}  // namespace larkspan::db
