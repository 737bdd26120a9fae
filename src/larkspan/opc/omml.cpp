#include "larkspan/opc/omml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "larkspan/common/escape.h"
#include "larkspan/common/unicode.h"
#include "larkspan/opc/namespaces.h"
#include "larkspan/opc/omml_handlers.h"
#include "larkspan/opc/omml_tokens.h"
#include "larkspan/opc/xml.h"

namespace larkspan::opc {

namespace {

// The Office Math namespace name (the registry's entry m).
constexpr std::string_view kMathUri = M_URI;

// Deeper trees than this are treated like text that does not parse: the
// converter recurses once per level and must stay within the thread's stack.
constexpr int kMaxDepth = 256;

// Unicode-aware trim with a fast path for text that starts and ends with
// ASCII characters that are no white space.
std::string trim(std::string_view s) {
  auto ascii_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); };
  size_t b = 0, e = s.size();
  while (b < e && ascii_space(s[b])) ++b;
  while (e > b && ascii_space(s[e - 1])) --e;
  if (b == e) return "";
  unsigned char first = static_cast<unsigned char>(s[b]), last = static_cast<unsigned char>(s[e - 1]);
  if (first < 0x80 && last < 0x80) return std::string(s.substr(b, e - b));
  return unicode::strip(s.substr(b, e - b));
}

bool is_elem(const xmlNode* n) { return n && n->type == XML_ELEMENT_NODE; }

int tree_depth(const xmlNode* n, int depth) {
  if (depth > kMaxDepth) return depth;
  int deepest = depth;
  for (const xmlNode* c = n->children; c; c = c->next) {
    if (!is_elem(c)) continue;
    deepest = std::max(deepest, tree_depth(c, depth + 1));
    if (deepest > kMaxDepth) break;
  }
  return deepest;
}

void serialise(std::string& out, const MathNode& n) {
  out += '<';
  out += n.tag;
  for (const auto& [k, v] : n.attrs) {
    out += ' ';
    out += k;
    out += "=\"";
    escape_into(out, v, escape::kFragmentAttribute);
    out += '"';
  }
  if (n.text.empty() && n.children.empty()) {
    out += " />";
    return;
  }
  out += '>';
  escape_into(out, n.text);
  for (const auto& c : n.children) serialise(out, c);
  out += "</";
  out += n.tag;
  out += '>';
}

// Parses strictly (xml.h: no network, no entities, no DTD); nullopt when the
// text is not well-formed or uses an undeclared prefix.
std::optional<XmlDocument> parse_strict(const std::string& text) {
  try {
    return XmlDocument::parse(text, {.read_only = true});
  } catch (const XmlParseError&) {
    return std::nullopt;
  }
}

void register_math_prefix() {
  static std::once_flag once;
  std::call_once(once, [] { register_ns_for_et(std::vector<std::string>{"m"}); });
}

// The start tag of the element a fragment without declarations is parsed
// in: it declares the math prefix and every prefix of the registry that the
// fragment may use, found as the name characters right before a colon (in a
// tag or, harmlessly, in text). Declaring all of them would cost the parser
// more than the scan.
std::string wrapper_open(std::string_view text) {
  std::array<bool, OOXML_NAMESPACES.size()> used{};
  auto mark = [&used](std::string_view prefix) {
    for (size_t k = 0; k < OOXML_NAMESPACES.size(); ++k)
      if (OOXML_NAMESPACES[k].prefix == prefix) used[k] = true;
  };
  auto name_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  };
  mark("m");
  for (size_t colon = text.find(':'); colon != std::string_view::npos; colon = text.find(':', colon + 1)) {
    size_t b = colon;
    while (b > 0 && name_char(text[b - 1])) --b;
    if (b < colon) mark(text.substr(b, colon - b));
  }
  std::string s = "<root";
  for (size_t k = 0; k < OOXML_NAMESPACES.size(); ++k) {
    if (!used[k]) continue;
    s += " xmlns:";
    s += OOXML_NAMESPACES[k].prefix;
    s += "=\"";
    s += OOXML_NAMESPACES[k].uri;
    s += '"';
  }
  return s + ">";
}

using Handler = Conversion (*)(OmmlElem);

