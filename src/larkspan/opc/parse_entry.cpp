/*
 * Turns a Word document, given as Flat OPC text, as a .docx file or as the bytes of one, into a
 * ParseResult. Both parsers take the same path: list the body's direct children, write the list
 * labels into them, give them to a QuestionSplitter, then fill the media and relationship maps and
 * bind linked pictures. The labels have to be written before the split, because the splitter reads
 * the same nodes. Picture binding comes after the questions and maps are in the result it
 * receives. The byte entry writes a temporary file and goes through the file parser.
 */
#include "larkspan/opc/parse_entry.h"
#include "larkspan/opc/linked_pictures.h"

#include "larkspan/opc/revisions.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "larkspan/common/crypto.h"
#include "larkspan/common/errors.h"
#include "larkspan/common/logging.h"
#include "larkspan/common/unicode.h"
#include "larkspan/opc/list_numbering.h"
#include "larkspan/opc/namespaces.h"
#include "larkspan/opc/package.h"
#include "larkspan/opc/question_split.h"
#include "larkspan/opc/relationships.h"
#include "larkspan/opc/xml.h"
#include "larkspan/platform/paths.h"

namespace larkspan::opc {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get_logger("larkspan.opc"); }


std::string child_tags(const xmlNode* n) {
  std::string out = "[";
  bool first = true;
  for (xmlNode* c : element_children(n)) {
    if (!first) out += ", ";
    first = false;
    out += "'" + clark_name(c) + "'";
  }
  return out + "]";
}

// Base64 as a media part writes it: characters outside the alphabet (line
// breaks) skipped; no value for a character outside ASCII or wrong padding.
std::optional<std::string> decode_media(std::string_view text, std::string* why) {
  // The cast matters where char is signed: a UTF-8 byte such as 0xE4 would be negative there and
  // pass the test. *why is written only on failure, so callers read it only when no value comes
  // back.
  for (char ch : text) {
    if (static_cast<unsigned char>(ch) >= 0x80) {
      *why = "非 ASCII 字符";
      return std::nullopt;
    }
  }
  auto bytes = base64_decode_lenient(text);
  if (!bytes) *why = "Base64 数据无效";
  return bytes;
}


// Plain written form of a limit: 50.0 for 50, 12.5 as is.
std::string plain_number(double v) {
  // Below 1e15 a whole double prints exactly with one decimal. From 1e15 on the number takes the
  // shortest form below, which gives 1e+15.
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  // Shortest text that reads back as the same number.
  for (int prec = 1; prec <= 17; ++prec) {
    // For 12.5, one digit gives 1e+01 and two give 12, which read back as other numbers; three
    // give 12.5, which is returned.
    char t[64];
    std::snprintf(t, sizeof t, "%.*g", prec, v);
    if (std::strtod(t, nullptr) == v) return t;
  }
  // Reached only by NaN, which never compares equal, not even to itself; 17 digits bring back
  // every other double.
  return buf;
}

// The root element a Flat OPC part carries in its pkg:xmlData; null when none.
xmlNode* part_root(const xmlNode* part) {
  xmlNode* payload = part ? flat_opc_child(part, PKG_URI, "xmlData", "xmldata") : nullptr;
  std::vector<xmlNode*> kids = element_children(payload);
  return kids.empty() ? nullptr : kids.front();
}

// The lists of a Flat OPC package: its numbering and styles parts, named by
// the main part's relationships (else by their usual names).
ListNumbering flat_opc_lists(const std::vector<xmlNode*>& parts, const xmlNode* rels_part, const std::string& main_name) {
  // main_name has to start with a slash and must not be empty, since substr(1) throws on an empty
  // string. /word/document.xml gives the folder word/, so the usual numbering name becomes
  // /word/numbering.xml.
  const std::string folder = part_folder(main_name.substr(1));
  auto name_of = [&](std::string_view kind, std::string_view usual) {
    const std::string type = std::string(R_URI) + "/" + std::string(kind);
    for (const xmlNode* rel : element_children(part_root(rels_part)))
      if (get_attr(rel, "Type").value_or("") == type && get_attr(rel, "TargetMode").value_or("") != "External")
        return "/" + resolve_part_name(folder, get_attr(rel, "Target").value_or(""));
    return "/" + folder + std::string(usual);
  };
  const std::string numbering = name_of("numbering", "numbering.xml");
  const std::string styles = name_of("styles", "styles.xml");
  const xmlNode* numbering_root = nullptr;
  const xmlNode* styles_root = nullptr;
  // The loop has no early exit, so of two parts with the same name the later one counts.
  for (const xmlNode* part : parts) {
    std::string name = flat_opc_part_name(part);
    if (name == numbering) numbering_root = part_root(part);
    else if (name == styles) styles_root = part_root(part);
  }
  // Without a numbering root there are no list definitions to read, so an empty ListNumbering goes
  // back. A missing styles part is no obstacle: its root is passed on as null.
  if (!numbering_root) return {};
  return ListNumbering::from_parts(numbering_root, styles_root);
}

