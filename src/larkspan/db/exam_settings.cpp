/*
 * Keeps exam settings, configurations and history in a basket's database. Each database operation
 * has a form that takes an open Basket and does the work, and a form that takes a path, opens an
 * uncached Basket and calls the first. Writers set up a RollbackOnThrow guard before their first
 * statement and commit once it has succeeded. default_exam_settings ties saving and reading
 * together: it filters the keys on the way in and fills the gaps on the way out. The position
 * helpers at the end touch no database.
 */
#include "larkspan/db/exam_settings.h"

#include "larkspan/db/connection.h"
#include "larkspan/db/store.h"

namespace fs = std::filesystem;

namespace larkspan::db {

// These keys are also the list of what save_basket_settings accepts: a setting missing here is
// dropped when saved, so a new setting has to be added here first.
Json default_exam_settings() {
  Json d = Json::object();
  d["title"] = "澜岫题库_试卷";
  d["subtitle"] = "";
  d["description"] = "";
  d["include_answer"] = true;
  d["include_analysis"] = false;
  d["answer_position"] = "after";
  d["analysis_position"] = "end";
  d["numbering_mode"] = "by_type";
  d["score_mode"] = "per_question";
  d["type_scores"] = Json::object();
  d["use_frequency_weight"] = false;
  return d;
}

Json get_basket_settings(Basket& basket) {
  Connection& conn = basket.conn();
  RollbackOnThrow guard(conn);
  auto v = conn.query_value("SELECT value FROM basket_settings WHERE key = ?", {Value(kSettingsKey)});
  Json out = default_exam_settings();
  // A missing row and an SQL NULL are treated alike.
  if (!v || v->is_null()) return out;
  Json stored = loads_or_discarded(v->as_text());
  if (stored.is_discarded() || !stored.is_object()) return out;
  // The overlay is one level deep: a stored type_scores replaces the default object as a whole,
  // and a stored null replaces the default value too.
  for (auto it = stored.begin(); it != stored.end(); ++it) out[it.key()] = it.value();
  return out;
}

Json get_basket_settings(const fs::path& stl_path) {
  Basket basket = Basket::uncached(stl_path);
  return get_basket_settings(basket);
}

// Walks the defaults rather than the input, so {"title": "A", "foo": 1} is stored as {"title":
// "A"}. Absent keys are not filled in, so later reads take whatever their defaults are then. Input
// that is not an object stores {}, which discards what was saved before.
void save_basket_settings(Basket& basket, const Json& settings) {
  Json kept = Json::object();
  if (settings.is_object()) {
    const Json defaults = default_exam_settings();
    for (auto it = defaults.begin(); it != defaults.end(); ++it) {
      auto found = settings.find(it.key());
      if (found != settings.end()) kept[it.key()] = *found;
    }
  }
  Connection& conn = basket.conn();
  RollbackOnThrow guard(conn);
  // The upsert keeps a single row under kSettingsKey; it relies on `key` being unique in
  // basket_settings.
  conn.execute(
      "INSERT INTO basket_settings (key, value, updated_at) VALUES (?, ?, ?) ON CONFLICT(key) DO "
      "UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
      {Value(kSettingsKey), Value(dumps_utf8(kept)), Value(now_iso())});
  conn.commit();
}

void save_basket_settings(const fs::path& stl_path, const Json& settings) {
  Basket basket = Basket::uncached(stl_path);
  return save_basket_settings(basket, settings);
}

void clear_basket_settings(Basket& basket) {
  Connection& conn = basket.conn();
  RollbackOnThrow guard(conn);
  // Deleting when nothing is stored matches no row and is not an error.
  conn.execute("DELETE FROM basket_settings WHERE key = ?", {Value(kSettingsKey)});
  conn.commit();
}

void clear_basket_settings(const fs::path& stl_path) {
  Basket basket = Basket::uncached(stl_path);
  return clear_basket_settings(basket);
}

Json create_exam_config(Basket& basket, const std::string& title, bool include_answer,
                        bool include_analysis, const std::optional<std::string>& answer_position,
                        const std::optional<std::string>& analysis_position) {
  const std::string id = generate_id();
  Connection& conn = basket.conn();
  RollbackOnThrow guard(conn);
  // The positions are stored as given; normalize_position is not applied here, so a caller that
  // wants the canonical words must convert them first.
  conn.execute(
      "INSERT INTO exam_configs (id, title, include_answer, include_analysis, answer_position, "
      "analysis_position, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
      {Value(id), Value(title), Value(include_answer ? 1 : 0), Value(include_analysis ? 1 : 0),
       Value(answer_position), Value(analysis_position), Value(now_iso())});
  conn.commit();
  // Read back after the commit, so the row stays even if this query fails. The result shows the
  // columns as the database holds them, including those the INSERT does not name.
  auto row = conn.query_one("SELECT * FROM exam_configs WHERE id = ?", {Value(id)});
  return row ? row->to_json() : Json::object();
}

Json create_exam_config(const fs::path& stl_path, const std::string& title, bool include_answer,
                        bool include_analysis, const std::optional<std::string>& answer_position,
                        const std::optional<std::string>& analysis_position) {
  Basket basket = Basket::uncached(stl_path);
  return create_exam_config(basket, title, include_answer, include_analysis, answer_position, analysis_position);
}

Json add_exam_history(Basket& basket, const std::optional<std::string>& config_id,
                      const std::string& exam_title, const std::vector<std::string>& question_ids,
                      const std::optional<std::string>& output_path) {
  const std::string id = generate_id();
  // Order and duplicates of the question ids are kept; an empty list is stored as [].
  Json ids = Json::array();
  for (const auto& q : question_ids) ids.push_back(q);
  Connection& conn = basket.conn();
  RollbackOnThrow guard(conn);
  conn.execute(
      "INSERT INTO exam_history (id, config_id, exam_title, question_ids, output_path, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      {Value(id), Value(config_id), Value(exam_title), Value(dumps_ascii(ids)), Value(output_path),
       Value(now_iso())});
  conn.commit();
  auto row = conn.query_one("SELECT * FROM exam_history WHERE id = ?", {Value(id)});
  return row ? row->to_json() : Json::object();
}

