/*
 * Turns stored OPC text into elements that can be placed in a new document, and prepares those
 * elements for it. Extraction trims the text, parses it with up to three attempts and then picks
 * the body content according to the root it finds: the wrapper, a body, a document, a package or a
 * single element. For images, find_image_rids lists the ids an element refers to, and
 * clone_and_remap_rids makes a copy carrying the new package's ids. Results share nodes with the
 * parsed tree or the source, so a descendant must not be changed in place without a deep copy.
 */
#include "larkspan/word_gen/fragments.h"

#include "larkspan/common/errors.h"
#include "larkspan/common/logging.h"
#include "larkspan/common/strings.h"
#include "larkspan/common/unicode.h"
#include "larkspan/opc/markup_scan.h"
#include "larkspan/word_gen/elements.h"
#include "larkspan/word_gen/ooxml_ns.h"

namespace larkspan::word_gen {

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get_logger("larkspan.word_gen"); }

// The text without leading and trailing Unicode white space; only the ends are decoded.
std::string_view trimmed(std::string_view s) {
  // Decodes the one character that starts at byte i and reports its byte length, which is at least
  // 1, so the forward loop moves on even over broken UTF-8. A character that cannot be decoded
  // counts as U+FFFD, which is not white space and ends the trimming.
  auto decode_at = [&](size_t i, size_t& len) -> char32_t {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      len = 1;
      return c;
    }
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // A sequence cut off by the end of the text is taken as a single byte, which keeps the read
    // inside the view.
    if (i + n > s.size()) n = 1;
    std::u32string cp = unicode::to_u32(s.substr(i, n));
    len = n;
    return cp.empty() ? 0xFFFD : cp[0];
  };
  size_t start = 0;
  while (start < s.size()) {
    size_t len = 1;
    if (!unicode::is_space(decode_at(start, len))) break;
    start += len;
  }
  size_t end = s.size();
  while (end > start) {
    // Steps back over continuation bytes to the first byte of the last character. For a text
    // ending in the ideographic space E3 80 80, i moves back two bytes to E3 and `end` drops by
    // three.
    size_t i = end - 1;
    while (i > start && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    size_t len = 1;
    if (!unicode::is_space(decode_at(i, len))) break;
    end = i;
  }
  return s.substr(start, end - start);
}

// Turns a parse failure into null so that the caller can try the next form; `error` may be null
// and is written on failure only. Other exceptions pass through.
ElementPtr try_parse(const std::string& text, std::string* error) {
  try {
    return parse_xml(text);
  } catch (const XmlParseError& e) {
    if (error) *error = e.what();
    return nullptr;
  }
}

// True when the text holds two or more top-level elements (a block of
// paragraphs as Word import stores it). Such a text can only parse inside
// the wrapper, so the two single-element attempts are skipped. The scan
// follows tags, quotes, comments, CDATA sections and processing
// instructions; any doubt answers false and the attempts run as usual.
bool has_several_roots(std::string_view s) {
  int depth = 0;
  int roots = 0;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    if (s[i] != '<') {
      ++i;
      continue;
    }
    if (s.compare(i, 4, "<!--") == 0) {
      size_t e = s.find("-->", i + 4);
      if (e == std::string_view::npos) return false;
      i = e + 3;
      continue;
    }
    if (s.compare(i, 9, "<![CDATA[") == 0) {
      size_t e = s.find("]]>", i + 9);
      if (e == std::string_view::npos) return false;
      i = e + 3;
      continue;
    }
    // Comments and CDATA are already handled, so this is a processing instruction, an XML
    // declaration or a DOCTYPE. The scan gives up on these and leaves the decision to the parser.
    if (i + 1 < n && (s[i + 1] == '?' || s[i + 1] == '!')) return false;
    bool closing = i + 1 < n && s[i + 1] == '/';
    const size_t j = opc::markup_tag_end(s, i);
    if (j == std::string_view::npos) return false;
    bool self_closing = s[j - 1] == '/';
    if (closing) {
      // A closing tag with nothing open means the text is not balanced, so no answer can be given.
      if (--depth < 0) return false;
    } else {
      // A root is counted when its tag opens at depth 0. For a w:p with content followed by an
      // empty w:p, the first makes roots 1 and depth 1, its end brings depth back to 0, and the
      // second makes roots 2 and returns true. A self-closing tag counts as a root but leaves the
      // depth alone.
      if (depth == 0 && ++roots >= 2) return true;
      if (!self_closing) ++depth;
    }
    i = j + 1;
  }
  return false;
}

bool is_r_attr(const std::string& name) { return name.size() > R.size() && name.compare(0, R.size(), R) == 0; }

