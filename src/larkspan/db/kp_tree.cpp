/*
 * Reads and edits the knowledge-point tree, stored as rows that name their parent in `parent_id`,
 * NULL at the top level. Each edit writes its change-log entries together with the row change
 * before committing; adding and deleting also refresh the cached stats there. A move is an update
 * of `parent_id` alone, so it meets the same loop check as any other update. The full tree is
 * assembled in memory from two flat queries, using an explicit stack instead of recursion.
 * Overloads taking a path open an uncached Bank and forward to the Bank overload.
 */
#include "larkspan/db/kp_tree.h"

#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "larkspan/common/errors.h"
#include "larkspan/common/value.h"
#include "larkspan/db/bank_schema.h"
#include "larkspan/db/questions.h"
#include "larkspan/db/store.h"

namespace larkspan::db {

namespace {

constexpr const char* kSelectOne = "SELECT * FROM knowledge_points WHERE id = ?";
constexpr const char* kSelectChildren =
    "SELECT * FROM knowledge_points WHERE parent_id = ? ORDER BY sort_order ASC, name ASC";
// A separate statement is needed because "parent_id = ?" with NULL bound matches no row.
constexpr const char* kSelectTop =
    "SELECT * FROM knowledge_points WHERE parent_id IS NULL ORDER BY sort_order ASC, name ASC";

// The only columns an update ever names.
const char* const kUpdatable[] = {"parent_id", "name", "description", "sort_order"};

// Returns the listed constant, or null for any other key. Column names cannot be bound as
// parameters, so update_knowledge_point puts only names that passed this filter into its SQL text.
const char* updatable_column(const std::string& key) {
  for (const char* c : kUpdatable) {
    if (key == c) return c;
  }
  return nullptr;
}

// Text form of a value in the change log: text unchanged, numbers in decimal,
// no value as "None".
std::string log_text(const Json& v) { return v.is_string() ? v.get<std::string>() : value::display_text(v); }

Json rows_to_json(const std::vector<Row>& rows) {
  Json out = Json::array();
  for (const auto& r : rows) out.push_back(r.to_json());
  return out;
}

// No value means the top level; an empty string is still a value and is looked up as a parent id.
Json list_children(Connection& conn, const std::optional<std::string>& parent_id) {
  return rows_to_json(parent_id ? conn.query(kSelectChildren, {*parent_id}) : conn.query(kSelectTop));
}

// Refuses a parent that is the node itself or lies below it: walks up from the
// new parent (a visited set ends the walk on a loop already stored).
void refuse_loop(Connection& conn, const std::string& kp_id, const std::string& new_parent) {
  // With A > B > C stored, moving A under C walks C, B, A and throws, while moving C under A walks
  // A, finds no parent and passes.
  std::unordered_set<std::string> visited;
  std::optional<std::string> cur = new_parent;
  while (cur && !cur->empty()) {
    if (*cur == kp_id) throw ValueError("不能将知识点移动到其自身或其下级知识点之下");
    if (!visited.insert(*cur).second) break;
    auto v = conn.query_value("SELECT parent_id FROM knowledge_points WHERE id = ?", {*cur});
    // A NULL parent and an id without a row both end the walk, so an unknown new parent is not
    // refused here.
    cur = v ? v->as_optional_text() : std::nullopt;
  }
}

}  // namespace

// The id is freshly generated, so no node lies below it yet and no loop check is made.
// `changed_by` goes only into the change log.
Json add_knowledge_point(Bank& bank, const std::string& name,
                         const std::optional<std::string>& parent_id, const std::optional<std::string>& description,
                         int64_t sort_order, const std::string& changed_by) {
  const std::filesystem::path& db_path = bank.path();
  const std::string id = generate_id();
  const std::string now = now_iso();
  Connection& conn = bank.conn();
  RollbackOnThrow guard(conn);
  {
    WriteScope scope(conn);
    conn.execute(
        "INSERT INTO knowledge_points (id, parent_id, name, description, sort_order, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        {id, parent_id, name, description, static_cast<long long>(sort_order), now, now});
    // A creation is one log entry for the whole row: column "*", no old value, the name as new
    // value. A deletion mirrors this with the name as old value.
    detail::write_change_log(conn, "knowledge_points", id, "CREATE", "*", Value(), name, changed_by);
    detail::update_cached_stats(db_path, conn);
    scope.commit();
  }
  // Reading the row back returns it as stored, with its id and timestamps.
  auto row = conn.query_one(kSelectOne, {id});
  return row ? row->to_json() : Json::object();
}

Json add_knowledge_point(const std::filesystem::path& db_path, const std::string& name,
                         const std::optional<std::string>& parent_id, const std::optional<std::string>& description,
                         int64_t sort_order) {
  Bank bank = Bank::uncached(db_path);
  return add_knowledge_point(bank, name, parent_id, description, sort_order);
}

std::optional<Json> get_knowledge_point(Bank& bank, const std::string& kp_id) {
  Connection& conn = bank.conn();
  auto row = conn.query_one(kSelectOne, {kp_id});
  if (!row) return std::nullopt;
  return row->to_json();
}

std::optional<Json> get_knowledge_point(const std::filesystem::path& db_path, const std::string& kp_id) {
  Bank bank = Bank::uncached(db_path);
  return get_knowledge_point(bank, kp_id);
}

Json list_knowledge_points(Bank& bank, const std::optional<std::string>& parent_id) {
  Connection& conn = bank.conn();
  return list_children(conn, parent_id);
}

Json list_knowledge_points(const std::filesystem::path& db_path, const std::optional<std::string>& parent_id) {
  Bank bank = Bank::uncached(db_path);
  return list_knowledge_points(bank, parent_id);
}

// A node's "question_count" covers distinct questions linked to it or to any node below it. If a
// child has q2 and q3 and its parent has q1 and q2, the child counts 2 and the parent 3, not 4.
Json get_knowledge_tree(Bank& bank) {
  Connection& conn = bank.conn();
  auto rows = conn.query("SELECT * FROM knowledge_points ORDER BY sort_order ASC, name ASC");
  auto links = conn.query("SELECT kp_id, question_id FROM question_kp ORDER BY kp_id");

  const size_t n = rows.size();
  std::vector<Json> nodes;
  nodes.reserve(n);
  // Maps an id to its row position; `nodes`, `sets` and `children` all use that same position.
  std::unordered_map<std::string, size_t> index;
  for (size_t i = 0; i < n; ++i) {
    Json node = rows[i].to_json();
    // Both keys exist before the children are moved in, so the object never
    // grows (and copies its subtree) afterwards.
    node["children"] = Json::array();
    node["question_count"] = 0;
    nodes.push_back(std::move(node));
    index.emplace(rows[i]["id"].as_text(), i);
  }

  // Direct question sets, with question ids interned as numbers.
  std::unordered_map<std::string, uint32_t> qnum;
  std::vector<std::unordered_set<uint32_t>> sets(n);
  for (const auto& l : links) {
    auto it = index.find(l["kp_id"].as_text());
    // Links to a point that is not in the table are ignored.
    if (it == index.end()) continue;
    // A new question gets the current map size as its number (0, 1, 2, ...); emplace leaves a
    // known one unchanged and returns its existing number.
    auto q = qnum.emplace(l["question_id"].as_text(), static_cast<uint32_t>(qnum.size())).first->second;
    sets[it->second].insert(q);
  }

  std::vector<size_t> top;
  std::vector<std::vector<size_t>> children(n);
  // Rows arrive in sibling order, so appending keeps that order in `top` and in every child list.
  for (size_t i = 0; i < n; ++i) {
    const Value& p = rows[i]["parent_id"];
    auto it = p.is_null() ? index.end() : index.find(p.as_text());
    // A node whose parent id names no row is treated as top-level, so it and its subtree still
    // appear in the tree.
    if (it == index.end()) {
      top.push_back(i);
    } else {
      children[it->second].push_back(i);
    }
  }

  // Bottom-up pass from each top-level node, without recursion. Every node has
  // one parent, so nothing is reached twice; nodes on a loop are never reached.
  Json result = Json::array();
  for (size_t root : top) {
    // Each pair is a node and the number of its children already entered.
    std::vector<std::pair<size_t, size_t>> stack{{root, 0}};
    while (!stack.empty()) {
      auto& [node, next] = stack.back();
      if (next < children[node].size()) {
        // `next` advances before the push, since growing the stack may invalidate the references
        // `node` and `next`.
        size_t child = children[node][next++];
        stack.emplace_back(child, 0);
        continue;
      }
      // Copied because `node` refers into the stack entry that is about to be popped.
      const size_t done = node;
      stack.pop_back();
      // All children are finished by now, so their sets and subtrees are final. Merging sets
      // instead of adding counts avoids counting a shared question twice; clearing the child's set
      // frees memory no longer needed.
      for (size_t c : children[done]) {
        for (uint32_t q : sets[c]) sets[done].insert(q);
        sets[c].clear();
        nodes[done]["children"].push_back(std::move(nodes[c]));
      }
      nodes[done]["question_count"] = static_cast<int64_t>(sets[done].size());
    }
    result.push_back(std::move(nodes[root]));
  }
  return result;
}

Json get_knowledge_tree(const std::filesystem::path& db_path) {
  Bank bank = Bank::uncached(db_path);
  return get_knowledge_tree(bank);
}

bool delete_knowledge_point(Bank& bank, const std::string& kp_id) {
  const std::filesystem::path& db_path = bank.path();
  Connection& conn = bank.conn();
  RollbackOnThrow guard(conn);
  Transaction tx(conn);
  auto row = conn.query_one("SELECT id, name FROM knowledge_points WHERE id = ?", {kp_id});
  // An unknown id returns before anything is written or logged.
  if (!row) return false;
  // The name must be read before the row goes, as the log keeps it as the old value.
  detail::write_change_log(conn, "knowledge_points", kp_id, "DELETE", "*", (*row)["name"].as_text(), Value());
  conn.execute("DELETE FROM knowledge_points WHERE id = ?", {kp_id});
  // Refreshed after the delete so that the counts reflect it, and before the commit so that both
  // belong to one transaction.
  detail::update_cached_stats(db_path, conn);
  tx.commit();
  return true;
}

bool delete_knowledge_point(const std::filesystem::path& db_path, const std::string& kp_id) {
  Bank bank = Bank::uncached(db_path);
  return delete_knowledge_point(bank, kp_id);
}

std::optional<Json> update_knowledge_point(Bank& bank, const std::string& kp_id,
                                           const Json& fields) {
  // Holds pointers into `fields`, not copies. Keys outside the updatable columns are dropped
  // silently.
  std::vector<std::pair<std::string, const Json*>> kept;
  if (fields.is_object()) {
    for (auto it = fields.begin(); it != fields.end(); ++it) {
      if (const char* col = updatable_column(it.key())) kept.emplace_back(col, &it.value());
    }
  }
  // With nothing to change, the node is returned as it is: `updated_at` stays and no log entry is
  // made.
  if (kept.empty()) return get_knowledge_point(bank, kp_id);

  std::string sql = "UPDATE knowledge_points SET ";
  Params params;
  // Columns and parameters are added in the same order. The trailing comma is valid because
  // `updated_at` always follows: a lone "name" gives "SET name = ?, updated_at = ? WHERE id = ?"
  // with three parameters.
  for (const auto& [col, v] : kept) {
    sql += col + " = ?, ";
    params.push_back(Value::from_json(*v));
  }
  sql += "updated_at = ? WHERE id = ?";
  params.emplace_back(now_iso());
  params.emplace_back(kp_id);

  Connection& conn = bank.conn();
  RollbackOnThrow guard(conn);
  {
    Transaction tx(conn);
    // Checked before the UPDATE, so a refused move changes nothing. A null parent needs no check,
    // as the top level has nothing above it.
    for (const auto& [col, v] : kept) {
      if (col == "parent_id" && v->is_string()) refuse_loop(conn, kp_id, v->get<std::string>());
    }
    // The values before the change, so that the log tells a rename or a
    // move from what to what (a point that does not exist has none).
    const auto before = conn.query_one(kSelectOne, {kp_id});
    const Json old_row = before ? before->to_json() : Json();
    conn.execute(sql, params);
    // One log entry per kept field, even where the new value equals the old one.
    for (const auto& [col, v] : kept) {
      const Value old_value = old_row.is_object() ? Value(log_text(old_row[col])) : Value();
      detail::write_change_log(conn, "knowledge_points", kp_id, "UPDATE", col, old_value, log_text(*v));
    }
    tx.commit();
  }
  // An id that names no node yields no value here.
  auto row = conn.query_one(kSelectOne, {kp_id});
  if (!row) return std::nullopt;
  return row->to_json();
}

std::optional<Json> update_knowledge_point(const std::filesystem::path& db_path, const std::string& kp_id,
                                           const Json& fields) {
  Bank bank = Bank::uncached(db_path);
  return update_knowledge_point(bank, kp_id, fields);
}

std::optional<Json> move_knowledge_point(Bank& bank, const std::string& kp_id,
                                         const std::optional<std::string>& new_parent_id) {
  Json fields = Json::object();
  // The key is set even for a move to the top level: an explicit null clears the parent, whereas a
  // missing key would mean no change.
  fields["parent_id"] = new_parent_id ? Json(*new_parent_id) : Json(nullptr);
  return update_knowledge_point(bank, kp_id, fields);
}

std::optional<Json> move_knowledge_point(const std::filesystem::path& db_path, const std::string& kp_id,
                                         const std::optional<std::string>& new_parent_id) {
  Bank bank = Bank::uncached(db_path);
  return move_knowledge_point(bank, kp_id, new_parent_id);
}

Json reorder_knowledge_points(Bank& bank, const std::vector<std::string>& ordered_ids,
                              const std::optional<std::string>& parent_id) {
  // An empty list returns an empty array, not the current children.
  if (ordered_ids.empty()) return Json::array();
  Connection& conn = bank.conn();
  RollbackOnThrow guard(conn);
  {
    Transaction tx(conn);
    const std::string now = now_iso();
    for (size_t i = 0; i < ordered_ids.size(); ++i) {
      // "IS ?" matches NULL as well as a value, so one statement serves the top level and any
      // parent. It also keeps ids under a different parent from being renumbered.
      const auto before = conn.query_value("SELECT sort_order FROM knowledge_points WHERE id = ? AND parent_id IS ?",
                                           {ordered_ids[i], parent_id});
      // The position in the list becomes the sort order: c, a, b are stored as 0, 1, 2. Siblings
      // not listed keep their old numbers.
      conn.execute("UPDATE knowledge_points SET sort_order = ?, updated_at = ? WHERE id = ? AND parent_id IS ?",
                   {static_cast<long long>(i), now, ordered_ids[i], parent_id});
      const Value old_value = before ? Value(before->as_text()) : Value();
      detail::write_change_log(conn, "knowledge_points", ordered_ids[i], "UPDATE", "sort_order", old_value,
                               std::to_string(i));
    }
    tx.commit();
  }
  // Lists all children of the parent again, including those not in `ordered_ids`.
  return list_children(conn, parent_id);
}

Json reorder_knowledge_points(const std::filesystem::path& db_path, const std::vector<std::string>& ordered_ids,
                              const std::optional<std::string>& parent_id) {
  Bank bank = Bank::uncached(db_path);
  return reorder_knowledge_points(bank, ordered_ids, parent_id);
}

// Maps each name to its id over the whole tree. Where a name repeats, the node met last in
// pre-order wins. Input that is not an array gives an empty object.
Json build_kp_name_map(const Json& tree) {
  Json map = Json::object();
  if (!tree.is_array()) return map;
  // Depth first, pre-order, without recursion: a stack of (list, next index).
  std::vector<std::pair<const Json*, size_t>> stack{{&tree, 0}};
  while (!stack.empty()) {
    auto& [list, index] = stack.back();
    if (index >= list->size()) {
      stack.pop_back();
      continue;
    }
    // `node` refers into the input tree, not the stack, so it outlives the push below; `index` is
    // advanced first because the push may invalidate it.
    const Json& node = (*list)[index++];
    // One malformed node fails the whole call. The id only has to be present; its type is not
    // checked.
    if (!node.is_object() || !node.contains("name") || !node["name"].is_string() || !node.contains("id")) {
      throw ValueError("知识点节点缺少 name 或 id");
    }
    map[node["name"].get<std::string>()] = node["id"];
    auto children = node.find("children");
    if (children != node.end() && children->is_array() && !children->empty()) {
      stack.emplace_back(&*children, 0);
    }
  }
  return map;
}

}  // namespace larkspan::db