const std::unordered_map<std::string_view, Handler>& handlers() {
  static const std::unordered_map<std::string_view, Handler> table = {
      {"oMath", omml_handle_oMath},
      {"oMathPara", omml_handle_oMathPara},
      {"r", omml_handle_run},
      {"t", omml_handle_text},
      {"f", omml_handle_fraction},
      {"num", omml_handle_num},
      {"den", omml_handle_den},
      {"sSup", omml_handle_sup},
      {"sSub", omml_handle_sub},
      {"sSubSup", omml_handle_sSubSup},
      {"sPre", omml_handle_sPre},
      {"rad", omml_handle_radical},
      {"deg", omml_handle_deg},
      {"d", omml_handle_delimiter},
      {"eqArr", omml_handle_eqArr},
      {"nary", omml_handle_nary},
      {"acc", omml_handle_accent},
      {"bar", omml_handle_bar},
      {"func", omml_handle_func},
      {"fName", omml_handle_fName},
      {"limLow", omml_handle_limLow},
      {"limUpp", omml_handle_limUpp},
      {"lim", omml_handle_lim},
      {"m", omml_handle_matrix},
      {"mr", omml_handle_mr},
      {"e", omml_handle_expr},
      {"box", omml_handle_box},
      {"borderBox", omml_handle_borderBox},
      {"phant", omml_handle_phant},
      {"groupChr", omml_handle_groupChr},
  };
  return table;
}

bool is_property_name(std::string_view name) {
  return name.size() >= 2 && name.substr(name.size() - 2) == "Pr";
}

std::string_view as_view(const xmlChar* s) {
  return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

}  // namespace

MathNode& MathNode::set(std::string name, std::string value) {
  for (auto& kv : attrs) {
    if (kv.first == name) {
      kv.second = std::move(value);
      return *this;
    }
  }
  attrs.emplace_back(std::move(name), std::move(value));
  return *this;
}

std::string_view omml_tag_name(OmmlElem elem) {
  if (!elem) return {};
  return as_view(elem->name);
}

OmmlElem omml_get_child(OmmlElem elem, std::string_view tag_name) {
  if (!elem) return nullptr;
  for (const xmlNode* c = elem->children; c; c = c->next)
    if (is_elem(c) && omml_tag_name(c) == tag_name) return c;
  return nullptr;
}

std::vector<OmmlElem> omml_all_children(OmmlElem elem) {
  std::vector<OmmlElem> out;
  if (!elem) return out;
  for (const xmlNode* c = elem->children; c; c = c->next)
    if (is_elem(c)) out.push_back(c);
  return out;
}

std::vector<OmmlElem> omml_get_children(OmmlElem elem, std::string_view tag_name) {
  std::vector<OmmlElem> out;
  if (!elem) return out;
  for (const xmlNode* c = elem->children; c; c = c->next)
    if (is_elem(c) && omml_tag_name(c) == tag_name) out.push_back(c);
  return out;
}

std::string omml_own_text(OmmlElem elem) {
  std::string out;
  if (!elem) return out;
  for (const xmlNode* c = elem->children; c; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) break;
    if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) out += as_view(c->content);
  }
  return out;
}

std::string omml_extract_text(OmmlElem elem) {
  std::string out;
  if (!elem) return out;
  if (omml_tag_name(elem) == "t") out += omml_own_text(elem);
  for (const xmlNode* c = elem->children; c; c = c->next)
    if (is_elem(c)) out += omml_extract_text(c);
  return out;
}

bool omml_is_nonempty(OmmlElem part) {
  if (!part) return false;
  for (const xmlNode* c = part->children; c; c = c->next)
    if (is_elem(c)) return true;
  return false;
}

std::string omml_char_value(OmmlElem elem) {
  if (!elem) return {};
  auto* node = const_cast<xmlNode*>(elem);
  const std::string uri(kMathUri);
  if (xmlChar* v = xmlGetNsProp(node, BAD_CAST "val", BAD_CAST uri.c_str())) {
    std::string s(as_view(v));
    xmlFree(v);
    if (!s.empty()) return s;
  }
  if (xmlChar* v = xmlGetNoNsProp(node, BAD_CAST "val")) {
    std::string s(as_view(v));
    xmlFree(v);
    return s;
  }
  return {};
}

bool omml_is_on(OmmlElem elem) {
  if (!elem) return false;
  std::string v = omml_char_value(elem);
  return !(v == "0" || v == "off" || v == "false");
}

void omml_inline(std::vector<MathNode>& into, Conversion&& content) {
  for (auto& n : content) into.push_back(std::move(n));
}

