/*
 * Turns the questions of a basket into a Word paper, either from the basket as it stands or after
 * filling it by selection rules. Both handlers take the same path: read the basket rows, build
 * question items and usage groups from them in one pass, cache the pictures, write the paper under
 * the exam lock, then record usage. Usage comes last because a failed paper must leave none. The
 * rule-driven handler also derives points from the scores stored in the basket and maps the
 * writer's percentages onto the upper half of the progress range.
 */
#include "larkspan/worker/tasks/generate_exam.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "larkspan/common/errors.h"
#include "larkspan/common/logging.h"
#include "larkspan/common/time.h"
#include "larkspan/common/unicode.h"
#include "larkspan/common/value.h"
#include "larkspan/db/bank.h"
#include "larkspan/db/basket.h"
#include "larkspan/db/store_file_check.h"
#include "larkspan/db/tasks.h"
#include "larkspan/db/usage.h"
#include "larkspan/word_gen/exam_options.h"
#include "larkspan/word_gen/exam_paper.h"
#include "larkspan/worker/exam_lock.h"
#include "larkspan/worker/tasks/auto_select.h"
#include "larkspan/worker/tasks/generate_exam_internal.h"
#include "larkspan/db/exam_settings.h"
#include "larkspan/worker/tasks/task_params.h"

namespace larkspan::worker::tasks::generate_exam {
namespace fs = std::filesystem;
namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = logging::get_logger("larkspan.worker");
  return log;
}


// Writes progress values that changed since the last one; failures are
// ignored. `mapped` turns the writer's percentage into the row's value.
// The writer reports every percent; the row is written at most every
// kMinInterval (the first value at once), and a value held back meanwhile is
// written by flush(), which the task calls when the writer returns, so the
// row always ends on the writer's last value and message.
struct ProgressWriter {
  static constexpr std::chrono::milliseconds kMinInterval{200};
  // The struct is filled by position as an aggregate, so task_id must stay the first member and
  // mapped the second.
  std::string task_id;
  std::function<int(int)> mapped = [](int p) { return p; };
  // Starts below the percentage range, so a first value of 0 still counts as a change.
  int last = -1;
  std::optional<std::chrono::steady_clock::time_point> written_at{};
  std::optional<std::pair<int, std::string>> held{};

  void operator()(int pct, const std::string& msg) {
    int v = mapped(pct);
    // The comparison is on the mapped value alone: a new message at an unchanged value is dropped.
    if (v == last) return;
    // Set for held values too, so a repeat of a held value returns early and the first message for
    // it is kept.
    last = v;
    auto now = std::chrono::steady_clock::now();
    // With values 10 at 0 ms, 11 at 50 ms, 12 at 120 ms and 13 at 210 ms, 10 is written, 11 is
    // held, 12 replaces it, and 13 is written and clears the held value.
    if (written_at && now - *written_at < kMinInterval) {
      held.emplace(v, msg);
      return;
    }
    write(v, msg, now);
  }
  void flush() {
    if (!held) return;
    auto [v, msg] = std::move(*held);
    write(v, msg, std::chrono::steady_clock::now());
  }
  void write(int v, const std::string& msg, std::chrono::steady_clock::time_point now) {
    // Cleared before writing, or a later flush would put an older value over the newer one.
    held.reset();
    // Set before the attempt, so a failing database is also tried no more than once per interval
    // from operator().
    written_at = now;
    try {
      db::update_task_progress(task_id, v, msg);
    } catch (...) {
    }
  }
};

Json error_result(const std::string& message) { return Json{{"status", "error"}, {"message", message}}; }