// A failed parse keeps only its file path and body count.
void reset_keep_count(ParseResult& r) {
  // Starting from a fresh result drops the questions, warnings and media gathered before the
  // exception, so none of them stand beside the error. The count is still 0 when the failure came
  // before the body was read.
  ParseResult fresh;
  fresh.total_paragraphs = r.total_paragraphs;
  fresh.file_path = r.file_path;
  r = std::move(fresh);
}

}  // namespace

std::string no_question_warning_flat() {
  return "未能识别出任何题目。可能的原因:\n  - 文档格式不符合预期（需要【题型】【答案】等标签）\n  - 题目序号格式不被支持";
}

// Built on the flat warning, so a change to the shared causes shows in both.
std::string no_question_warning_docx() {
  return no_question_warning_flat() + "\n  - 文档是扫描版图片（需要 OCR 预处理）";
}

ParseResult parse_flat_opc(std::string_view flat_opc_xml, const FlatOpcOptions& options) {
  ParseResult result;
  result.file_path = "<" + options.source_name + ">";
  // White space before the XML declaration (a text read with a blank first
  // line) is no part of the document.
  const std::string_view text = unicode::lstrip_view(flat_opc_xml);
  if (text.empty()) {
    result.errors.emplace_back("WordOpenXML 内容为空");
    return result;
  }
  // The whole input counts, leading white space included. With the default limit, 52428800 bytes
  // is exactly 50.0 and passes, while 78643200 bytes is 75.0 and is refused.
  double size_mb = static_cast<double>(flat_opc_xml.size()) / 1048576.0;
  if (size_mb > options.max_input_mb) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", size_mb);
    result.errors.push_back("WordOpenXML 内容过大 (" + std::string(buf) + "MB，上限 " +
                            plain_number(options.max_input_mb) + "MB)，请减少文档内容后重试");
    return result;
  }
  // Declared outside the try because the node pointers used from here on point into this tree,
  // which has to live until the function returns.
  XmlDocument doc;
  try {
    doc = XmlDocument::parse(text, {.huge = true});
  } catch (const XmlParseError& e) {
    result.errors.push_back(std::string("WordOpenXML 解析失败：无效的 XML (") + e.what() + ")");
    return result;
  }
  xmlNode* root = doc.root();
  std::vector<xmlNode*> parts = flat_opc_parts(root);

  xmlNode* main_part = nullptr;
  xmlNode* rels_part = nullptr;
  MediaMap media;
  RelsMap rels;
  // The main part is the one the package relationship names.
  const std::string main_name = flat_opc_main_part(parts);
  // For /word/document.xml the relationships part is /word/_rels/document.xml.rels and the media
  // folder /word/media/.
  const std::string rels_name = "/" + part_relationships_name(main_name.substr(1));
  const std::string media_folder = "/" + part_folder(main_name.substr(1)) + "media/";
  // One pass compares names only, so the parts may come in any order. Numbering and styles are
  // passed over here; flat_opc_lists looks them up later.
  for (xmlNode* part : parts) {
    std::string name = flat_opc_part_name(part);
    if (name == main_name) {
      main_part = part;
    } else if (name == rels_name) {
      rels = detail::extract_rels_from_part(part);
      // Kept beside the extracted map because flat_opc_lists searches the relationships
      // themselves, by type, for the numbering and styles parts.
      rels_part = part;
    } else if (!name.empty() && name.rfind(media_folder, 0) == 0) {
      // The key is the last path segment after safe_media_name, not the full part name. A name
      // that comes out empty leaves the picture out.
      std::string file = safe_media_name(last_segment(name));
      if (file.empty()) continue;
      xmlNode* data = flat_opc_child(part, PKG_URI, "binaryData", "binarydata");
      if (!data) continue;
      auto text = text_of(data);
      if (!text || text->empty()) continue;
      std::string why;
      auto bytes = decode_media(unicode::strip(*text), &why);
      // A picture that cannot be decoded costs only itself: the log gets the warning, the result's
      // own warnings do not, and parsing goes on.
      if (!bytes) {
        log()->warn("无法解码媒体文件 {}: {}", file, why);
        continue;
      }
      media.set(file, std::move(*bytes));
    }
  }

  if (!main_part) {
    result.errors.emplace_back("WordOpenXML 中未找到 /word/document.xml 部分，文档可能不受支持或格式异常");
    log()->debug("WordOpenXML 根元素标签: {}", clark_name(root));
    log()->debug("找到的 part 元素数量: {}", parts.size());
    // At most five parts are described, which keeps the log short for a large package.
    for (size_t i = 0; i < parts.size() && i < 5; ++i) {
      std::string attrs = "{";
      bool first = true;
      for (const auto& a : attributes(parts[i])) {
        if (!first) attrs += ", ";
        first = false;
        attrs += "'" + (a.uri.empty() ? a.local : "{" + a.uri + "}" + a.local) + "': '" + a.value + "'";
      }
      log()->debug("Part {}: tag={}, attrib={}", i, clark_name(parts[i]), attrs + "}");
    }
    return result;
  }
  xmlNode* payload = flat_opc_child(main_part, PKG_URI, "xmlData", "xmldata");
  if (!payload) {
    result.errors.emplace_back("WordOpenXML 中 /word/document.xml 部分缺少 <pkg:xmlData>");
    log()->debug("doc_part 的子元素: {}", child_tags(main_part));
    return result;
  }
  xmlNode* document = flat_opc_child(payload, W_URI, "document", "document");
  if (!document) {
    result.errors.emplace_back("WordOpenXML 中未找到 <w:document> 元素");
    log()->debug("xml_data 的子元素: {}", child_tags(payload));
    return result;
  }
  xmlNode* body = flat_opc_child(document, W_URI, "body", "body");
  if (!body) {
    result.errors.emplace_back("WordOpenXML 中 <w:document> 缺少 <w:body>");
    log()->debug("w_document 的子元素: {}", child_tags(document));
    return result;
  }
  // Has to run before the children are listed: accepting revisions edits the tree, and a list
  // taken earlier could hold nodes that are no longer in the body.
  accept_revisions(body);
  std::vector<xmlNode*> children = element_children(body);
  // Set before the size check, so a body refused as too large still reports how many elements it
  // has.
  result.total_paragraphs = static_cast<int>(children.size());
  if (children.empty()) {
    result.errors.emplace_back("文档内容为空（<w:body> 中无任何元素）");
    return result;
  }
  // Compared as signed numbers, so a negative limit refuses the body instead of turning into a
  // huge unsigned one. Exactly max_body_elements children still pass.
  if (static_cast<long long>(children.size()) > options.max_body_elements) {
    result.errors.push_back("文档结构过大（" + std::to_string(children.size()) + " 个元素，上限 " +
                            std::to_string(options.max_body_elements) + "），请精简文档后重试");
    return result;
  }
  // The numbers the document's lists draw are part of what it says.
  write_list_labels(children, flat_opc_lists(parts, rels_part, main_name));
  QuestionSplitter splitter(options.strict_mode, options.require_number);
  std::vector<ParsedQuestion> questions = splitter.split(children);
  // The splitter's remarks go first and the no-question warning last. Finding no question is a
  // warning, so ok() stays true and the maps below are still filled.
  for (auto& w : splitter.warnings()) result.warnings.push_back(w);
  if (questions.empty())
    result.warnings.push_back(no_question_warning_flat());
  else
    result.questions = std::move(questions);
  // Moved in only after every check has passed, so a result with an error carries no media or
  // relationships.
  result.media_map = std::move(media);
  result.rels_map = std::move(rels);
  // A Flat OPC text comes without a folder: only links to absolute paths
  // can be read.
  bind_linked_pictures(result, {});
  return result;
}

