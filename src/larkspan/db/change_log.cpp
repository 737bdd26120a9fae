/*
 * Lists, counts and deletes entries of a bank's change log, and makes the listed ones readable by
 * putting names in place of knowledge point ids. The listing works in two passes: the first
 * gathers all the ids its page of entries mentions, then names are fetched together from the live
 * table and, for deleted points, from the log itself, and the second pass builds the output.
 * Listing and counting share make_filter, so a count matches the full list that limit and offset
 * page through. The overloads taking a path open a bank for the one call and pass it on.
 */
#include "larkspan/db/change_log.h"

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "larkspan/common/strings.h"
#include "larkspan/common/value.h"
#include "larkspan/db/sql_in_list.h"
#include "larkspan/db/store.h"
#include "larkspan/db/usage.h"

namespace larkspan::db {

namespace {

// A WHERE clause and its values, in the order of its question marks. The text is empty or starts
// with a space, so it can be appended directly to a query that names the log "cl".
struct Filter {
  std::string text;
  Params params;
};

// An empty text means no condition, the same as no value. For table "questions" and no record the
// result is " WHERE cl.table_name = ?" with one parameter.
Filter make_filter(const std::optional<std::string>& table_name, const std::optional<std::string>& record_id) {
  Filter f;
  std::vector<std::string> conds;
  if (table_name && !table_name->empty()) {
    conds.emplace_back("cl.table_name = ?");
    f.params.emplace_back(*table_name);
  }
  if (record_id && !record_id->empty()) {
    conds.emplace_back("cl.record_id = ?");
    f.params.emplace_back(*record_id);
  }
  if (!conds.empty()) f.text = " WHERE " + str::join(conds, " AND ");
  return f;
}

bool non_empty(const Json& v) { return v.is_string() && !v.get<std::string>().empty(); }

// The elements of a JSON array text as texts; no value when it is not one.
std::optional<std::vector<std::string>> json_array_texts(const std::string& text) {
  // An empty array gives an empty list, not "no value"; the listing relies on this to tell "no
  // points" from text that is no array.
  Json parsed = loads_or_discarded(text);
  if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : parsed) out.push_back(value::text_of(e));
  return out;
}

}  // namespace

