/*
 * Turns request bodies into checked parameters for worker tasks and starts the worker on them. A
 * queueing route reads the body, checks title or rules, settles the basket path, builds the
 * options, calls for the basket's automatic snapshot and ends in queue_task, which inserts the row
 * before starting the worker. The order matters: a body refused by these checks leaves neither a
 * snapshot nor a queued task. Bad input is refused either by a thrown ValueError or by a direct
 * send_error. The history route queues nothing and only reads the active basket.
 */
#include "larkspan/server/routes/exam.h"

#include <cmath>
#include <filesystem>

#include "larkspan/common/errors.h"
#include "larkspan/common/logging.h"
#include "larkspan/common/strings.h"
#include "larkspan/common/unicode.h"
#include "larkspan/common/value.h"
#include "larkspan/db/exam_settings.h"
#include "larkspan/db/data_dir.h"
#include "larkspan/db/file_head.h"
#include "larkspan/db/settings.h"
#include "larkspan/db/store_file_check.h"
#include "larkspan/db/tasks.h"
#include "larkspan/launcher/worker_launcher.h"
#include "larkspan/server/routes/auto_snapshot.h"
#include "larkspan/server/routes/task_start.h"
#include "larkspan/word_gen/exam_options.h"

namespace larkspan::server::routes {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get_logger("larkspan.server"); }

// The fallback stands in for a missing member only. A member present as null comes back as null,
// so callers have to deal with it themselves.
Json member_or(const Json& body, const char* key, Json fallback) {
  return body.contains(key) ? body[key] : std::move(fallback);
}

// A text member trimmed; "" when absent; present but not text fails.
std::string trimmed_text(const Json& body, const char* key) {
  if (!body.contains(key)) return "";
  // A null counts as present: {"title": null} throws here, while a missing title gives "" and gets
  // the route's own 400.
  if (!body[key].is_string()) throw ValueError(std::string(key) + " 必须是文本");
  return unicode::strip(body[key].get<std::string>());
}

// A position as the task reads it: by its canonical name, null as "end".
std::string position(const Json& body, const char* key, const char* fallback) {
  // Missing and null differ: without answer_position the fallback "after" is used, with
  // answer_position null the result is "end".
  Json v = member_or(body, key, Json(fallback));
  if (v.is_array() || v.is_object()) throw ValueError(std::string(key) + " 不能是列表或对象");
  return db::normalize_position(v.is_null() ? std::string("end") : value::text_of(v));
}

// A null or empty stl_path means the active basket, as a missing one does. Only a path named by
// the body goes through check_basket_path, with the use the route asks for.
std::string basket_of(RequestContext& h, const Json& body, db::BasketUse use) {
  if (body.contains("stl_path") && !body["stl_path"].is_null()) {
    const Json& v = body["stl_path"];
    if (!v.is_string()) throw ValueError("stl_path 必须是文本");
    if (!v.get<std::string>().empty()) {
      db::check_basket_path(v.get<std::string>(), use);
      return v.get<std::string>();
    }
  }
  return h.get_active_stl();
}

// Has to hold before check_rule_items runs: on an empty list its last test would compare 0 with 0
// and report that no rule is usable.
bool rules_ok(const Json& rules) { return rules.is_array() && !rules.empty(); }

// Every rule of a non-empty list is a map (a null or a number is refused
// before a task is queued for it), and at least one of them can select:
// what the task would refuse is refused here, before the basket's
// automatic snapshot is taken and before anything is queued.
void check_rule_items(const Json& rules) {
  // A full pass of its own, so that the loop below can look up members in each rule without
  // testing its type. Positions in messages count from 1.
  for (size_t i = 0; i < rules.size(); ++i)
    if (!rules[i].is_object()) throw ValueError("rules 的第 " + std::to_string(i + 1) + " 项必须是对象");
  std::vector<std::string> unusable;
  for (size_t i = 0; i < rules.size(); ++i) {
    const std::string at = "rules 的第 " + std::to_string(i + 1) + " 项";
    bool bank_there = false;
    for (const char* key : {"db", "db_path"}) {
      auto it = rules[i].find(key);
      if (it == rules[i].end() || it->is_null()) continue;
      if (!it->is_string()) throw ValueError(at + "的 " + key + " 必须是文本");
      const std::string path = it->get<std::string>();
      // The path check stands before the key comparison, so a bank under "db" is checked too, but
      // only one under "db_path" can make the rule usable.
      if (!path.empty() && check_bank_path(path, BankUse::read) && std::string_view(key) == "db_path") bank_there = true;
    }
    // The count as the selection reads it (a whole number, leniently).
    int64_t count = 0;
    // A missing or null count stays 0, which makes the rule unusable below without failing the
    // request.
    if (auto it = rules[i].find("count"); it != rules[i].end() && !it->is_null()) {
      try {
        count = value::to_int(*it, "count");
      } catch (const ValueError& e) {
        // Thrown again with the rule's position in front, since the inner message names only
        // "count".
        throw ValueError(at + ": " + e.what());
      }
    }
    // The selection's own reasons for passing a rule over.
    const std::string db_path = value::get_string(rules[i], "db_path");
    if (db_path.empty() || count <= 0) {
      unusable.push_back("规则 " + std::to_string(i + 1) + ": 缺少 db_path 或 count 无效");
    } else if (!bank_there) {
      unusable.push_back("规则 " + std::to_string(i + 1) + ": 题库文件不存在: " + db_path);
    }
  }
  // One usable rule is enough. With three rules, one with count 0 and one whose bank is missing,
  // unusable holds 2 of 3 and the request goes on with all three rules. Only 3 of 3 throws, with
  // the reasons joined.
  if (unusable.size() == rules.size()) throw ValueError("没有可用的抽题规则：" + str::join(unusable, "；"));
}

