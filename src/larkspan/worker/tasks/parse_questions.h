// Task handler of the task type "parse_questions": imports the questions of
// one Flat OPC text (params.word_open_xml) into one bank file
// (params.target_bank_path).
//
// Each question is identified by the SHA-256 of its raw full_opc (else
// stem_opc); a question whose hash the bank already holds is skipped as a
// duplicate (also a second copy within the same document). Every other
// question is stored by db::add_question with the actor "parser" (its own
// transaction: question row, change-log row, counts), then the pictures its
// fragments name are stored with it. Progress is reported for every fifth
// question and the last. A question that fails is counted in error_count and
// the task goes on; a failed progress report never keeps a question from
// being imported; pictures that fail to store leave the question imported
// and are reported once in warnings.
//
// Result: {"status": "done", "message", "imported_count", "duplicate_count",
// "error_count", "warnings", "errors", "question_ids"}; status "error" for an
// empty word_open_xml, a missing target_bank_path, a failure thrown out of
// the parser, and a document the parser cannot read (not XML, no main part
// or body, too large: message "无法读取文档：" and the parser's errors, also
// in "errors"). White space before the XML declaration is skipped. Params
// that are not a JSON object, and a bank file that cannot be opened, throw.
#pragma once

#include "larkspan/common/json.h"

namespace larkspan::worker::tasks::parse_questions {

Json handle(const Json& task);

}  // namespace larkspan::worker::tasks::parse_questions