MathNode wrap_in_mrow_if_needed(Conversion&& children) {
  if (children.size() == 1) return std::move(children.front());
  MathNode row("mrow");
  row.children = std::move(children);
  return row;
}

MathNode omml_slot(OmmlElem part) {
  if (omml_is_nonempty(part)) {
    Conversion content = omml_children_to_mathml(part);
    if (!content.empty()) return wrap_in_mrow_if_needed(std::move(content));
  }
  return MathNode("mrow");
}

Conversion omml_children_to_mathml(OmmlElem elem) {
  Conversion out;
  if (!elem) return out;
  for (const xmlNode* c = elem->children; c; c = c->next) {
    if (!is_elem(c) || is_property_name(omml_tag_name(c))) continue;
    omml_inline(out, omml_elem_to_mathml(c));
  }
  omml_join_numbers(out);
  return out;
}

Conversion omml_elem_to_mathml(OmmlElem elem) {
  std::string_view name = omml_tag_name(elem);
  if (name.empty()) return omml_children_to_mathml(elem);
  if (is_property_name(name)) return {};
  const auto& table = handlers();
  auto it = table.find(name);
  if (it != table.end()) return it->second(elem);
  return omml_children_to_mathml(elem);
}

std::string mathml_to_string(const MathNode& node) {
  std::string out;
  serialise(out, node);
  return out;
}

// ---- handlers --------------------------------------------------------------

Conversion omml_handle_oMath(OmmlElem elem) { return omml_children_to_mathml(elem); }
Conversion omml_handle_oMathPara(OmmlElem elem) { return omml_children_to_mathml(elem); }
// A run's texts become tokens in the run's own math style; anything else in
// it (a w:br, an unknown element) converts as usual.
Conversion omml_handle_run(OmmlElem elem) {
  const RunStyle style = omml_run_style(elem);
  Conversion out;
  for (OmmlElem c : omml_all_children(elem)) {
    std::string_view name = omml_tag_name(c);
    if (is_property_name(name)) continue;
    if (name == "t")
      omml_inline(out, omml_text_tokens(omml_own_text(c), style));
    else
      omml_inline(out, omml_elem_to_mathml(c));
  }
  omml_join_numbers(out);
  return out;
}
Conversion omml_handle_num(OmmlElem elem) { return omml_children_to_mathml(elem); }
Conversion omml_handle_den(OmmlElem elem) { return omml_children_to_mathml(elem); }

Conversion omml_handle_text(OmmlElem elem) { return omml_text_tokens(omml_own_text(elem), RunStyle{}); }

// m:type: "bar" (or none) a stacked fraction, "noBar" the two parts stacked
// without a line (a binomial coefficient inside its fences), "lin" the linear
// form a/b, "skw" a skewed (beveled) fraction.
Conversion omml_handle_fraction(OmmlElem elem) {
  std::string type;
  if (OmmlElem pr = omml_get_child(elem, "fPr")) type = omml_char_value(omml_get_child(pr, "type"));
  MathNode num = omml_slot(omml_get_child(elem, "num"));
  MathNode den = omml_slot(omml_get_child(elem, "den"));
  Conversion out;
  if (type == "lin") {
    MathNode row("mrow");
    row.children.push_back(std::move(num));
    row.children.push_back(omml_operator("/"));
    row.children.push_back(std::move(den));
    out.push_back(std::move(row));
    return out;
  }
  MathNode frac("mfrac");
  if (type == "noBar") frac.set("linethickness", "0");
  if (type == "skw") frac.set("bevelled", "true");
  frac.children.push_back(std::move(num));
  frac.children.push_back(std::move(den));
  out.push_back(std::move(frac));
  return out;
}

namespace {
// An empty base keeps its script a script: the slot rule gives it an empty
// mrow, so a left subscript such as the n of nCk stays a subscript.
Conversion script(OmmlElem elem, const char* tag, std::string_view part) {
  OmmlElem base = omml_get_child(elem, "e");
  MathNode node(tag);
  node.children.push_back(omml_slot(base));
  node.children.push_back(omml_slot(omml_get_child(elem, part)));
  Conversion out;
  out.push_back(std::move(node));
  return out;
}
}  // namespace

Conversion omml_handle_sup(OmmlElem elem) { return script(elem, "msup", "sup"); }
Conversion omml_handle_sub(OmmlElem elem) { return script(elem, "msub", "sub"); }

