/*
 * Turns XML text into a tree of shared Elements through libxml2's SAX events, and writes such a
 * tree back as text. Names are kept as "{namespace}local" in memory, so source prefixes are lost
 * on parsing and chosen afresh on writing. Character data follows the text and tail model: text
 * comes before an element's first child, tail after its end tag. The prefix table is shared by the
 * whole process behind a mutex, while parse and write state belongs to a single call.
 */
#include "larkspan/word_gen/etree.h"
#include "larkspan/word_gen/ooxml_ns.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include "larkspan/common/escape.h"

namespace larkspan::word_gen {

namespace {

constexpr const char* kXmlNs = "http://www.w3.org/XML/1998/namespace";

// The mutex and the table are local statics, built on first use, so a prefix can be registered
// even while globals of other files are being initialised.
std::mutex& prefix_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, std::string>& prefix_table() {
  static std::map<std::string, std::string> t;
  return t;
}

// Swallows libxml2's reports, which would otherwise go to stderr; parse_xml reads the last error
// from the context instead.
void quiet_structured_error(void*, xmlErrorPtr) {}

// Splits "{urn:x}p" into the returned "urn:x" and the local "p". A name without a closed brace
// pair goes whole into `local`, and the returned namespace is empty.
std::string split_uri(std::string_view name, std::string& local) {
  if (!name.empty() && name[0] == '{') {
    size_t close = name.find('}');
    if (close != std::string_view::npos) {
      local = std::string(name.substr(close + 1));
      return std::string(name.substr(1, close - 1));
    }
  }
  local = std::string(name);
  return {};
}

// Expanded names differ mostly at their end (the local part), and a
// paper's names come from a handful of namespaces: hashing the tail is
// enough and far cheaper than hashing the namespace name every time.
struct NameTailHash {
  // Equality still compares whole names, so two names with the same tail and length cost a little
  // time but are not confused.
  size_t operator()(const std::string& s) const {
    const size_t n = s.size() < 24 ? s.size() : 24;
    uint64_t h = 1469598103934665603ull ^ s.size();
    for (size_t i = s.size() - n; i < s.size(); ++i) h = (h ^ static_cast<unsigned char>(s[i])) * 1099511628211ull;
    return static_cast<size_t>(h);
  }
};

// Serialisation state of one call: namespace name -> prefix, and the
// written form of every expanded name met so far.
struct NsCtx {
  std::map<std::string, std::string> table;     // registered prefixes
  std::map<std::string, std::string> prefixes;  // uri -> prefix
  std::unordered_map<std::string, std::string, NameTailHash> qnames;
  int generated = 0;

