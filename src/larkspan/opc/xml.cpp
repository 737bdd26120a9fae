#include "larkspan/opc/xml.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

#include "larkspan/common/escape.h"
#include "larkspan/opc/namespaces.h"

namespace larkspan::opc {

namespace {

const char* kDoctypeRefused = "不允许文档类型声明 (DOCTYPE)";

// SAX hook run when the parser meets <!DOCTYPE ...>: stop at once, before the
// internal subset (entity declarations) is read.
void refuse_doctype(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  ctxt->_private = const_cast<char*>(kDoctypeRefused);
  xmlStopParser(ctxt);
}

std::string trim_message(const char* msg) {
  std::string s = msg ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

struct CtxtFree {
  void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};

bool is_text_like(const xmlNode* n) {
  return n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE;
}

std::string to_s(const xmlChar* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); }

std::string attr_value(const xmlAttr* a) {
  std::string v;
  for (const xmlNode* c = a->children; c; c = c->next)
    if (c->content) v += reinterpret_cast<const char*>(c->content);
  return v;
}

std::string_view attr_uri(const xmlAttr* a) {
  return (a->ns && a->ns->href) ? std::string_view(reinterpret_cast<const char*>(a->ns->href))
                                : std::string_view();
}

// Namespace name -> prefix for one serialisation, plus the declarations. An
// element holds a handful of namespaces, so a short list searched in order
// (by the parser's namespace record first, then by name) serves best.
class PrefixPlan {
 public:
  void add(const xmlNs* ns) {
    if (!ns || !ns->href || !ns->href[0] || find(ns)) return;
    std::string_view uri(reinterpret_cast<const char*>(ns->href));
    if (const Entry* same = find(uri)) {
      entries_.push_back({ns, uri, same->prefix, false});
      return;
    }
    auto known = serializer_prefix(uri);
    if (known && *known == "xml") {
      entries_.push_back({ns, uri, std::string(*known), false});
      return;
    }
    std::string p = known ? std::string(*known) : "ns" + std::to_string(declared_count_);
    ++declared_count_;
    entries_.push_back({ns, uri, std::move(p), true});
  }
  // Appends the qualified name of a tag or attribute in namespace `ns`.
  void write_qname(std::string& out, const xmlNs* ns, const xmlChar* local) const {
    if (ns && ns->href && ns->href[0]) {
      const Entry* e = find(ns);
      out += e->prefix;
      out += ':';
    }
    out += reinterpret_cast<const char*>(local);
  }
  // The declarations, sorted by prefix (byte order).
  void write_declarations(std::string& out) const {
    std::vector<const Entry*> decls;
    for (const Entry& e : entries_)
      if (e.declared) decls.push_back(&e);
    std::sort(decls.begin(), decls.end(), [](const Entry* a, const Entry* b) { return a->prefix < b->prefix; });
    for (const Entry* e : decls) {
      out += " xmlns:";
      out += e->prefix;
      out += "=\"";
      escape_into(out, e->uri, escape::kFragmentAttribute);
      out += '"';
    }
  }

