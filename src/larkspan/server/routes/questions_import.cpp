// The add-in's batch import, the images of imported questions, the Word
// import and preview tasks and the wait for a worker task.
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "larkspan/common/crypto.h"
#include "larkspan/common/errors.h"
#include "larkspan/common/logging.h"
#include "larkspan/common/regex.h"
#include "larkspan/common/strings.h"
#include "larkspan/common/unicode.h"
#include "larkspan/common/value.h"
#include "larkspan/db/bank_schema.h"
#include "larkspan/db/file_head.h"
#include "larkspan/db/import_commits.h"
#include "larkspan/db/kp_tree.h"
#include "larkspan/db/media.h"
#include "larkspan/db/question_duplicates.h"
#include "larkspan/db/questions.h"
#include "larkspan/db/store.h"
#include "larkspan/db/task_files.h"
#include "larkspan/db/tasks.h"
#include "larkspan/launcher/worker_launcher.h"
#include "larkspan/server/routes/questions.h"
#include "larkspan/server/routes/knowledge_names.h"
#include "larkspan/server/routes/task_start.h"
#include "larkspan/opc/fragment_text.h"
#include "larkspan/opc/linked_pictures.h"

namespace larkspan::server::routes {

namespace fs = std::filesystem;

namespace {

// A kept preview's questions as the page sends them for an import: the
// members the import reads, text left out where it is empty (an empty type
// or difficulty is stored as none).
Json lean_preview_questions(Json questions) {
  static const char* const kKeys[] = {"number", "stem_opc", "answer_opc", "analysis_opc", "full_opc",
                                      "knowledge_point_ids", "chapter_id", "knowledge_text", "answer_text",
                                      "analysis_text", "question_type", "difficulty", "tags"};
  Json out = Json::array();
  if (!questions.is_array()) return out;
  for (Json& q : questions) {
    if (!q.is_object()) {
      out.push_back(std::move(q));
      continue;
    }
    Json lean = Json::object();
    for (const char* key : kKeys) {
      auto it = q.find(key);
      if (it == q.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty())) continue;
      lean[key] = std::move(*it);
    }
    out.push_back(std::move(lean));
  }
  return out;
}

std::shared_ptr<spdlog::logger> log() { return logging::get_logger("larkspan.server"); }

// The preview waits this much longer than the worker may run, so that its
// last read finds the worker's own result or the launcher's time-out row.
constexpr double kPreviewWorkerTimeout = 300.0;
constexpr double kPreviewWaitMargin = 5.0;

std::string member_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (!value::truthy(*it)) return "";
  throw ValueError(std::string(key) + " 必须是文本");
}

// One item of a direct import, checked before anything is written: every
// member the import or the add-in's other import form reads has its type, and
// the item has content of its own (an empty question is never stored).
void check_import_item(const Json& item, size_t index) {
  if (!item.is_object()) throw ValueError("questions 的每一项必须是 JSON 对象");
  const std::string at = "第 " + std::to_string(index + 1) + " 题的 ";
  for (const char* key : {"content_opc", "content", "content_html", "preview", "answer", "type", "stem_opc",
                          "answer_opc", "analysis_opc", "full_opc", "analysis"}) {
    auto it = item.find(key);
    if (it != item.end() && !it->is_null() && !it->is_string()) throw ValueError(at + key + " 必须是文本");
  }
  if (auto it = item.find("difficulty"); it != item.end() && !it->is_null() && !it->is_number() && !it->is_string())
    throw ValueError(at + "difficulty 必须是数字或文本");
  if (auto it = item.find("knowledge_point_ids"); it != item.end() && !it->is_null() && !it->is_array())
    throw ValueError(at + "knowledge_point_ids 必须是列表");
  if (member_text(item, "content_opc").empty() && member_text(item, "content").empty())
    throw ValueError("第 " + std::to_string(index + 1) + " 题缺少内容 (content_opc)");
}

std::string list_repr(const std::vector<std::string>& items, size_t max = std::string::npos) {
  std::string out = "[";
  for (size_t i = 0; i < items.size() && i < max; ++i) {
    if (i) out += ", ";
    out += "'" + items[i] + "'";
  }
  return out + "]";
}

template <class M>
std::vector<std::string> first_keys(const M& m, size_t n = 10) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) {
    if (out.size() == n) break;
    out.push_back(k);
  }
  return out;
}

std::string fmt_kb(size_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1024.0);
  return buf;
}

size_t total_bytes(const std::map<std::string, std::string>& m) {
  size_t n = 0;
  for (const auto& [k, v] : m) n += v.size();
  return n;
}

// Queues a task and starts its worker. On a start failure the error answer is
// sent and no value returned.
std::optional<Json> queue_task(RequestContext& h, const std::string& type, const Json& params, double timeout,
                               bool preview, launcher::WorkerProcess* worker = nullptr) {
  Json row = db::add_task(type, params);
  std::string task_id = row.value("id", std::string());
  try {
    launcher::WorkerProcess proc = launcher::spawn_worker({"--task-id", task_id}, timeout);
    if (worker) *worker = std::move(proc);
  } catch (const FileNotFoundError& e) {
    if (preview) log()->error("Worker 启动失败（parse_docx_preview）: {}", e.what());
    else log()->error("Worker spawn failed for task {}: {}", task_id, e.what());
    send_worker_start_failure(h, e);
    return std::nullopt;
  } catch (const OSError&) {
    throw;
  } catch (const Error& e) {
    if (answer_task_refusal(h, task_id)) return std::nullopt;
    if (preview) log()->error("Worker 启动失败（parse_docx_preview）: {}", e.what());
    else log()->error("Worker spawn failed for task {}: {}", task_id, e.what());
    send_worker_start_failure(h, e);
    return std::nullopt;
  }
  return row;
}

}  // namespace

