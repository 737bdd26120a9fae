// Word templates for writing a new question or reworking a stored one.
#include "larkspan/common/errors.h"
#include "larkspan/common/escape.h"
#include "larkspan/common/logging.h"
#include "larkspan/common/regex.h"
#include "larkspan/common/strings.h"
#include "larkspan/common/unicode.h"
#include "larkspan/common/value.h"
#include "larkspan/db/kp_lookup.h"
#include "larkspan/db/media.h"
#include "larkspan/db/questions.h"
#include "larkspan/server/routes/questions.h"
#include "larkspan/word_gen/skeleton.h"
#include "larkspan/opc/fragment_text.h"
#include "larkspan/word_gen/question_template_docx.h"

namespace larkspan::server::routes {

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get_logger("larkspan.server"); }

// Word text of the template: the quote is escaped too.
std::string xml_escape(std::string_view s) { return escaped(s, {.quote = true}); }

// A paragraph holding one space; xml:space="preserve" keeps Word from dropping it.
const char* kSpacer = R"(<w:p><w:r><w:t xml:space="preserve"> </w:t></w:r></w:p>)";

// Builds one paragraph of two runs, a bold label and a plain value. Both are escaped here, so
// callers pass plain text and must not escape it first.
std::string label_para(const std::string& label, const std::string& value) {
  return R"(<w:p><w:pPr><w:rPr><w:b/></w:rPr></w:pPr><w:r><w:rPr><w:b/></w:rPr><w:t>)" + xml_escape(label) +
         R"(</w:t></w:r><w:r><w:t xml:space="preserve">)" + xml_escape(value) + "</w:t></w:r></w:p>";
}

std::string bold_para(const std::string& label) {
  return R"(<w:p><w:pPr><w:rPr><w:b/></w:rPr></w:pPr><w:r><w:rPr><w:b/></w:rPr><w:t>)" + xml_escape(label) +
         "</w:t></w:r></w:p>";
}

// The hint goes into the XML unescaped, unlike the text of label_para and bold_para, so it has to
// be a literal without markup characters, as the callers here pass.
std::string hint_para(const std::string& hint) {
  return R"(<w:p><w:pPr><w:rPr><w:i/></w:rPr></w:pPr><w:r><w:rPr><w:i/><w:color w:val="999999"/></w:rPr><w:t xml:space="preserve">)" +
         hint + "</w:t></w:r></w:p>";
}

// A missing member and a null one both read as "", so callers need only one emptiness test. Text
// is returned as it stands and other types in their display form.
std::string text_of_member(const Json& q, const char* key) {
  auto it = q.find(key);
  if (it == q.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : value::display_text(*it);
}

std::string body_inner(const std::string& s) {
  static const Regex body_re(R"(<w:body[^>]*>(.*?)</w:body>)", Regex::DOTALL);
  // The match is lazy and DOTALL, so it takes everything between the opening and the first closing
  // body tag, over line breaks too. Text without a body element is taken to be bare body content
  // and returned whole.
  if (auto m = body_re.search(s)) return m->str(1);
  return s;
}

}  // namespace

// Tries the names linked to the question id first, then the ids kept in the question's own
// knowledge_point_ids member. Failures of a lookup or of the parsing are swallowed and end in "",
// which lets the template builder fall back further instead of failing.
std::string resolve_knowledge_point_names(const Json& q, db::Bank& bank) {
  try {
    auto names = db::get_knowledge_point_names_by_question_id(bank, text_of_member(q, "id"));
    if (!names.empty()) return str::join(names, ", ");
  } catch (const std::exception&) {
  }
  std::string raw = unicode::strip(text_of_member(q, "knowledge_point_ids"));
  // Only text that begins like a JSON array is parsed; anything else counts as no ids.
  if (raw.empty() || raw[0] != '[') return "";
  Json ids;
  try {
    ids = loads(raw);
  } catch (const std::exception&) {
    return "";
  }
  if (!ids.is_array() || ids.empty()) return "";
  std::vector<std::string> list;
  for (const auto& e : ids) list.push_back(value::text_of(e));
  try {
    return str::join(db::get_knowledge_point_names_by_ids(bank, list), ", ");
  } catch (const std::exception&) {
    return "";
  }
}

