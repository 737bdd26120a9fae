#include "larkspan/opc/tag_line_fragment.h"

#include <memory>
#include <vector>

#include "larkspan/common/unicode.h"
#include "larkspan/opc/namespaces.h"
#include "larkspan/opc/tag_lines.h"
#include "larkspan/opc/xml.h"

namespace larkspan::opc {

namespace {

bool is_w(const xmlNode* n, std::string_view local) { return has_name(n, W_URI, local); }

// Formulas and pictures: what a plain text value loses.
bool is_media(const xmlNode* n) {
  return has_name(n, M_URI, "oMath") || has_name(n, M_URI, "oMathPara") || is_w(n, "drawing") ||
         is_w(n, "pict") || is_w(n, "object");
}

// Content of a run other than its text: it sits at a position of the line.
bool is_inline_content(const xmlNode* n) {
  static const char* const kRunContent[] = {"tab", "br", "cr", "sym", "ptab", "footnoteReference",
                                            "endnoteReference"};
  if (is_media(n)) return true;
  for (const char* name : kRunContent)
    if (is_w(n, name)) return true;
  return false;
}

struct Item {
  xmlNode* node;
  size_t offset;  // position in the joined w:t text where the item stands
  size_t length;  // text length (w:t), 0 for other content
};

// w:t elements and inline content in document order; formulas, pictures and
// property elements are not entered.
void collect(xmlNode* node, std::vector<Item>& items, std::string& text) {
  for (xmlNode* c = node->children; c; c = c->next) {
    if (!is_element(c)) continue;
    if (is_w(c, "t")) {
      std::string t = text_of(c).value_or("");
      items.push_back({c, text.size(), t.size()});
      text += t;
    } else if (is_inline_content(c)) {
      items.push_back({c, text.size(), 0});
    } else if (!is_w(c, "pPr") && !is_w(c, "rPr")) {
      collect(c, items, text);
    }
  }
}

void set_text(xmlNode* t, const std::string& text) {
  xmlNodeSetContent(t, nullptr);
  xmlNodeAddContentLen(t, reinterpret_cast<const xmlChar*>(text.data()), static_cast<int>(text.size()));
}

// A run left with nothing but its properties goes as well.
void drop_empty_run(xmlNode* run) {
  if (!run || !is_w(run, "r")) return;
  for (xmlNode* c = run->children; c; c = c->next)
    if (is_element(c) && !is_w(c, "rPr")) return;
  xmlUnlinkNode(run);
  xmlFreeNode(run);
}

void remove(xmlNode* n) {
  xmlNode* parent = n->parent;
  xmlUnlinkNode(n);
  xmlFreeNode(n);
  drop_empty_run(parent);
}

struct FreeNode {
  void operator()(xmlNode* n) const { xmlFreeNode(n); }
};

}  // namespace

TagLineCut tag_line_value_fragment(const xmlNode* elem, bool keep_before) {
  TagLineCut out;
  if (!elem || !is_w(elem, "p") || !elem->doc) return out;
  std::unique_ptr<xmlNode, FreeNode> copy(xmlDocCopyNode(const_cast<xmlNode*>(elem), elem->doc, 1));
  if (!copy) return out;

  std::vector<Item> items;
  std::string text;
  collect(copy.get(), items, text);
  auto m = re_custom_tag().search(text);
  if (!m) return out;
  out.tag_found = true;
  const size_t cut_begin = keep_before ? m->start(0) : 0;
  const size_t cut_end = m->start(2);  // the value, after the tag and its blanks

  bool tag_done = false;
  for (const Item& it : items) {
    if (it.length == 0 && !is_w(it.node, "t")) {
      // Inline content before the tag (or inside it) goes with the tag.
      if (!tag_done && (cut_begin == 0 || it.offset > cut_begin)) {
        out.dropped_media = out.dropped_media || is_media(it.node);
        remove(it.node);
      }
      continue;
    }
    const size_t lo = it.offset, hi = it.offset + it.length;
    if (hi > cut_begin && lo < cut_end) {
      std::string t = text.substr(lo, it.length);
      size_t a = cut_begin > lo ? cut_begin - lo : 0;
      size_t b = std::min(cut_end, hi) - lo;
      t.erase(a, b - a);
      if (t.empty()) {
        remove(it.node);
      } else {
        set_text(it.node, t);
      }
    }
    if (hi >= cut_end) tag_done = true;
  }

  // Anything left worth a paragraph: text other than blanks, a formula or a picture.
  std::string rest = text.substr(0, cut_begin) + text.substr(cut_end);
  bool worth = !unicode::strip(rest).empty();
  if (!worth)
    for_each_descendant(copy.get(), [&](xmlNode* n) {
      worth = worth || is_media(n);
      return !worth;
    });
  if (worth) out.fragment = serialize_element(copy.get());
  return out;
}

}  // namespace larkspan::opc
