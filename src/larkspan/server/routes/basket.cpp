/*
 * Serves the requests on the question basket, which is a store file of its own: its items, scores,
 * order, settings, snapshots and exchange with other basket files. A handler settles the basket
 * path first, from get_active_stl or from the body through request_basket, and the database layer
 * then makes the change. Adding, removing, sorting and scoring schedule an automatic snapshot
 * after the change; clearing, restoring and a replacing import call for one before it, because
 * they discard current items. Adding, restoring and importing also copy pictures from the source
 * banks into the basket, and a picture that fails to copy is logged without undoing the change.
 */
#include "larkspan/server/routes/basket.h"
#include "larkspan/server/routes/questions.h"

#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <vector>

#include "larkspan/common/errors.h"
#include "larkspan/common/logging.h"
#include "larkspan/common/strings.h"
#include "larkspan/common/unicode.h"
#include "larkspan/common/value.h"
#include "larkspan/db/store_file_check.h"
#include "larkspan/db/basket.h"
#include "larkspan/db/basket_exchange.h"
#include "larkspan/db/basket_pictures.h"
#include "larkspan/db/exam_settings.h"
#include "larkspan/db/media.h"
#include "larkspan/db/questions.h"
#include "larkspan/db/snapshots.h"
#include "larkspan/opc/fragment_text.h"
#include "larkspan/opc/html_render.h"
#include "larkspan/platform/same_path.h"
#include "larkspan/server/path_guard.h"
#include "larkspan/server/routes/auto_snapshot.h"
#include "larkspan/server/routes/questions_render_cache.h"

namespace larkspan::server::routes {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get_logger("larkspan.server"); }

bool exists_at(const std::string& p) {
  std::error_code ec;
  // An empty path and a failed query both count as absent.
  return !p.empty() && fs::exists(p, ec);
}

void ensure_basket(db::Basket& basket) {
  // An existing file is left as it is, so calling this before each use is harmless to its items.
  // Read routes such as basket_list call it too, which means that merely listing can create the
  // basket.
  if (!exists_at(basket.path().string())) db::create_basket_db(basket);
}

// A member as trimmed text: "" when absent; a value that is not text fails.
std::string trimmed_member(const Json& body, const char* key, const char* fallback = "") {
  // The fallback applies only to an absent member. An explicit null throws, and a blank text comes
  // back as "" rather than as the fallback.
  if (!body.contains(key)) return fallback;
  if (!body[key].is_string()) throw ValueError(std::string(key) + " 必须是文本");
  return unicode::strip(body[key].get<std::string>());
}

// A member as text, "" when it counts as false.
std::string text_or_empty(const Json& body, const char* key) {
  if (!body.contains(key) || !value::truthy(body[key])) return "";
  return value::text_of(body[key]);
}

std::optional<std::string> optional_text(const Json& body, const char* key) {
  // Absent or null stays distinct from empty text; basket_add relies on this to fill in only what
  // the request left out.
  if (!body.contains(key) || body[key].is_null()) return std::nullopt;
  return value::text_of(body[key]);
}

std::string item_text(const Json& item, const char* key) {
  if (!item.contains(key) || item[key].is_null()) return "";
  return value::text_of(item[key]);
}


std::string short_id(const std::string& id) { return id.substr(0, 12); }

// A basket file to read from must hold a basket: another program's database
// or an empty file is never turned into one by the upgrade of its open.
void require_basket_file(const std::string& path) {
  // Any result other than StoreFile::store is refused, so callers run this before they let the
  // exchange functions open the file.
  if (db::check_store_file(path, db::StoreKind::basket) != db::StoreFile::store)
    throw ValueError("不是有效的试题篮文件（其中没有试题篮数据）: " + db::path_for_message(path));
}

}  // namespace

