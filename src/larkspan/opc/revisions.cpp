/*
 * Sorts the elements under a root into two lists in one walk, those to delete with their content
 * and wrappers to dissolve, and edits the tree only once the walk is over, so the walk never
 * follows a link out of a freed node.
 */
#include "larkspan/opc/revisions.h"

#include <vector>

#include "larkspan/opc/namespaces.h"
#include "larkspan/opc/xml.h"

namespace larkspan::opc {

namespace {

bool is_w(const xmlNode* n, std::string_view local) { return has_name(n, W_URI, local); }

// A run or row whose own properties mark it deleted.
bool marked_deleted(const xmlNode* n, std::string_view props) {
  const xmlNode* pr = first_child(n, W_URI, props);
  return pr && first_child(pr, W_URI, "del");
}

bool taken_out(const xmlNode* n) {
  if (is_w(n, "del") || is_w(n, "moveFrom")) return true;
  if (is_w(n, "moveFromRangeStart") || is_w(n, "moveFromRangeEnd") || is_w(n, "moveToRangeStart") ||
      is_w(n, "moveToRangeEnd"))
    return true;
  if (has_name(n, M_URI, "r")) return marked_deleted(n, "rPr");
  if (is_w(n, "tr")) return marked_deleted(n, "trPr");
  return false;
}

// A wrapper that declares namespaces itself stays in the tree: its descendants may point at those
// xmlNs records, which are freed along with it.
bool unwrapped(const xmlNode* n) { return (is_w(n, "ins") || is_w(n, "moveTo")) && !n->nsDef; }

void collect(xmlNode* node, std::vector<xmlNode*>& out_remove, std::vector<xmlNode*>& out_unwrap) {
  for (xmlNode* c = node->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    if (taken_out(c)) {
      out_remove.push_back(c);
      // Not entered, so nothing inside a removed subtree is listed and later freed a second time.
      continue;
    }
    collect(c, out_remove, out_unwrap);
    if (unwrapped(c)) out_unwrap.push_back(c);  // inner wrappers first
  }
}

}  // namespace

bool may_hold_revisions(std::string_view xml) {
  // The blank or ">" after "del" keeps ":delText" from matching, while ":moveFrom" also finds
  // ":moveFromRangeStart".
  for (std::string_view marker : {":del ", ":del>", ":moveFrom", ":moveTo", ":ins ", ":ins>"})
    if (xml.find(marker) != std::string_view::npos) return true;
  return false;
}

void accept_revisions(xmlNode* root) {
  if (!root) return;
  std::vector<xmlNode*> remove, unwrap;
  collect(root, remove, unwrap);
  for (xmlNode* n : remove) {
    xmlUnlinkNode(n);
    xmlFreeNode(n);
  }
  for (xmlNode* n : unwrap) {
    // Moving the first child each time to just before the wrapper keeps the order: a, b inside it
    // become a, b, wrapper.
    while (xmlNode* child = n->children) {
      xmlUnlinkNode(child);
      xmlAddPrevSibling(n, child);
    }
    xmlUnlinkNode(n);
    xmlFreeNode(n);
  }
}

}  // namespace larkspan::opc
