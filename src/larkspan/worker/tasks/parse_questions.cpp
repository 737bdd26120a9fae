#include "larkspan/worker/tasks/parse_questions.h"

#include <set>

#include "larkspan/common/crypto.h"
#include "larkspan/common/errors.h"
#include "larkspan/common/logging.h"
#include "larkspan/common/strings.h"
#include "larkspan/common/value.h"
#include "larkspan/db/bank_schema.h"
#include "larkspan/db/import_commits.h"
#include "larkspan/db/media.h"
#include "larkspan/db/questions.h"
#include "larkspan/db/store.h"
#include "larkspan/db/task_claim.h"
#include "larkspan/db/task_files.h"
#include "larkspan/db/tasks.h"
#include "larkspan/db/parsed_question_row.h"
#include "larkspan/opc/parse_entry.h"
#include "larkspan/opc/xml.h"
#include "larkspan/worker/tasks/question_template.h"
#include "larkspan/opc/fragment_text.h"
#include "larkspan/opc/linked_pictures.h"
#include "larkspan/worker/tasks/task_params.h"

namespace larkspan::worker::tasks::parse_questions {

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get_logger("larkspan.worker"); }


std::string text_param(const Json& params, const char* key, const std::string& fallback) {
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return fallback;
  return value::text_of(*it);
}

Json failure(const std::string& message, Json warnings = Json::array()) {
  Json r = Json::object();
  r["status"] = "error";
  r["message"] = message;
  r["imported_count"] = 0;
  r["duplicate_count"] = 0;
  r["error_count"] = 1;
  r["warnings"] = std::move(warnings);
  r["question_ids"] = Json::array();
  return r;
}

// The pictures a stored question names: each distinct relationship id of its
// fragments that binds through rels_map to a non-empty media file.
std::vector<db::QuestionMediaItem> media_items(const opc::ParsedQuestion& q, const opc::ParseResult& parsed) {
  std::vector<db::QuestionMediaItem> items;
  if (parsed.media_map.empty()) return items;
  std::vector<std::string> rids;
  const std::string& content = q.full_opc.empty() ? q.stem_opc : q.full_opc;
  for (const std::string* frag : {&content, &q.answer_opc, &q.analysis_opc}) {
    if (frag->empty()) continue;
    for (auto& rid : opc::extract_rids_from_opc(*frag)) rids.push_back(std::move(rid));
  }
  std::set<std::string> seen;
  for (const auto& rid : rids) {
    if (!seen.insert(rid).second) continue;
    auto name = opc::media_name_for_rid(rid, parsed.rels_map);
    if (!name) continue;
    const std::string* bytes = parsed.media_map.find(*name);
    if (!bytes || bytes->empty()) continue;
    items.push_back({rid, *name, *bytes});
  }
  return items;
}

// The failures for the summary: the first ten, then how many more.
std::string failure_list(const std::vector<std::string>& failures) {
  constexpr size_t kShown = 10;
  std::string out;
  for (size_t i = 0; i < failures.size() && i < kShown; ++i) out += (i ? "；" : "") + failures[i];
  if (failures.size() > kShown) out += "；另有 " + std::to_string(failures.size() - kShown) + " 条";
  return out;
}

}  // namespace

