// Stored question fragments as elements: parsing whatever their wrapping,
// listing their image references, copying them with new relationship ids,
// and the document text of wrapped documents.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "larkspan/word_gen/etree.h"

namespace larkspan::word_gen {

using RidMapping = std::map<std::string, std::string>;

namespace detail {

// The fragment's root element, the "root" wrapper holding several top-level
// elements, or nullptr for empty input or text no attempt can parse.
// Throws ValueError when a quote in the first tag is never closed.
ElementPtr parse_opc_fragment(const std::string& opc_xml);
// `ns_decl` inserted before the ">" or "/>" that ends the first tag.
std::string inject_ns_into_root(const std::string& xml_str, const std::string& ns_decl);
// Body-level elements of a fragment (paragraphs, tables, …); the elements of the parsed tree.
std::vector<ElementPtr> extract_body_elements(const std::string& opc_xml);
// Image relationship ids (a:blip, its r:link when it has no r:embed, image layers,
// VML image data) and "(OLE:<progID>)"
// markers, in pass order, repetitions included.
std::vector<std::string> find_image_rids(const Element& elem);
// A copy whose relationship references (every attribute of the relationships
// namespace) carry the mapped ids; references the map lacks are emptied.
// Without any reference the copy is shallow (children shared with the source).
ElementPtr clone_and_remap_rids(const Element& elem, const RidMapping& rid_mapping);
// The complete text of word/document.xml around body XML (wrapped documents' page setup).
std::string make_document_xml(const std::string& body_content);
// The element's XML without declaration.
std::string element_to_bytes(const Element& elem);

}  // namespace detail

}  // namespace larkspan::word_gen