// Writes the paper under the exam lock. While waiting for the lock the row is
// touched every minute (`queued_progress`), so the status route never takes a
// waiting task for a dead one. A generated name never replaces a file: the
// paper is published under the first free numbered form of it.
word_gen::GenerateResult write_under_lock(std::vector<word_gen::QuestionItem>& q_items, const fs::path& output,
                                          bool generated_name, const word_gen::ExamConfig& config,
                                          const std::string& task_id, int queued_progress, ProgressWriter& progress,
                                          const word_gen::QuestionMediaCache& cache, fs::path& target) {
  // The lock is held until this function returns, which covers the writing and the last flush. An
  // exception in the waiting callback is swallowed, so a failed touch of the row does not end the
  // wait.
  ExamGenerationLock lock(kLockTimeout, [&] {
    try {
      db::update_task_progress(task_id, queued_progress, "排队等待其他组卷任务完成…");
    } catch (...) {
    }
  });
  try {
    word_gen::GenerateResult gen = word_gen::generate_exam_paper(
        q_items, output.string(), config, {}, [&](int pct, const std::string& msg) { progress(pct, msg); }, cache,
        generated_name);
    progress.flush();
    // The writer may have published under another name than the one asked for, so its path is
    // preferred. After a failure the requested path stands, which gives the caller's error message
    // something to show.
    target = gen.success && !gen.output_path.empty() ? fs::path(gen.output_path) : output;
    return gen;
  } catch (...) {
    // Flushed on this path as well, so the row shows how far the writer came before the exception
    // went on to the caller.
    progress.flush();
    throw;
  }
}

}  // namespace

std::string detail::file_stem(const std::string& title) {
  std::string out;
  for (char32_t cp : unicode::to_u32(title)) {
    std::string cat = unicode::category(cp);
    bool keep = cat == "Lu" || cat == "Ll" || cat == "Lt" || cat == "Lm" || cat == "Lo" || cat == "Nd" || cat == "Nl" ||
                cat == "No" || cp == ' ' || cp == '_' || cp == '-';
    if (keep) unicode::append_utf8(out, cp);
  }
  std::string trimmed = out;
  size_t b = trimmed.find_first_not_of(' '), e = trimmed.find_last_not_of(' ');
  trimmed = b == std::string::npos ? "" : trimmed.substr(b, e - b + 1);
  return trimmed.empty() ? "exam" : trimmed;
}

// An explicit path is returned unchanged, with no extension added. Otherwise the folder is the
// given one, then the basket's own, then the current one. The name has the time down to the
// second, so two tasks with one title in the same second get the same path; the generated_name
// flag passed to the writer deals with that.
fs::path detail::decide_output(const word_gen::ExamOptions& options) {
  std::string explicit_path = options.output_path.value_or("");
  if (!explicit_path.empty()) return explicit_path;
  std::string dir = options.output_dir;
  if (dir.empty()) dir = fs::path(options.stl_path).parent_path().string();
  if (dir.empty()) dir = ".";
  return fs::path(dir) / (detail::file_stem(options.paper.title) + local_time_format("_%Y%m%d_%H%M%S") + ".docx");
}

void detail::create_output_folder(const fs::path& output) {
  fs::path folder = output.parent_path();
  // A bare file name has no parent path, so there is nothing to create. Existing folders are no
  // error; a real failure throws filesystem_error, which both handlers turn into an error reply.
  if (!folder.empty()) fs::create_directories(folder);
}

std::string detail::list_notation(const std::vector<std::string>& texts) { return value::display_text(Json(texts)); }

// Builds the writer's items in basket order and, in the same pass, groups question ids by source
// bank for record_usage. usage_groups is reset first, so whatever the caller had in it is lost.
std::vector<word_gen::QuestionItem> detail::question_items(const std::vector<Json>& items, Json& usage_groups) {
  std::vector<word_gen::QuestionItem> out;
  usage_groups = Json::object();
  for (size_t i = 0; i < items.size(); ++i) {
    const Json& it = items[i];
    word_gen::QuestionItem q;
    q.id = value::get_string(it, "id");
    // A row without an id is named by its position, such as "bi_0" for the first. point_maps uses
    // the same form as its last fallback, so keep the two alike.
    if (q.id.empty()) q.id = "bi_" + std::to_string(i);
    q.question_id = value::get_string(it, "question_id");
    q.source_db = value::get_string(it, "source_db");
    q.question_type = value::get_string(it, "question_type");
    // A missing sort order, or one that does not read as an integer, becomes 0.
    q.sort_order = it.contains("sort_order") ? value::try_int(it["sort_order"]).value_or(0) : 0;
    q.stem_opc = value::get_string(it, "content_opc");
    q.answer_opc = value::get_string(it, "answer_opc");
    q.analysis_opc = value::get_string(it, "analysis_opc");
    // Usage needs both the bank and the question id. A row lacking either is still printed but
    // leaves no usage record. The first push_back for a bank turns its new null entry into an
    // array.
    if (!q.source_db.empty() && !q.question_id.empty()) {
      usage_groups[q.source_db].push_back(Json{{"question_id", q.question_id}});
    }
    out.push_back(std::move(q));
  }
  return out;
}