std::vector<std::pair<std::string, std::optional<std::string>>> match_knowledge_parts(const Json& name_map,
                                                                                      const std::string& text) {
  static const Regex sep(R"([;,；，]\s*)");
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  if (text.empty()) return out;
  const bool any_names = name_map.is_object() && !name_map.empty();
  for (const auto& raw : sep.split(text)) {
    std::string part = unicode::strip(raw);
    if (part.empty()) continue;
    std::optional<std::string> id;
    if (any_names) {
      auto exact = name_map.find(part);
      if (exact != name_map.end() && exact->is_string() && !exact->get<std::string>().empty()) {
        id = exact->get<std::string>();
      } else {
        for (auto it = name_map.begin(); it != name_map.end(); ++it) {
          const std::string& name = it.key();
          if (str::contains(name, part) || str::contains(part, name)) {
            id = value::text_of(it.value());
            break;
          }
        }
      }
    }
    out.emplace_back(std::move(part), std::move(id));
  }
  return out;
}

std::vector<std::string> match_knowledge_names(const Json& name_map, const std::string& text) {
  std::vector<std::string> out;
  if (!name_map.is_object() || name_map.empty()) return out;
  for (auto& [part, id] : match_knowledge_parts(name_map, text))
    if (id) out.push_back(std::move(*id));
  return out;
}

// ---- waiting for a worker task ---------------------------------------------

namespace {

// Waits for the end of the task's worker (when given), then reads the row
// with `read` every `poll_seconds` until `ended` says the read row is done
// or error or the time-out passes; then reads once more.
template <class Read, class Ended>
auto wait_task_end(const std::string& task_id, double timeout, double poll_seconds,
                   const launcher::WorkerProcess& worker, Read read, Ended ended) {
  using clock = std::chrono::steady_clock;
  auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(timeout));
  // The worker writes its row before it ends: its end is the moment to look
  // (the rows are still read below, for a row the time-out guard writes).
  if (worker) {
    try {
      worker->wait(std::chrono::duration<double>(deadline - clock::now()).count());
    } catch (const std::exception& e) {
      log()->warn("Waiting for the worker of task {} failed: {}", task_id, e.what());
    }
  }
  while (clock::now() < deadline) {
    auto row = read();
    if (row && ended(*row)) return row;
    std::this_thread::sleep_for(std::chrono::duration<double>(poll_seconds));
  }
  return read();
}

bool is_end_status(const std::string& status) { return status == "done" || status == "error"; }

// The same wait, reading only the status and the stored result text.
std::optional<db::TaskOutcome> wait_worker_outcome(const std::string& task_id, double timeout, double poll_seconds,
                                                   const launcher::WorkerProcess& worker) {
  return wait_task_end(
      task_id, timeout, poll_seconds, worker, [&] { return db::get_task_outcome(task_id); },
      [](const db::TaskOutcome& o) { return is_end_status(o.status); });
}

}  // namespace

std::optional<Json> wait_worker_task(const std::string& task_id, double timeout, double poll_seconds,
                                     const launcher::WorkerProcess& worker) {
  return wait_task_end(
      task_id, timeout, poll_seconds, worker, [&] { return db::get_task(task_id); },
      [](const Json& row) { return is_end_status(row.value("status", std::string())); });
}

// ---- images of imported questions ------------------------------------------

std::optional<ExtractedMedia> run_worker_extract_media(const Json& params) {
  Json row = db::add_task("extract_opc_media", params);
  std::string task_id = row.value("id", std::string());
  launcher::WorkerProcess worker;
  try {
    worker = launcher::spawn_worker({"--task-id", task_id}, 120.0);
  } catch (const FileNotFoundError& e) {
    log()->warn("媒体提取 Worker 启动失败: {}", e.what());
    return std::nullopt;
  } catch (const OSError&) {
    throw;
  } catch (const Error& e) {
    log()->warn("媒体提取 Worker 启动失败: {}", e.what());
    return std::nullopt;
  }
  auto done = wait_worker_task(task_id, 120.0, 0.5, worker);
  if (!done || done->value("status", std::string()) != "done") return std::nullopt;
  Json result;
  try {
    const Json& r = (*done)["result"];
    if (!r.is_string()) return std::nullopt;
    result = loads(r.get<std::string>());
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!result.is_object()) return std::nullopt;
  Json data = result.value("data", Json::object());
  if (!data.is_object()) return std::nullopt;
  ExtractedMedia out;
  Json media = data.value("media_map", Json::object());
  if (media.is_object()) {
    for (auto it = media.begin(); it != media.end(); ++it) {
      auto bytes = it->is_string() ? base64_decode(it->get<std::string>()) : std::nullopt;
      if (!bytes) {
        log()->warn("媒体解码失败: {}", "Invalid base64-encoded string: " + it.key());
        continue;
      }
      out.media_map[it.key()] = std::move(*bytes);
    }
  }
  Json rels = data.value("rels_map", Json::object());
  if (rels.is_object())
    for (auto it = rels.begin(); it != rels.end(); ++it) out.rels_map[it.key()] = value::text_of(it.value());
  return out;
}

