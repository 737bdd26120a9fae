/*
 * Serves the knowledge points of a question bank: lists, tree and export on the reading side;
 * create, update, delete, move, reorder and import on the writing side. A route first settles the
 * bank, from the route arguments for reads and from the body for writes, then lets refuse_bank
 * judge it for that use, and only then opens it. Update and move also run would_cycle and look the
 * new parent up before the tree is changed, since a point placed below itself would cut its branch
 * off from the top level. The database functions do the actual work, and the routes turn their
 * results into answers.
 */
#include "larkspan/server/routes/knowledge_points.h"

#include <optional>
#include <string>
#include <vector>

#include "larkspan/common/errors.h"
#include "larkspan/common/strings.h"
#include "larkspan/common/unicode.h"
#include "larkspan/common/value.h"
#include "larkspan/db/kp_io.h"
#include "larkspan/db/kp_lookup.h"
#include "larkspan/db/kp_tree.h"

namespace larkspan::server::routes {

namespace {

// Shared by kp_update and kp_move, the two routes that can give an existing point a new parent.
constexpr const char* kCycleMessage = "不能将知识点移动到其自身或其下级知识点之下";

// The bank of a body route: the body's db_path when present and neither null
// nor empty, else the active bank.
std::optional<std::string> body_bank(RequestContext& h, const Json& body) {
  // The result can still be empty when there is no active bank, so callers test it before use. The
  // path is not checked here; that is left to refuse_bank.
  if (body.is_object() && body.contains("db_path") && !body["db_path"].is_null()) {
    std::string p = value::text_of(body["db_path"]);
    if (!p.empty()) return p;
  }
  return h.get_active_db();
}

// The reading routes' counterpart of body_bank. An empty result is answered with 400 by the
// callers.
std::optional<std::string> query_bank(RequestContext& h, const RouteArgs& args) {
  return h.resolve_db_param(args);
}

// A parent id member: missing, null and "" mean the top level.
std::optional<std::string> parent_member(const Json& body, const char* key) {
  if (!body.contains(key) || body[key].is_null()) return std::nullopt;
  std::string p = value::text_of(body[key]);
  // With "" folded into no value, callers have a single form for the top level.
  if (p.empty()) return std::nullopt;
  return p;
}

// True when putting `kp_id` under `new_parent` would make it its own ancestor.
bool would_cycle(db::Bank& bank, const std::string& kp_id, const std::optional<std::string>& new_parent) {
  // The top level has no ancestors, so moving there can't close a loop.
  if (!new_parent) return false;
  if (*new_parent == kp_id) return true;
  // Searches downward from the point being moved. With A over B over C, moving A under C finds C
  // among the points below A and is refused; moving C under A finds nothing below C and is
  // allowed.
  Json below = db::list_knowledge_points_recursive(bank, kp_id);
  for (const auto& n : below) {
    if (n.contains("id") && n["id"].is_string() && n["id"].get<std::string>() == *new_parent) return true;
  }
  return false;
}

}  // namespace

void KnowledgePointRoutes::knowledge_chapters(const RouteArgs& args) {
  auto bank = query_bank(*this, args);
  if (!bank) return send_error("INVALID_PARAMETER", "需要指定 db_path 参数", 400);
  // When refuse_bank returns true the request has been answered, so the route must stop before the
  // bank is opened. The other routes rely on the same rule.
  if (refuse_bank(*bank, BankUse::read)) return;
  db::Bank handle(*bank, db::Bank::Open::read);
  // No parent means the top level: chapters are the points without a parent.
  send_success(db::list_knowledge_points(handle, std::nullopt));
}

void KnowledgePointRoutes::knowledge_points(const RouteArgs& args) {
  auto bank = query_bank(*this, args);
  if (!bank) return send_error("INVALID_PARAMETER", "需要指定 db_path 参数", 400);
  if (refuse_bank(*bank, BankUse::read)) return;
  db::Bank handle(*bank, db::Bank::Open::read);
  std::string rec = str::to_lower_ascii(args.text("recursive", "false"));
  // Case is ignored, so "TRUE" and "Yes" count as well; any other text means false.
  bool recursive = rec == "true" || rec == "1" || rec == "yes";
  std::optional<std::string> parent;
  if (auto p = args.text("parent_id"); !p.empty()) parent = p;
  // Recursion needs a starting point. With recursive=1 but no parent_id the plain listing below
  // answers, giving the top level only.
  if (recursive && parent) return send_success(db::list_knowledge_points_recursive(handle, parent));
  send_success(db::list_knowledge_points(handle, parent));
}

void KnowledgePointRoutes::kp_tree(const RouteArgs& args) {
  auto bank = query_bank(*this, args);
  if (!bank) return send_error("INVALID_PARAMETER", "需要指定 db_path 参数", 400);
  if (refuse_bank(*bank, BankUse::read)) return;
  db::Bank handle(*bank, db::Bank::Open::read);
  send_success(db::get_knowledge_tree(handle));
}

void KnowledgePointRoutes::kp_export(const RouteArgs& args) {
  auto bank = query_bank(*this, args);
  if (!bank) return send_error("INVALID_PARAMETER", "需要指定 db_path 参数", 400);
  if (refuse_bank(*bank, BankUse::read)) return;
  db::Bank handle(*bank, db::Bank::Open::read);
  Json points = db::export_knowledge_points(handle);
  // Taken before the answer is built, because points is moved from there and its size could no
  // longer be relied on.
  size_t n = points.size();
  send_success(Json{{"points", std::move(points)}, {"count", n}});
}

void KnowledgePointRoutes::kp_create(const RouteArgs&) {
  Json body = read_object_body();
  auto bank = body_bank(*this, body);
  std::string name;
  if (body.contains("name")) {
    // A null name is refused here too. A name of blanks only strips to "" and is treated below as
    // missing.
    if (!body["name"].is_string()) throw ValueError("name 必须是文本");
    name = unicode::strip(body["name"].get<std::string>());
  }
  if (!bank || name.empty()) return send_error("INVALID_PARAMETER", "缺少 db_path 或 name 参数", 400);
  if (refuse_bank(*bank, BankUse::write)) return;
  db::Bank handle(*bank, db::Bank::Open::existing);
  std::optional<std::string> parent, description;
  if (body.contains("parent_id") && !body["parent_id"].is_null()) parent = value::text_of(body["parent_id"]);
  if (body.contains("description") && !body["description"].is_null()) {
    description = value::text_of(body["description"]);
  }
  int64_t sort_order = 0;
  if (body.contains("sort_order") && !body["sort_order"].is_null()) {
    // Converted before anything is inserted, so a sort_order that is no number leaves the bank
    // unchanged.
    sort_order = value::to_int(body["sort_order"], "sort_order");
  }
  // An empty parent_id skips the lookup and is passed on as "", not as a missing value.
  if (parent && !parent->empty() && !db::get_knowledge_point(handle, *parent))
    return send_error("INVALID_PARAMETER", "父知识点不存在: " + *parent, 400);
  send_success(db::add_knowledge_point(handle, name, parent, description, sort_order), "知识点已创建");
}

void KnowledgePointRoutes::kp_update(const RouteArgs& args) {
  Json body = read_object_body();
  auto bank = body_bank(*this, body);
  if (!bank) return send_error("INVALID_PARAMETER", "需要指定 db_path 参数", 400);
  if (refuse_bank(*bank, BankUse::write)) return;
  db::Bank handle(*bank, db::Bank::Open::existing);
  std::string id = args.text("id");
  Json fields = Json::object();
  for (auto it = body.begin(); it != body.end(); ++it) {
    // db_path only chooses the bank. Every other member of the body goes on to
    // update_knowledge_point as a field, known or not.
    if (it.key() != "db_path") fields[it.key()] = it.value();
  }
  // The parent checks run only when the body names parent_id, so a mere change of name costs no
  // tree lookups.
  if (fields.contains("parent_id")) {
    std::optional<std::string> parent;
    if (!fields["parent_id"].is_null()) parent = value::text_of(fields["parent_id"]);
    // Reads the stored tree, so it has to run before the update writes the new parent.
    if (would_cycle(handle, id, parent)) return send_error("INVALID_PARAMETER", kCycleMessage, 400);
    if (parent && !parent->empty() && !db::get_knowledge_point(handle, *parent))
      return send_error("INVALID_PARAMETER", "父知识点不存在: " + *parent, 400);
  }
  auto node = db::update_knowledge_point(handle, id, fields);
  if (!node) return send_error("KNOWLEDGE_POINT_NOT_FOUND", "知识点不存在: " + id, 404);
  send_success(*node);
}

void KnowledgePointRoutes::kp_delete(const RouteArgs& args) {
  // Unlike the other writing routes, this one doesn't insist on a JSON object: any other body is
  // replaced by an empty object, which makes body_bank choose the active bank.
  Json body = try_read_body();
  auto bank = body_bank(*this, body.is_object() ? body : Json::object());
  if (!bank) return send_error("INVALID_PARAMETER", "需要指定 db_path 参数", 400);
  if (refuse_bank(*bank, BankUse::write)) return;
  db::Bank handle(*bank, db::Bank::Open::existing);
  std::string id = args.text("id");
  if (!db::delete_knowledge_point(handle, id)) {
    return send_error("KNOWLEDGE_POINT_NOT_FOUND", "知识点不存在: " + id, 404);
  }
  send_success(nullptr, "知识点已删除");
}

void KnowledgePointRoutes::kp_move(const RouteArgs&) {
  Json body = read_object_body();
  auto bank = body_bank(*this, body);
  std::string kp_id = body.contains("kp_id") && !body["kp_id"].is_null() ? value::text_of(body["kp_id"]) : "";
  if (!bank || kp_id.empty()) return send_error("INVALID_PARAMETER", "缺少 db_path 或 kp_id 参数", 400);
  if (refuse_bank(*bank, BankUse::write)) return;
  db::Bank handle(*bank, db::Bank::Open::existing);
  // A missing new_parent_id can't be told from null or "" here: a body with only kp_id moves the
  // point to the top level.
  auto parent = parent_member(body, "new_parent_id");
  // Comes before the test that kp_id exists, which is left to the move itself. An unknown id given
  // as its own parent therefore gets this 400, not the 404 below.
  if (would_cycle(handle, kp_id, parent)) return send_error("INVALID_PARAMETER", kCycleMessage, 400);
  if (parent && !parent->empty() && !db::get_knowledge_point(handle, *parent))
    return send_error("INVALID_PARAMETER", "父知识点不存在: " + *parent, 400);
  auto node = db::move_knowledge_point(handle, kp_id, parent);
  if (!node) return send_error("KNOWLEDGE_POINT_NOT_FOUND", "知识点不存在: " + kp_id, 404);
  send_success(*node, "知识点已移动");
}

void KnowledgePointRoutes::kp_reorder(const RouteArgs&) {
  Json body = read_object_body();
  auto bank = body_bank(*this, body);
  if (!bank) return send_error("INVALID_PARAMETER", "缺少 db_path 参数", 400);
  if (refuse_bank(*bank, BankUse::write)) return;
  db::Bank handle(*bank, db::Bank::Open::existing);
  Json ids = body.contains("ordered_ids") ? body["ordered_ids"] : Json::array();
  if (!ids.is_array() || ids.empty()) return send_error("INVALID_PARAMETER", "ordered_ids 必须是非空数组", 400);
  // The parent is passed on without the existence lookup that create, update and move make.
  auto parent = parent_member(body, "parent_id");
  Json result;
  // Covers both the conversion of the ids and the reordering, so a failure in either gets the same
  // answer.
  try {
    std::vector<std::string> list;
    for (const auto& v : ids) list.push_back(value::text_of(v));
    result = db::reorder_knowledge_points(handle, list, parent);
  } catch (const std::exception& e) {
    // Storage faults get their own answer first, and true means it was sent. What remains is
    // reported by a fixed text without the exception's message.
    if (send_storage_fault(e)) return;
    return send_error("DATABASE_ERROR", "重排知识点顺序失败", 500);
  }
  // Counts what the reordering returned, not the ids that were sent.
  size_t n = result.size();
  send_success(result, "已重排 " + std::to_string(n) + " 个知识点");
}

void KnowledgePointRoutes::kp_import(const RouteArgs&) {
  Json body = read_object_body();
  auto bank = body_bank(*this, body);
  if (!bank) return send_error("INVALID_PARAMETER", "缺少 db_path 参数", 400);
  if (refuse_bank(*bank, BankUse::write)) return;
  db::Bank handle(*bank, db::Bank::Open::existing);
  Json points = body.contains("points") ? body["points"] : Json::array();
  if (!points.is_array() || points.empty()) return send_error("INVALID_PARAMETER", "points 必须是非空数组", 400);
  Json result = db::import_knowledge_points(handle, points);
  // A count missing from the result is read as 0. With 5 imported and 2 skipped the message names
  // both; with 0 skipped the second half is left out.
  int64_t imported = value::to_int(result.value("imported_count", Json(0)));
  int64_t skipped = value::to_int(result.value("skipped_count", Json(0)));
  std::string msg = "成功导入 " + std::to_string(imported) + " 个知识点";
  if (skipped != 0) msg += "，跳过 " + std::to_string(skipped) + " 个";
  send_success(result, msg);
}


}  // namespace larkspan::server::routes
