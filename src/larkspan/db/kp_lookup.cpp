/*
 * Answers read-only questions about the knowledge-point tree with ids, names or JSON. Both
 * descents share one template walk, `descend`, which keeps its own stack and passes each row to a
 * lambda that decides what to collect. The other look-ups are single SELECTs whose rows are
 * returned as they come or put back into the caller's order. Overloads taking a path open an
 * uncached Bank for the one call and forward to the Bank overload. No transaction is begun here,
 * so a caller that needs all queries of a descent to see one state must hold one itself.
 */
#include "larkspan/db/kp_lookup.h"

#include <map>
#include <set>
#include <unordered_set>
#include <utility>

#include "larkspan/db/sql_in_list.h"
#include "larkspan/db/store.h"

namespace larkspan::db {

namespace {

// Depth-first pre-order walk below `start`, children in sibling order, one
// query per visited node. A node met a second time (a parent loop stored in
// the bank) is neither listed again nor descended into, so the walk ends.
// `visit(row, depth)` is called for each descendant.
template <typename Visit>
void descend(Connection& conn, const std::optional<std::string>& start, int64_t depth, const char* sql, Visit visit) {
  if (!start) return;  // "parent_id = NULL" matches no row
  // One level of the walk: the fetched children of a node, the next one to visit and the depth
  // they are reported with.
  struct Frame {
    std::vector<Row> children;
    size_t next = 0;
    int64_t depth;
  };
  // The start counts as visited from the outset: with A -> B -> A stored, a walk from A reports B
  // and stops.
  std::unordered_set<std::string> visited{*start};
  std::vector<Frame> stack;
  // `sql` must take the parent id as its one parameter and return a column named `id`.
  stack.push_back(Frame{conn.query(sql, {*start}), 0, depth});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next >= top.children.size()) {
      stack.pop_back();
      continue;
    }
    Row row = std::move(top.children[top.next++]);
    const int64_t d = top.depth;
    std::string id = row["id"].as_text();
    if (!visited.insert(id).second) continue;
    // Reporting a node before fetching its children gives pre-order: if A has children B and C,
    // and B has D, the order is B, D, C.
    visit(row, d);
    stack.push_back(Frame{conn.query(sql, {id}), 0, d + 1});  // `top` is invalid from here on
  }
}

}  // namespace

std::vector<std::string> detail::get_descendant_kp_ids(Connection& conn, const std::optional<std::string>& parent_id) {
  std::vector<std::string> out;
  descend(conn, parent_id, 0, "SELECT id FROM knowledge_points WHERE parent_id = ? ORDER BY sort_order ASC, name ASC",
          [&](const Row& r, int64_t) { out.push_back(r["id"].as_text()); });
  return out;
}

Json detail::get_descendant_kp_nodes(Connection& conn, const std::optional<std::string>& parent_id, int64_t depth) {
  Json out = Json::array();
  // SELECT * makes each node carry all stored columns, with "depth" added beside them.
  descend(conn, parent_id, depth,
          "SELECT * FROM knowledge_points WHERE parent_id = ? ORDER BY sort_order ASC, name ASC",
          [&](const Row& r, int64_t d) {
            Json node = r.to_json();
            node["depth"] = d;
            out.push_back(std::move(node));
          });
  return out;
}

Json list_knowledge_points_recursive(Bank& bank, const std::optional<std::string>& parent_id) {
  Connection& conn = bank.conn();
  return detail::get_descendant_kp_nodes(conn, parent_id, 0);
}

Json list_knowledge_points_recursive(const std::filesystem::path& db_path, const std::optional<std::string>& parent_id) {
  Bank bank = Bank::uncached(db_path);
  return list_knowledge_points_recursive(bank, parent_id);
}

Json get_knowledge_point_details_batch(Bank& bank, const std::vector<std::string>& kp_ids) {
  Json out = Json::array();
  if (kp_ids.empty()) return out;
  std::string sql = "SELECT id, name, parent_id FROM knowledge_points WHERE id IN ";
  Params ps;
  sql += sql_in_list(kp_ids, ps);
  Connection& conn = bank.conn();
  auto rows = conn.query(sql, ps);
  // The IN query promises no order, so rows are indexed by id and then picked in the order of
  // `kp_ids`: b, x, b, a with x unknown gives b, b, a.
  std::map<std::string, Json> index;
  for (const auto& r : rows) {
    Json e = Json::object();
    e["id"] = r["id"].as_text();
    e["name"] = r["name"].as_text();
    e["parent_id"] = r["parent_id"].as_text();  // NULL -> ""
    index[r["id"].as_text()] = std::move(e);
  }
  for (const auto& id : kp_ids) {
    auto it = index.find(id);
    // The entry is copied, not moved, because a repeated id needs it again.
    if (it != index.end()) out.push_back(it->second);
  }
  return out;
}

Json get_knowledge_point_details_batch(const std::filesystem::path& db_path, const std::vector<std::string>& kp_ids) {
  Bank bank = Bank::uncached(db_path);
  return get_knowledge_point_details_batch(bank, kp_ids);
}

std::vector<std::string> get_knowledge_point_names_by_question_id(Bank& bank,
                                                                  const std::string& question_id) {
  Connection& conn = bank.conn();
  auto rows = conn.query(
      "SELECT kp.name FROM knowledge_points kp INNER JOIN question_kp qk ON qk.kp_id = kp.id "
      "WHERE qk.question_id = ? ORDER BY kp.sort_order ASC, kp.name ASC",
      {question_id});
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.at(0).as_text());
  return out;
}

std::vector<std::string> get_knowledge_point_names_by_question_id(const std::filesystem::path& db_path,
                                                                  const std::string& question_id) {
  Bank bank = Bank::uncached(db_path);
  return get_knowledge_point_names_by_question_id(bank, question_id);
}

std::vector<std::string> get_knowledge_point_names_by_ids(Bank& bank,
                                                          const std::vector<std::string>& kp_ids) {
  std::vector<std::string> out;
  if (kp_ids.empty()) return out;
  std::string sql = "SELECT name FROM knowledge_points WHERE id IN ";
  Params ps;
  sql += sql_in_list(kp_ids, ps);
  Connection& conn = bank.conn();
  // Names come without ids and unknown ids leave no gap, so the result cannot be paired with
  // `kp_ids` by position.
  for (const auto& r : conn.query(sql, ps)) out.push_back(r.at(0).as_text());
  return out;
}

std::vector<std::string> get_knowledge_point_names_by_ids(const std::filesystem::path& db_path,
                                                          const std::vector<std::string>& kp_ids) {
  Bank bank = Bank::uncached(db_path);
  return get_knowledge_point_names_by_ids(bank, kp_ids);
}

}  // namespace larkspan::db