int64_t QuestionRoutes::store_question_media(
    const std::string& db_path, const std::string& question_uuid, const std::string& stem_opc,
    const std::string& answer_opc, const std::string& analysis_opc, const std::string& full_opc,
    const std::map<std::string, std::string>& media_map, const std::map<std::string, std::string>& rels_map,
    const std::function<std::vector<std::string>(std::string_view)>& extract_rids_fn, db::Connection* conn) {
  if (media_map.empty() || question_uuid.empty()) {
    log()->warn("[store_media] 跳过 question={}: media_map={}", question_uuid.empty() ? "(empty)" : question_uuid,
                media_map.empty() ? std::string("空") : std::to_string(media_map.size()) + " 文件");
    return 0;
  }
  log()->debug("[store_media] question={} media_map.keys={} rels_map.keys={}", question_uuid,
               list_repr(first_keys(media_map)), list_repr(first_keys(rels_map)));
  std::vector<std::string> all;
  const std::pair<const char*, const std::string*> frags[] = {
      {"full", &full_opc}, {"stem", &stem_opc}, {"answer", &answer_opc}, {"analysis", &analysis_opc}};
  for (const auto& [label, frag] : frags) {
    if (frag->empty() || !extract_rids_fn) continue;
    auto rids = extract_rids_fn(*frag);
    if (!rids.empty()) {
      log()->debug("[store_media] question={} opc={} rids={}", question_uuid, label, list_repr(rids));
      all.insert(all.end(), rids.begin(), rids.end());
    }
  }
  if (all.empty()) {
    log()->warn("[store_media] 未在 OPC 中找到任何 rId 引用 question={} opc_lens=(full={} stem={} answer={} analysis={})",
                question_uuid, unicode::length(full_opc), unicode::length(stem_opc), unicode::length(answer_opc),
                unicode::length(analysis_opc));
    return 0;
  }
  std::vector<std::string> distinct;
  std::set<std::string> seen;
  for (const auto& r : all)
    if (seen.insert(r).second) distinct.push_back(r);
  std::vector<db::QuestionMediaItem> items;
  for (const auto& rid : distinct) {
    auto t = rels_map.find(rid);
    if (t == rels_map.end() || t->second.empty()) {
      log()->warn("[store_media] rId={} 不在 rels_map 中 question={} rels_map_keys={}", rid, question_uuid,
                  list_repr(first_keys(rels_map)));
      continue;
    }
    const std::string& target = t->second;
    size_t slash = target.rfind('/');
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    auto m = media_map.find(base);
    if (m == media_map.end() || m->second.empty()) {
      log()->warn("[store_media] rId={} target={} basename={} 不在 media_map 中 question={} media_map_keys={}", rid,
                  target, base, question_uuid, list_repr(first_keys(media_map)));
      continue;
    }
    items.push_back(db::QuestionMediaItem{rid, base, m->second});
  }
  if (items.empty()) {
    std::string rels_text;
    for (const auto& [k, v] : rels_map) rels_text += (rels_text.empty() ? "" : ", ") + ("'" + k + "': '" + v + "'");
    log()->warn("[store_media] 未生成任何 media_items question={} all_rids={} rels_map={{{}}}", question_uuid,
                list_repr(distinct), rels_text);
    return 0;
  }
  int64_t n = db::add_question_media_batch(db_path, question_uuid, items, conn);
  std::vector<std::string> ids;
  for (const auto& it : items) ids.push_back(it.rid);
  log()->info("[store_media] 成功存储 {} 张图片 question={} rids={}", n, question_uuid, list_repr(ids));
  return n;
}

// ---- batch import from the add-in ------------------------------------------

namespace {

// How many of the pictures the fragments show (opc::picture_relationship_ids)
// the question has no stored bytes for.
size_t unstored_pictures(db::Connection& conn, const std::string& question_id,
                         std::initializer_list<const std::string*> fragments) {
  std::set<std::string> shown;
  for (const std::string* f : fragments)
    for (std::string& id : opc::picture_relationship_ids(*f)) shown.insert(std::move(id));
  if (shown.empty()) return 0;
  for (const db::Row& r : conn.query("SELECT rid FROM question_media WHERE question_id = ?", {question_id}))
    shown.erase(r.at(0).as_text());
  return shown.size();
}

}  // namespace