// The paper's options: the body's over the routes' defaults, the texts and
// positions checked first.
word_gen::ExamOptions paper_options(const Json& body, const std::string& stl, const std::string& title) {
  std::string subtitle = trimmed_text(body, "subtitle");
  std::string description = trimmed_text(body, "description");
  std::string answer_position = position(body, "answer_position", "after");
  std::string analysis_position = position(body, "analysis_position", "end");
  word_gen::ExamOptions o = word_gen::ExamOptions::from_json(body);
  // These assignments come after from_json so that the trimmed texts and canonical positions
  // replace whatever it took from the raw body.
  o.stl_path = stl;
  o.paper.title = title;
  o.paper.subtitle = std::move(subtitle);
  o.paper.description = std::move(description);
  o.paper.answer_position = std::move(answer_position);
  o.paper.analysis_position = std::move(analysis_position);
  // For save_mode "interactive" this may already create the temp folder, even if a check below
  // then refuses the request.
  o.output_dir = resolve_output_dir(body);
  // The worker holds the basket and the banks open: it never reads a
  // database as the paper's template.
  if (!o.paper.template_path.empty() && db::is_sqlite_file(o.paper.template_path))
    throw ValueError("模板不是 Word 文档（这是数据库文件）: " + o.paper.template_path);
  // Only an existing path that is no folder is refused; a folder that does not exist yet passes.
  std::error_code ec;
  if (!o.output_dir.empty() && fs::exists(o.output_dir, ec) && !fs::is_directory(o.output_dir, ec))
    throw ValueError("输出目录不是文件夹: " + o.output_dir);
  return o;
}

// The selection's options; recent_unused_days is read leniently here.
word_gen::SelectionOptions selection_options(const Json& body, const std::string& stl, const Json& rules) {
  // Works on a copy, as from_json must find the integer already in place: " 7 " or 7.9 in the body
  // becomes 7 before it is read. A missing member becomes 0.
  Json read = body;
  read["recent_unused_days"] = recent_unused_days_value(member_or(body, "recent_unused_days", 0));
  word_gen::SelectionOptions s = word_gen::SelectionOptions::from_json(read);
  s.stl_path = stl;
  s.rules = rules;
  return s;
}

}  // namespace

std::string get_exam_temp_dir() {
  fs::path dir = db::get_data_dir() / "data" / "exam_temp";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) log()->warn("无法创建组卷临时目录: {}", dir.string());
  // The path is returned even when the folder could not be created, so a caller can't take its
  // existence for granted.
  return dir.make_preferred().string();
}

std::string resolve_output_dir(const Json& body) {
  // A value that is not truthy falls through to the next choice instead of being used as a folder
  // name.
  if (body.contains("output_dir") && value::truthy(body["output_dir"])) return value::text_of(body["output_dir"]);
  if (body.contains("save_mode") && body["save_mode"].is_string() && body["save_mode"].get<std::string>() == "interactive") {
    return get_exam_temp_dir();
  }
  auto s = db::get_setting("exam_output_dir");
  return s ? *s : "";
}

int64_t recent_unused_days_value(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) throw ValueError("recent_unused_days 必须是整数");
    // Truncation goes toward zero on both sides: 2.7 gives 2 and -2.7 gives -2.
    return static_cast<int64_t>(std::trunc(d));
  }
  if (v.is_string()) {
    std::string t = unicode::strip(v.get<std::string>());
    // i is where the digits start. " +30 " strips to "+30", so i is 1 and the digits are "30"; a
    // lone "+" leaves i equal to the size and is refused.
    size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    bool ok = i < t.size();
    for (size_t k = i; k < t.size(); ++k) ok = ok && t[k] >= '0' && t[k] <= '9';
    // At most 15 digits, leading zeros included, which keeps std::stoll within the range of
    // int64_t.
    if (!ok || t.size() - i > 15) throw ValueError("recent_unused_days 必须是整数: " + v.get<std::string>());
    return std::stoll(t);
  }
  throw ValueError("recent_unused_days 的类型无效");
}

