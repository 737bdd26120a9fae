// The plain text and the image relationship ids of a content fragment (the
// stored OPC form of a question's stem, answer or analysis). Pure; safe on
// any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace larkspan::opc {

// The relationship ids the fragment names (fragment_relationship_ids: every
// r:embed, r:id and r:link value that is an XML name), in document order,
// repeats kept. Empty text gives an empty list.
std::vector<std::string> extract_rids_from_opc(std::string_view opc_xml);

// The plain text of the fragment's <w:t> elements: joined (a tab as a blank,
// a break and the end of a paragraph as a line feed, the end of a paragraph
// in a table cell as a blank), stripped of
// Unicode white space at both ends, runs of spaces and tabs made one space
// (none left at the ends of lines),
// three or more line feeds made two. Character references stay as written;
// <m:t> text is left out. Empty text for no w:t at all.
std::string extract_opc_text(std::string_view opc_str);

}  // namespace larkspan::opc
