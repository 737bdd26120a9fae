// The main document part read for reading only, in pieces when it is large:
// the body's children are cut at element boundaries into a few texts, each
// parsed on its own thread inside copies of the document's and the body's
// start tags (which carry the namespace declarations in scope), while the
// rest of the document, its body left empty, is parsed as the document tree.
//
// Only the elements change owner; their names, attributes, texts and the
// white space between them are those of a parse of the whole text, so every
// fragment written from them is the same. Whenever the text is not one the
// cutting can follow exactly (not UTF-8, no single body, a document type
// declaration, a piece or the rest failing to parse), the whole text is
// parsed at once, with the errors of that parse.
#pragma once

#include <libxml/tree.h>

#include <string_view>
#include <vector>

#include "larkspan/opc/xml.h"

namespace larkspan::opc {

struct DocumentTree {
  XmlDocument document;             // the whole document, or all but the body's content
  std::vector<XmlDocument> pieces;  // the body's children, in order, when read in pieces

  // The body's children in document order (w:sectPr included); empty
  // without a w:body.
  std::vector<xmlNode*> body_children() const;
};

// Throws XmlParseError as XmlDocument::parse does for the whole text.
DocumentTree parse_document_part(std::string_view text);

}  // namespace larkspan::opc