// A source bank deleted since its questions went into the basket is skipped:
// it is opened only if it exists, so recording never makes it again (an
// empty bank would come back into the bank list).
int64_t detail::record_usage(const Json& usage_groups, const std::string& title, const std::string& stl_path) {
  int64_t total = 0;
  for (auto it = usage_groups.begin(); it != usage_groups.end(); ++it) {
    // The try is inside the loop, so one bank that fails does not keep the others from being
    // recorded. The paper already exists at this point; these failures are logged and lower the
    // returned total, but do not fail the task.
    try {
      db::Bank bank = db::Bank::uncached(it.key(), db::Bank::Open::existing);
      total += db::add_question_usage_batch(bank, it.value(), title, stl_path);
    } catch (const FileNotFoundError&) {
      logger()->warn("源题库已不存在，未记录其 {} 道题的使用: {}", it.value().size(), it.key());
    } catch (const std::exception& e) {
      logger()->debug("Failed to write batch usage for {} ({} records): {}", it.key(), it.value().size(), e.what());
    }
  }
  return total;
}

// Maps question types to points, with the first usable rule for a key winning: two rules for 选择题
// with 3 and then 5 points give choice 3. 简答题 and 解答题 share the key essay, so they compete as
// well. A type outside the table keeps its own label as the key. Rules that are not an array give
// an empty object.
Json detail::build_scores_from_rules(const Json& rules) {
  static const std::map<std::string, std::string> kCnToEn = {
      {"选择题", "choice"}, {"填空题", "fill"}, {"判断题", "judge"}, {"计算题", "calculate"},
      {"证明题", "proof"},  {"简答题", "essay"}, {"解答题", "essay"},
  };
  Json scores = Json::object();
  if (!rules.is_array()) return scores;
  for (const auto& rule : rules) {
    std::string label = unicode::strip(value::get_string(rule, "question_type"));
    Json raw = value::get_or(rule, "score_per_question", Json(0));
    // Checked before the conversion, so a rule without a type is passed over even if its points
    // are not a number.
    if (label.empty()) continue;
    double points = value::to_float(raw, "score_per_question");
    if (!(points > 0) || !std::isfinite(points)) continue;
    auto k = kCnToEn.find(label);
    std::string key = k != kCnToEn.end() ? k->second : label;
    // Comes after the conversion on purpose of order: a later rule for a known key has its points
    // checked too, and bad ones still throw.
    if (scores.contains(key)) continue;
    // Points keep their fraction (2.5 stays 2.5); whole numbers stay integers.
    if (points == std::floor(points) && std::fabs(points) < 9e15) scores[key] = static_cast<int64_t>(points);
    else scores[key] = points;
  }
  return scores;
}

namespace {

// Points as the paper writes them: a whole number as an integer (3, not 3.0).
Json points_json(double points) {
  // Zero, negative and non-finite values all become the integer 0.
  if (!std::isfinite(points) || points <= 0) return 0;
  if (points == std::floor(points) && points < 9e15) return static_cast<int64_t>(points);
  return points;
}

}  // namespace