// The handlers are tried in order: a missing file is answered as a start failure, other OSErrors
// pass to the caller, and the remaining Errors are sorted by their message.
void ExamRoutes::queue_task(const std::string& task_type, const Json& params, double timeout_seconds,
                            const std::string& message) {
  // The row comes first because the worker is started with its id.
  Json row = db::add_task(task_type, params);
  std::string task_id = row.value("id", std::string());
  std::string status = row.value("status", std::string("pending"));
  try {
    launcher::spawn_worker({"--task-id", task_id}, timeout_seconds);
  } catch (const FileNotFoundError& e) {
    log()->error("Worker spawn failed for task {}: {}", task_id, e.what());
    return send_worker_start_failure(*this, e);
  } catch (const OSError&) {
    throw;
  } catch (const Error& e) {
    // rfind with position 0 is a prefix test. The branch depends on this wording, so the
    // launcher's message and this text must change together.
    if (std::string_view(e.what()).rfind("Worker process exited immediately", 0) != 0) throw;
    // On true the refusal has been answered, and a second response must not follow.
    if (answer_task_refusal(*this, task_id)) return;
    log()->error("Worker spawn failed for task {}: {}", task_id, e.what());
    return send_worker_start_failure(*this, e);
  }
  send_success(Json{{"task_id", task_id}, {"status", status}}, message);
}

void ExamRoutes::exam_compose(const RouteArgs&) {
  Json body = read_object_body();
  std::string title = trimmed_text(body, "title");
  if (title.empty()) return send_error("INVALID_PARAMETER", "缺少 title（试卷标题）", 400);
  check_name_length(title, "试卷标题");
  std::string stl = basket_of(*this, body, db::BasketUse::existing);
  std::error_code ec;
  // Also covers the active basket, which basket_of returns without a check. A paper can't be
  // composed from a basket that isn't there.
  if (!fs::exists(stl, ec)) return send_error("INVALID_PARAMETER", "试题篮文件不存在: " + stl, 400);
  Json p = paper_options(body, stl, title).to_json();
  auto_snapshot_if_needed(stl, "手动组卷前");
  queue_task("generate_exam", p, 300.0, "试卷生成任务已创建");
}

void ExamRoutes::exam_auto(const RouteArgs&) {
  Json body = read_object_body();
  std::string title = trimmed_text(body, "title");
  Json rules = member_or(body, "rules", Json::array());
  if (title.empty()) return send_error("INVALID_PARAMETER", "缺少 title（试卷标题）", 400);
  check_name_length(title, "试卷标题");
  if (!rules_ok(rules)) return send_error("INVALID_PARAMETER", "rules 必须是非空数组", 400);
  check_rule_items(rules);
  // Unlike exam_compose, the basket is asked for with the use "create" and its existence is not
  // tested.
  std::string stl = basket_of(*this, body, db::BasketUse::create);
  word_gen::ExamOptions options = paper_options(body, stl, title);
  // One task carries both the paper's and the selection's options, and gets 600 seconds where the
  // other two routes give 300.
  options.selection = selection_options(body, stl, rules);
  Json p = options.to_json();
  auto_snapshot_if_needed(stl, "自动组卷前");
  queue_task("auto_exam", p, 600.0, "自动组卷任务已创建");
}

// Selects questions without making a paper, so no title is needed and only the selection's options
// are sent.
void ExamRoutes::exam_auto_select(const RouteArgs&) {
  Json body = read_object_body();
  Json rules = member_or(body, "rules", Json::array());
  if (!rules_ok(rules)) return send_error("INVALID_PARAMETER", "rules 必须是非空数组", 400);
  check_rule_items(rules);
  std::string stl = basket_of(*this, body, db::BasketUse::create);
  Json p = selection_options(body, stl, rules).to_json();
  auto_snapshot_if_needed(stl, "抽题前");
  queue_task("auto_select", p, 300.0, "抽题任务已创建");
}

void ExamRoutes::exam_history(const RouteArgs&) {
  db::Basket basket(get_active_stl());
  // Starting from an array makes an empty history answer [] and not null.
  Json out = Json::array();
  for (auto& h : db::list_exam_history(basket, 50)) out.push_back(std::move(h));
  send_success(out);
}


}  // namespace larkspan::server::routes