 private:
  struct Entry {
    const xmlNs* ns;
    std::string_view uri;
    std::string prefix;
    bool declared;  // written as a declaration (the first record of each name)
  };
  const Entry* find(const xmlNs* ns) const {
    for (const Entry& e : entries_)
      if (e.ns == ns) return &e;
    return nullptr;
  }
  const Entry* find(std::string_view uri) const {
    for (const Entry& e : entries_)
      if (e.uri == uri) return &e;
    return nullptr;
  }
  std::vector<Entry> entries_;
  size_t declared_count_ = 0;
};

void plan_element(PrefixPlan& plan, const xmlNode* e, const SerializeEdits* edits) {
  plan.add(e->ns);
  for (const xmlAttr* a = e->properties; a; a = a->next) plan.add(a->ns);
  if (edits && edits->text_for(e)) return;  // its content is the given text
  for (const xmlNode* c = e->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE && !(edits && edits->is_removed(c))) plan_element(plan, c, edits);
}

void write_element(std::string& out, const PrefixPlan& plan, const xmlNode* e, bool top,
                   const SerializeEdits* edits) {
  out += '<';
  plan.write_qname(out, e->ns, e->name);
  if (top) plan.write_declarations(out);
  for (const xmlAttr* a = e->properties; a; a = a->next) {
    out += ' ';
    plan.write_qname(out, a->ns, a->name);
    out += "=\"";
    for (const xmlNode* c = a->children; c; c = c->next)
      if (c->content) escape_into(out, reinterpret_cast<const char*>(c->content), escape::kFragmentAttribute);
    out += '"';
  }
  const std::string* text = edits ? edits->text_for(e) : nullptr;
  bool has_content = false;
  if (text) {
    has_content = !text->empty();
  } else {
    for (const xmlNode* c = e->children; c; c = c->next) {
      if ((c->type == XML_ELEMENT_NODE && !(edits && edits->is_removed(c))) ||
          (is_text_like(c) && c->content && c->content[0])) {
        has_content = true;
        break;
      }
    }
  }
  if (!has_content) {
    out += " />";
    return;
  }
  out += '>';
  if (text) {
    escape_into(out, *text);
  } else {
    for (const xmlNode* c = e->children; c; c = c->next) {
      if (c->type == XML_ELEMENT_NODE) {
        if (!(edits && edits->is_removed(c))) write_element(out, plan, c, false, edits);
      } else if (is_text_like(c) && c->content) {
        escape_into(out, reinterpret_cast<const char*>(c->content));
      }
    }
  }
  out += "</";
  plan.write_qname(out, e->ns, e->name);
  out += '>';
}

}  // namespace

namespace {

// Parser contexts kept per thread, one per set of options, each used for a
// few hundred documents. A new context for every document costs its making
// and libxml2's process-wide dictionary lock, taken when a context and its
// dictionary are made and freed; request threads rendering many small
// fragments at once would wait on that lock. The documents are made without
// the context's dictionary (names are copied into the tree), so a tree
// neither holds nor shares anything of its context and may outlive it or
// move to another thread.
struct KeptContext {
  std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt;
  int uses = 0;
};
constexpr int kUsesPerContext = 256;  // its dictionary of names grows with the documents read
thread_local KeptContext t_contexts[4];

// The thread's context for `slot`, made afresh when missing or used up.
KeptContext& thread_context(int slot) {
  KeptContext& kept = t_contexts[slot];
  if (!kept.ctxt || kept.uses >= kUsesPerContext) {
    kept.ctxt.reset(xmlNewParserCtxt());
    kept.uses = 0;
    if (!kept.ctxt) throw Error("无法创建 XML 解析器");
    kept.ctxt->sax->internalSubset = refuse_doctype;
  }
  ++kept.uses;
  kept.ctxt->_private = nullptr;
  xmlCtxtResetLastError(kept.ctxt.get());
  return kept;
}

}  // namespace

XmlDocument XmlDocument::parse(std::string_view text, ParseOptions options) {
  static std::once_flag init_once;
  std::call_once(init_once, [] { xmlInitParser(); });  // libxml2's global set-up, once per process
  if (text.size() > static_cast<size_t>(INT_MAX)) throw XmlParseError("XML 文本过大");
  KeptContext& kept = thread_context((options.huge ? 1 : 0) + (options.read_only ? 2 : 0));
  // A context that saw a failure is not used again (the parser may have
  // been stopped half-way); it goes when this function leaves by a throw.
  struct DropUnlessKept {
    KeptContext& kept;
    bool keep = false;
    ~DropUnlessKept() {
      if (!keep) kept.ctxt.reset();
    }
  } guard{kept};
  xmlParserCtxt* ctxt = kept.ctxt.get();
  int opts = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NODICT;
  if (options.huge) opts |= XML_PARSE_HUGE;
  if (options.read_only) opts |= XML_PARSE_COMPACT;
  xmlDoc* raw = xmlCtxtReadMemory(ctxt, text.data(), static_cast<int>(text.size()), nullptr, nullptr, opts);
  XmlDocument out;
  out.doc_.reset(raw);
  if (ctxt->_private == kDoctypeRefused) throw XmlParseError(kDoctypeRefused);
  if (!raw || !ctxt->wellFormed || !ctxt->nsWellFormed || !xmlDocGetRootElement(raw)) {
    const xmlError* err = xmlCtxtGetLastError(ctxt);
    std::string msg = err && err->message ? trim_message(err->message) : "XML 格式错误";
    if (err) msg += ": line " + std::to_string(err->line) + ", column " + std::to_string(err->int2);
    throw XmlParseError(msg);
  }
  if (raw->intSubset || raw->extSubset) throw XmlParseError(kDoctypeRefused);
  guard.keep = true;
  return out;
}

xmlNode* XmlDocument::root() const { return doc_ ? xmlDocGetRootElement(doc_.get()) : nullptr; }

bool is_element(const xmlNode* node) { return node && node->type == XML_ELEMENT_NODE; }

std::string_view local_name(const xmlNode* node) {
  if (!is_element(node) || !node->name) return {};
  return reinterpret_cast<const char*>(node->name);
}

std::string_view ns_uri(const xmlNode* node) {
  if (!is_element(node) || !node->ns || !node->ns->href) return {};
  return reinterpret_cast<const char*>(node->ns->href);
}

std::string clark_name(const xmlNode* node) {
  auto uri = ns_uri(node);
  if (uri.empty()) return std::string(local_name(node));
  return "{" + std::string(uri) + "}" + std::string(local_name(node));
}

namespace {
// A NUL-terminated name equal to `want` (no length taken first: namespace
// names are long and most tests fail at their first bytes).
bool same_text(const xmlChar* s, std::string_view want) {
  const char* c = reinterpret_cast<const char*>(s);
  return std::strncmp(c, want.data(), want.size()) == 0 && c[want.size()] == '\0';
}
}  // namespace

bool has_name(const xmlNode* node, std::string_view uri, std::string_view local) {
  if (!is_element(node) || !node->name || !same_text(node->name, local)) return false;
  if (!node->ns || !node->ns->href) return uri.empty();
  return same_text(node->ns->href, uri);
}

std::vector<xmlNode*> element_children(const xmlNode* node) {
  std::vector<xmlNode*> out;
  if (!is_element(node)) return out;
  for (xmlNode* c = node->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE) out.push_back(c);
  return out;
}

xmlNode* first_child(const xmlNode* node, std::string_view uri, std::string_view local) {
  if (!is_element(node)) return nullptr;
  for (xmlNode* c = node->children; c; c = c->next)
    if (has_name(c, uri, local)) return c;
  return nullptr;
}

std::optional<std::string> text_of(const xmlNode* node) {
  if (!is_element(node)) return std::nullopt;
  std::optional<std::string> out;
  for (const xmlNode* c = node->children; c && c->type != XML_ELEMENT_NODE; c = c->next) {
    if (is_text_like(c) && c->content && c->content[0]) {
      if (!out) out.emplace();
      *out += reinterpret_cast<const char*>(c->content);
    }
  }
  return out;
}

std::optional<std::string> tail_of(const xmlNode* node) {
  if (!is_element(node)) return std::nullopt;
  std::optional<std::string> out;
  for (const xmlNode* c = node->next; c && c->type != XML_ELEMENT_NODE; c = c->next) {
    if (is_text_like(c) && c->content && c->content[0]) {
      if (!out) out.emplace();
      *out += reinterpret_cast<const char*>(c->content);
    }
  }
  return out;
}

std::optional<std::string> get_attr(const xmlNode* node, std::string_view local, std::string_view uri) {
  if (!is_element(node)) return std::nullopt;
  for (const xmlAttr* a = node->properties; a; a = a->next) {
    if (local == reinterpret_cast<const char*>(a->name) && attr_uri(a) == uri) return attr_value(a);
  }
  return std::nullopt;
}

std::vector<AttrInfo> attributes(const xmlNode* node) {
  std::vector<AttrInfo> out;
  if (!is_element(node)) return out;
  for (const xmlAttr* a = node->properties; a; a = a->next)
    out.push_back({std::string(attr_uri(a)), to_s(a->name), attr_value(a)});
  return out;
}

std::string serialize_element(const xmlNode* node) {
  std::string out;
  if (!is_element(node)) return out;
  PrefixPlan plan;
  plan_element(plan, node, nullptr);
  write_element(out, plan, node, true, nullptr);
  for (const xmlNode* c = node->next; c && c->type != XML_ELEMENT_NODE; c = c->next)
    if (is_text_like(c) && c->content) escape_into(out, reinterpret_cast<const char*>(c->content));
  return out;
}

bool SerializeEdits::is_removed(const xmlNode* n) const {
  return std::find(removed.begin(), removed.end(), n) != removed.end();
}

const std::string* SerializeEdits::text_for(const xmlNode* n) const {
  for (const auto& [node, text] : texts)
    if (node == n) return &text;
  return nullptr;
}

std::string serialize_edited(const xmlNode* node, const SerializeEdits& edits) {
  std::string out;
  if (!is_element(node) || edits.is_removed(node)) return out;
  PrefixPlan plan;
  plan_element(plan, node, &edits);
  write_element(out, plan, node, true, &edits);
  return out;
}

}  // namespace larkspan::opc