// The work runs inside one try, so an exception at any step ends in a result with a single error.
// The path is made absolute before its parent is taken, because a bare name such as exam.docx has
// an empty parent.
ParseResult parse_docx_file(const fs::path& docx_path, bool strict_mode, bool require_number, DocumentTree* keep_tree,
                            bool single_question) {
  ParseResult result;
  result.file_path = docx_path.string();
  try {
    // The children listed below are nodes of the reader's tree, so the reader has to outlive the
    // split.
    DocxExtractor reader(docx_path);
    reader.open();
    std::vector<xmlNode*> children = reader.get_body_children();
    result.total_paragraphs = static_cast<int>(children.size());
    if (children.empty()) {
      result.errors.emplace_back("文档内容为空（body 中无任何元素）");
      return result;
    }
    write_list_labels(children, reader.list_numbering());
    QuestionSplitter splitter(strict_mode, require_number);
    // Has to be set before split() runs, which is where the mode takes effect.
    splitter.set_single_question(single_question);
    std::vector<ParsedQuestion> questions = splitter.split(children);
    for (auto& w : splitter.warnings()) result.warnings.push_back(w);
    if (questions.empty())
      result.warnings.push_back(no_question_warning_docx());
    else
      result.questions = std::move(questions);
    result.media_map = reader.get_all_media();
    // Only relationships whose type contains "image" enter the map; styles, numbering, hyperlinks
    // and the like stay out.
    for (const auto& [id, rel] : reader.get_relationships())
      if (rel.type.find("image") != std::string::npos) result.rels_map.set(id, rel.target);
    // Pictures linked to files beside the document are read from there.
    bind_linked_pictures(result, fs::absolute(docx_path).parent_path());
    // Last step of the try, once splitting and binding no longer need the reader's tree. An
    // exception or the empty-body return above leaves keep_tree untouched.
    if (keep_tree) *keep_tree = reader.release_tree();
  } catch (const FileNotFoundError& e) {
    // The two specific handlers have to stand before the std::exception one, which would otherwise
    // report a missing file as an internal error. Only that general handler writes to the log.
    reset_keep_count(result);
    result.errors.push_back(std::string("文件不存在: ") + e.what());
  } catch (const ValueError& e) {
    reset_keep_count(result);
    result.errors.push_back(std::string("文件格式错误: ") + e.what());
  } catch (const std::exception& e) {
    log()->error("解析 docx 时发生未预期异常: {}", e.what());
    // The first matching type names the kind, so where one type derives from another the narrower
    // has to be tested first.
    std::string kind = dynamic_cast<const XmlParseError*>(&e)     ? "XMLSyntaxError"
                       : dynamic_cast<const DatabaseError*>(&e)   ? "DatabaseError"
                       : dynamic_cast<const OSError*>(&e)         ? "OSError"
                       : dynamic_cast<const std::bad_alloc*>(&e)  ? "MemoryError"
                                                                  : "Error";
    reset_keep_count(result);
    result.errors.push_back("内部错误: " + kind + ": " + e.what());
  }
  return result;
}

ParseResult parse_docx_bytes(std::string_view docx_bytes, const std::string& filename, bool strict_mode,
                             bool require_number) {
  std::string name = safe_media_name(filename);
  if (name.empty()) name = "unknown.docx";
  // The folder has to last until parse_docx_file has returned; the destructor runs after the
  // return value is built, and also when a throw leaves the function. The result's file_path names
  // this temporary copy, which is gone by the time the caller sees it.
  platform::ScopedTempDir dir("lp_upload_");  // removed with its content afterwards
  fs::path file = dir.path() / name;
  FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) throw OSError("无法写入临时文件: " + file.string());
  size_t written = std::fwrite(docx_bytes.data(), 1, docx_bytes.size(), f);
  // fclose is called first so the file is closed even after a short write. Its result counts too,
  // since buffered bytes may fail to reach the disk only at that point.
  bool ok = std::fclose(f) == 0 && written == docx_bytes.size();
  if (!ok) throw OSError("无法写入临时文件: " + file.string());
  return parse_docx_file(file, strict_mode, require_number);
}

}  // namespace larkspan::opc