void QuestionRoutes::question_batch_import(const RouteArgs&) {
  Json body = read_body();
  if (!body.is_object()) throw ValueError("请求体必须是 JSON 对象");
  // The page's import of the preview it was shown: the questions and
  // pictures of the kept preview, each question as the page would send it.
  if (body.contains("preview_id") && !body.contains("questions")) {
    Json kept;
    try {
      kept = loads(db::read_kept_preview(member_text(body, "preview_id")));
    } catch (const ValueError& e) {
      return send_error("PREVIEW_EXPIRED", e.what(), 410);
    }
    if (!kept.is_object()) return send_error("PREVIEW_EXPIRED", "预览已失效，请重新解析预览", 410);
    body["questions"] = lean_preview_questions(kept.contains("questions") ? std::move(kept["questions"]) : Json());
    for (const char* key : {"media_map", "rels_map"}) {
      if (kept.contains(key)) body[key] = std::move(kept[key]);
    }
  }
  auto bank = body_bank(body);
  if (!bank) return send_error("INVALID_PARAMETER", "缺少 db_path 参数");
  // The large members are taken out of the body, not copied: a body of
  // hundreds of megabytes is held once.
  Json questions = body.contains("questions") ? std::move(body["questions"]) : Json::array();
  if (!questions.is_array() || questions.empty()) return send_error("INVALID_PARAMETER", "questions 必须是非空数组");
  // The shape of every item is checked before anything is written.
  for (size_t i = 0; i < questions.size(); ++i) {
    const Json& q = questions[i];
    if (!q.is_object()) throw ValueError("第 " + std::to_string(i + 1) + " 题不是 JSON 对象");
    for (const char* key : {"stem_opc", "answer_opc", "analysis_opc", "full_opc", "knowledge_text", "chapter_id",
                            "_answer_text", "answer_text", "_analysis_text", "analysis_text", "question_type",
                            "difficulty"})
      member_text(q, key);
    Json own = q.value("knowledge_point_ids", Json());
    if (value::truthy(own) && !own.is_array()) throw ValueError("knowledge_point_ids 必须是数组");
  }
  if (refuse_bank(*bank, BankUse::create)) return;

  auto truthy_member = [&](const char* key) { return body.contains(key) && value::truthy(body[key]); };
  Json binding = truthy_member("binding") ? body["binding"] : Json::object();
  if (!binding.is_object()) throw ValueError("binding 必须是对象");
  bool auto_match = !body.contains("auto_match") || value::truthy(body["auto_match"]);
  bool force_rescan = truthy_member("force_rescan");
  // The page's import: a knowledge-point name of a question that matches no
  // point of the bank is made a point of its own (top level, once) and bound.
  bool create_missing = auto_match && truthy_member("create_missing_knowledge_points");
  Json media_in = truthy_member("media_map") ? std::move(body["media_map"]) : Json::object();
  if (!media_in.is_object()) throw ValueError("media_map 必须是对象");
  Json rels_in = truthy_member("rels_map") ? body["rels_map"] : Json::object();
  if (!rels_in.is_object()) throw ValueError("rels_map 必须是对象");
  std::string raw_opc = truthy_member("raw_opc") ? member_text(body, "raw_opc") : "";
  std::string source_docx = truthy_member("source_docx_path") ? member_text(body, "source_docx_path") : "";
  if (!source_docx.empty() && db::is_sqlite_file(source_docx)) {
    log()->warn("源 .docx 文件是数据库文件，不从中提取图片: {}", source_docx);
    source_docx.clear();
  }

  // Step 3: the binding for the whole batch.
  std::vector<std::string> batch_kps;
  Json bkps = binding.value("knowledge_point_ids", Json::array());
  if (bkps.is_array())
    for (const auto& e : bkps) batch_kps.push_back(value::text_of(e));
  std::string bchapter = value::text_of(binding.value("chapter_id", Json()));
  if (!bchapter.empty() && std::find(batch_kps.begin(), batch_kps.end(), bchapter) == batch_kps.end())
    batch_kps.insert(batch_kps.begin(), bchapter);

  // Step 4: images of the request.
  // Each picture's text is freed once decoded.
  std::map<std::string, std::string> media;
  for (auto it = media_in.begin(); it != media_in.end(); ++it) {
    auto bytes = it->is_string() ? base64_decode(it->get_ref<const std::string&>()) : std::nullopt;
    *it = nullptr;
    if (!bytes) {
      log()->warn("无法解码媒体文件 {}，跳过", it.key());
      continue;
    }
    media[it.key()] = std::move(*bytes);
  }
  media_in = Json::object();
  std::map<std::string, std::string> rels;
  for (auto it = rels_in.begin(); it != rels_in.end(); ++it) rels[it.key()] = value::text_of(it.value());

  // Steps 5 and 6: images from the source document, through the worker.
  if (!raw_opc.empty() && (media.empty() || rels.empty())) {
    if (auto got = run_worker_extract_media(Json{{"raw_opc", raw_opc}})) {
      if (media.empty() && !got->media_map.empty()) {
        media = got->media_map;
        log()->info("从 raw_opc 中自动提取 {} 个媒体文件 ({}KB)", media.size(), fmt_kb(total_bytes(media)));
      }
      if (rels.empty() && !got->rels_map.empty()) {
        rels = got->rels_map;
        log()->info("从 raw_opc 中自动提取 {} 个 rId→target 映射", rels.size());
      }
    }
  }
  if (!source_docx.empty() && (media.empty() || rels.empty())) {
    if (auto got = run_worker_extract_media(Json{{"source_docx_path", source_docx}})) {
      if (media.empty() && !got->media_map.empty()) {
        media = got->media_map;
        log()->info("从源 .docx 文件提取 {} 个媒体文件 ({}KB): {}", media.size(), fmt_kb(total_bytes(media)),
                    source_docx);
      }
      if (!got->rels_map.empty()) {
        if (rels.empty()) {
          rels = got->rels_map;
          log()->info("从源 .docx 文件提取 {} 个 rId→target 映射", rels.size());
        } else {
          std::vector<std::string> added;
          for (const auto& [k, v] : got->rels_map)
            if (!rels.count(k)) {
              rels[k] = v;
              added.push_back(k);
            }
          if (!added.empty()) log()->info("从源 .docx 补充 {} 个缺失的 rId→target 映射: {}", added.size(), list_repr(added));
        }
      }
    }
  }

  // Step 7, 8: one handle for the whole import (opened at its first use).
  db::Bank handle(*bank);
  std::error_code ec;
  if (!fs::exists(fs::path(*bank), ec)) db::create_question_db(handle);
  Json name_map = Json::object();
  if (auto_match) {
    try {
      name_map = db::build_kp_name_map(db::get_knowledge_tree(handle));
    } catch (const std::exception&) {
      name_map = Json::object();
      // Without the bank's names every name would look new.
      create_missing = false;
    }
  }
  // Names made points by this import, each once: matched only exactly, so
  // that exactly the names that matched nothing in the bank are made.
  std::map<std::string, std::string> created;
  Json created_json = Json::array();

  // The pictures of the request, by relationship id, for the duplicate test.
  db::ImageLookup images = [&](const std::string& rid) -> std::optional<std::string> {
    auto t = rels.find(rid);
    if (t == rels.end() || t->second.empty()) return std::nullopt;
    size_t slash = t->second.rfind('/');
    auto m = media.find(slash == std::string::npos ? t->second : t->second.substr(slash + 1));
    if (m == media.end()) return std::nullopt;
    return m->second;
  };
  Json imported = Json::array(), duplicates = Json::array(), restored = Json::array();
  std::vector<std::string> errors, unmatched, processed;
  std::vector<std::pair<std::string, size_t>> lost_pictures;  // number, pictures not stored
  int64_t bound = 0;
  db::Connection& conn = handle.conn();
  // Written in the open run of questions: a lost run fails the request below.
  auto created_point = [&](const std::string& name) {
    if (auto it = created.find(name); it != created.end()) return it->second;
    Json row = db::add_knowledge_point(handle, name, std::nullopt, std::nullopt, 0, "batch-import");
    std::string id = value::text_of(row.value("id", Json("")));
    if (id.empty()) throw DatabaseError("新建知识点失败: " + name);
    created.emplace(name, id);
    created_json.push_back(Json{{"id", id}, {"name", name}});
    return id;
  };
  try {
    // The bank's cached counts are refreshed once, after the last question,
    // and the questions are committed in runs, not one by one. A failure
    // that takes back a run already counted as imported fails the request,
    // as any failure of the bank does: nothing is reported stored that is not.
    db::CachedStatsBatch counts(conn);
    db::ImportCommits commits(conn);
    auto refuse_lost = [&commits] {
      if (size_t lost = commits.take_lost())
        throw DatabaseError("写入题库失败，" + std::to_string(lost) + " 题的写入已回滚");
    };
    for (size_t i = 0; i < questions.size(); ++i) {
      const Json& q = questions[i];
      refuse_lost();
      commits.next();
      if (!q.is_object()) throw ValueError("第 " + std::to_string(i + 1) + " 题不是 JSON 对象");
      Json number = q.contains("number") ? q["number"] : Json(std::to_string(i + 1));
      std::string stem = member_text(q, "stem_opc");
      std::string answer_opc = member_text(q, "answer_opc");
      std::string analysis_opc = member_text(q, "analysis_opc");
      std::string full_opc = member_text(q, "full_opc");
      std::string source = stem + answer_opc + analysis_opc;
      if (source.empty()) {
        errors.push_back("题目 #" + std::to_string(i + 1) + ": 缺少内容 (stem_opc/full_opc)");
        continue;
      }
      // A duplicate: the same text hash and the same formulas and pictures.
      std::string hash = db::compute_hash(source);
      std::optional<std::string> existing;
      const bool hash_taken = db::hash_taken(conn, hash, source);
      if (hash_taken) {
        std::optional<db::ContentMarks> marks;
        auto probe = [&]() -> const db::ContentMarks& {
          if (!marks) marks = db::content_marks(stem, answer_opc, analysis_opc, images);
          return *marks;
        };
        existing = db::find_same_question(conn, hash, {stem, answer_opc, analysis_opc}, probe);
        // Under force_rescan a question of the same text whose pictures
        // changed is the one whose pictures are to be stored again.
        if (!existing && force_rescan && !media.empty()) existing = db::find_same_text_question(conn, hash, probe, source);
      }
      if (existing) {
        if (force_rescan && !media.empty()) {
          int64_t n = store_question_media(*bank, *existing, stem, answer_opc, analysis_opc, full_opc, media, rels,
                                            opc::extract_rids_from_opc, &conn);
          restored.push_back(number);
          commits.stored();
          log()->info("force_rescan: 更新媒体数据 question={} hash={} stored={}", *existing, hash.substr(0, 8), n);
        } else {
          duplicates.push_back(number);
        }
        continue;
      }
      std::vector<std::string> kps;
      Json own = q.value("knowledge_point_ids", Json());
      std::string ktext = member_text(q, "knowledge_text");
      if (value::truthy(own)) {
        if (!own.is_array()) throw ValueError("knowledge_point_ids 必须是数组");
        for (const auto& e : own) kps.push_back(value::text_of(e));
        std::string chapter = member_text(q, "chapter_id");
        if (!chapter.empty() && std::find(kps.begin(), kps.end(), chapter) == kps.end())
          kps.insert(kps.begin(), chapter);
      } else if (auto_match && !ktext.empty()) {
        if (create_missing) {
          for (auto& [part, id] : match_knowledge_parts(name_map, ktext)) kps.push_back(id ? *id : created_point(part));
        } else {
          kps = match_knowledge_names(name_map, ktext);
        }
        if (kps.empty()) {
          kps = batch_kps;
          if (kps.empty() && !unicode::strip(ktext).empty()) unmatched.push_back(ktext);
        }
      } else {
        kps = batch_kps;
      }
      // A question without a stem keeps an empty stem text: its answer is not
      // its stem (the pages say it has none).
      std::string html = unicode::truncate(opc::extract_opc_text(stem), 500);
      auto first_text = [&](const char* a, const char* b) {
        std::string x = member_text(q, a);
        return x.empty() ? member_text(q, b) : x;
      };
      auto opt = [&](const char* key) -> std::optional<std::string> {
        if (!q.contains(key) || q[key].is_null()) return std::nullopt;
        return member_text(q, key);
      };
      db::NewQuestion nq;
      nq.content_opc = stem;
      nq.content_html = html;
      nq.answer = first_text("_answer_text", "answer_text");
      nq.analysis = first_text("_analysis_text", "analysis_text");
      nq.answer_opc = opt("answer_opc");
      nq.analysis_opc = opt("analysis_opc");
      nq.question_type = opt("question_type");
      nq.difficulty = opt("difficulty");
      nq.knowledge_point_ids = kps;
      nq.custom_tags = q.value("tags", Json());
      nq.changed_by = "batch-import";
      nq.hash_value = hash;
      nq.shares_hash = hash_taken;
      std::string label = q.contains("number") ? value::text_of(q["number"]) : std::to_string(i + 1);
      try {
        Json row = db::add_question(handle, nq);
        std::string new_id = row.value("id", std::string());
        imported.push_back(number);
        commits.stored();
        if (!kps.empty()) ++bound;
        if (!new_id.empty() && !media.empty()) {
          int64_t n = store_question_media(*bank, new_id, stem, answer_opc, analysis_opc, full_opc, media, rels,
                                            opc::extract_rids_from_opc, &conn);
          processed.push_back(new_id);
          log()->info("batch_import: 存储媒体 question={} stored={}", new_id, n);
        }
        // The pictures the question shows that were not stored with it.
        if (!new_id.empty())
          if (size_t lost = unstored_pictures(conn, new_id, {&full_opc, &stem, &answer_opc, &analysis_opc}))
            lost_pictures.emplace_back(label, lost);
      } catch (const IntegrityError& e) {
        // Only the unique content hash makes a duplicate; a refused
        // knowledge point or chapter is this question's error.
        if (str::contains(e.what(), "UNIQUE constraint failed")) {
          duplicates.push_back(number);
        } else if (str::contains(e.what(), "FOREIGN KEY constraint failed")) {
          errors.push_back("题目 #" + label + ": 知识点或章节不属于该题库 (" + e.what() + ")");
        } else {
          errors.push_back("题目 #" + label + ": " + e.what());
        }
      } catch (const std::exception& e) {
        // A full disk takes every question after this one too: the import
        // stops and says so.
        if (is_disk_full(e)) throw;
        errors.push_back("题目 #" + label + ": " + e.what());
      }
    }
    commits.commit();
    refuse_lost();
  } catch (const std::exception& e) {
    log()->error("批量导入异常\n{}", e.what());
    if (send_storage_fault(e)) return;
    return send_error("DATABASE_ERROR", std::string("批量导入失败: ") + e.what(), 500);
  }

  Json unmatched_json = nullptr;
  if (!unmatched.empty()) {
    unmatched_json = Json::array();
    for (size_t i = 0; i < unmatched.size() && i < 10; ++i) unmatched_json.push_back(unmatched[i]);
  }
  Json summary = nullptr;
  if (bound > 0 || !unmatched.empty())
    summary = Json{{"bound_count", bound}, {"total_imported", imported.size()}, {"unmatched_texts", unmatched_json}};
  Json errors_json = nullptr;
  if (!errors.empty()) errors_json = errors;
  Json data;
  data["imported_count"] = imported.size();
  data["duplicate_count"] = duplicates.size();
  data["error_count"] = errors.size();
  data["media_updated"] = restored.size();
  data["imported_ids"] = imported;
  data["duplicate_numbers"] = duplicates;
  data["errors"] = errors_json;
  data["binding_summary"] = summary;
  if (create_missing) data["created_knowledge_points"] = created_json;
  size_t lost_total = 0;
  if (!lost_pictures.empty()) {
    Json lost = Json::array();
    for (const auto& [number, n] : lost_pictures) {
      lost.push_back(Json{{"number", number}, {"count", n}});
      lost_total += n;
    }
    data["unstored_pictures"] = std::move(lost);
  }

  std::vector<std::string> parts = {"成功导入 " + std::to_string(imported.size()) + " 题"};
  if (!duplicates.empty()) parts.push_back("跳过重复 " + std::to_string(duplicates.size()) + " 题");
  if (!restored.empty()) parts.push_back("媒体更新 " + std::to_string(restored.size()) + " 题");
  else if (!processed.empty()) parts.push_back("媒体存储 " + std::to_string(processed.size()) + " 题");
  if (lost_total > 0) {
    // Never reported as if every picture had been stored: how many were
    // not, and in which questions.
    std::string where;
    for (size_t k = 0; k < lost_pictures.size() && k < 10; ++k) where += (k ? "、" : "") + lost_pictures[k].first;
    if (lost_pictures.size() > 10) where += " 等 " + std::to_string(lost_pictures.size()) + " 题";
    parts.push_back(std::to_string(lost_total) + " 张图片未能保存（题号 " + where + "）");
  }
  if (!errors.empty()) parts.push_back(std::to_string(errors.size()) + " 题失败");
  if (bound > 0 || !batch_kps.empty()) parts.push_back("知识点绑定 " + std::to_string(imported.size()) + " 题");
  if (!created.empty()) parts.push_back("新建知识点 " + std::to_string(created.size()) + " 个");
  send_success(std::move(data), str::join(parts, "；"));
}

