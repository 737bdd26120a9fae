// Tracked changes read as Word shows the document with every change
// accepted: deleted content (w:del, with any formula or picture inside it),
// text moved away (w:moveFrom), table rows marked deleted and math runs
// marked deleted are taken out; inserted and moved-here content (w:ins,
// w:moveTo) stays, without its wrapper; the range markers of moves go.
//
// The tree must be one that may be edited (not parsed read-only).
#pragma once

#include <libxml/tree.h>

#include <string_view>

namespace larkspan::opc {

// Whether the text may hold tracked changes (a cheap test before a parse).
bool may_hold_revisions(std::string_view xml);

// Accepts every tracked change under `root` (see above), in place.
void accept_revisions(xmlNode* root);

}  // namespace larkspan::opc