// Gives one value per type where a section's questions agree, and values per question where they
// differ. Two choice questions at 3 points give scores choice 3. Fill questions q1 at 2 and q2 at
// 2.5 give scores fill 0 plus per-question entries q1 2 and q2 2.5.
detail::PointMaps detail::point_maps(const std::vector<Json>& items) {
  // Sections as the writer forms them: by type, an empty type with "unknown".
  struct Section {
    // Holds the types as the rows spell them, since an empty type and a literal "unknown" fall
    // into one section and both need an entry in scores.
    std::set<std::string> types;
    std::vector<std::pair<std::string, double>> questions;  // (question key, points)
  };
  std::map<std::string, Section> sections;
  for (size_t i = 0; i < items.size(); ++i) {
    const Json& it = items[i];
    std::string type = value::get_string(it, "question_type");
    std::string key = value::get_string(it, "question_id");
    // Without a question id the key falls back to the row id, then to the position, the same
    // values question_items puts into the item's id.
    if (key.empty()) key = value::get_string(it, "id");
    if (key.empty()) key = "bi_" + std::to_string(i);
    double points = 0;
    // A score that is missing or not a number leaves 0; negative and non-finite ones are brought
    // to 0 just below.
    if (auto s = it.find("score"); s != it.end() && s->is_number()) points = s->get<double>();
    if (!std::isfinite(points) || points < 0) points = 0;
    Section& sec = sections[type.empty() ? "unknown" : type];
    sec.types.insert(type);
    sec.questions.emplace_back(key, points);
  }
  PointMaps out;
  for (const auto& [name, sec] : sections) {
    // A section is created together with its first question, so front() exists. The comparison is
    // exact, so 2 and 2.5 count as different.
    bool shared = std::all_of(sec.questions.begin(), sec.questions.end(),
                              [&](const auto& q) { return q.second == sec.questions.front().second; });
    Json type_points = shared ? points_json(sec.questions.front().second) : Json(0);
    for (const auto& type : sec.types) out.scores[type] = type_points;
    if (shared) continue;
    for (const auto& [key, points] : sec.questions) {
      // A question without points in a mixed section gets no entry of its own; its type's entry is
      // 0 there.
      if (points > 0) out.per_question_scores[key] = points_json(points);
    }
  }
  return out;
}

