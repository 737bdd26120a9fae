#include "larkspan/opc/fragment.h"

#include "larkspan/common/escape.h"
#include "larkspan/common/html.h"
#include "larkspan/common/logging.h"
#include "larkspan/common/regex.h"
#include "larkspan/common/unicode.h"
#include "larkspan/opc/namespaces.h"
#include "larkspan/opc/readable_markup.h"

namespace larkspan::opc {

namespace {

bool is_w(const xmlNode* n, std::string_view local) { return has_name(n, W_URI, local); }

// Runs of blanks and tabs become one blank.
std::string collapse_blanks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_run = false;
  for (char c : s) {
    if (c == ' ' || c == '\t') {
      if (!in_run) out += ' ';
      in_run = true;
    } else {
      out += c;
      in_run = false;
    }
  }
  return out;
}

// Runs of three or more line feeds become two.
std::string limit_line_feeds(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t run = 0;
  for (char c : s) {
    if (c == '\n') {
      if (++run <= 2) out += c;
    } else {
      run = 0;
      out += c;
    }
  }
  return out;
}

// Every run of Unicode white space becomes one blank.
std::string collapse_space(std::string_view s) {
  std::u32string out;
  bool in_run = false;
  for (char32_t cp : unicode::to_u32(s)) {
    if (unicode::is_space(cp)) {
      if (!in_run) out.push_back(U' ');
      in_run = true;
    } else {
      out.push_back(cp);
      in_run = false;
    }
  }
  return unicode::from_u32(out);
}

void collect_texts(const xmlNode* root, std::string_view uri, std::string& out) {
  auto take = [&](const xmlNode* n) {
    if (has_name(n, uri, "t")) {
      if (auto t = text_of(n)) out += *t;
    }
  };
  take(root);
  for_each_descendant(root, [&](xmlNode* n) {
    take(n);
    return true;
  });
}

// The WordprocessingML text of an element as a reader sees it: w:t texts,
// a blank for a tab, `line_break` for a break, and between a paragraph and
// the text before it a blank inside a table cell, else `paragraph_end`
// (which may be empty).
void collect_w_text(const xmlNode* node, std::string& out, std::string_view line_break,
                    std::string_view paragraph_end, int cell_depth = 0) {
  if (is_w(node, "t")) {
    if (auto t = text_of(node)) {
      const xmlNode* run = node->parent && is_w(node->parent, "r") ? node->parent : nullptr;
      out += run ? mapped_symbol_text(*t, run_symbol_font(run)) : *t;
    }
    return;
  }
  if (is_w(node, "sym")) {
    out += sym_element_text(node);
    return;
  }
  if (has_name(node, MC_URI, "AlternateContent")) {
    // One branch: both hold the same text (a text box drawn two ways).
    if (const xmlNode* branch = chosen_alternate_branch(node))
      for (const xmlNode* c = branch->children; c; c = c->next)
        if (is_element(c)) collect_w_text(c, out, line_break, paragraph_end, cell_depth);
    return;
  }
  if (is_w(node, "tab") || is_w(node, "ptab")) {
    out += ' ';
    return;
  }
  if (is_w(node, "br") || is_w(node, "cr")) {
    out += line_break;
    return;
  }
  if (is_w(node, "tc")) ++cell_depth;
  if (is_w(node, "p") && !out.empty()) {
    if (cell_depth > 0) out += ' ';
    else out += paragraph_end;
  }
  for (const xmlNode* c = node->children; c; c = c->next)
    if (is_element(c)) collect_w_text(c, out, line_break, paragraph_end, cell_depth);
}

std::string wrap(std::string_view fragment, const std::string& decls) {
  std::string s = "<root";
  if (!decls.empty()) {
    s += ' ';
    s += decls;
  }
  s += '>';
  s += fragment;
  s += "</root>";
  return s;
}

}  // namespace

std::string detail::element_to_xml(const xmlNode* elem) { return serialize_element(elem); }