// No result means the value cannot serve as a score. Null gives 0, true gives 1, false gives 0,
// and text is parsed, so "2.5" gives 2.5; a list, an object, unreadable text or a number that is
// not finite gives no result.
std::optional<double> basket_score_value(const Json& raw) {
  double d = 0.0;
  if (raw.is_null()) return 0.0;
  if (raw.is_boolean()) return raw.get<bool>() ? 1.0 : 0.0;
  if (raw.is_number()) {
    d = raw.get<double>();
  } else if (raw.is_string()) {
    auto v = value::try_float(raw);
    if (!v) return std::nullopt;
    d = *v;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// Guards exports against writing onto the active basket, and imports against reading from the
// basket they are about to change.
bool same_basket_file(const std::string& a, const std::string& b) {
  return platform::same_path(a, b, platform::PathSpelling::windows);
}

// Reads the items from the basket itself, so it has to run after a restore or import has put them
// there. It asks only for lacking pictures, whereas basket_add takes all of them. A failed listing
// returns 0 instead of throwing, so the caller's finished change still gets its success answer.
int64_t restore_basket_images(db::Basket& basket) {
  std::vector<Json> items;
  try {
    items = db::list_basket_items(basket);
  } catch (const std::exception& e) {
    log()->warn("[basket-images] 读取试题篮失败: {}", e.what());
    return 0;
  }
  db::CopiedPictures copied = db::copy_source_pictures(basket, items, db::PictureTake::lacking);
  for (const auto& f : copied.failures)
    log()->warn("[basket-images] 复制源题库图片失败 (source={}): {}", f.source_db, f.error);
  return copied.total();
}

// A path sent in the body wins over the active basket. Callers that may go on to create the file
// pass BasketUse::create; the others use the declared default and answer with an error when the
// file is missing.
std::string BasketRoutes::request_basket(const Json& body, db::BasketUse use) {
  if (body.contains("stl_path") && value::truthy(body["stl_path"])) {
    if (!body["stl_path"].is_string()) throw ValueError("stl_path 必须是文本");
    db::check_basket_path(body["stl_path"].get<std::string>(), use);
    return body["stl_path"].get<std::string>();
  }
  return get_active_stl();
}

// ---- items -----------------------------------------------------------------

void BasketRoutes::basket_list(const RouteArgs&) {
  std::string basket = get_active_stl();
  db::Basket handle(basket);
  ensure_basket(handle);
  // The answer is written straight from the rows, each item once: a basket
  // of hundreds of questions holds megabytes of Word markup, and every
  // change of the basket lists it again.
  const std::vector<db::Row> rows = db::list_basket_item_rows(handle);
  // A missing column and a null both read as empty text, so the calls below need no tests of their
  // own.
  auto text = [](const db::Row& row, std::string_view name) {
    const db::Value* v = row_column(row, name);
    if (!v || v->is_null()) return std::string();
    if (const std::string* t = v->text_ptr()) return *t;
    return value::text_of(v->to_json());
  };
  // Only a capacity estimate, so a wrong value costs time and not correctness. Each text counts
  // its length plus 16 for name and punctuation, and the sum is doubled for escapes and the
  // rendered HTML. One row with texts of 100 and 50 bytes gives 2 + 116 + 66 = 184, so 368 bytes
  // are reserved.
  size_t guess = 2;
  for (const auto& row : rows)
    for (size_t i = 0; i < row.size(); ++i)
      if (const std::string* t = row.at(i).text_ptr()) guess += t->size() + 16;
  std::string data;
  data.reserve(guess * 2);
  data += '[';
  std::vector<RowExtra> extras;
  for (const auto& row : rows) {
    // The buffer starts with "[" alone, so a size above 1 means an item has already been written.
    if (data.size() > 1) data += ", ";
    extras.clear();
    extras.push_back({"question_type_display", {}});
    // An extra holds finished JSON text, so its value is encoded here, before append_row_json
    // joins it to the columns.
    append_json_string(extras.back().text, display_question_type(text(row, "question_type")), false);
    // Points at the text inside the row to avoid copying large markup; the copy on the next line
    // is filled only when the column holds no text.
    const std::string* stored = row_column_text(row, "content_opc");
    const std::string content = stored ? std::string() : text(row, "content_opc");  // a value of another kind
    if (!(stored ? *stored : content).empty()) {
      std::string html;
      try {
        // The same memo as the question list: a basket listed again (every
        // change refreshes it) converts only the items that changed.
        html = render_fragment_cached(stored ? *stored : content, text(row, "question_id"), text(row, "source_db"),
                                      nullptr);
      } catch (const std::exception& e) {
        log()->warn("[MathML] 转换 basket item content_opc 失败 (id={}): {}", text(row, "id"), e.what());
        // One item that cannot be converted must not fail the whole list. It gets an empty
        // content_mathml, while an item without content has no such member at all.
        html.clear();
      }
      extras.push_back({"content_mathml", {}});
      append_json_string(extras.back().text, html, false);
    }
    append_row_json(data, row, extras);
  }
  data += ']';
  send_success_text(data);
}

void BasketRoutes::basket_add(const RouteArgs&) {
  Json body = read_object_body();
  std::string basket = request_basket(body, db::BasketUse::create);
  db::Basket handle(basket);
  std::string question_id = text_or_empty(body, "question_id");
  std::string source_db = text_or_empty(body, "source_db");
  if (question_id.empty() || source_db.empty()) {
    return send_error("INVALID_PARAMETER", "缺少必要参数（stl_path/question_id/source_db）", 400);
  }
  std::optional<std::string> question_type = optional_text(body, "question_type");
  std::optional<std::string> content_opc = optional_text(body, "content_opc");
  std::optional<std::string> answer_opc = optional_text(body, "answer_opc");
  std::optional<std::string> analysis_opc = optional_text(body, "analysis_opc");
  // The source must be a bank where a file is named; a request without the
  // question's content takes it from there, so no empty item is made.
  std::optional<db::Bank> source;
  // The source stays empty when no bank file is at that path. A request that brings its own
  // content is still accepted then, but without pictures and with a duplicate test on the texts
  // alone.
  if (check_bank_path(source_db, BankUse::read)) source.emplace(source_db, db::Bank::Open::read);
  // Content sent as "" counts as missing and is fetched from the bank, which is why the bank must
  // exist on this branch.
  if (text_or_empty(body, "content_opc").empty()) {
    if (!source) return send_error("BANK_NOT_FOUND", "题库文件不存在: " + source_db, 404);
    auto q = db::get_question(*source, question_id);
    if (!q) return send_error("QUESTION_NOT_FOUND", "题目不存在: " + question_id);
    content_opc = optional_text(*q, "content_opc");
    if (!content_opc || content_opc->empty())
      return send_error("INVALID_PARAMETER", "题目没有内容，不能加入试题篮: " + question_id, 400);
    // These fill only members that were absent or null. An answer sent as "" stays empty, even
    // though the content came from the bank.
    if (!answer_opc) answer_opc = optional_text(*q, "answer_opc");
    if (!analysis_opc) analysis_opc = optional_text(*q, "analysis_opc");
    if (!question_type) question_type = optional_text(*q, "question_type");
  }
  // Placed after the checks on ids and content, so create_basket_db does not run for a request
  // they refuse.
  ensure_basket(handle);
  // A score that cannot be read counts as 0; one that is no finite number is
  // refused, so it never reaches the basket.
  double score = 0.0;
  // More lenient than basket_score: the text "abc" is stored as 0 here, while basket_score answers
  // 400 for it. A missing, null or otherwise false score also keeps 0.
  if (body.contains("score") && value::truthy(body["score"])) {
    const Json& raw = body["score"];
    std::optional<double> v;
    if (raw.is_boolean()) {
      v = 1.0;
    } else if (raw.is_number()) {
      v = raw.get<double>();
    } else if (raw.is_string()) {
      v = value::try_float(raw);
    }
    if (v && !std::isfinite(*v)) return send_error("INVALID_PARAMETER", "score 必须是数字", 400);
    score = v.value_or(0.0);
  }
  // The duplicate test reads the question's bank where one is there: the
  // bytes of its pictures, and whether another question of it is still held.
  db::BankView view;
  // Filled by the first picture lookup and reused by later ones, so the bank's pictures are read
  // at most once per request, and not at all if the test never asks.
  std::optional<db::QuestionMedia> pictures;
  if (source) {
    // What cannot be read counts as unknown: the test then goes by the texts.
    view.pictures = [&](const std::string& rid) -> std::optional<std::string> {
      try {
        if (!pictures) pictures = db::get_question_media(*source, question_id);
      } catch (const std::exception& e) {
        log()->warn("[basket-add] 读取源题库图片失败 (qid={}): {}", short_id(question_id), e.what());
        // An empty set is stored after a failure, so later lookups answer "unknown" at once
        // instead of reading and logging again.
        pictures.emplace();
      }
      auto it = pictures->find(rid);
      if (it == pictures->end()) return std::nullopt;
      return it->second.data;
    };
    view.holds = [&](const std::string& id) {
      try {
        return db::get_question(*source, id).has_value();
      } catch (const std::exception&) {
        return false;
      }
    };
  }
  Json item = db::add_basket_item(handle, question_id, source_db, question_type, content_opc, answer_opc,
                                  analysis_opc, score, view);
  // A duplicate is a success that changes nothing: it returns before the pictures are copied and
  // before a snapshot is scheduled.
  if (item.is_object() && item.value("already_in_basket", false)) {
    return send_success(item, "该题已在试题篮中，无需重复添加");
  }
  // The question's pictures, as its bank holds them now.
  if (source) {
    // Shaped like a basket item, because copy_source_pictures works on a list of items. It uses
    // the final texts, including those taken from the bank above.
    Json added = {{"question_id", question_id},
                  {"source_db", source_db},
                  {"content_opc", content_opc.value_or("")},
                  {"answer_opc", answer_opc.value_or("")},
                  {"analysis_opc", analysis_opc.value_or("")}};
    // The callback hands back the bank that is already open. The pointer leads into the local
    // source, which outlives this call.
    db::CopiedPictures copied = db::copy_source_pictures(handle, {added}, db::PictureTake::all,
                                                         [&source](const std::string&) { return &*source; });
    for (const auto& c : copied.copied)
      log()->info("[basket-add] 已复制 {} 张图片到试题篮 media (qid={}, source={})", c.count, short_id(question_id),
                  source_db);
    for (const auto& f : copied.failures)
      log()->warn("[basket-add] 复制源题库图片失败 (qid={}): {}", short_id(question_id), f.error);
  }
  schedule_auto_snapshot(basket);
  send_success(item, "已加入试题篮");
}

void BasketRoutes::basket_remove(const RouteArgs&) {
  Json body = read_object_body();
  std::string basket = request_basket(body);
  db::Basket handle(basket);
  std::string item_id = text_or_empty(body, "item_id");
  if (item_id.empty()) return send_error("INVALID_PARAMETER", "缺少 item_id 参数", 400);
  // The file test comes first, so a missing basket never reaches the removal. A missing file and
  // an unknown item share one answer.
  if (!exists_at(basket) || !db::remove_basket_item(handle, item_id)) {
    return send_error("BASKET_ITEM_NOT_FOUND", "试题篮项目不存在或无法移除", 400);
  }
  schedule_auto_snapshot(basket);
  send_success(nullptr, "已从试题篮移除");
}

void BasketRoutes::basket_sort(const RouteArgs&) {
  Json body = read_object_body();
  std::string basket = request_basket(body);
  db::Basket handle(basket);
  // A missing list counts as empty and passes the checks below.
  Json orders = body.contains("orders") ? body["orders"] : Json::array();
  if (!orders.is_array()) return send_error("INVALID_PARAMETER", "orders 必须是数组", 400);
  // The whole list is checked for shape, then converted, and only then written. A bad third
  // element therefore stops the request before the first two have moved.
  for (const auto& el : orders) {
    if (!el.is_object() || !el.contains("item_id") || !el.contains("sort_order")) {
      return send_error("INVALID_PARAMETER", "orders 元素格式无效，每个元素需包含 item_id 和 sort_order", 400);
    }
  }
  std::vector<std::pair<std::string, int64_t>> pairs;
  for (const auto& el : orders) {
    pairs.emplace_back(value::text_of(el["item_id"]), value::to_int(el["sort_order"], "sort_order"));
  }
  if (!exists_at(basket)) return send_error("FILE_NOT_FOUND", "试题篮文件不存在: " + basket, 404);
  db::reorder_basket(handle, pairs);
  schedule_auto_snapshot(basket);
  send_success(nullptr, "排序已更新");
}

void BasketRoutes::basket_clear(const RouteArgs&) {
  std::string basket = get_active_stl();
  db::Basket handle(basket);
  // Has to run while the items are still there; after clear_basket there would be nothing left to
  // keep.
  auto_snapshot_if_needed(handle);
  int64_t count = 0;
  try {
    count = db::clear_basket(handle);
  } catch (const std::exception& e) {
    log()->error("清空试题篮失败 stl_path={}: {}", basket, e.what());
    if (send_storage_fault(e)) return;
    return send_error("BASKET_CLEAR_FAILED", std::string("清空试题篮失败，请重试（") + e.what() + "）", 500);
  }
  send_success(Json{{"removed_count", count}}, "已清空 " + std::to_string(count) + " 个项目");
}

void BasketRoutes::basket_score(const RouteArgs&) {
  Json body = read_object_body();
  std::string basket = request_basket(body);
  db::Basket handle(basket);
  std::string item_id = text_or_empty(body, "item_id");
  if (item_id.empty()) return send_error("INVALID_PARAMETER", "缺少必要参数（stl_path/item_id）", 400);
  // A request without a score is treated like null and sets the item to 0; it is not an error.
  auto score = basket_score_value(body.contains("score") ? body["score"] : Json());
  if (!score) return send_error("INVALID_PARAMETER", "score 必须是数字", 400);
  if (!exists_at(basket) || !db::update_basket_item_score(handle, item_id, *score)) {
    return send_error("BASKET_ITEM_NOT_FOUND", "试题篮项目不存在", 400);
  }
  schedule_auto_snapshot(basket);
  // Echoes the id in the kind the client sent, while the update used its text form.
  send_success(Json{{"item_id", body["item_id"]}, {"score", *score}}, "分值已更新");
}

void BasketRoutes::basket_settings_get(const RouteArgs&) {
  std::string basket = get_active_stl();
  db::Basket handle(basket);
  ensure_basket(handle);
  send_success(db::get_basket_settings(handle));
}

void BasketRoutes::basket_settings_save(const RouteArgs&) {
  Json body = read_object_body();
  std::string basket = request_basket(body, db::BasketUse::create);
  db::Basket handle(basket);
  ensure_basket(handle);
  // The body is passed on whole, including stl_path when the request named a basket.
  db::save_basket_settings(handle, body);
  send_success(nullptr, "试卷设置已保存");
}

// ---- snapshots and basket files ----------------------------------------------

void BasketRoutes::basket_snapshots_list(const RouteArgs&) {
  std::string basket = get_active_stl();
  db::Basket handle(basket);
  ensure_basket(handle);
  Json out = Json::array();
  for (auto& s : db::list_basket_snapshots(handle)) out.push_back(std::move(s));
  send_success(out);
}

void BasketRoutes::basket_snapshots_create(const RouteArgs&) {
  std::string basket = get_active_stl();
  db::Basket handle(basket);
  Json body = read_object_body();
  std::string name = trimmed_member(body, "name");
  // Checked before ensure_basket, so a blank name does not create a basket file.
  if (name.empty()) return send_error("INVALID_PARAMETER", "快照名称不能为空", 400);
  ensure_basket(handle);
  Json snap = db::create_basket_snapshot(handle, name, "manual");
  send_success(snap, "快照\"" + name + "\"已创建");
}

void BasketRoutes::basket_snapshots_detail(const RouteArgs& args) {
  std::string basket = get_active_stl();
  db::Basket handle(basket);
  auto snap = db::get_basket_snapshot(handle, args.text("snapshot_id"));
  if (!snap) return send_error("SNAPSHOT_NOT_FOUND", "快照不存在", 404);
  send_success(*snap);
}

void BasketRoutes::basket_snapshots_restore(const RouteArgs& args) {
  std::string basket = get_active_stl();
  db::Basket handle(basket);
  // Keeps the present items before they are replaced. It runs before the id is looked up, so an
  // unknown id can still leave an automatic snapshot behind.
  auto_snapshot_if_needed(handle);
  auto summary = db::restore_basket_snapshot(handle, args.text("snapshot_id"));
  if (!summary) return send_error("SNAPSHOT_NOT_FOUND", "快照不存在", 404);
  // The restored items may refer to pictures the basket no longer has, so those are fetched from
  // the source banks again.
  restore_basket_images(handle);
  std::string name = summary->contains("name") ? item_text(*summary, "name") : "";
  send_success(*summary, "已恢复快照\"" + name + "\"");
}

void BasketRoutes::basket_snapshots_delete(const RouteArgs& args) {
  std::string basket = get_active_stl();
  db::Basket handle(basket);
  if (!db::delete_basket_snapshot(handle, args.text("snapshot_id"))) {
    return send_error("SNAPSHOT_NOT_FOUND", "快照不存在", 404);
  }
  send_success(nullptr, "快照已删除");
}

void BasketRoutes::basket_snapshots_export(const RouteArgs& args) {
  std::string basket = get_active_stl();
  Json body = read_object_body();
  std::string target = trimmed_member(body, "target_path");
  if (target.empty()) return send_error("INVALID_PARAMETER", "缺少 target_path 参数", 400);
  // The target is compared before anything is written; otherwise the snapshot would be exported
  // over the basket that holds it.
  if (same_basket_file(target, basket)) {
    return send_error("INVALID_PARAMETER", "不能导出到当前试题篮文件自身", 400);
  }
  auto result = db::export_snapshot_to_stl(basket, args.text("snapshot_id"), target);
  // No result means the snapshot id is unknown; the functions above it report other failures by
  // throwing.
  if (!result) return send_error("SNAPSHOT_NOT_FOUND", "快照不存在", 404);
  send_success(*result, "快照已导出为 .stl 文件");
}

void BasketRoutes::basket_export(const RouteArgs&) {
  std::string basket = get_active_stl();
  Json body = read_object_body();
  std::string target = trimmed_member(body, "target_path");
  if (target.empty()) return send_error("INVALID_PARAMETER", "缺少 target_path 参数", 400);
  if (same_basket_file(target, basket)) {
    return send_error("INVALID_PARAMETER", "不能导出到当前试题篮文件自身", 400);
  }
  send_success(db::export_basket_to_stl(basket, target), "试题篮已导出");
}

void BasketRoutes::basket_import_preview(const RouteArgs&) {
  get_active_stl();
  Json body = read_object_body();
  std::string file = trimmed_member(body, "file_path");
  if (file.empty()) return send_error("INVALID_PARAMETER", "缺少 file_path 参数", 400);
  if (!exists_at(file)) return send_error("FILE_NOT_FOUND", "文件不存在: " + file, 404);
  try {
    // Inside the try block, so a file of another kind becomes the INVALID_FILE answer below. In
    // basket_import the same check throws out of the handler.
    require_basket_file(file);
    Json preview = db::preview_stl_basket(file);
    preview["file_path"] = file;
    send_success(preview);
  } catch (const std::exception& e) {
    log()->error("导入预览失败: {}", e.what());
    send_error("INVALID_FILE", std::string("无法读取 .stl 文件: ") + e.what(), 400);
  }
}

void BasketRoutes::basket_import(const RouteArgs&) {
  std::string basket = get_active_stl();
  db::Basket handle(basket);
  Json body = read_object_body();
  std::string file = trimmed_member(body, "file_path");
  // An absent mode means replace, the mode that discards current items; a blank one is refused
  // below.
  std::string mode = trimmed_member(body, "mode", "replace");
  if (file.empty()) return send_error("INVALID_PARAMETER", "缺少 file_path 参数", 400);
  if (!exists_at(file)) return send_error("FILE_NOT_FOUND", "文件不存在: " + file, 404);
  if (mode != "replace" && mode != "merge") {
    return send_error("INVALID_PARAMETER", "mode 必须为 replace 或 merge", 400);
  }
  if (same_basket_file(file, basket)) return send_error("INVALID_PARAMETER", "不能导入当前试题篮文件自身", 400);
  // Runs before the snapshot and the import, so a file that is no basket changes nothing.
  require_basket_file(file);
  // A merge keeps the current items, so only a replacing import needs them preserved first.
  if (mode == "replace") auto_snapshot_if_needed(handle);
  Json result = db::import_basket_from_stl(file, basket, mode);
  restore_basket_images(handle);
  // A count missing from the result reads as 0, which leaves the message below well formed.
  int64_t imported = value::to_int(result.value("imported_count", Json(0)));
  int64_t skipped = value::to_int(result.value("skipped_count", Json(0)));
  std::string msg;
  if (mode == "replace") {
    msg = "已替换试题篮，导入 " + std::to_string(imported) + " 题";
  } else {
    msg = "已合并导入 " + std::to_string(imported) + " 题";
    // Skipped duplicates are mentioned only after a merge and only when there are some: 5 imported
    // and 2 skipped gives both numbers, 5 and 0 gives just the first.
    if (skipped != 0) msg += "，跳过 " + std::to_string(skipped) + " 题（重复）";
  }
  send_success(result, msg);
}


}  // namespace larkspan::server::routes