// Only direct children are tested, so a sectPr inside a paragraph's properties stays. With
// only_w_sectpr set, the one in the W namespace or without a namespace is dropped; otherwise a
// sectPr of any namespace is.
void collect_body_children(const Element& body, std::vector<ElementPtr>& out, bool only_w_sectpr) {
  for (const auto& c : body.children) {
    if (only_w_sectpr) {
      if (str::replace_all(c->tag, W, "") == "sectPr") continue;
    } else if (c->local_name() == "sectPr") {
      continue;
    }
    out.push_back(c);
  }
}

}  // namespace

// Inserts the declarations just before the end of the first tag. Quoted values are jumped over, so
// in a tag such as w:p with a="x>y" the inner ">" is not taken for the end. For a self-closing tag
// the insertion goes before the slash. When no tag end is found, the declarations are put in front
// of the text.
std::string detail::inject_ns_into_root(const std::string& xml_str, const std::string& ns_decl) {
  size_t i = 0;
  const size_t n = xml_str.size();
  while (i < n) {
    char c = xml_str[i];
    if (c == '>') return xml_str.substr(0, i) + ns_decl + xml_str.substr(i);
    if (c == '/' && i + 1 < n && xml_str[i + 1] == '>') return xml_str.substr(0, i) + ns_decl + xml_str.substr(i);
    if (c == '"' || c == '\'') {
      size_t close = xml_str.find(c, i + 1);
      // Not an XmlParseError, so it does not lead to the next parse attempt but leaves
      // parse_opc_fragment and extract_body_elements as an exception.
      if (close == std::string::npos) throw ValueError("unterminated quoted value in the first tag");
      i = close + 1;
      continue;
    }
    ++i;
  }
  return ns_decl + xml_str;
}

// Tries the text as it stands, then with declarations added to its first tag, then inside a
// wrapper element. The untouched text goes first because adding a declaration the root already has
// would repeat an attribute, which is not well-formed. Null means empty, blank or unparseable in
// all forms.
ElementPtr detail::parse_opc_fragment(const std::string& opc_xml) {
  if (opc_xml.empty()) return nullptr;
  std::string text(trimmed(opc_xml));
  if (text.empty()) return nullptr;
  // The declarations of every prefix the text uses, needed only when the
  // text does not parse as it stands.
  auto declarations = [&text] {
    std::set<std::string> prefixes = ns::detect_ns_prefixes_from_xml(text);
    // Added whether detected or not; the set keeps each prefix from being declared twice.
    prefixes.insert("w");
    prefixes.insert("r");
    return build_ns_decl(prefixes);
  };

  std::string error;
  std::string ns_decl;
  if (has_several_roots(text)) {
    // The single-element attempts cannot succeed; the injection scan still runs for its checks.
    ns_decl = declarations();
    detail::inject_ns_into_root(text, ns_decl);
    log()->debug("Failed to parse OPC fragment (with NS injection): {}", "Extra content at the end of the document");
  } else {
    if (auto root = try_parse(text, nullptr)) return root;
    ns_decl = declarations();
    if (auto root = try_parse(detail::inject_ns_into_root(text, ns_decl), &error)) return root;
    log()->debug("Failed to parse OPC fragment (with NS injection): {}", error);
  }
  // The wrapper allows several roots and bare text, and an inner element may redeclare a prefix
  // without conflict. Its tag "root" is what extract_body_elements recognises, so the two must
  // change together.
  if (auto root = try_parse("<root" + ns_decl + ">" + text + "</root>", &error)) return root;
  log()->warn("Failed to parse OPC fragment: {}", error);
  return nullptr;
}

std::vector<ElementPtr> detail::extract_body_elements(const std::string& opc_xml) {
  std::vector<ElementPtr> out;
  if (trimmed(opc_xml).empty()) return out;
  ElementPtr root = detail::parse_opc_fragment(opc_xml);
  if (!root) return out;
  // The wrapper itself is never handed on, only its children, and a sectPr among them is kept.
  if (root->tag == "root") return root->children;
  if (root->tag == W_BODY) {
    collect_body_children(*root, out, true);
    return out;
  }
  if (root->tag == W_DOCUMENT) {
    // Tells a document without a body, which is returned whole as one element, from one whose body
    // is empty, which gives an empty list.
    bool any_body = false;
    for (const auto& c : root->children) {
      if (c->tag == W_BODY) {
        any_body = true;
        collect_body_children(*c, out, false);
      }
    }
    if (!any_body) {
      log()->warn("<w:document> found but no <w:body> — falling back to raw element");
      return {root};
    }
    if (out.empty()) log()->warn("<w:document><w:body> found but empty — no elements extracted");
    return out;
  }
  std::string local_lower = unicode::lower(root->local_name());
  // The first test is case-sensitive and covers the whole tag, namespace included; the second
  // looks at the lower-cased local name, so "Package" matches too.
  if (str::contains(root->tag, "xmlPackage") || str::contains(local_lower, "package")) {
    log()->debug("Detected Flat OPC package format, extracting body elements...");
    // The body lies several levels down in a package, so the whole tree is searched, and the
    // children of every w:body found are joined in document order.
    root->walk([&](const Element& e) {
      if (e.tag == W_BODY) collect_body_children(e, out, false);
    });
    if (!out.empty()) {
      log()->debug("Extracted {} body element(s) from Flat OPC", out.size());
      return out;
    }
    log()->warn("Flat OPC detected but no w:body children found — falling back to raw element");
    return {root};
  }
  return {root};
}