std::string detail::elements_to_xml(const std::vector<xmlNode*>& elements) {
  std::string out;
  for (const xmlNode* e : elements) out += serialize_element(e);
  return out;
}

std::string detail::get_paragraph_text(const xmlNode* p_elem) {
  std::string out;
  collect_w_text(p_elem, out, kLineBreakInText, "");
  return unicode::strip(out);
}

bool detail::has_image_element(const xmlNode* elem) {
  bool found = false;
  for_each_descendant(elem, [&](xmlNode* n) {
    if (is_w(n, "drawing") || has_name(n, OOXML_NAMESPACES[7].uri, "pic") ||
        has_name(n, OOXML_NAMESPACES[6].uri, "blip") || is_w(n, "object"))
      found = true;
    return !found;
  });
  return found;
}

std::string detail::text_to_opc(std::string_view text) {
  std::string out = "<w:p xmlns:w=\"";
  out += W_URI;
  out += "\"><w:r><w:t xml:space=\"preserve\">";
  escape_into(out, text);
  out += "</w:t></w:r></w:p>";
  return out;
}

std::string detail::opc_to_text(std::string_view opc_str) {
  if (opc_str.empty()) return "";
  std::string wrapped = "<root xmlns:w=\"" + std::string(W_URI) + "\" xmlns:m=\"" +
                        std::string(M_URI) + "\">" + std::string(opc_str) + "</root>";
  try {
    XmlDocument doc = XmlDocument::parse(wrapped);
    std::string text;
    for (const xmlNode* c : element_children(doc.root())) collect_w_text(c, text, "\n", "\n");
    collect_texts(doc.root(), M_URI, text);
    return limit_line_feeds(unicode::strip(collapse_blanks(text)));
  } catch (const XmlParseError& e) {
    logging::get_logger("larkspan.opc")
        ->debug("XML 解析失败，降级到正则提取 <w:t>/<m:t>: {}", e.what());
  }
  static const Regex re_w(R"(<w:t\b[^>]*>(.*?)</w:t>)", Regex::DOTALL);
  static const Regex re_m(R"(<m:t\b[^>]*>(.*?)</m:t>)", Regex::DOTALL);
  std::string storage;
  const std::string_view readable = readable_markup(opc_str, storage);
  std::string text;
  for (const auto& m : re_w.find_all(readable)) text += m.group(1);
  for (const auto& m : re_m.find_all(readable)) text += m.group(1);
  return unicode::strip(collapse_space(html_unescape(text)));
}

XmlDocument parse_fragment(std::string_view fragment, const std::set<std::string>& prefixes) {
  return XmlDocument::parse(wrap(fragment, build_xmlns_declarations(prefixes)));
}

XmlDocument parse_fragment(std::string_view fragment) {
  auto prefixes = detect_ns_prefixes_from_xml(fragment);
  prefixes.insert({"w", "r", "m"});
  return parse_fragment(fragment, prefixes);
}

std::vector<std::string> fragment_relationship_ids(std::string_view opc_xml) {
  // An attribute r:embed, r:id or r:link (not the tail of a longer name),
  // its value in either kind of quotes; the value counts when it is an XML
  // name, the form every relationship id has ("rId7", "rIdImg1", "R7",
  // "R" and sixteen hexadecimal digits, ...).
  static const Regex re(
      R"re((?<![\w:.\-])r:(?:embed|id|link)\s*=\s*(?:"([^"]*)"|'([^']*)'))re");
  static const Regex name(R"re(^[\p{L}_][\p{L}\p{N}\p{M}_.\-\x{B7}]*$)re");
  std::vector<std::string> out;
  if (opc_xml.empty() || opc_xml.find("r:") == std::string_view::npos) return out;
  for (const Match& m : re.find_all(opc_xml)) {
    std::string id = m.matched(1) ? m.str(1) : m.str(2);
    if (name.search(id)) out.push_back(std::move(id));
  }
  return out;
}

}  // namespace larkspan::opc
