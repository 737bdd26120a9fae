#include "larkspan/opc/xml.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <climits>
#include <map>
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

// Namespace name -> prefix for one serialisation, plus the declarations.
class PrefixPlan {
 public:
  void add(std::string_view uri) {
    if (uri.empty() || prefixes_.count(std::string(uri))) return;
    auto known = serializer_prefix(uri);
    std::string p;
    if (known) {
      p = std::string(*known);
      if (p == "xml") {
        prefixes_[std::string(uri)] = p;
        return;
      }
    } else {
      p = "ns" + std::to_string(declared_.size());
    }
    prefixes_[std::string(uri)] = p;
    declared_.emplace(p, std::string(uri));
  }
  std::string qname(std::string_view uri, std::string_view local) const {
    if (uri.empty()) return std::string(local);
    return prefixes_.at(std::string(uri)) + ":" + std::string(local);
  }
  const std::map<std::string, std::string>& declared() const { return declared_; }

 private:
  std::map<std::string, std::string> prefixes_;  // uri -> prefix
  std::map<std::string, std::string> declared_;  // prefix -> uri (sorted by prefix)
};

void plan_element(PrefixPlan& plan, const xmlNode* e) {
  plan.add(ns_uri(e));
  for (const xmlAttr* a = e->properties; a; a = a->next) plan.add(attr_uri(a));
  for (const xmlNode* c = e->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE) plan_element(plan, c);
}

void write_element(std::string& out, const PrefixPlan& plan, const xmlNode* e, bool top) {
  std::string tag = plan.qname(ns_uri(e), local_name(e));
  out += '<';
  out += tag;
  if (top) {
    for (const auto& [prefix, uri] : plan.declared()) {
      out += " xmlns:";
      out += prefix;
      out += "=\"";
      escape_into(out, uri, escape::kFragmentAttribute);
      out += '"';
    }
  }
  for (const xmlAttr* a = e->properties; a; a = a->next) {
    out += ' ';
    out += plan.qname(attr_uri(a), reinterpret_cast<const char*>(a->name));
    out += "=\"";
    escape_into(out, attr_value(a), escape::kFragmentAttribute);
    out += '"';
  }
  bool has_content = false;
  for (const xmlNode* c = e->children; c; c = c->next) {
    if (c->type == XML_ELEMENT_NODE || (is_text_like(c) && c->content && c->content[0])) {
      has_content = true;
      break;
    }
  }
  if (!has_content) {
    out += " />";
    return;
  }
  out += '>';
  for (const xmlNode* c = e->children; c; c = c->next) {
    if (c->type == XML_ELEMENT_NODE)
      write_element(out, plan, c, false);
    else if (is_text_like(c) && c->content)
      escape_into(out, reinterpret_cast<const char*>(c->content));
  }
  out += "</";
  out += tag;
  out += '>';
}

}  // namespace

XmlDocument XmlDocument::parse(std::string_view text, ParseOptions options) {
  static std::once_flag init_once;
  std::call_once(init_once, [] { xmlInitParser(); });  // libxml2's global set-up, once per process
  if (text.size() > static_cast<size_t>(INT_MAX)) throw XmlParseError("XML 文本过大");
  std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(xmlNewParserCtxt());
  if (!ctxt) throw Error("无法创建 XML 解析器");
  ctxt->sax->internalSubset = refuse_doctype;
  int opts = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  if (options.huge) opts |= XML_PARSE_HUGE;
  xmlDoc* raw = xmlCtxtReadMemory(ctxt.get(), text.data(), static_cast<int>(text.size()), nullptr,
                                  nullptr, opts);
  XmlDocument out;
  out.doc_.reset(raw);
  if (ctxt->_private == kDoctypeRefused) throw XmlParseError(kDoctypeRefused);
  if (!raw || !ctxt->wellFormed || !ctxt->nsWellFormed || !xmlDocGetRootElement(raw)) {
    const xmlError* err = xmlCtxtGetLastError(ctxt.get());
    std::string msg = err && err->message ? trim_message(err->message) : "XML 格式错误";
    if (err) msg += ": line " + std::to_string(err->line) + ", column " + std::to_string(err->int2);
    throw XmlParseError(msg);
  }
  if (raw->intSubset || raw->extSubset) throw XmlParseError(kDoctypeRefused);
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

bool has_name(const xmlNode* node, std::string_view uri, std::string_view local) {
  return is_element(node) && ns_uri(node) == uri && local_name(node) == local;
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

bool for_each_descendant(const xmlNode* node, const std::function<bool(xmlNode*)>& fn) {
  if (!is_element(node)) return true;
  // Iterative pre-order walk: depth is bounded by the parser, but no recursion
  // is needed here.
  xmlNode* cur = node->children;
  while (cur) {
    if (cur->type == XML_ELEMENT_NODE) {
      if (!fn(cur)) return false;
      if (cur->children) {
        cur = cur->children;
        continue;
      }
    }
    while (cur && !cur->next) {
      cur = cur->parent;
      if (cur == node) return true;
    }
    if (cur) cur = cur->next;
  }
  return true;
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
  plan_element(plan, node);
  write_element(out, plan, node, true);
  if (auto tail = tail_of(node)) escape_into(out, *tail);
  return out;
}

}  // namespace larkspan::opc