// Four separate walks group the result by kind: blips, then image layers and effects, then
// imagedata, then OLE objects. An imagedata that stands before a blip in the document is thus
// still listed after it. Repeated ids are kept.
std::vector<std::string> detail::find_image_rids(const Element& elem) {
  std::vector<std::string> out;
  const std::string& embed = R_EMBED;
  const std::string& id = R_ID;
  elem.walk([&](const Element& e) {
    if (e.tag == A_BLIP) {
      // A linked picture (r:link alone) is looked up as the import stored it, under its link's id.
      std::string v = e.get_or(embed);
      if (v.empty()) v = e.get_or(R + "link");
      if (!v.empty()) out.push_back(v);
    }
  });
  elem.walk([&](const Element& e) {
    auto ln = e.local_name();
    if (ln == "imgLayer" || ln == "imgProps" || ln == "imgEffect") {
      std::string v = e.get_or(embed);
      if (!v.empty()) out.push_back(v);
    }
  });
  elem.walk([&](const Element& e) {
    if (str::contains(e.tag, "imagedata")) {
      std::string v = e.get_or(id);
      if (!v.empty()) out.push_back(v);
    }
  });
  elem.walk([&](const Element& e) {
    if (e.tag == W_OBJECT) {
      std::string v = e.get_or(W + "progID");
      // A marker and not a relationship id: a progID of Equation.3 gives "(OLE:Equation.3)".
      // Callers must not expect to find it among the media.
      if (!v.empty()) out.push_back("(OLE:" + v + ")");
    }
  });
  return out;
}

// Without a filled relationship attribute there is nothing to rewrite, so a shallow copy is enough
// and the descendants stay shared. Otherwise the tree is copied in full first, because rewriting
// shared nodes would change the source.
ElementPtr detail::clone_and_remap_rids(const Element& elem, const RidMapping& rid_mapping) {
  bool has_reference = false;
  elem.walk([&](const Element& e) {
    // The walk cannot be stopped early; the flag makes the remaining visits return at once.
    if (has_reference) return;
    for (const auto& [k, v] : e.attrib) {
      if (!v.empty() && is_r_attr(k)) {
        has_reference = true;
        return;
      }
    }
  });
  if (!has_reference) return shallow_copy(elem);
  ElementPtr copy = deep_copy(elem);
  copy->walk([&](Element& e) {
    for (auto& [k, v] : e.attrib) {
      if (v.empty() || !is_r_attr(k)) continue;
      auto it = rid_mapping.find(v);
      // An id without a mapping is blanked, since the old id could name an unrelated part in the
      // new package. With rId5 mapped to rId12, rId5 becomes rId12 and an unmapped rId7 becomes
      // empty. Each value is looked up once, so a mapping that swaps two ids does not chain.
      v = it != rid_mapping.end() ? it->second : std::string();
    }
  });
  return copy;
}

// The content is inserted as it is, so it must already be well-formed XML with its special
// characters escaped. The section properties follow it because WordprocessingML wants them last in
// the body. Sizes are in twentieths of a point: a width of 11906 less two side margins of 1800
// leaves 8306 for text.
std::string detail::make_document_xml(const std::string& body_content) {
  std::string body = "  <w:body>\n" + body_content +
                     "\n    <w:sectPr>"
                     "\n      <w:pgSz w:w=\"11906\" w:h=\"16838\"/>"
                     "\n      <w:pgMar w:top=\"1440\" w:right=\"1800\" w:bottom=\"1440\" w:left=\"1800\" "
                     "w:header=\"851\" w:footer=\"992\"/>"
                     "\n      <w:cols w:space=\"720\"/>"
                     "\n      <w:docGrid w:linePitch=\"360\"/>"
                     "\n    </w:sectPr>"
                     "\n  </w:body>";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n" + ns::build_document_root_xml(body);
}

std::string detail::element_to_bytes(const Element& elem) { return serialize(elem); }

}  // namespace larkspan::word_gen