// Returns the inner body XML of the template, without document wrapper: the question content, then
// type, difficulty and knowledge points, then answer and analysis, then the custom tags. Stored
// fragments are pasted in as XML, so their picture ids still refer to the question's media and the
// caller must supply it.
std::string build_question_edit_template_xml(const Json& q, db::Bank& bank) {
  std::vector<std::string> parts;
  auto embed_section = [&](const std::string& label, const std::string& opc_str, const std::string& fallback,
                           const std::string& placeholder) {
    // Three outcomes in order: stored XML under a bold heading, plain text on the label's own
    // line, or a grey hint. Emptiness is tested again after body_inner because a wrapper with an
    // empty body leaves nothing to paste, and the fallback text is then used.
    std::string clean = unicode::strip(opc_str);
    if (!clean.empty()) clean = body_inner(clean);
    if (!clean.empty()) {
      parts.push_back(bold_para(label));
      parts.push_back(clean);
      parts.push_back(kSpacer);
    } else if (!fallback.empty()) {
      parts.push_back(label_para(label, fallback));
    } else {
      parts.push_back(hint_para(placeholder));
    }
  };
  std::string content = unicode::strip(text_of_member(q, "content_opc"));
  if (!content.empty()) {
    parts.push_back(body_inner(content));
    parts.push_back(kSpacer);
  }
  std::string type = unicode::strip(text_of_member(q, "question_type"));
  parts.push_back(label_para("【题型】", type.empty() ? "[请填入题型]" : type));
  std::string diff = unicode::strip(text_of_member(q, "difficulty"));
  parts.push_back(label_para("【难度】", diff.empty() ? "[请填入难度]" : diff));
  std::string kp = resolve_knowledge_point_names(q, bank);
  // Last resort before the placeholder: the name text stored in the question itself.
  if (kp.empty()) kp = unicode::strip(text_of_member(q, "knowledge_point"));
  parts.push_back(label_para("【知识点】", kp.empty() ? "[请填入知识点]" : kp));

  std::string answer_opc = text_of_member(q, "answer_opc");
  std::string answer_text = unicode::strip(text_of_member(q, "answer"));
  // The text matters only when the fragment leaves nothing to embed; embed_section prefers the XML
  // whenever some is left.
  if (answer_text.empty() && !answer_opc.empty()) answer_text = opc::extract_opc_text(answer_opc);
  embed_section("【答案】", answer_opc, answer_text, "请在此填入答案（可包含公式、图片等）");
  std::string analysis_opc = text_of_member(q, "analysis_opc");
  std::string analysis_text = unicode::strip(text_of_member(q, "analysis"));
  if (analysis_text.empty() && !analysis_opc.empty()) analysis_text = opc::extract_opc_text(analysis_opc);
  embed_section("【解析】", analysis_opc, analysis_text, "请在此填入解析（可包含公式、图片等）");

  Json tags = Json::object();
  auto raw = q.find("custom_tags");
  if (raw != q.end()) {
    // Tags may arrive as JSON text or as an object already. Unparsable text, or JSON that is not
    // an object, leaves tags empty, so the optional hint is written instead.
    if (raw->is_string() && !unicode::strip(raw->get<std::string>()).empty()) {
      try {
        Json v = loads(raw->get<std::string>());
        if (v.is_object()) tags = v;
      } catch (const std::exception&) {
      }
    } else if (raw->is_object()) {
      tags = *raw;
    }
  }
  if (!tags.empty()) {
    for (auto it = tags.begin(); it != tags.end(); ++it) {
      std::string key = unicode::strip(it.key());
      std::string val = unicode::strip(it->is_string() ? it->get<std::string>() : value::display_text(*it));
      // A tag whose name is blank after stripping is dropped, but a blank value is kept: {"来源":
      // ""} gives the label 【来源】 with nothing behind it.
      if (!key.empty()) parts.push_back(label_para("【" + key + "】", val));
    }
  } else {
    parts.push_back(hint_para("[可选] 【自定义标签名】标签值，如：【来源】高考"));
  }
  return str::join(parts, "");
}

void QuestionRoutes::question_template_sync(const RouteArgs&) {
  Json body = read_body();
  if (!body.is_object()) throw ValueError("请求体必须是 JSON 对象");
  // The bank only has to be named in the request; the blank template takes nothing from it.
  auto bank = body_bank(body);
  if (!bank) return send_error("INVALID_PARAMETER", "缺少 db_path 参数");
  std::string path;
  try {
    path = word_gen::write_blank_question_template();
  } catch (const std::exception& e) {
    log()->error("_question_template_sync: 生成 .docx 失败\n{}", e.what());
    return send_error("INTERNAL_ERROR", std::string("生成模板文件失败: ") + e.what());
  }
  send_success(Json{{"docx_path", path}});
}

// Checks the bank, reads the question, builds the template XML and writes it with its media to a
// temporary .docx whose path is returned. The bank is opened for reading only.
void QuestionRoutes::question_edit_template(const RouteArgs& args) {
  std::string id = args.text("id");
  Json body = read_body();
  if (!body.is_object()) throw ValueError("请求体必须是 JSON 对象");
  auto bank = body_bank(body);
  if (!bank) return send_error("INVALID_PARAMETER", "缺少 db_path 参数");
  // No error is sent at this point, so the refusal itself has to have answered the request.
  if (refuse_bank(*bank, BankUse::read)) return;
  db::Bank handle(*bank, db::Bank::Open::read);
  auto q = db::get_question(handle, id);
  if (!q) return send_error("QUESTION_NOT_FOUND", "题目不存在: " + id);
  std::string xml = build_question_edit_template_xml(*q, handle);
  db::QuestionMedia media;
  try {
    media = db::get_question_media(handle, id);
  } catch (const std::exception& e) {
    log()->warn("_question_edit_template: 加载图片媒体数据失败 (id={})\n{}", id, e.what());
    // Drops whatever was loaded and goes on: the template is then written without pictures rather
    // than refused.
    media.clear();
  }
  std::string path = word_gen::make_temp_docx_path("lp_q_edit");
  try {
    if (!media.empty()) {
      word_gen::MediaMap mm;
      // Each picture is registered under the relationship id it has in the bank, because the
      // pasted XML refers to it by that id.
      for (const auto& [rid, f] : media) mm.set(rid, {f.filename, f.data});
      word_gen::wrap_xml_in_docx_with_media(xml, path, mm);
    } else {
      // Without media, picture references in the XML have nothing to point at. The file is still
      // produced and the loss is logged with the question id.
      if (!opc::extract_rids_from_opc(xml).empty())
        log()->warn("_question_edit_template: 模板 XML 含图片引用(r:embed)但 media_map 为空, 生成的 docx 中图片将丢失 "
                    "(question_id={})",
                    id);
      word_gen::wrap_xml_in_docx(xml, path);
    }
  } catch (const std::exception& e) {
    log()->error("_question_edit_template: 生成 .docx 失败\n{}", e.what());
    return send_error("INTERNAL_ERROR", std::string("生成编辑模板文件失败: ") + e.what());
  }
  send_success(Json{{"docx_path", path}, {"question_id", id}});
}

}  // namespace larkspan::server::routes