// ---- Word import and preview -----------------------------------------------

void QuestionRoutes::question_import(const RouteArgs&) {
  Json body = read_body();
  if (!body.is_object()) throw ValueError("请求体必须是 JSON 对象");
  auto bank = body_bank(body);
  if (!bank) return send_error("INVALID_PARAMETER", "缺少 db_path 参数");
  if (refuse_bank(*bank, BankUse::create)) return;
  std::error_code ec;
  // Taken out of the body, not copied: a document of hundreds of megabytes
  // is held once.
  Json questions = body.contains("questions") ? std::move(body["questions"]) : Json::array();
  Json wox = body.contains("word_open_xml") ? std::move(body["word_open_xml"]) : Json("");
  if (value::truthy(questions)) {
    if (!questions.is_array()) return send_error("INVALID_PARAMETER", "questions 为空数组，请提供有效题目数据");
    // Every item is checked before the first write, and the items are
    // written in one transaction: a refused request stores nothing.
    std::vector<db::NewQuestion> rows;
    std::set<std::string> kp_ids;
    for (size_t i = 0; i < questions.size(); ++i) check_import_item(questions[i], i);
    for (const auto& item : questions) {
      std::string content = member_text(item, "content_opc");
      if (content.empty()) content = member_text(item, "content");
      std::string html = member_text(item, "content_html");
      if (html.empty()) html = member_text(item, "preview");
      db::NewQuestion nq;
      nq.content_opc = content;
      nq.content_html = html;
      if (item.contains("answer") && !item["answer"].is_null()) nq.answer = member_text(item, "answer");
      if (item.contains("type") && !item["type"].is_null()) nq.question_type = member_text(item, "type");
      Json kp = item.value("knowledge_point_ids", Json());
      if (kp.is_array())
        for (const auto& e : kp) {
          if (e.is_null()) throw ValueError("knowledge_point_ids 不能包含 null");
          nq.knowledge_point_ids.push_back(value::text_of(e));
          kp_ids.insert(nq.knowledge_point_ids.back());
        }
      nq.changed_by = "import";
      rows.push_back(std::move(nq));
    }
    db::Bank handle(*bank);
    if (!fs::exists(fs::path(*bank), ec)) db::create_question_db(handle);
    db::Connection& conn = handle.conn();
    for (const auto& id : kp_ids) {
      if (!conn.query_one("SELECT 1 FROM knowledge_points WHERE id = ?", {id}))
        throw ValueError("知识点不存在: " + id);
    }
    auto stored = db::add_questions_once(handle, rows);
    Json imported = Json::array(), dups = Json::array();
    for (size_t i = 0; i < stored.size(); ++i) {
      if (stored[i]) {
        imported.push_back(stored[i]->value("id", std::string()));
      } else {
        const Json& item = questions[i];
        dups.push_back(item.contains("id") ? item["id"] : Json("unknown"));
      }
    }
    Json data;
    data["imported_count"] = imported.size();
    data["duplicate_count"] = dups.size();
    data["imported_ids"] = imported;
    data["duplicate_ids"] = dups;
    std::string msg = "成功导入 " + std::to_string(imported.size()) + " 题，跳过重复 " + std::to_string(dups.size()) + " 题";
    return send_success(std::move(data), msg);
  }
  std::string xml = wox.is_string() ? std::move(wox.get_ref<std::string&>())
                                    : (value::truthy(wox) ? value::text_of(wox) : "");
  wox = nullptr;
  const std::string_view trimmed = unicode::lstrip_view(xml);
  if (trimmed.empty())
    return send_error("INVALID_PARAMETER", "请提供 questions 数组或 word_open_xml（OPC XML Package 格式）");
  if (trimmed[0] != '<')
    return send_error("INVALID_FORMAT",
                       "word_open_xml 格式无效：内容不是 XML 格式，请确认从 WPS 正确读取了 WordOpenXML");
  if (!fs::exists(fs::path(*bank), ec)) db::create_question_db(*bank);
  // The document goes to the worker in a file of its own (removed once the
  // worker read it), not in the task row, which then stays small.
  const fs::path input = db::write_task_input(xml);
  Json params;
  params["target_bank_path"] = *bank;
  params["word_open_xml_file"] = input.string();
  params["strict_mode"] = body.value("strict_mode", Json(false));
  params["require_number"] = body.value("require_number", Json(false));
  std::optional<Json> row;
  try {
    row = queue_task(*this, "parse_questions", params, 300.0, false);
  } catch (...) {
    db::remove_task_input(input);
    throw;
  }
  if (!row) return db::remove_task_input(input);
  send_success(Json{{"task_id", row->value("id", std::string())}, {"status", row->value("status", std::string("pending"))}},
                "题目解析任务已创建（OPC XML Package 模式）");
}