Json handle(const Json& task) {
  const auto options = word_gen::ExamOptions::from_json(task_params(task), word_gen::ExamOptions::stored_defaults("Exam"));
  const std::string& stl_path = options.stl_path;
  const std::string& title = options.paper.title;
  std::error_code ec;
  // The error_code overload makes an unreadable path count as no file instead of throwing.
  if (stl_path.empty() || !fs::is_regular_file(stl_path, ec)) {
    return Json{{"status", "error"}, {"message", "Basket file not found: " + stl_path}, {"output_path", ""}, {"question_count", 0}};
  }
  // Opening it as a basket would give any other file the basket tables.
  try {
    if (db::check_basket_path(stl_path) != db::StoreFile::store) throw ValueError("Basket is empty: " + stl_path);
  } catch (const ValueError& e) {
    return Json{{"status", "error"}, {"message", e.what()}, {"output_path", ""}, {"question_count", 0}};
  }
  // Taken from the options, because output is filled in either way and no longer shows whether the
  // name was chosen by the user.
  bool generated_name = options.output_path.value_or("").empty();
  fs::path output = detail::decide_output(options);
  try {
    detail::create_output_folder(output);
  } catch (const fs::filesystem_error& e) {
    return Json{{"status", "error"},
                {"message", "无法写入试卷目录: " + output.parent_path().string() + "（" + e.code().message() + "）"},
                {"output_path", ""},
                {"question_count", 0}};
  }
  logger()->info("Generating exam from basket: {} -> {}", stl_path, output.string());
  try {
    auto items = db::list_basket_items(stl_path);
    if (items.empty()) {
      return Json{{"status", "error"}, {"message", "Basket is empty: " + stl_path}, {"output_path", output.string()}, {"question_count", 0}};
    }
    std::string task_id = task.at("id").get<std::string>();
    // Unlike the queue notice further down, this write is not shielded: if it throws, the outer
    // catch ends the task with an error reply.
    db::update_task_progress(task_id, 0, "准备 " + std::to_string(items.size()) + " 道题目...");
    Json usage_groups;
    auto q_items = detail::question_items(items, usage_groups);
    // Needs the finished q_items, and runs before the lock is taken, so gathering pictures does
    // not hold up other papers.
    auto cache = word_gen::build_question_media_cache(q_items, stl_path);

    word_gen::ExamConfig config = options.paper;
    config.created_by = "worker";

    try {
      db::update_task_progress(task_id, 1, "排队等待其他组卷任务完成…");
    } catch (...) {
    }
    ProgressWriter progress{task_id};
    fs::path target;
    word_gen::GenerateResult gen =
        write_under_lock(q_items, output, generated_name, config, task_id, 1, progress, cache, target);
    if (!gen.success) {
      // No paper, no usage; and the message says it failed.
      return Json{{"status", "error"},
                  {"message", "Exam generation failed: " + target.string() + ". Errors: " + detail::list_notation(gen.errors)},
                  {"output_path", gen.output_path},
                  {"question_count", gen.total_questions}};
    }
    // Reached after a successful paper, so a failed attempt does not count as use of its
    // questions.
    int64_t usage = detail::record_usage(usage_groups, title, stl_path);
    std::string message = "Exam generated: " + target.string();
    if (!gen.warnings.empty()) message += " (" + std::to_string(gen.warnings.size()) + " warnings)";
    Json result = Json::object();
    result["status"] = "done";
    result["message"] = message;
    result["output_path"] = gen.output_path;
    result["question_count"] = gen.total_questions;
    result["media_files_copied"] = gen.media_files_copied;
    result["dead_rids_count"] = gen.dead_rids_count;
    result["usage_records_written"] = usage;
    result["warnings"] = gen.warnings;
    return result;
  } catch (const std::exception& e) {
    logger()->error("Exam generation failed\n{}", e.what());
    return Json{{"status", "error"},
                {"message", std::string("Generation exception: ") + e.what()},
                {"output_path", output.string()},
                {"question_count", 0}};
  }
}

