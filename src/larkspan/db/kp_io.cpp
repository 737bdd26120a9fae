#include "larkspan/db/kp_io.h"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "larkspan/common/errors.h"
#include "larkspan/common/unicode.h"
#include "larkspan/common/value.h"
#include "larkspan/db/bank_schema.h"
#include "larkspan/db/store.h"

namespace larkspan::db {

namespace {

// The trimmed name of an entry; "" when missing. An entry that is not an
// object, or a name that is present but not text, cannot be read.
std::string entry_name(const Json& entry, size_t pos) {
  if (!entry.is_object()) throw ValueError("第 " + std::to_string(pos + 1) + " 行不是对象");
  auto it = entry.find("name");
  if (it == entry.end()) return "";
  if (!it->is_string()) throw Error("第 " + std::to_string(pos + 1) + " 行的 name 不是文本");
  return unicode::strip(it->get<std::string>());
}

std::string entry_text(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return "";
  return value::text_of(*it);
}

}  // namespace

Json export_knowledge_points(Bank& bank) {
  Connection& conn = bank.conn();
  auto rows = conn.query("SELECT id, parent_id, name, description, sort_order FROM knowledge_points ORDER BY sort_order, name");
  Json out = Json::array();
  for (const auto& r : rows) out.push_back(r.to_json());
  return out;
}

Json export_knowledge_points(const std::filesystem::path& db_path) {
  Bank bank = Bank::uncached(db_path);
  return export_knowledge_points(bank);
}

Json import_knowledge_points(Bank& bank, const Json& points) {
  const std::filesystem::path& db_path = bank.path();
  Json result = Json::object();
  int64_t imported = 0;
  int64_t skipped = 0;
  std::vector<std::string> errors;

  Connection& conn = bank.conn();
  RollbackOnThrow guard(conn);
  Transaction tx(conn);

  // Pass 1: one new node per named entry, at the top level. `made[i]` is the
  // identifier made for entry i (empty for a skipped entry).
  const size_t count = points.is_array() ? points.size() : 0;
  std::vector<std::string> made(count);
  std::unordered_map<std::string, std::string> old_to_new;
  for (size_t i = 0; i < count; ++i) {
    const Json& entry = points[i];
    const std::string name = entry_name(entry, i);
    if (name.empty()) {
      errors.push_back("第 " + std::to_string(i + 1) + " 行缺少 name");
      ++skipped;
      continue;
    }
    const std::string old_id = entry_text(entry, "id");
    made[i] = generate_id();
    if (!old_id.empty()) old_to_new[old_id] = made[i];
    const std::string now = now_iso();
    auto d = entry.find("description");
    Value description = d == entry.end() ? Value() : Value::from_json(*d);
    auto s = entry.find("sort_order");
    Value sort_order = s == entry.end() ? Value(0) : Value::from_json(*s);
    conn.execute(
        "INSERT INTO knowledge_points (id, parent_id, name, description, sort_order, created_at, updated_at) "
        "VALUES (?, NULL, ?, ?, ?, ?, ?)",
        {made[i], name, description, sort_order, now, now});
    ++imported;
  }

  // Pass 2: link each imported node to the node made for its parent entry,
  // found by the identifiers of pass 1 (names repeat across chapters). A link
  // that would close a loop among the imported nodes is not made.
  std::unordered_map<std::string, std::string> parent_of;  // new id -> new parent id
  for (size_t i = 0; i < count; ++i) {
    if (made[i].empty()) continue;
    const std::string parent_old = entry_text(points[i], "parent_id");
    if (parent_old.empty()) continue;
    auto it = old_to_new.find(parent_old);
    if (it == old_to_new.end()) continue;
    const std::string& parent_new = it->second;
    bool loop = false;
    std::unordered_set<std::string> seen;
    for (std::string cur = parent_new; !cur.empty();) {
      if (cur == made[i]) {
        loop = true;
        break;
      }
      if (!seen.insert(cur).second) break;
      auto p = parent_of.find(cur);
      cur = p == parent_of.end() ? std::string() : p->second;
    }
    if (loop) continue;
    conn.execute("UPDATE knowledge_points SET parent_id = ? WHERE id = ?", {parent_new, made[i]});
    parent_of[made[i]] = parent_new;
  }

  detail::update_cached_stats(db_path, conn);
  tx.commit();

  result["imported_count"] = imported;
  result["skipped_count"] = skipped;
  result["errors"] = errors.empty() ? Json(nullptr) : Json(errors);
  return result;
}

Json import_knowledge_points(const std::filesystem::path& db_path, const Json& points) {
  Bank bank = Bank::uncached(db_path);
  return import_knowledge_points(bank, points);
}

}  // namespace larkspan::db
