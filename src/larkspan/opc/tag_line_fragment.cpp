#include "larkspan/opc/tag_line_fragment.h"

#include <algorithm>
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
  const xmlNode* node;
  size_t offset;  // position in the joined w:t text where the item stands
  size_t length;  // text length (w:t), 0 for other content
};

// w:t elements and inline content in document order; formulas, pictures and
// property elements are not entered.
void collect(const xmlNode* node, std::vector<Item>& items, std::string& text) {
  for (const xmlNode* c = node->children; c; c = c->next) {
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

// A formula or picture still in the element once the edits are made.
bool media_left(const xmlNode* node, const SerializeEdits& edits) {
  for (const xmlNode* c = node->children; c; c = c->next) {
    if (!is_element(c) || edits.is_removed(c)) continue;
    if (is_media(c) || media_left(c, edits)) return true;
  }
  return false;
}

}  // namespace

// The paragraph is not changed: what the cut takes out is noted as edits and
// left out while the paragraph is written.
TagLineCut detail::tag_line_value_fragment(const xmlNode* elem, bool keep_before) {
  TagLineCut out;
  if (!elem || !is_w(elem, "p") || !elem->doc) return out;

  std::vector<Item> items;
  std::string text;
  collect(elem, items, text);
  auto m = re_custom_tag().search(text);
  if (!m) return out;
  out.tag_found = true;
  const size_t cut_begin = keep_before ? m->start(0) : 0;
  // The cut ends where the value begins: after the tag and the blanks after
  // it, but never past a formula or picture standing in those blanks (the
  // runs 【解析】, <formula>, " 是无理数。" keep the formula).
  const size_t tag_end = m->end(1) + std::string_view("】").size();
  size_t cut_end = m->start(2);
  for (const Item& it : items)
    if (it.length == 0 && is_media(it.node) && it.offset >= tag_end && it.offset < cut_end) {
      cut_end = it.offset;
      break;
    }

  SerializeEdits edits;
  auto remove = [&](const xmlNode* n) { edits.removed.push_back(n); };
  bool tag_done = false;
  for (const Item& it : items) {
    if (it.length == 0 && !is_w(it.node, "t")) {
      // Inline content before the tag (or inside it) goes with the tag; a
      // formula or picture where the value begins is the value's.
      if (!tag_done && it.offset >= cut_end && is_media(it.node)) tag_done = true;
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
        edits.texts.emplace_back(it.node, std::move(t));
      }
    }
    if (hi >= cut_end) tag_done = true;
  }
  // A run left with nothing but its properties goes as well.
  const size_t taken = edits.removed.size();
  for (size_t i = 0; i < taken; ++i) {
    const xmlNode* run = edits.removed[i]->parent;
    if (!run || !is_w(run, "r") || edits.is_removed(run)) continue;
    bool empty = true;
    for (const xmlNode* c = run->children; c && empty; c = c->next)
      if (is_element(c) && !is_w(c, "rPr") && !edits.is_removed(c)) empty = false;
    if (empty) remove(run);
  }

  // Anything left worth a paragraph: text other than blanks, a formula or a picture.
  std::string rest = text.substr(0, cut_begin) + text.substr(cut_end);
  bool worth = !unicode::strip(rest).empty() || media_left(elem, edits);
  if (worth) out.fragment = serialize_edited(elem, edits);
  return out;
}

}  // namespace larkspan::opc