void QuestionRoutes::question_template(const RouteArgs&) {
  Json body = read_body();
  if (!body.is_object()) throw ValueError("请求体必须是 JSON 对象");
  auto bank = body_bank(body);
  if (!bank) return send_error("INVALID_PARAMETER", "缺少 db_path 参数");
  // The task reads the bank's knowledge points when a bank is there.
  check_bank_path(*bank, BankUse::read);
  Json params;
  params["db_path"] = *bank;
  params["question_type"] = body.value("question_type", Json(""));
  params["difficulty"] = body.value("difficulty", Json(""));
  params["action"] = "generate_template";
  auto row = queue_task(*this, "parse_questions", params, 60.0, false);
  if (!row) return;
  send_success(Json{{"task_id", row->value("id", std::string())}, {"status", row->value("status", std::string("pending"))}},
                "模板生成任务已创建");
}

void QuestionRoutes::question_parse_docx(const RouteArgs&) {
  Json body = read_body();
  if (!body.is_object()) throw ValueError("请求体必须是 JSON 对象");
  std::string path = member_text(body, "path");
  if (path.empty()) return send_error("INVALID_PARAMETER", "缺少 path 参数（.docx 文件路径）");
  std::error_code ec;
  if (!fs::is_regular_file(fs::path(path), ec)) return send_error("NOT_FOUND", "文件不存在: " + path);
  if (str::to_lower_ascii(fs::path(path).extension().string()) != ".docx")
    return send_error("INVALID_PARAMETER", "仅支持 .docx 文件");
  // The worker holds banks and the configuration open: it never reads a
  // database as a document.
  if (db::is_sqlite_file(path)) return send_error("INVALID_PARAMETER", "不是 Word 文档（这是数据库文件）: " + path);
  // The bank the preview compares with: the body's, else the active one; a
  // bank that does not exist compares as none (nothing is created).
  std::string compare_bank = body_bank(body).value_or("");
  if (!compare_bank.empty() && !check_bank_path(compare_bank, BankUse::read)) compare_bank.clear();
  Json params;
  params["docx_path"] = fs::path(path).string();
  params["strict_mode"] = false;
  params["require_number"] = false;
  params["db_path"] = compare_bank;
  // A question's edit template is read back as that one question.
  const bool single_question = value::truthy(body.value("single_question", Json(false)));
  if (single_question) params["single_question"] = true;
  launcher::WorkerProcess worker;
  auto row = queue_task(*this, "parse_docx_preview", params, kPreviewWorkerTimeout, true, &worker);
  if (!row) return;
  std::string task_id = row->value("id", std::string());
  auto done = wait_worker_outcome(task_id, kPreviewWorkerTimeout + kPreviewWaitMargin, 0.5, worker);
  if (!done || done->status != "done") {
    std::string message;
    if (done && !done->result.empty()) {
      try {
        Json r = loads(done->result);
        if (r.is_object() && r.contains("message")) message = value::text_of(r["message"]);
      } catch (const std::exception&) {
      }
    }
    log()->error("解析 .docx 失败: {}", message);
    return send_error("DATABASE_ERROR", message.empty() ? "解析失败" : "解析失败: " + message);
  }
  // A preview of a long document runs to megabytes: its data is answered
  // from the text the worker wrote as it is (in the answers' UTF-8 form),
  // not parsed and written out again: from its result file, else from the
  // row. A result of another shape goes the long way.
  const std::optional<std::string_view> file_text = json_member_text(done->result, "data_file");
  const std::optional<std::string_view> data_text = file_text ? std::nullopt : json_member_text(done->result, "data");
  if (file_text) {
    std::string data;
    std::string preview_id;
    try {
      const fs::path result_file = loads(std::string(*file_text)).get<std::string>();
      data = single_question ? db::take_task_output(result_file) : db::read_task_output(result_file);
      if (!data.starts_with('{')) {
        db::remove_task_output(result_file);
        throw ValueError("任务结果数据不是 JSON 对象");
      }
      // The page imports what it was shown by naming it: the preview is
      // kept for its import (a question's edit template needs no import).
      if (!single_question) {
        try {
          preview_id = db::keep_preview(result_file);
        } catch (const std::exception& e) {
          log()->warn("无法保留预览以供导入: {}", e.what());
        }
      }
    } catch (const std::exception& e) {
      log()->error("解析结果反序列化失败: {}", e.what());
      return send_error("DATABASE_ERROR", "解析结果解析失败");
    }
    response().send_success_written([&](std::string& out) {
      if (preview_id.empty()) {
        out += data;
        return;
      }
      // The id goes last, after the preview's own members.
      const size_t close = data.find_last_of('}');
      const size_t before = data.find_last_not_of(" \t\r\n", close - 1);
      out.append(data, 0, close);
      if (before != std::string::npos && data[before] != '{') out += ", ";
      out += "\"preview_id\": \"" + preview_id + "\"";
      out.append(data, close, std::string::npos);
    });
  } else if (data_text && data_text->starts_with('{')) {
    response().send_success_written([&](std::string& out) { append_ascii_json_as_utf8(out, *data_text); });
  } else {
    Json data;
    try {
      Json parsed = done->result.empty() ? Json() : loads(done->result);
      if (!parsed.is_object()) throw ValueError("任务结果不是 JSON 对象");
      auto it = parsed.find("data");
      data = it != parsed.end() ? std::move(*it) : Json::object();
    } catch (const std::exception& e) {
      log()->error("解析结果反序列化失败: {}", e.what());
      return send_error("DATABASE_ERROR", "解析结果解析失败");
    }
    send_success(std::move(data));
  }
  // The answer goes out before the row is made small.
  response().flush();
  // Read and answered: the row need not keep the whole preview.
  try {
    db::trim_task_result(task_id);
  } catch (const std::exception& e) {
    log()->warn("无法精简任务结果 {}: {}", task_id.substr(0, 8), e.what());
  }
}

}  // namespace larkspan::server::routes