Json handle(const Json& task) {
  Json params = task_params(task);
  // The question routes queue the blank question template as a parse task.
  if (value::get_string(params, "action") == "generate_template") return generate_question_template_task(params);
  std::string word_open_xml = text_param(params, "word_open_xml", "");
  // The routes hand a document over in a file of its own, so that the task
  // row stays small; the file goes once read.
  if (std::string file = text_param(params, "word_open_xml_file", ""); !file.empty()) {
    try {
      word_open_xml = db::take_task_input(file);
    } catch (const std::exception& e) {
      return failure(std::string("无法读取待导入的文档: ") + e.what());
    }
  }
  std::string bank_path = text_param(params, "target_bank_path", "");
  bool strict_mode = value::truthy(value::get_or(params, "strict_mode", Json(false)));
  bool require_number = value::truthy(value::get_or(params, "require_number", Json(false)));
  std::string source_name = text_param(params, "source_name", "WordOpenXML");
  std::string task_id = task.is_object() && task.contains("id") ? value::text_of(task["id"]) : "";

  bool blank = true;
  for (char c : word_open_xml)
    if (!std::isspace(static_cast<unsigned char>(c))) blank = false;
  if (blank) return failure("word_open_xml is empty — no OPC XML Package content provided");
  if (bank_path.empty()) return failure("target_bank_path is required (the .lqbx file to import into)");

  log()->info("Parsing questions from OPC XML Package -> {}", bank_path);
  opc::ParseResult parsed;
  try {
    opc::FlatOpcOptions options;
    options.strict_mode = strict_mode;
    options.require_number = require_number;
    options.source_name = source_name;
    parsed = opc::parse_flat_opc(word_open_xml, options);
  } catch (const opc::XmlParseError& e) {
    log()->error("OPC XML parse error\n{}", e.what());
    return failure(std::string("OPC XML Package 格式无效，无法解析：") + e.what(),
                   Json::array({std::string("XML 解析错误：") + e.what()}));
  } catch (const std::exception& e) {
    log()->error("Parse failed with exception\n{}", e.what());
    return failure(std::string("题目解析异常：") + e.what());
  }

  // A document that cannot be read (not XML, no main part, no body, too
  // large, ...) yields no question: the task fails and says why.
  if (!parsed.errors.empty() && parsed.questions.empty()) {
    log()->error("Cannot read the document: {}", str::join(parsed.errors, "; "));
    Json r = failure("无法读取文档：" + str::join(parsed.errors, "；"), Json(parsed.warnings));
    r["errors"] = Json(parsed.errors);
    return r;
  }

  size_t total = parsed.questions.size();
  int64_t duplicates = 0;
  int64_t errors = 0;
  // Why each failed question was not stored, in order: "第 3 题（#3）：<reason>".
  std::vector<std::string> failures;
  Json ids = Json::array();
  std::vector<std::string> warnings = parsed.warnings;
  // The disk ran full: what was kept is said with the reason.
  bool disk_full = false;
  {
    // The task's own connection, closed when the import ends; opened (and the
    // bank created) even when no question was found.
    db::Bank bank = db::Bank::uncached(bank_path);
    // The bank's cached counts are refreshed once, after the last question,
    // and the questions are committed in runs, not one by one.
    db::CachedStatsBatch counts(bank.conn());
    db::ImportCommits commits(bank.conn());
    // Questions stored since the last commit that a failure took back are
    // not imported: they leave the list and count as errors.
    auto drop_lost = [&](const std::string& why) {
      if (is_disk_full(Error(why))) disk_full = true;
      const size_t lost = commits.take_lost();
      if (lost == 0) return;
      ids.erase(ids.end() - static_cast<std::ptrdiff_t>(lost), ids.end());
      errors += static_cast<int64_t>(lost);
      failures.push_back(std::to_string(lost) + " 题未能保存：" +
                         (is_disk_full(Error(why)) ? std::string(kDiskFullMessage) : why));
      log()->warn("{} imported questions were rolled back: {}", lost, why);
      warnings.push_back(std::to_string(lost) + " 题未能保存（写入题库失败）：" + why);
    };
    // Each run's commit writes how many questions the task has stored so
    // far into the bank with them: a worker killed midway leaves exactly
    // those in the bank, and the failure mark of its task says how many.
    if (!task_id.empty()) commits.count_for_task(task_id);
    for (size_t i = 0; i < total; ++i) {
      const opc::ParsedQuestion& q = parsed.questions[i];
      drop_lost("the transaction was rolled back");
      try {
        commits.next();
      } catch (const std::exception& e) {
        if (is_disk_full(e)) disk_full = true;
        drop_lost(e.what());
        ++errors;
        failures.push_back("第 " + std::to_string(i + 1) + " 题" + (q.number.empty() ? "" : "（#" + q.number + "）") + "：" +
                           (is_disk_full(e) ? std::string(kDiskFullMessage) : std::string(e.what())));
        log()->warn("Failed to import question #{}: {}", q.number, e.what());
        if (disk_full) {
          // No later run can be committed either: stop, and count them.
          errors += static_cast<int64_t>(total - i - 1);
          failures.push_back("磁盘空间不足，其后 " + std::to_string(total - i - 1) + " 题未导入");
          break;
        }
        continue;
      }
      // Progress is advisory: a report that cannot be written is logged and
      // the question is imported all the same.
      if ((i + 1) % 5 == 0 || i + 1 == total) {
        auto progress = static_cast<int64_t>(static_cast<double>(i + 1) / static_cast<double>(std::max<size_t>(total, 1)) * 100.0);
        try {
          db::update_task_progress(task_id, progress,
                                   "Importing " + std::to_string(i + 1) + "/" + std::to_string(total) + "...");
        } catch (const std::exception& e) {
          log()->warn("Failed to report progress for question #{}: {}", q.number, e.what());
        }
      }
      std::string question_id;
      try {
        std::string hash = sha256_hex(q.full_opc.empty() ? q.stem_opc : q.full_opc);
        if (db::check_hash_exists(bank, "", hash)) {
          ++duplicates;
          log()->debug("Skipping duplicate question #{}", q.number);
          continue;
        }
        db::NewQuestion row = db::new_question_from(q, "parser");
        row.hash_value = hash;
        Json stored = db::add_question(bank, row);
        question_id = stored.value("id", "");
        ids.push_back(question_id);
        commits.stored();
      } catch (const std::exception& e) {
        ++errors;
        log()->warn("Failed to import question #{}: {}", q.number, e.what());
        const bool full = is_disk_full(e);
        if (full) disk_full = true;
        failures.push_back("第 " + std::to_string(i + 1) + " 题" + (q.number.empty() ? "" : "（#" + q.number + "）") + "：" +
                           (full ? std::string(kDiskFullMessage) : std::string(e.what())));
        if (full) {
          // No later question can be stored either: stop, and count them.
          errors += static_cast<int64_t>(total - i - 1);
          failures.push_back("磁盘空间不足，其后 " + std::to_string(total - i - 1) + " 题未导入");
          break;
        }
        continue;
      }
      try {
        auto items = media_items(q, parsed);
        if (!items.empty()) db::add_question_media_batch(bank, question_id, items);
        // The pictures the question shows that the document did not hold.
        std::set<std::string> shown;
        for (const std::string* f : {&q.full_opc, &q.stem_opc, &q.answer_opc, &q.analysis_opc})
          for (std::string& id : opc::picture_relationship_ids(*f)) shown.insert(std::move(id));
        for (const auto& item : items) shown.erase(item.rid);
        if (!shown.empty())
          warnings.push_back("第 " + std::to_string(i + 1) + " 题" + (q.number.empty() ? "" : "（#" + q.number + "）") +
                             "有 " + std::to_string(shown.size()) + " 张图片未能保存（文档中没有其图片数据）");
      } catch (const std::exception& e) {
        log()->warn("Failed to import question #{}: {}", q.number, e.what());
        warnings.push_back("第 " + std::to_string(i + 1) + " 题（#" + q.number + "）已导入，但其图片未能保存：" +
                           e.what());
      }
    }
    try {
      commits.commit();
    } catch (const std::exception& e) {
      drop_lost(e.what());
    }
    drop_lost("the transaction was rolled back");
    if (disk_full) {
      // The log of the run that could not be committed holds the last room
      // of the disk: given back, so that the task's result can be written.
      try {
        bank.conn().query("PRAGMA wal_checkpoint(TRUNCATE)");
      } catch (const std::exception& e) {
        log()->warn("Failed to give back the bank's log after a full disk: {}", e.what());
      }
    }
  }

  std::string summary = "Parsed: OPC XML Package (" + source_name + "); Total found: " + std::to_string(total) +
                        "; Imported: " + std::to_string(ids.size()) +
                        "; Duplicates skipped: " + std::to_string(duplicates);
  if (errors > 0) summary += "; 导入失败 " + std::to_string(errors) + " 题: " + failure_list(failures);
  if (!warnings.empty()) summary += "; Warnings: " + std::to_string(warnings.size());
  if (disk_full) summary += "; " + db::disk_full_outcome_message(static_cast<int64_t>(ids.size()), false);

  Json r = Json::object();
  r["status"] = "done";
  r["message"] = summary;
  r["imported_count"] = ids.size();
  r["duplicate_count"] = duplicates;
  r["error_count"] = errors;
  r["warnings"] = Json(warnings);
  Json all_errors = Json(parsed.errors);
  for (auto& f : failures) all_errors.push_back(std::move(f));
  r["errors"] = std::move(all_errors);
  r["question_ids"] = std::move(ids);
  return r;
}

}  // namespace larkspan::worker::tasks::parse_questions
