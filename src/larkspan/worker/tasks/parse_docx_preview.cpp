#include "larkspan/worker/tasks/parse_docx_preview.h"

#include "larkspan/common/errors.h"
#include "larkspan/common/logging.h"
#include "larkspan/common/value.h"
#include "larkspan/opc/parse_entry.h"
#include "larkspan/worker/tasks/kept_objects.h"
#include "larkspan/worker/tasks/task_params.h"

namespace larkspan::worker::tasks::parse_docx_preview {

namespace {
std::shared_ptr<spdlog::logger> log() { return logging::get_logger("larkspan.worker"); }

// An empty map with room for `keys` entries. A map keeps its entries in one
// vector whose entries cannot be moved (their keys are const), so growing it
// copies every value already in it: a result map that grew after its
// megabytes of questions went in would copy them all.
Json map_with_room(size_t keys) {
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(keys);
  return out;
}

}  // namespace

Json detail::serialize_questions(const std::vector<opc::ParsedQuestion>& questions) {
  return detail::serialize_questions(std::vector<opc::ParsedQuestion>(questions));
}

Json detail::serialize_questions(std::vector<opc::ParsedQuestion>&& questions) {
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(questions.size());
  for (auto& q : questions) {
    Json o = map_with_room(12);
    o["number"] = q.number;
    // The texts are read before their fragments are moved out.
    std::string stem_text = q.stem_text(), answer_text = q.answer_text(), analysis_text = q.analysis_text();
    o["stem_opc"] = std::move(q.stem_opc);
    o["stem_text"] = std::move(stem_text);
    o["answer_opc"] = std::move(q.answer_opc);
    o["answer_text"] = std::move(answer_text);
    o["analysis_opc"] = std::move(q.analysis_opc);
    o["analysis_text"] = std::move(analysis_text);
    o["full_opc"] = std::move(q.full_opc);
    o["question_type"] = q.question_type.value_or("");
    o["knowledge_text"] = q.knowledge_text.value_or("");
    o["difficulty"] = q.difficulty.value_or("");
    o["tags"] = q.tags.is_object() ? std::move(q.tags) : Json::object();
    o["has_image"] = q.has_image;
    out.push_back(std::move(o));
  }
  return out;
}

Json detail::serialize_media_map(const opc::MediaMap& media_map) { return opc::media_map_to_json(media_map); }

Json handle(const Json& task) {
  Json params = task_params(task);
  std::string docx_path = value::text_of(value::get_or(params, "docx_path", Json("")));
  bool strict_mode = value::truthy(value::get_or(params, "strict_mode", Json(false)));
  bool require_number = value::truthy(value::get_or(params, "require_number", Json(false)));
  bool single_question = value::truthy(value::get_or(params, "single_question", Json(false)));
  if (docx_path.empty()) {
    Json r = Json::object();
    r["status"] = "error";
    r["data"] = Json::object();
    r["message"] = "缺少 docx_path 参数";
    return r;
  }
  log()->info("解析 .docx 预览: {} (strict={}, require_number={})", docx_path, strict_mode ? "True" : "False",
              require_number ? "True" : "False");
  opc::ParseResult parsed;
  auto tree = std::make_shared<opc::DocumentTree>();
  try {
    parsed = opc::parse_docx_file(docx_path, strict_mode, require_number, tree.get(), single_question);
  } catch (const std::exception& e) {
    log()->error("解析 .docx 文件失败: {}\n{}", docx_path, e.what());
    Json r = Json::object();
    r["status"] = "error";
    r["data"] = Json::object();
    r["message"] = std::string("解析失败: ") + e.what();
    return r;
  }
  keep_until_process_end(std::move(tree));
  Json data = map_with_room(7);
  data["questions"] = detail::serialize_questions(std::move(parsed.questions));
  data["media_map"] = detail::serialize_media_map(parsed.media_map);
  data["rels_map"] = opc::rels_map_to_json(parsed.rels_map);
  data["total_paragraphs"] = parsed.total_paragraphs;
  data["warnings"] = Json(parsed.warnings);
  data["errors"] = Json(parsed.errors);
  data["file_path"] = parsed.file_path.empty() ? docx_path : parsed.file_path;
  size_t count = data["questions"].size();
  Json r = map_with_room(3);
  r["status"] = "done";
  r["data"] = std::move(data);
  r["message"] = "成功解析 " + std::to_string(count) + " 题";
  return r;
}

}  // namespace larkspan::worker::tasks::parse_docx_preview