Json list_change_logs(Bank& bank, const std::optional<std::string>& table_name,
                      const std::optional<std::string>& record_id, int64_t limit, int64_t offset) {
  Filter f = make_filter(table_name, record_id);
  Params params = f.params;
  // Appended after the filter's values because LIMIT and OFFSET come last in the statement and
  // parameters bind by position.
  params.emplace_back(static_cast<long long>(limit));
  params.emplace_back(static_cast<long long>(offset));

  Connection& conn = bank.conn();
  // The table name is tested inside the joins, so an id is looked up only in the table it belongs
  // to. LEFT JOIN keeps entries whose record is gone; their preview then falls back to the old
  // value, then the new one.
  auto rows = conn.query(
      "SELECT cl.*, COALESCE(q.content_html, kp.name, cl.old_value, cl.new_value) as question_preview "
      "FROM change_log cl "
      "LEFT JOIN questions q ON cl.table_name = 'questions' AND cl.record_id = q.id "
      "LEFT JOIN knowledge_points kp ON cl.table_name = 'knowledge_points' AND cl.record_id = kp.id " +
          f.text + " ORDER BY cl.changed_at DESC LIMIT ? OFFSET ?",
      params);

  std::vector<Json> entries;
  entries.reserve(rows.size());
  std::set<std::string> seen;
  std::vector<std::string> all_kp_ids;
  // Keeps each id once, in the order first met, so that the queries below carry no repeats.
  auto add_id = [&](const std::string& id) {
    if (seen.insert(id).second) all_kp_ids.push_back(id);
  };
  for (const auto& r : rows) {
    Json e = r.to_json();
    const std::string field = e["field"].is_string() ? e["field"].get<std::string>() : std::string();
    if (e["table_name"] == "knowledge_points" && non_empty(e["record_id"])) add_id(e["record_id"]);
    for (const char* key : {"old_value", "new_value"}) {
      if (!non_empty(e[key])) continue;
      if (field == "knowledge_point_ids") {
        if (auto ids = json_array_texts(e[key].get<std::string>())) {
          for (const auto& id : *ids) add_id(id);
        }
      } else if (field == "parent_id") {
        // The text "None" is gathered here like an id; the second pass checks for it before it
        // looks up a name.
        add_id(e[key].get<std::string>());
      }
    }
    entries.push_back(std::move(e));
  }

  std::map<std::string, std::string> kp_names;
  if (!all_kp_ids.empty()) {
    Params ps;
    std::string sql = "SELECT id, name FROM knowledge_points WHERE id IN " + sql_in_list(all_kp_ids, ps);
    for (const auto& r : conn.query(sql, ps)) kp_names[r["id"].as_text()] = r["name"].as_text();
  }

  // A point deleted since goes by the last name the log knows for it: the
  // name its deletion recorded, else its latest rename, else its creation's.
  std::vector<std::string> gone;
  // Whatever the live table did not answer is looked for in the log.
  for (const auto& id : all_kp_ids) {
    if (!kp_names.count(id)) gone.push_back(id);
  }
  if (!gone.empty()) {
    Params ps;
    std::string sql =
        "SELECT record_id, action, old_value, new_value FROM change_log WHERE table_name = 'knowledge_points' "
        "AND (field = '*' OR field = 'name') AND record_id IN " +
        sql_in_list(gone, ps) + " ORDER BY changed_at DESC, rowid DESC";
    // Rows come newest first, with rowid deciding between equal times, so the first non-empty name
    // is kept and older ones are skipped. For a point created as "A", renamed "B" and then
    // deleted, the deletion's old value "B" wins; had it been empty, the rename's new value would
    // serve.
    for (const auto& r : conn.query(sql, ps)) {
      const std::string id = r["record_id"].as_text();
      if (kp_names.count(id)) continue;
      const std::string name = r["action"].as_text() == "DELETE" ? r["old_value"].as_text() : r["new_value"].as_text();
      if (!name.empty()) kp_names[id] = name;
    }
  }

  // Points into kp_names, which must not change while a result is in use. A null result means no
  // name is known.
  auto name_of = [&](const std::string& id) -> const std::string* {
    auto it = kp_names.find(id);
    return it == kp_names.end() ? nullptr : &it->second;
  };

  Json out = Json::array();
  for (auto& e : entries) {
    Json entry = Json::object();
    for (const char* key : {"id", "table_name", "record_id", "action", "field", "old_value", "new_value",
                            "changed_at", "changed_by"}) {
      // Sets a fixed group of keys, with null for a missing one, so that entries have the same
      // shape.
      entry[key] = e.contains(key) ? e[key] : Json(nullptr);
    }
    Json preview = e["question_preview"];
    // Content holding Word text runs is reduced to plain text; other previews, such as a point's
    // name, pass unchanged.
    if (preview.is_string() && str::contains(preview.get<std::string>(), "<w:t")) {
      preview = opc_strip_text(preview.get<std::string>(), 200);
    }
    entry["question_preview"] = preview;
    if (e["table_name"] == "knowledge_points") {
      std::string rec = e["record_id"].is_string() ? e["record_id"].get<std::string>() : std::string();
      const std::string* nm = name_of(rec);
      if (nm && !nm->empty()) {
        entry["record_name"] = *nm;
      } else if (non_empty(e["old_value"])) {
        entry["record_name"] = e["old_value"];
      } else {
        entry["record_name"] = rec;
      }
    }
    const std::string field = e["field"].is_string() ? e["field"].get<std::string>() : std::string();
    for (const char* key : {"old_value", "new_value"}) {
      // Null and empty values stay as logged.
      if (!non_empty(entry[key])) continue;
      const std::string v = entry[key].get<std::string>();
      if (field == "knowledge_point_ids") {
        if (auto ids = json_array_texts(v)) {
          if (ids->empty()) {
            entry[key] = "（无）";
          } else {
            std::vector<std::string> names;
            for (const auto& id : *ids) {
              const std::string* nm = name_of(id);
              // An id without a name stands for itself: ["k1","k9"] with k1 named "Algebra" and k9
              // unknown becomes "Algebra、k9".
              names.push_back(nm ? *nm : id);
            }
            entry[key] = str::join(names, "、");
          }
        }
      } else if (field == "parent_id") {
        // No parent is the top level, written "None" in the log.
        if (v == "None") {
          entry[key] = "（顶层）";
        } else if (const std::string* nm = name_of(v)) {
          entry[key] = *nm;
        }
      }
    }
    out.push_back(std::move(entry));
  }
  return out;
}

Json list_change_logs(const std::filesystem::path& db_path, const std::optional<std::string>& table_name,
                      const std::optional<std::string>& record_id, int64_t limit, int64_t offset) {
  // The result is built from copied values, so it outlives this bank, which is closed on return.
  Bank bank = Bank::uncached(db_path);
  return list_change_logs(bank, table_name, record_id, limit, offset);
}

int64_t count_change_logs(Bank& bank, const std::optional<std::string>& table_name,
                          const std::optional<std::string>& record_id) {
  Filter f = make_filter(table_name, record_id);
  Connection& conn = bank.conn();
  auto v = conn.query_value("SELECT COUNT(*) FROM change_log cl" + f.text, f.params);
  return v ? v->as_int() : 0;
}

int64_t count_change_logs(const std::filesystem::path& db_path, const std::optional<std::string>& table_name,
                          const std::optional<std::string>& record_id) {
  Bank bank = Bank::uncached(db_path);
  return count_change_logs(bank, table_name, record_id);
}

int64_t cleanup_change_logs(Bank& bank, const std::optional<std::string>& before_date) {
  const auto bound = detail::normalize_before_date(before_date);
  Connection& conn = bank.conn();
  RollbackOnThrow guard(conn);
  Transaction tx(conn);
  // The comparison is strict, so an entry exactly at the bound is kept. Without a bound the whole
  // log is deleted. The count returned is the one the delete reports.
  int64_t n = bound ? conn.execute("DELETE FROM change_log WHERE changed_at < ?", {*bound})
                    : conn.execute("DELETE FROM change_log");
  tx.commit();
  return n;
}

int64_t cleanup_change_logs(const std::filesystem::path& db_path, const std::optional<std::string>& before_date) {
  Bank bank = Bank::uncached(db_path);
  return cleanup_change_logs(bank, before_date);
}

}  // namespace larkspan::db
