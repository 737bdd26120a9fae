// Styles that copied question content refers to. A fragment taken from a
// source document keeps its style references (w:pStyle, w:rStyle,
// w:tblStyle: pandoc's "Table", "Compact", "BodyText", LibreOffice's
// "TableContents", …); a paper whose styles part lacks them loses the look
// they stood for, and LibreOffice even takes a table whose style is unknown
// apart into one paragraph per cell. Each missing style therefore gets a plain
// definition: a table style draws a single-line grid, a paragraph style is
// based on Normal, a character style adds nothing.
//
// Pure text functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace larkspan::word_gen {

struct StyleRef {
  std::string type;  // "paragraph", "character" or "table"
  std::string id;    // as written in the attribute (XML-escaped form)
  bool operator==(const StyleRef&) const = default;
};

// The style references of a document body, first use first, each id once.
std::vector<StyleRef> referenced_styles(std::string_view document_xml);

// `styles_xml` with a definition added in front of its closing </w:styles> for
// every style `document_xml` refers to that it does not define (by styleId,
// whatever the type). Unchanged when nothing is missing or the part has no
// </w:styles> end.
std::string define_missing_styles(std::string_view styles_xml, std::string_view document_xml);

}  // namespace larkspan::word_gen
