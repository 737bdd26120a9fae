/*
 * Turns a parsed question into the record for storing, with empty optional parts left without a
 * value.
 */
#include "larkspan/db/parsed_question_row.h"

namespace larkspan::db {
namespace {

// An empty string counts as no value, the same as an absent one.
std::optional<std::string> opt_or_none(const std::optional<std::string>& v) {
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace

NewQuestion new_question_from(const opc::ParsedQuestion& p, const std::string& changed_by) {
  NewQuestion q;
  q.content_opc = p.full_opc.empty() ? p.stem_opc : p.full_opc;
  q.content_html = p.stem_text();
  q.answer = p.answer_text();
  if (!p.answer_opc.empty()) q.answer_opc = p.answer_opc;
  q.analysis = p.analysis_text();
  if (!p.analysis_opc.empty()) q.analysis_opc = p.analysis_opc;
  q.question_type = opt_or_none(p.question_type);
  q.difficulty = opt_or_none(p.difficulty);
  // Tags that are not an object, or an object without entries, become JSON null.
  q.custom_tags = p.tags.is_object() && !p.tags.empty() ? p.tags : Json(nullptr);
  q.changed_by = changed_by;
  return q;
}

}  // namespace larkspan::db
