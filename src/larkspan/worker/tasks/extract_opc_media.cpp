/*
 * Gathers pictures and relationships from up to two sources into one pair of maps, then turns them
 * into a JSON reply. The Flat OPC text is read before the .docx, and that order decides which
 * source wins on equal keys. An exception from either source drops what the other gave, so an
 * error reply carries empty maps.
 */
#include "larkspan/worker/tasks/extract_opc_media.h"

#include "larkspan/common/crypto.h"
#include "larkspan/common/errors.h"
#include "larkspan/common/logging.h"
#include "larkspan/worker/tasks/task_params.h"

namespace larkspan::worker::tasks::extract_opc_media {

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get_logger("larkspan.worker"); }


// A parameter that counts as not given when absent, null or empty text.
const Json* given(const Json& params, const char* key) {
  // The result points into params, so the caller must keep that object alive and unchanged while
  // using it.
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return nullptr;
  if (it->is_string() && it->get_ref<const std::string&>().empty()) return nullptr;
  return &*it;
}

// The ValueError is thrown inside the try of handle, which turns it into the error reply.
std::string text_param(const Json& v, const char* key) {
  if (!v.is_string()) throw ValueError(std::string(key) + " 参数必须是文本");
  return v.get<std::string>();
}

template <class M>
void merge(M& into, const M& from) {
  for (const auto& [k, v] : from) into.set(k, v);
}

}  // namespace

Json detail::media_to_b64(const opc::MediaMap& media_map) {
  Json out = Json::object();
  for (const auto& [name, bytes] : media_map) {
    try {
      // The right side is evaluated first, so a failed encoding adds no key and the loop goes on
      // with the next picture.
      out[name] = base64_encode(bytes);
    } catch (const std::exception&) {
      log()->warn("媒体编码失败: {}", name);
    }
  }
  return out;
}

Json handle(const Json& task) {
  // This stands outside the try, so an exception from reading the params reaches the caller.
  Json params = task_params(task);
  const Json* raw_opc = given(params, "raw_opc");
  const Json* docx_path = given(params, "source_docx_path");
  opc::MediaMap media;
  opc::RelsMap rels;
  try {
    if (raw_opc) {
      auto [m, r] = opc::extract_media_from_flat_opc(text_param(*raw_opc, "raw_opc"));
      merge(media, m);
      merge(rels, r);
    }
    if (docx_path) {
      auto [m, r] = opc::extract_media_from_docx(text_param(*docx_path, "source_docx_path"));
      merge(media, m);
      merge(rels, r);
    }
  } catch (const std::exception& e) {
    log()->error("提取 OPC 媒体失败\n{}", e.what());
    Json r = Json::object();
    r["status"] = "error";
    r["data"] = Json{{"media_map", Json::object()}, {"rels_map", Json::object()}};
    r["message"] = std::string("媒体提取失败: ") + e.what();
    return r;
  }
  Json r = Json::object();
  r["status"] = "done";
  r["data"] = Json{{"media_map", detail::media_to_b64(media)}, {"rels_map", opc::rels_map_to_json(rels)}};
  r["message"] = "提取 " + std::to_string(media.size()) + " 个媒体、" + std::to_string(rels.size()) + " 个关系映射";
  return r;
}

}  // namespace larkspan::worker::tasks::extract_opc_media
