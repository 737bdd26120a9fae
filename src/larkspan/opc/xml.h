// A small RAII layer over libxml2, and the one fragment serialiser.
//
// Parsing (XmlDocument::parse) is strict and namespace-aware:
// - a text that is not well-formed, or not namespace-well-formed (an
//   undeclared prefix), throws XmlParseError with the parser's message;
// - a document type declaration (<!DOCTYPE ...>) is refused as a parse error
//   before its internal subset is read: no DTD is loaded, no entity is
//   defined or expanded, nothing is fetched from the network;
// - libxml2's default nesting-depth limit is kept; `huge` lifts only the
//   text-size limits (for Flat OPC texts holding large Base64 pictures).
// Comments and processing instructions stay in the tree but every reader in
// this module ignores them, as the serialiser does.
//
// Elements are plain `xmlNode*` pointers owned by their XmlDocument: they live
// exactly as long as the document object (moving the document keeps them
// valid). Nothing here is shared between threads; each document belongs to
// one thread at a time.
//
// THE FRAGMENT FORM (serialize_element). Callers store, hash and pattern-match
// this text, so it is fixed byte for byte:
//   <P:name DECLS ATTRS>CONTENT</P:name>TAIL     or     <P:name DECLS ATTRS />TAIL
// - P: is the prefix of the element's namespace from the serialiser's prefix
//   table (namespaces.h: the 25 registry prefixes, `xml` for the XML
//   namespace); a namespace outside the table gets a generated prefix "ns<N>",
//   N being the number of distinct declared namespaces met before it while
//   walking the element (tag first, then attribute names, in document order).
//   An element or attribute without a namespace has no prefix.
// - DECLS: only on the serialised element's own start tag: for every namespace
//   used by a tag or attribute name anywhere inside the element (the `xml`
//   namespace excepted), ` xmlns:PREFIX="NAME"`, sorted by PREFIX (byte order).
//   Namespaces that occur only inside attribute values are not declared.
// - ATTRS: the attributes in source order, each ` P:name="VALUE"`; in VALUE
//   & < > " are written &amp; &lt; &gt; &quot;, and CR, LF, TAB as &#13; &#10;
//   &#09;. Source xmlns attributes are not attributes and are not copied.
// - An element with neither text nor child elements ends with " />" (a blank
//   before the slash: `<w:b />`). Otherwise: ">", then its text and child
//   elements in document order, then "</P:name>".
// - In text & < > are written &amp; &lt; &gt;; every other character (Chinese
//   text, quotes, line breaks) as itself. CDATA sections become plain text.
// - Comments and processing instructions are dropped (text around them joins).
// - TAIL: the text after the element up to its next element sibling (white
//   space between body elements) is written after the end tag.
// This is the same text that python3's xml.etree.ElementTree.tostring writes
// with the registry prefixes registered.
#pragma once

#include <libxml/tree.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "larkspan/common/errors.h"

namespace larkspan::opc {

// The XML parser's own error: the text was not well-formed XML.
class XmlParseError : public Error {
 public:
  using Error::Error;
};

struct ParseOptions {
  bool huge = false;  // allow text nodes and names above libxml2's default size limits
  // The tree is only read, never changed: short texts are kept inside their
  // nodes (fewer allocations), which libxml2 allows only in trees that are
  // not edited afterwards.
  bool read_only = false;
};

class XmlDocument {
 public:
  XmlDocument() = default;
  // Throws XmlParseError (see the rules above). Never prints anything.
  static XmlDocument parse(std::string_view text, ParseOptions options = {});

  XmlDocument(XmlDocument&&) noexcept = default;
  XmlDocument& operator=(XmlDocument&&) noexcept = default;

  explicit operator bool() const { return doc_ != nullptr; }
  xmlDoc* get() const { return doc_.get(); }
  xmlNode* root() const;  // the root element, nullptr for an empty object

 private:
  struct Free {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
  };
  std::unique_ptr<xmlDoc, Free> doc_;
};

// ---- element helpers (all accept nullptr and then give empty results) ----

bool is_element(const xmlNode* node);
std::string_view local_name(const xmlNode* node);
std::string_view ns_uri(const xmlNode* node);  // "" when the element has no namespace
// "{uri}local", or "local" without a namespace.
std::string clark_name(const xmlNode* node);
// True when the element's namespace is `uri` and its local name is `local`.
bool has_name(const xmlNode* node, std::string_view uri, std::string_view local);

// Direct child elements in document order.
std::vector<xmlNode*> element_children(const xmlNode* node);
// First direct child element with that name, else nullptr.
xmlNode* first_child(const xmlNode* node, std::string_view uri, std::string_view local);
// Calls fn(xmlNode*) for every descendant element (not the node itself), in
// document order; fn returns false to stop the walk. Returns false when
// stopped. (A template, so that the walks of every paragraph call their
// test directly.)
template <class Fn>
bool for_each_descendant(const xmlNode* node, Fn&& fn) {
  if (!is_element(node)) return true;
  // Iterative pre-order walk: depth is bounded by the parser, but no
  // recursion is needed here.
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

// The element's text in the ElementTree sense: text before its first child
// element (comments and processing instructions skipped, CDATA included).
// No value when there is none.
std::optional<std::string> text_of(const xmlNode* node);
// The text after the element up to its next sibling element. No value when none.
std::optional<std::string> tail_of(const xmlNode* node);

// An attribute's value. `uri` empty means an attribute without a namespace.
std::optional<std::string> get_attr(const xmlNode* node, std::string_view local,
                                    std::string_view uri = {});
struct AttrInfo {
  std::string uri;    // "" when none
  std::string local;
  std::string value;
};
// All attributes in source order (namespace declarations are not attributes).
std::vector<AttrInfo> attributes(const xmlNode* node);

// The fragment form of one element, tail included (see the rules above).
std::string serialize_element(const xmlNode* node);

// Changes to a tree that a serialisation makes as it writes, leaving the tree
// itself untouched: elements left out with everything inside them, and
// elements whose content is written as the given text instead.
struct SerializeEdits {
  std::vector<const xmlNode*> removed;
  std::vector<std::pair<const xmlNode*, std::string>> texts;

  bool is_removed(const xmlNode* n) const;
  const std::string* text_for(const xmlNode* n) const;  // nullptr when not replaced
};
// The fragment form of the element as if the edits had been made to it, with
// no tail (the form of an edited copy of the element). The edits should be
// few: each one is looked up for every element written.
std::string serialize_edited(const xmlNode* node, const SerializeEdits& edits);

}  // namespace larkspan::opc