Conversion omml_handle_groupChr(OmmlElem elem) {
  // Office Math's defaults for a grouping character: U+23DF BOTTOM CURLY
  // BRACKET below the base. Word leaves default values out of the file.
  std::string chr = "\u23DF";
  std::string pos = "bot";
  std::string vert_jc;
  if (OmmlElem pr = omml_get_child(elem, "groupChrPr")) {
    if (OmmlElem c = omml_get_child(pr, "chr")) {
      std::string v = omml_char_value(c);
      if (!v.empty()) chr = hex_char_to_str(v);
    }
    if (OmmlElem p = omml_get_child(pr, "pos")) {
      std::string v = omml_char_value(p);
      if (!v.empty()) pos = v;
    }
    vert_jc = omml_char_value(omml_get_child(pr, "vertJc"));
  }
  const bool top = pos == "top";
  MathNode mo("mo");
  mo.text = chr;
  MathNode base = omml_slot(omml_get_child(elem, "e"));
  // m:vertJc names the part that stands on the baseline: the base unless it
  // names the character's side, as for an arrow with its text above it
  // (the character below, vertJc "bot"): then the character is the base of
  // the MathML element and the group its script.
  const bool on_character = vert_jc == (top ? "top" : "bot");
  MathNode wrapper(top != on_character ? "mover" : "munder");
  if (on_character) std::swap(base, mo);
  wrapper.children.push_back(std::move(base));
  wrapper.children.push_back(std::move(mo));
  Conversion out;
  out.push_back(std::move(wrapper));
  return out;
}

// ---- entry -------------------------------------------------------------------

std::string omml_to_mathml(std::optional<std::string_view> omml_xml, bool display) {
  if (!omml_xml) return "";
  std::string cleaned = trim(*omml_xml);
  if (cleaned.empty()) return "";
  register_math_prefix();
  if (cleaned.front() != '<') return "";

  // A fragment cut out of a stored paragraph declares none of its prefixes
  // (the usual case): it is parsed inside a wrapper that declares them. One
  // that declares all it uses is parsed as it is.
  bool has_ns_decls = cleaned.find("xmlns:") != std::string::npos;
  if (has_ns_decls) {
    std::set<std::string> used = detect_ns_prefixes_from_xml(cleaned);
    used.insert("m");
    for (const auto& p : used) {
      if (cleaned.find("xmlns:" + p) == std::string::npos) {
        has_ns_decls = false;
        break;
      }
    }
  }

  std::optional<XmlDocument> doc;
  std::vector<OmmlElem> top;
  if (has_ns_decls) {
    doc = parse_strict(cleaned);
    if (!doc) return "";
    const xmlNode* root = doc->root();
    if (!root) return "";
    if (root->ns && root->ns->href) {
      top.push_back(root);
    } else {
      for (const xmlNode* c = root->children; c; c = c->next)
        if (is_elem(c)) top.push_back(c);
    }
  } else {
    std::string wrapped = wrapper_open(cleaned);
    wrapped += cleaned;
    wrapped += "</root>";
    doc = parse_strict(wrapped);
    if (!doc) return "";
    const xmlNode* root = doc->root();
    if (!root) return "";
    for (const xmlNode* c = root->children; c; c = c->next)
      if (is_elem(c)) top.push_back(c);
  }
  if (top.empty()) return "";
  for (OmmlElem e : top)
    if (tree_depth(e, 1) > kMaxDepth) return "";

  // A formula paragraph (m:oMathPara) is a formula on a line of its own,
  // drawn in display style and placed by its justification.
  OmmlElem para = nullptr;
  for (OmmlElem e : top)
    if (!para && omml_tag_name(e) == "oMathPara") para = e;
  MathNode math("math");
  math.set("xmlns", std::string(kMathmlNs));
  if (display || para) math.set("display", "block");
  if (para) {
    const std::string jc = omml_char_value(omml_get_child(omml_get_child(para, "oMathParaPr"), "jc"));
    // A block formula is centred on its line; left or right it takes the
    // width of its content on that side.
    if (jc == "left") math.set("style", "width:fit-content;margin-left:0;margin-right:auto");
    else if (jc == "right") math.set("style", "width:fit-content;margin-left:auto;margin-right:0");
  }
  for (OmmlElem e : top) omml_inline(math.children, omml_elem_to_mathml(e));
  omml_join_numbers(math.children);
  omml_literal_align_marks(math.children);
  return mathml_to_string(math);
}

}  // namespace larkspan::opc
