// Content fragments: the form in which question content is stored and
// exchanged (a question's content_opc / answer_opc / analysis_opc, a parsed
// question's stem_opc / full_opc, the copies in basket items).
//
// A fragment is text holding zero or more serialised WordprocessingML block
// elements (direct children of w:body, never w:sectPr), one after another with
// nothing between them, each in the fragment form written by
// serialize_element (see xml.h: its own namespace declarations sorted by
// prefix, registry prefixes, `<w:b />`, tail text kept, comments dropped).
// The empty text is the empty fragment. Fragments posted from outside may
// carry no namespace declarations: read them with parse_fragment, which wraps
// them in a root that declares the prefixes they need.
//
// All functions are pure and thread-safe. Elements passed in are owned by
// their XmlDocument and are only read.
#pragma once

#include <libxml/tree.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "larkspan/opc/xml.h"

namespace larkspan::opc {

namespace detail {

// The fragment of one element (its serialisation, tail included).
std::string element_to_xml(const xmlNode* elem);
// The fragment of these elements: their serialisations joined with nothing
// between them; an empty list gives "".
std::string elements_to_xml(const std::vector<xmlNode*>& elements);

// A line break inside a paragraph, as element texts write it (U+2028): the
// line patterns of the splitter end at "\n", and a paragraph stays one line
// for them; the text caches made from these texts turn it into "\n".
inline constexpr std::string_view kLineBreakInText = "\u2028";

// Texts of all w:t elements in the element (itself included when it is one),
// in document order, a blank for each tab (w:tab, w:ptab), kLineBreakInText
// for each break (w:br, w:cr) and a blank between the paragraphs of a table
// cell, stripped of white space at both ends. Formula text (m:t) and field
// codes do not count.
std::string get_paragraph_text(const xmlNode* p_elem);

// True when a descendant (not the element itself) is w:drawing, pic:pic,
// a:blip or w:object, in either branch of mc:AlternateContent. A legacy
// w:pict picture alone does not count.
bool has_image_element(const xmlNode* elem);

// A one-paragraph fragment holding the text (& < > escaped, nothing else
// changed), exactly:
//   <w:p xmlns:w="W-NAME"><w:r><w:t xml:space="preserve">TEXT</w:t></w:r></w:p>
std::string text_to_opc(std::string_view text);

// Plain text of a fragment, with or without namespace declarations ("" for
// ""). Parsed inside a root declaring w and m: all w:t texts, then all m:t
// texts, joined (a tab reads as a blank, a break and the end of a paragraph
// as a line feed, the end of a paragraph in a table cell as a blank);
// blank/tab runs become one blank; stripped; 3+ line feeds become two. When that does not parse, logs the fallback at debug level on
// "larkspan.opc" and takes the w:t and m:t texts by pattern, decodes HTML
// character references, collapses every white-space run to one blank and
// strips. Never fails.
std::string opc_to_text(std::string_view opc_str);

}  // namespace detail

// Parses a fragment wrapped in <root ...> that declares each registry prefix in
// `prefixes` (unknown ones are left out). Declarations inside the fragment take
// precedence. The fragment's elements are element_children(doc.root()).
// Throws XmlParseError when the wrapped text is not well-formed.
// The relationship ids a fragment names in r:embed, r:id and r:link
// attributes (blanks allowed around "=", either kind of quotes), in document
// order, repeats kept: every value that is an XML name, whatever its form
// ("rId7", "rIdImg1", "R7", "R1f0c..."). Whether an id names a picture is
// for the relationships to say. A plain text scan; the fragment need not be
// well-formed.
std::vector<std::string> fragment_relationship_ids(std::string_view opc_xml);

XmlDocument parse_fragment(std::string_view fragment, const std::set<std::string>& prefixes);
// The same, declaring every registry prefix detected in the text plus w, r and m.
XmlDocument parse_fragment(std::string_view fragment);

}  // namespace larkspan::opc
