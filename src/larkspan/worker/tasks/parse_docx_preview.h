// Task handler of the task type "parse_docx_preview": parses a .docx file
// into questions for the import preview and returns them, with the
// document's images (Base64) and relationships, as the task result
//   {"status", "data": {questions, media_map, rels_map, total_paragraphs,
//                        warnings, errors, file_path}, "message"}.
// Writes to no database. A document that cannot be read or holds no question
// gives "done" with the messages in data.errors / data.warnings; only a
// missing docx_path ("缺少 docx_path 参数") or a failure thrown out of the
// parser gives "error". Params that are not a JSON object throw.
#pragma once

#include <vector>

#include "larkspan/common/json.h"
#include "larkspan/opc/parsed_question.h"

namespace larkspan::worker::tasks::parse_docx_preview {

Json handle(const Json& task);

namespace detail {

// One PreviewQuestion object per question (13 keys: number, stem_opc,
// stem_text, answer_opc, answer_text, analysis_opc, analysis_text, full_opc,
// question_type, knowledge_text, difficulty, tags, has_image), same order.
Json serialize_questions(const std::vector<opc::ParsedQuestion>& questions);
// The same, taking the fragments over instead of copying them.
Json serialize_questions(std::vector<opc::ParsedQuestion>&& questions);
// file name -> standard Base64 text, in map order.
Json serialize_media_map(const opc::MediaMap& media_map);

}  // namespace detail

}  // namespace larkspan::worker::tasks::parse_docx_preview
