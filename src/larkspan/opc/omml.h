// Office Math (OMML) to Presentation MathML.
//
// omml_to_mathml is the one entry the rest of the system calls: it takes the
// text of one m:oMath or m:oMathPara element as it is cut out of a stored
// paragraph (usually without namespace declarations, which sit on the
// enclosing paragraph) and returns a `math` element as text, or "" when the
// text cannot be used (empty, not markup, not well-formed XML). It keeps no
// state, may run on any number of threads at once, and never throws on any
// input text.
//
// The rest of this header is the conversion machinery that the structure
// handlers (omml_handlers.h) share with the entry: the MathML node type, the
// dispatcher and the part lookups. An OMML element is a libxml2 node of the
// parsed fragment; every name test compares local names only, whatever the
// namespace, so a w:t inside a formula counts as a t.
#pragma once

#include <libxml/tree.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace larkspan::opc {

// The MathML namespace name written as the xmlns of every math root.
inline constexpr std::string_view kMathmlNs = "http://www.w3.org/1998/Math/MathML";

// Converts one OMML fragment; "" when unusable. A fragment that parses but
// holds nothing convertible gives an empty math element ("<math xmlns=... />").
// display=true, or a formula paragraph (m:oMathPara), adds display="block" to
// the root; a paragraph justified left or right also gets a style that puts
// it there.
std::string omml_to_mathml(std::optional<std::string_view> omml_xml, bool display = false);

// ---- shared conversion machinery -----------------------------------------

// One MathML element: plain tag (no namespace), attributes in the order set,
// text (token elements only) and children.
struct MathNode {
  std::string tag;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::string text;
  std::vector<MathNode> children;
  // A token that white space parted from the token before it in its run's
  // text (not written out).
  bool parted = false;

  explicit MathNode(std::string t) : tag(std::move(t)) {}
  MathNode& set(std::string name, std::string value);
};

// A conversion result. Collectors flatten one level, so a single element and
// a one-element list are the same thing here; an empty vector means "none".
using Conversion = std::vector<MathNode>;

using OmmlElem = const xmlNode*;

// Local name of an element (the part after the namespace).
std::string_view omml_tag_name(OmmlElem elem);
// The dispatcher: converts one element by its local name.
Conversion omml_elem_to_mathml(OmmlElem elem);
// Converts the children in order, property elements (…Pr) skipped.
Conversion omml_children_to_mathml(OmmlElem elem);
// First direct child with this local name, or nullptr.
OmmlElem omml_get_child(OmmlElem elem, std::string_view tag_name);
// All direct child elements, in document order.
std::vector<OmmlElem> omml_all_children(OmmlElem elem);
// All direct children with this local name, in document order.
std::vector<OmmlElem> omml_get_children(OmmlElem elem, std::string_view tag_name);
// Texts of the element and its descendants named t, joined with nothing.
std::string omml_extract_text(OmmlElem elem);
// The element's own text (character data before its first child element).
std::string omml_own_text(OmmlElem elem);
// True when the part is present and holds at least one child element.
bool omml_is_nonempty(OmmlElem part);
// Character value of a property element: m:val, else val, else "".
std::string omml_char_value(OmmlElem elem);
// An on/off property (m:nor, m:subHide, ...): on when present, unless its
// value is "0", "off" or "false".
bool omml_is_on(OmmlElem elem);
// The slot rule: wrap of the part's converted content, else an empty mrow.
MathNode omml_slot(OmmlElem part);
// Appends a conversion to a list of children (inlining).
void omml_inline(std::vector<MathNode>& into, Conversion&& content);

// True for a text of Unicode digits and full stops only (omml_tokens.h holds
// the rest of the token rule).
bool omml_is_numeric(std::string_view text);
// One element for a list: the element itself, or an mrow of all of them.
MathNode wrap_in_mrow_if_needed(Conversion&& children);

// Serialises a MathML tree as XML text (no declaration, no added white space).
std::string mathml_to_string(const MathNode& node);

// Handlers of math zones, runs, text, fractions, scripts and grouping characters.
Conversion omml_handle_oMath(OmmlElem elem);
Conversion omml_handle_oMathPara(OmmlElem elem);
Conversion omml_handle_run(OmmlElem elem);
Conversion omml_handle_num(OmmlElem elem);
Conversion omml_handle_den(OmmlElem elem);
Conversion omml_handle_text(OmmlElem elem);
Conversion omml_handle_fraction(OmmlElem elem);
Conversion omml_handle_sup(OmmlElem elem);
Conversion omml_handle_sub(OmmlElem elem);
Conversion omml_handle_groupChr(OmmlElem elem);

}  // namespace larkspan::opc
