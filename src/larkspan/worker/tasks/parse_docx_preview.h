// Task handler of the task type "parse_docx_preview": parses a .docx file
// into questions for the import preview and returns them, with the
// document's images (Base64) and relationships, as the task result
//   {"status", "data": {questions, media_map, rels_map, total_paragraphs,
//                        warnings, errors, file_path, duplicates}, "message"}.
// With a bank path in params.db_path (an existing file; none or a missing
// file compares with no bank), each question carries a last key "duplicate":
// "bank" when the bank already holds it, else "document" when it repeats an
// earlier question of the document, else ""; data.duplicates counts them as
// {"in_document", "in_bank"}. The rule is db/question_duplicates.h's, the one
// the batch import applies, so the counts say what an import will skip. The
// bank is only read.
// Writes to no database. A document that cannot be read or holds no question
// gives "done" with the messages in data.errors / data.warnings; only a
// missing docx_path ("缺少 docx_path 参数") or a failure thrown out of the
// parser gives "error". Params that are not a JSON object throw.
#pragma once

#include <cstdint>
#include <string>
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
// The same, each question with its "duplicate" mark as the last key
// (`duplicates` has one entry per question; empty: no key).
Json serialize_questions(std::vector<opc::ParsedQuestion>&& questions, const std::vector<std::string>& duplicates);

struct DuplicateCounts {
  int64_t in_document = 0;
  int64_t in_bank = 0;
};
// One mark per question ("", "document" or "bank"), counted into `counts`.
// A bank that cannot be opened or read is logged and compared with as none.
std::vector<std::string> duplicate_marks(const opc::ParseResult& parsed, const std::string& bank_path,
                                         DuplicateCounts& counts);
// file name -> standard Base64 text, in map order.
Json serialize_media_map(const opc::MediaMap& media_map);

}  // namespace detail

}  // namespace larkspan::worker::tasks::parse_docx_preview