// Runs in fixed steps: check the rules, let auto_select refill the basket, read the basket back,
// write the paper, record usage. The selection's outcome is carried into the reply, and its
// shortages are added to the writer's warnings.
Json handle_auto_exam(const Json& task) {
  Json params = task_params(task);
  const auto options = word_gen::ExamOptions::from_json(params, word_gen::ExamOptions::stored_defaults("未命名试卷"));
  const std::string& stl_path = options.stl_path;
  const std::string& title = options.paper.title;
  Json rules = value::get_or(params, "rules", Json::array());
  logger()->info("Auto exam: {} rules → {}", rules.is_array() ? rules.size() : 0, title);
  if (stl_path.empty() || !value::truthy(rules)) return error_result("缺少 stl_path 或 rules 参数");
  // A rule whose points are no number fails the task here, before the
  // selection empties the basket.
  detail::build_scores_from_rules(rules);

  std::string task_id = task.at("id").get<std::string>();
  db::update_task_progress(task_id, 10, "正在自动抽取题目...");
  Json selection = auto_select::handle(Json{{"id", task_id}, {"params", task.value("params", std::string("{}"))}});
  // A missing or unreadable count becomes 0, and the next check treats 0 as a failed selection
  // even when the status is "done".
  int64_t selected = selection.contains("selected_count") ? value::try_int(selection["selected_count"]).value_or(0) : 0;
  if (selection.value("status", "") != "done" || selected == 0) {
    Json r = error_result("自动抽题失败: " + (selection.contains("message") ? value::text_of(selection["message"]) : "未知错误"));
    r["select_result"] = selection;
    return r;
  }
  db::update_task_progress(task_id, 50, "已抽取 " + std::to_string(selected) + " 题，正在生成试卷...");
  // Must follow the selection, which replaces the basket's contents. The paper is built from these
  // rows, not from the ids in the selection reply.
  auto items = db::list_basket_items(stl_path);
  if (items.empty()) return error_result("试题篮为空，无法生成试卷");
  Json usage_groups;
  auto q_items = detail::question_items(items, usage_groups);

  // Each question has the points of the rule that drew it, which the
  // selection stored with it in the basket; no template here.
  word_gen::ExamConfig config = options.paper;
  detail::PointMaps points = detail::point_maps(items);
  config.scores = std::move(points.scores);
  config.per_question_scores = std::move(points.per_question_scores);
  config.template_path.clear();
  auto cache = word_gen::build_question_media_cache(q_items, stl_path);

  bool generated_name = options.output_path.value_or("").empty();
  fs::path output = detail::decide_output(options);
  try {
    detail::create_output_folder(output);
  } catch (const fs::filesystem_error& e) {
    return Json{{"status", "error"},
                {"message", "无法写入试卷目录: " + output.parent_path().string() + "（" + e.code().message() + "）"},
                {"output_path", output.string()},
                {"selected_count", selected}};
  }
  try {
    db::update_task_progress(task_id, 50, "排队等待其他组卷任务完成…");
  } catch (...) {
  }
  // Maps the writer's 0 to 100 onto 50 to 100, cutting off fractions: 40 and 41 both give 70, so
  // the second is dropped as unchanged.
  ProgressWriter progress{task_id, [](int p) { return 50 + static_cast<int>(p * 0.5); }};
  fs::path target;
  word_gen::GenerateResult gen =
      write_under_lock(q_items, output, generated_name, config, task_id, 50, progress, cache, target);
  if (!gen.success) {
    return Json{{"status", "error"},
                {"message", "试卷生成失败: " + detail::list_notation(gen.errors)},
                {"output_path", gen.output_path},
                {"selected_count", selected},
                {"warnings", gen.warnings}};
  }
  // The paper is already written here, so a failed progress update must not lose the result.
  try {
    db::update_task_progress(task_id, 95, "正在记录使用记录...");
  } catch (...) {
  }
  int64_t usage = detail::record_usage(usage_groups, title, stl_path);
  std::vector<std::string> warnings = gen.warnings;
  if (selection.contains("rule_warnings") && selection["rule_warnings"].is_array()) {
    for (const auto& w : selection["rule_warnings"]) {
      const std::string taken = auto_select::taken_by_text(w);
      // The record is const, so operator[] cannot add a missing key: each record must carry all
      // the keys read here. A rule wanting 5 and getting 3 reads 需 5 题，实际抽到 3 题（缺 2 题）, with the
      // text about earlier rules added inside the last brackets when there is some.
      warnings.push_back("规则 " + value::text_of(w["rule_index"]) + "（" + value::text_of(w["db"]) + "/" +
                         value::text_of(w["question_type"]) + "）候选不足：需 " + value::text_of(w["expected"]) +
                         " 题，实际抽到 " + value::text_of(w["actual"]) + " 题（缺 " + value::text_of(w["shortage"]) + " 题" +
                         (taken.empty() ? "" : "；" + taken) + "）");
    }
  }
  Json result = Json::object();
  result["status"] = "done";
  result["message"] = selection.contains("message") ? selection["message"]
                                                    : Json("自动组卷完成：" + std::to_string(selected) + " 题 → " + gen.output_path);
  result["output_path"] = gen.output_path;
  result["question_count"] = gen.total_questions;
  result["selected_count"] = selected;
  result["selected_ids"] = selection.contains("selected_ids") ? selection["selected_ids"] : Json::array();
  result["usage_records_written"] = usage;
  // No warnings gives null here, while handle replies with an empty array, so readers of both
  // replies must accept either form.
  result["warnings"] = warnings.empty() ? Json() : Json(warnings);
  result["rule_warnings"] = selection.contains("rule_warnings") ? selection["rule_warnings"] : Json();
  result["media_files_copied"] = gen.media_files_copied;
  result["dead_rids_count"] = gen.dead_rids_count;
  return result;
}

}  // namespace larkspan::worker::tasks::generate_exam
