// A small namespace-aware XML element tree for the exam paper writer.
//
// Element names and attribute names are expanded names in Clark notation
// ("{namespace}local", a bare local name when there is no namespace).
// Comments and processing instructions are dropped by the parser. Text that
// follows a child element is that child's `tail`.
//
// Children are shared pointers so that a shallow copy can share the source's
// descendants without copying them; callers that change a shared descendant
// must deep-copy first.
//
// The serialiser writes each namespace with the prefix registered for it
// (register_namespace_prefix; the writer registers the registry's prefixes
// when it loads), a generated "ns<N>" otherwise, and puts every declaration
// on the serialised element itself.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "larkspan/common/errors.h"

namespace larkspan::word_gen {

struct Element;
using ElementPtr = std::shared_ptr<Element>;

struct Element {
  std::string tag;
  std::vector<std::pair<std::string, std::string>> attrib;  // in document order
  std::string text;
  std::string tail;
  std::vector<ElementPtr> children;

  Element() = default;
  explicit Element(std::string t) : tag(std::move(t)) {}

  // Attribute value, or nullptr when absent.
  const std::string* get(std::string_view name) const;
  std::string get_or(std::string_view name, std::string_view fallback = "") const;
  // Sets (replacing in place) or appends an attribute.
  void set(std::string_view name, std::string_view value);
  // Part of the tag after its last "}" (the whole tag when it has none).
  std::string_view local_name() const;

  ElementPtr append(ElementPtr child) {
    children.push_back(child);
    return child;
  }

  // Visits this element and all descendants in document order.
  void walk(const std::function<void(Element&)>& fn);
  void walk(const std::function<void(const Element&)>& fn) const;
};

ElementPtr new_element(std::string tag);
// A new element with the same tag, attributes, text and tail whose children
// are the source's own child pointers.
ElementPtr shallow_copy(const Element& e);
// A copy of the whole tree.
ElementPtr deep_copy(const Element& e);

// The text is not well-formed (namespace-aware) XML.
class XmlParseError : public ValueError {
 public:
  using ValueError::ValueError;
};

// Parses one XML document (the root element). No DTD is loaded, no entity is
// expanded beyond the predefined ones, nothing is fetched. Throws XmlParseError
// with the parser's message.
ElementPtr parse_xml(std::string_view text);

// Sets up the XML library once; parse_xml may then run on several threads
// at once (each call has its own parser).
void prepare_xml_parser();

// The element's XML without declaration, namespaces written with their
// registered prefixes and declared on the element.
std::string serialize(const Element& e);

// Process-wide table from namespace name to the prefix the serialiser writes.
// Filled when the writer loads; read afterwards.
void register_namespace_prefix(const std::string& prefix, const std::string& uri);

}  // namespace larkspan::word_gen