Json add_exam_history(const fs::path& stl_path, const std::optional<std::string>& config_id,
                      const std::string& exam_title, const std::vector<std::string>& question_ids,
                      const std::optional<std::string>& output_path) {
  Basket basket = Basket::uncached(stl_path);
  return add_exam_history(basket, config_id, exam_title, question_ids, output_path);
}

std::vector<Json> list_exam_history(Basket& basket, int64_t limit) {
  Connection& conn = basket.conn();
  // SQLite reads a negative limit as no limit, and 0 gives no rows. Entries with the same
  // created_at come in no fixed order, as there is no second sort key.
  auto rows = conn.query("SELECT * FROM exam_history ORDER BY created_at DESC LIMIT ?",
                         {Value(static_cast<long long>(limit))});
  std::vector<Json> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(r.to_json());
  return out;
}

std::vector<Json> list_exam_history(const fs::path& stl_path, int64_t limit) {
  Basket basket = Basket::uncached(stl_path);
  return list_exam_history(basket, limit);
}

namespace {

// Returns string literals, so the pointer stays valid for the life of the program; nullptr means
// the word is not a known position.
const char* position_alias(std::string_view v) {
  if (v == "after" || v == "题后") return "after";
  if (v == "end" || v == "卷末") return "end";
  return nullptr;
}

}  // namespace

Json normalize_position(const Json& value) {
  if (value.is_string()) {
    // Only strings are looked up, since get_ref would throw on a value of another type; the
    // literal becomes a JSON string on return.
    if (const char* alias = position_alias(value.get_ref<const std::string&>())) return alias;
  }
  return value;
}

std::string normalize_position(const std::string& value) {
  const char* alias = position_alias(value);
  return alias ? std::string(alias) : value;
}

// Without this overload a string literal would be ambiguous, as it converts equally well to Json
// and to std::string. A null pointer is read as "".
std::string normalize_position(const char* value) { return normalize_position(std::string(value ? value : "")); }

}  // namespace larkspan::db