  // The written name of `name`; a namespace seen for the first time gets its
  // registered prefix, else the next "ns<N>".
  const std::string& qname(const std::string& name) {
    auto it = qnames.find(name);
    if (it != qnames.end()) return it->second;
    std::string local;
    std::string uri = split_uri(name, local);
    std::string written;
    if (uri.empty()) {
      written = std::move(local);
    } else if (uri == kXmlNs) {
      // The xml prefix is built into XML, so it skips `prefixes` and gets no declaration.
      written = "xml:" + local;
    } else {
      auto known = prefixes.find(uri);
      if (known == prefixes.end()) {
        auto reg = table.find(uri);
        // The counter moves on when a namespace has no registered prefix: the first two such
        // namespaces become ns0 and ns1.
        std::string prefix = reg != table.end() ? reg->second : "ns" + std::to_string(generated++);
        known = prefixes.emplace(uri, prefix).first;
      }
      written = known->second + ":" + local;
    }
    // References to unordered_map values survive rehashing. write() relies on this: it holds the
    // tag's name across the recursion, which adds more names, and uses it again for the end tag.
    return qnames.emplace(name, std::move(written)).first->second;
  }
};

// Writes `e` with its descendants; the namespace declarations, known only
// once the whole tree is written, are put into the root's start tag after.
void write(const Element& e, NsCtx& ctx, std::string& out) {
  const std::string& tag = ctx.qname(e.tag);
  out += '<';
  out += tag;
  for (const auto& [k, v] : e.attrib) {
    out += ' ';
    out += ctx.qname(k);
    out += "=\"";
    escape_into(out, v, escape::kAttribute);
    out += '"';
  }
  if (e.text.empty() && e.children.empty()) {
    out += "/>";
  } else {
    out += '>';
    escape_into(out, e.text);
    for (const auto& c : e.children) write(*c, ctx, out);
    out += "</";
    out += tag;
    out += '>';
  }
  // The tail is written even for an element without content, since it belongs to the parent's text
  // and not to this element.
  escape_into(out, e.tail);
}

}  // namespace

// The pointer leads into `attrib`, so adding an attribute through set() can invalidate it.
const std::string* Element::get(std::string_view name) const {
  for (const auto& [k, v] : attrib) {
    if (k == name) return &v;
  }
  return nullptr;
}

std::string Element::get_or(std::string_view name, std::string_view fallback) const {
  const std::string* v = get(name);
  return v ? *v : std::string(fallback);
}

// An existing attribute keeps its place and a new one goes to the end, which keeps the written
// attribute order predictable.
void Element::set(std::string_view name, std::string_view value) {
  for (auto& [k, v] : attrib) {
    if (k == name) {
      v = std::string(value);
      return;
    }
  }
  attrib.emplace_back(std::string(name), std::string(value));
}

std::string_view Element::local_name() const {
  std::string_view t = tag;
  size_t pos = t.rfind('}');
  return pos == std::string_view::npos ? t : t.substr(pos + 1);
}

// Visits a parent before its children, in document order. The callback may change the children of
// the element it is given, but not those of an ancestor, whose loop is still running over them.
void Element::walk(const std::function<void(Element&)>& fn) {
  fn(*this);
  for (auto& c : children) c->walk(fn);
}

void Element::walk(const std::function<void(const Element&)>& fn) const {
  fn(*this);
  for (const auto& c : children) static_cast<const Element&>(*c).walk(fn);
}

ElementPtr new_element(std::string tag) { return std::make_shared<Element>(std::move(tag)); }

// The copy has its own child list but points to the same children: replacing an entry leaves the
// original alone, while editing a child changes both trees.
ElementPtr shallow_copy(const Element& e) {
  auto c = std::make_shared<Element>(e.tag);
  c->attrib = e.attrib;
  c->text = e.text;
  c->tail = e.tail;
  c->children = e.children;
  return c;
}

ElementPtr deep_copy(const Element& e) {
  auto c = shallow_copy(e);
  // Replaces the shared pointers in the copy's own list, so the source tree is left unchanged.
  for (auto& child : c->children) child = deep_copy(*child);
  return c;
}

namespace {

// Builds the element tree straight from the parser's SAX events.
struct SaxState {
  struct NameKey {
    const xmlChar* uri;
    const xmlChar* local;
    bool operator==(const NameKey& o) const { return uri == o.uri && local == o.local; }
  };
  struct NameHash {
    size_t operator()(const NameKey& k) const {
      return std::hash<const void*>()(k.uri) * 31 + std::hash<const void*>()(k.local);
    }
  };
  // The open elements, from the root down to the current one. Raw pointers are enough because
  // `root` and the parents' child lists own the elements.
  std::vector<Element*> stack;
  ElementPtr root;
  // The parser hands over names interned in its dictionary, so within one
  // parse the same (uri, local) pair always comes as the same two pointers.
  std::unordered_map<NameKey, std::string, NameHash> names;  // -> expanded name
};

const std::string& expanded(SaxState& st, const xmlChar* local, const xmlChar* uri) {
  auto it = st.names.find({uri, local});
  if (it != st.names.end()) return it->second;
  std::string name = uri && *uri ? "{" + std::string(reinterpret_cast<const char*>(uri)) + "}" +
                                       reinterpret_cast<const char*>(local)
                                 : std::string(reinterpret_cast<const char*>(local));
  return st.names.emplace(SaxState::NameKey{uri, local}, std::move(name)).first->second;
}

void sax_start(void* ctx, const xmlChar* localname, const xmlChar*, const xmlChar* uri, int, const xmlChar**,
               int nb_attributes, int, const xmlChar** attributes) {
  auto* st = static_cast<SaxState*>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
  auto e = std::make_shared<Element>(expanded(*st, localname, uri));
  e->attrib.reserve(static_cast<size_t>(nb_attributes));
  for (int i = 0; i < nb_attributes; ++i) {
    const xmlChar** a = attributes + i * 5;  // localname, prefix, URI, value, end
    // The value is not null-terminated, so its length comes from the end pointer.
    std::string value(reinterpret_cast<const char*>(a[3]), static_cast<size_t>(a[4] - a[3]));
    // Character and predefined entity references in values are left as text
    // by the SAX interface only in their "&#38;" form; decode that one.
    if (value.find("&#38;") != std::string::npos) {
      std::string fixed;
      for (size_t k = 0; k < value.size(); ++k) {
        if (value.compare(k, 5, "&#38;") == 0) {
          fixed += '&';
          // Together with the loop's own step this skips the five characters of the reference.
          // Output is not scanned again, so "&#38;lt;" ends as "&lt;".
          k += 4;
        } else {
          fixed += value[k];
        }
      }
      value = fixed;
    }
    e->attrib.emplace_back(expanded(*st, a[0], a[2]), std::move(value));
  }
  // Taken before the move below, which leaves `e` empty.
  Element* raw = e.get();
  if (st->stack.empty()) {
    st->root = e;
  } else {
    st->stack.back()->children.push_back(std::move(e));
  }
  st->stack.push_back(raw);
}

void sax_end(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* st = static_cast<SaxState*>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
  if (!st->stack.empty()) st->stack.pop_back();
}

void sax_chars(void* ctx, const xmlChar* ch, int len) {
  auto* st = static_cast<SaxState*>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
  if (st->stack.empty()) return;
  Element* cur = st->stack.back();
  // In "<p>a<b/>c</p>", "a" becomes the text of p and "c" the tail of b. The text is appended
  // because libxml2 may deliver one stretch of characters in several calls.
  std::string& target = cur->children.empty() ? cur->text : cur->children.back()->tail;
  target.append(reinterpret_cast<const char*>(ch), static_cast<size_t>(len));
}

}  // namespace

ElementPtr parse_xml(std::string_view text) {
  xmlSetStructuredErrorFunc(nullptr, quiet_structured_error);
  xmlSAXHandler sax;
  // Events without a handler are ignored, so comments and processing instructions do not reach the
  // tree.
  std::memset(&sax, 0, sizeof sax);
  // libxml2 calls the namespace-aware element handlers only when this marker is set.
  sax.initialized = XML_SAX2_MAGIC;
  sax.startElementNs = sax_start;
  sax.endElementNs = sax_end;
  sax.characters = sax_chars;
  sax.cdataBlock = sax_chars;
  sax.serror = quiet_structured_error;
  xmlParserCtxtPtr ctxt = xmlCreateMemoryParserCtxt(text.data(), static_cast<int>(text.size()));
  if (ctxt == nullptr) throw XmlParseError("Document is empty");
  // Kept for the cleanup: the context frees its handler when it is destroyed, and ours lives on
  // the stack.
  xmlSAXHandlerPtr old = ctxt->sax;
  ctxt->sax = &sax;
  SaxState state;
  ctxt->_private = &state;
  ctxt->userData = ctxt;
  xmlCtxtUseOptions(ctxt, XML_PARSE_NONET | XML_PARSE_NOWARNING | XML_PARSE_NOERROR);
  ctxt->sax = &sax;
  ctxt->userData = ctxt;
  xmlSwitchEncoding(ctxt, XML_CHAR_ENCODING_UTF8);
  xmlParseDocument(ctxt);
  // Well-formedness alone is not enough: an undeclared prefix fails the namespace check and would
  // leave elements with wrong expanded names.
  bool ok = ctxt->wellFormed && ctxt->nsWellFormed && state.root != nullptr;
  std::string message;
  if (!ok) {
    // The error belongs to the context, so its message is copied before the context is freed.
    const xmlError* err = xmlCtxtGetLastError(ctxt);
    if (err && err->message) {
      message = err->message;
      while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
      message += ": line " + std::to_string(err->line) + ", column " + std::to_string(err->int2);
    } else {
      message = "no element found";
    }
  }
  // Must come before xmlFreeParserCtxt, which would otherwise try to free the stack object.
  ctxt->sax = old;
  if (ctxt->myDoc) xmlFreeDoc(ctxt->myDoc);
  xmlFreeParserCtxt(ctxt);
  // Thrown after the cleanup so that nothing leaks; a partly built tree goes away with `state`.
  if (!ok) throw XmlParseError(message);
  return state.root;
}

void prepare_xml_parser() {
  // The static makes the initialisation run once even when several threads arrive together.
  // Calling this before starting threads that parse gets libxml2's global setup done first.
  static const bool ready = [] {
    xmlInitParser();
    return true;
  }();
  (void)ready;
}

std::string serialize(const Element& e) {
  // Has to run before the table is copied, or the default prefixes would be missing from this
  // call. It also stays outside the lock below, which register_namespace_prefix takes itself.
  ns::register_default_prefixes();
  NsCtx ctx;
  {
    std::lock_guard<std::mutex> lock(prefix_mutex());
    // Writing works on a copy, so the lock is held briefly and a registration made meanwhile does
    // not change prefixes halfway through a document.
    ctx.table = prefix_table();
  }
  std::string out;
  write(e, ctx, out);
  std::vector<std::pair<std::string, std::string>> decls;
  for (const auto& [uri, prefix] : ctx.prefixes) decls.emplace_back(prefix, uri);
  // Sorting by prefix makes the declarations come out in a fixed order, whichever namespace the
  // tree uses first.
  std::sort(decls.begin(), decls.end());
  std::string declared;
  for (const auto& [prefix, uri] : decls) {
    declared += " xmlns:" + prefix + "=\"" + escaped(uri, escape::kAttribute) + "\"";
  }
  // The position is just past "<" and the root's written name: for "<w:p>" that is 1 + 3 = 4. The
  // name is already cached, so this lookup adds no new prefix.
  out.insert(1 + ctx.qname(e.tag).size(), declared);
  return out;
}

// The table is keyed by namespace, so registering the same one again replaces its prefix for later
// serialize() calls.
void register_namespace_prefix(const std::string& prefix, const std::string& uri) {
  std::lock_guard<std::mutex> lock(prefix_mutex());
  prefix_table()[uri] = prefix;
}

}  // namespace larkspan::word_gen
