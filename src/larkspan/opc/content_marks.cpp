#include "larkspan/opc/content_marks.h"

#include "larkspan/common/regex.h"
#include "larkspan/opc/fragment.h"
#include "larkspan/opc/namespaces.h"
#include "larkspan/opc/xml.h"

namespace larkspan::opc {

namespace {

bool is_run_properties(const xmlNode* n) {
  return has_name(n, W_URI, "rPr") || has_name(n, M_URI, "rPr") || has_name(n, M_URI, "ctrlPr");
}

// Element: "<{ns}name a=v ...>" children "</>"; text as it is. A property
// element of a math object (m:sSupPr, m:fPr, ...) that holds nothing once
// the run properties are left out is left out too, as if never written.
void write_mark(const xmlNode* node, std::string& out) {
  const size_t start = out.size();
  out += '<';
  out += clark_name(node);
  const auto attrs = attributes(node);
  for (const AttrInfo& a : attrs) {
    out += ' ';
    if (!a.uri.empty()) out += '{' + a.uri + '}';
    out += a.local + "=\"" + a.value + '"';
  }
  out += '>';
  const size_t content = out.size();
  for (const xmlNode* c = node->children; c; c = c->next) {
    if (is_element(c)) {
      if (!is_run_properties(c)) write_mark(c, out);
    } else if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content) {
      out += reinterpret_cast<const char*>(c->content);
    }
  }
  if (out.size() == content && attrs.empty() && ns_uri(node) == M_URI && local_name(node).ends_with("Pr")) {
    out.resize(start);
    return;
  }
  out += "</>";
}

bool inside_formula(const xmlNode* n) {
  for (const xmlNode* p = n->parent; p && p->type == XML_ELEMENT_NODE; p = p->parent)
    if (has_name(p, M_URI, "oMath")) return true;
  return false;
}

std::vector<std::string> marks_by_pattern(std::string_view fragment) {
  static const Regex formula(R"re(<m:oMath\b[^>]*>.*?</m:oMath>)re", Regex::DOTALL);
  static const Regex props(R"re(<(w:rPr|m:rPr|m:ctrlPr)\b[^>]*/>|<(w:rPr|m:rPr|m:ctrlPr)\b[^>]*>.*?</\2>)re",
                           Regex::DOTALL);
  std::vector<std::string> out;
  for (const Match& m : formula.find_all(fragment)) out.push_back(props.sub("", m.str()));
  return out;
}

}  // namespace

std::vector<std::string> formula_marks(std::string_view fragment) {
  std::vector<std::string> out;
  if (fragment.find("oMath") == std::string_view::npos) return out;
  XmlDocument doc;
  try {
    doc = parse_fragment(fragment);
  } catch (const XmlParseError&) {
    return marks_by_pattern(fragment);
  }
  for_each_descendant(doc.root(), [&](xmlNode* n) {
    if (has_name(n, M_URI, "oMath") && !inside_formula(n)) {
      out.emplace_back();
      write_mark(n, out.back());
    }
    return true;
  });
  return out;
}

}  // namespace larkspan::opc
