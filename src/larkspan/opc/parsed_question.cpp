/*
 * Reads a parsed question back out as plain texts, as a row for the question bank and as a short
 * form for logs. The row is filled through the text getters, so it holds the cached text where
 * there is one and text drawn from the fragment otherwise. The getters do not fill the caches, so
 * a missing text is worked out again at each call.
 */
#include "larkspan/opc/parsed_question.h"

#include "larkspan/common/unicode.h"
#include "larkspan/opc/fragment.h"

namespace larkspan::opc {

namespace {

// Absent and empty both become null, so the row does not tell them apart.
Json opt_text(const std::optional<std::string>& v) {
  if (!v || v->empty()) return nullptr;
  return *v;
}

Json non_empty(const std::string& v) { return v.empty() ? Json(nullptr) : Json(v); }

// A single-quoted literal the way logs show texts.
std::string sq_literal(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // The backslash goes in ahead of the character itself: it's becomes 'it\'s'.
    if (c == '\\' || c == '\'') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "'";
}

}  // namespace

std::string ParsedQuestion::stem_text() const {
  return cached_stem_text_.empty() ? opc_to_text(stem_opc) : cached_stem_text_;
}
std::string ParsedQuestion::answer_text() const {
  return cached_answer_text_.empty() ? opc_to_text(answer_opc) : cached_answer_text_;
}
std::string ParsedQuestion::analysis_text() const {
  return cached_analysis_text_.empty() ? opc_to_text(analysis_opc) : cached_analysis_text_;
}

Json ParsedQuestion::to_db_dict(const std::string& /*source_file*/, const std::string& changed_by) const {
  Json d = Json::object();
  // A question without its whole block falls back to the stem fragment.
  d["content_opc"] = full_opc.empty() ? stem_opc : full_opc;
  d["content_html"] = stem_text();
  d["answer"] = answer_text();
  d["answer_opc"] = non_empty(answer_opc);
  d["analysis"] = analysis_text();
  d["analysis_opc"] = non_empty(analysis_opc);
  d["question_type"] = opt_text(question_type);
  d["difficulty"] = opt_text(difficulty);
  d["custom_tags"] = tags.is_object() && !tags.empty() ? tags : Json(nullptr);
  d["changed_by"] = changed_by;
  return d;
}

std::string ParsedQuestion::repr() const {
  // Drawn from the fragment even when a stem text is cached.
  std::string preview = stem_opc.empty() ? "(empty)" : unicode::truncate(opc_to_text(stem_opc), 50);
  std::string type = question_type ? sq_literal(*question_type) : "None";
  return "Question(#" + number + ", type=" + type + ", preview=" + sq_literal(preview) + ")";
}

}  // namespace larkspan::opc
