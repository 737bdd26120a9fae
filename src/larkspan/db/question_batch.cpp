/*
 * Applies one edit or one deletion to a list of questions in a single transaction, and reports how
 * many were done and which ids had no row. An unknown id does not stop the batch. An edit is
 * prepared once, as one statement with its values, then run for each question together with its
 * links and change-log rows. The path overloads open a bank and pass the call on.
 */
#include "larkspan/db/question_batch.h"

#include <optional>
#include <utility>

#include "larkspan/db/bank_schema.h"
#include "larkspan/db/question_edit.h"
#include "larkspan/db/questions.h"
#include "larkspan/db/store.h"

namespace larkspan::db {

namespace {

// The only column names a batch edit ever writes (besides updated_at).
const char* const kBatchColumns[] = {"question_type", "difficulty", "knowledge_point_ids", "custom_tags"};

// Returns the table's own string, not the caller's key, because the result is joined into SQL
// text. "difficulty" matches; "content_html" gives null and the field is skipped.
const char* batch_column(const std::string& key) {
  for (const char* c : kBatchColumns) {
    if (key == c) return c;
  }
  return nullptr;
}

Json result_map(const char* count_key, int64_t done, const std::vector<std::string>& not_found) {
  Json r = Json::object();
  r[count_key] = done;
  r["not_found_count"] = static_cast<int64_t>(not_found.size());
  // With nothing missing the ids are null, not an empty list: two edits give updated_count 2,
  // not_found_count 0, not_found_ids null.
  if (not_found.empty()) {
    r["not_found_ids"] = nullptr;
  } else {
    r["not_found_ids"] = not_found;
  }
  return r;
}

}  // namespace

Json batch_update_questions(Bank& bank, const std::vector<std::string>& question_ids,
                            const Json& updates, const std::string& changed_by) {
  // 1. The batch-editable fields, in the caller's order.
  std::vector<std::pair<std::string, const Json*>> fields;
  // `fields` keeps pointers into `updates`, which must stay unchanged until the call ends.
  // Anything but an object yields no fields.
  if (updates.is_object()) {
    for (auto it = updates.begin(); it != updates.end(); ++it) {
      if (const char* col = batch_column(it.key())) fields.emplace_back(col, &it.value());
    }
  }
  // Returns before the ids are looked up, so unknown ids are not reported here.
  if (fields.empty()) return result_map("updated_count", 0, {});

  // 2. The new links, when knowledge_point_ids is edited.
  std::optional<std::vector<std::string>> kp_ids_to_sync;
  // No value means the links are not edited; an empty list means they are edited and all removed.
  for (const auto& [col, v] : fields) {
    if (col == "knowledge_point_ids") kp_ids_to_sync = detail::kp_links_from_value(*v);
  }

  // 3. One time for the whole batch; the statement and its values.
  const std::string now = now_iso();
  std::string sql = "UPDATE questions SET ";
  Params values;
  std::vector<std::optional<std::string>> log_values;
  // Values and log texts are collected in the order of `fields`. For question_type and difficulty
  // the text becomes "UPDATE questions SET question_type = ?, difficulty = ?, updated_at = ? WHERE
  // id = ?".
  for (const auto& [col, v] : fields) {
    sql += col + " = ?, ";
    values.push_back(detail::stored_column_value(*v));
    log_values.push_back(detail::change_log_text(*v));
  }
  sql += "updated_at = ? WHERE id = ?";

  // 4. Reads, then writes: take the write lock first.
  Connection& conn = bank.conn();
  RollbackOnThrow guard(conn);
  Transaction tx(conn);
  int64_t updated = 0;
  std::vector<std::string> not_found;
  for (const auto& qid : question_ids) {
    // Read before the UPDATE, since the change log below takes the old values from this row.
    auto row = conn.query_one("SELECT * FROM questions WHERE id = ?", {qid});
    if (!row) {
      not_found.push_back(qid);
      continue;
    }
    // A fresh copy for each question: the time and id must follow the shared values, in the order
    // of the placeholders.
    Params p = values;
    p.emplace_back(now);
    p.emplace_back(qid);
    conn.execute(sql, p);
    if (kp_ids_to_sync) {
      conn.execute("DELETE FROM question_kp WHERE question_id = ?", {qid});
      for (const auto& kp : *kp_ids_to_sync) {
        // OR IGNORE skips a link that breaks a uniqueness rule; in SQLite it does not cover a
        // foreign key failure.
        conn.execute("INSERT OR IGNORE INTO question_kp (question_id, kp_id) VALUES (?, ?)", {qid, kp});
      }
    }
    for (size_t i = 0; i < fields.size(); ++i) {
      detail::write_change_log(conn, "questions", qid, "UPDATE", fields[i].first,
                               (*row)[fields[i].first].as_optional_text(), log_values[i], changed_by);
    }
    ++updated;
  }
  tx.commit();
  return result_map("updated_count", updated, not_found);
}

Json batch_update_questions(const std::filesystem::path& db_path, const std::vector<std::string>& question_ids,
                            const Json& updates, const std::string& changed_by) {
  Bank bank = Bank::uncached(db_path);
  return batch_update_questions(bank, question_ids, updates, changed_by);
}

Json batch_delete_questions(Bank& bank, const std::vector<std::string>& question_ids,
                            const std::string& changed_by) {
  const std::filesystem::path& db_path = bank.path();
  Connection& conn = bank.conn();
  RollbackOnThrow guard(conn);
  Transaction tx(conn);
  int64_t deleted = 0;
  std::vector<std::string> not_found;
  // An id listed twice is deleted once and then reported as not found, as its row is already gone:
  // a, a gives deleted_count 1 and not_found_count 1.
  for (const auto& qid : question_ids) {
    auto row = conn.query_one("SELECT * FROM questions WHERE id = ?", {qid});
    if (!row) {
      not_found.push_back(qid);
      continue;
    }
    detail::write_change_log(conn, "questions", qid, "DELETE", "*", opc_strip_text((*row)["content_opc"].as_text(), 200),
                             Value(), changed_by);
    conn.execute("DELETE FROM questions WHERE id = ?", {qid});
    ++deleted;
  }
  // Runs once, after the loop and on the same connection, so it sees the deletions before they are
  // committed.
  detail::update_cached_stats(db_path, conn);
  tx.commit();
  return result_map("deleted_count", deleted, not_found);
}

Json batch_delete_questions(const std::filesystem::path& db_path, const std::vector<std::string>& question_ids,
                            const std::string& changed_by) {
  Bank bank = Bank::uncached(db_path);
  return batch_delete_questions(bank, question_ids, changed_by);
}

}  // namespace larkspan::db
