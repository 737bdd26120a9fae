// Task handler of the task type "extract_opc_media": the pictures and
// relationships of a document, from its Flat OPC text (params.raw_opc), its
// source .docx file (params.source_docx_path) or both (the .docx entries
// replace equal keys), as
//   {"status": "done", "data": {"media_map": {name: Base64}, "rels_map": {id: target}},
//    "message": "提取 N 个媒体、M 个关系映射"}.
// Writes to no database. Sources that cannot be read contribute nothing;
// a parameter that is not text gives status "error" with empty maps and
// "媒体提取失败: …". Params that are not a JSON object throw.
#pragma once

#include "larkspan/common/json.h"
#include "larkspan/opc/relationships.h"

namespace larkspan::worker::tasks::extract_opc_media {

Json handle(const Json& task);

namespace detail {

// file name -> standard Base64 text, in map order.
Json media_to_b64(const opc::MediaMap& media_map);

}  // namespace detail

}  // namespace larkspan::worker::tasks::extract_opc_media
