#include "larkspan/word_gen/references.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "larkspan/word_gen/elements.h"

namespace larkspan::word_gen::detail {

namespace {

const std::string A_NS = "{http://schemas.openxmlformats.org/drawingml/2006/main}";
const std::string V_NS = "{urn:schemas-microsoft-com:vml}";
const std::string O_NS = "{urn:schemas-microsoft-com:office:office}";
const std::string C_NS = "{http://schemas.openxmlformats.org/drawingml/2006/chart}";
const std::string DGM_NS = "{http://schemas.openxmlformats.org/drawingml/2006/diagram}";
const std::string O_RELID = O_NS + "relid";
// R is another file's: built on first use, never while this file's statics are.
const std::string& r_link() {
  static const std::string name = R + "link";
  return name;
}

std::string_view ns_of(const std::string& tag) {
  if (tag.empty() || tag[0] != '{') return {};
  size_t close = tag.find('}');
  return close == std::string::npos ? std::string_view() : std::string_view(tag).substr(0, close + 1);
}

// An attribute that names a relationship: any of the relationships
// namespace, and VML's o:relid.
bool is_reference_attr(const std::string& name) {
  return (name.size() > R.size() && name.compare(0, R.size(), R) == 0) || name == O_RELID;
}

bool in(std::string_view v, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), v) != list.end();
}
bool in(std::string_view v, const std::vector<std::string_view>& list) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

const std::vector<std::string_view> kFootnoteMarks = {"footnoteReference", "footnoteRef"};
const std::vector<std::string_view> kEndnoteMarks = {"endnoteReference", "endnoteRef"};
const std::vector<std::string_view> kCommentMarks = {"commentRangeStart", "commentRangeEnd",
                                                                   "commentReference", "annotationRef"};
// Marks that are not content of their own: passed over when looking for a block's first paragraph.
const std::vector<std::string_view> kBlockMarks = {
    "bookmarkStart", "bookmarkEnd", "commentRangeStart", "commentRangeEnd", "permStart", "permEnd",
    "proofErr", "moveFromRangeStart", "moveFromRangeEnd", "moveToRangeStart", "moveToRangeEnd", "sdtPr", "sdtEndPr"};

enum class Fate { keep, remove, unwrap };

bool needs_settling(const Element& e) {
  for (const auto& [k, v] : e.attrib) {
    if (!v.empty() && is_reference_attr(k)) return true;
  }
  std::string_view ns = ns_of(e.tag);
  std::string_view ln = e.local_name();
  if ((ns == W && (in(ln, kFootnoteMarks) || in(ln, kEndnoteMarks) || in(ln, kCommentMarks) || ln == "object")) ||
      (ns == O_NS && ln == "OLEObject")) {
    return true;
  }
  for (const auto& c : e.children) {
    if (needs_settling(*c)) return true;
  }
  return false;
}

void erase_attr(Element& e, const std::string& name) {
  e.attrib.erase(std::remove_if(e.attrib.begin(), e.attrib.end(), [&](const auto& kv) { return kv.first == name; }),
                 e.attrib.end());
}

class Settler {
 public:
  Settler(const RidMapping& map, LeftOut& out) : map_(map), out_(out) {}

  // Settles every child of `parent`, taking out or unwrapping those that
  // must go; the text around a child taken out stays in place.
  void settle_children(Element& parent) {
    std::vector<ElementPtr> kept;
    kept.reserve(parent.children.size());
    auto add_text = [&](const std::string& t) {
      if (t.empty()) return;
      (kept.empty() ? parent.text : kept.back()->tail) += t;
    };
    for (auto& c : parent.children) {
      switch (settle(*c)) {
        case Fate::keep:
          kept.push_back(c);
          break;
        case Fate::remove:
          add_text(c->tail);
          break;
        case Fate::unwrap:
          add_text(c->text);
          for (auto& g : c->children) kept.push_back(g);
          add_text(c->tail);
          break;
      }
    }
    parent.children = std::move(kept);
  }

 private:
  const std::string* mapped(const std::string* rid) const {
    if (!rid || rid->empty()) return nullptr;
    auto it = map_.find(*rid);
    return it != map_.end() && !it->second.empty() ? &it->second : nullptr;
  }

  // Gives each reference attribute of `e` its mapped id and takes out those
  // the mapping lacks; answers whether any was taken out.
  bool settle_attrs(Element& e) {
    bool unresolved = false;
    std::vector<std::pair<std::string, std::string>> kept;
    for (auto& [k, v] : e.attrib) {
      if (v.empty() || !is_reference_attr(k)) {
        if (!(v.empty() && is_reference_attr(k))) kept.emplace_back(k, v);
        continue;
      }
      if (const std::string* to = mapped(&v)) {
        kept.emplace_back(k, *to);
      } else {
        unresolved = true;
      }
    }
    e.attrib = std::move(kept);
    return unresolved;
  }

  // A picture of DrawingML: embedded under its mapped id, a linked one
  // (r:link) as embedded when the paper holds its picture. Answers whether
  // the picture resolves.
  bool settle_blip(Element& blip) {
    const std::string* to = mapped(blip.get(R_EMBED));
    if (!to) to = mapped(blip.get(r_link()));
    std::string id = to ? *to : std::string();
    erase_attr(blip, r_link());
    erase_attr(blip, R_EMBED);
    if (id.empty()) return false;
    blip.attrib.insert(blip.attrib.begin(), std::make_pair(R_EMBED, id));
    return true;
  }

  // Inside a drawing: answers whether a reference that cannot be made whole
  // is left (an extension holding one is left out instead; hyperlinks on
  // the drawing are taken off it).
  bool settle_in_drawing(Element& parent) {
    bool broken = false;
    std::vector<ElementPtr> kept;
    for (auto& c : parent.children) {
      const std::string_view ns = ns_of(c->tag);
      const std::string_view ln = c->local_name();
      if (ns == W && ln == "txbxContent") {  // a text box's own paragraphs
        settle_children(*c);
        kept.push_back(c);
        continue;
      }
      if (ns == A_NS && in(ln, {"hlinkClick", "hlinkHover"})) {
        if (c->get(R_ID) && !c->get(R_ID)->empty()) out_.hyperlink = true;
        continue;
      }
      bool child_broken = settle_in_drawing(*c);
      if (c->tag == A_BLIP) {
        if (!settle_blip(*c)) dead_picture_ = true;
      } else if (settle_attrs(*c)) {
        child_broken = true;
        if (ns == C_NS || ns == DGM_NS) chart_ = true;
      }
      if (child_broken && ns == A_NS && ln == "ext") continue;
      broken = broken || child_broken;
      kept.push_back(c);
    }
    parent.children = std::move(kept);
    return broken;
  }

  static bool holds_picture(const Element& e) {
    bool found = false;
    e.walk([&](const Element& x) {
      if (found) return;
      if (ns_of(x.tag) == V_NS && x.local_name() == "imagedata" && (x.get(R_ID) || x.get(O_RELID))) found = true;
      if (x.tag == A_BLIP && x.get(R_EMBED)) found = true;
    });
    return found;
  }

  Fate settle(Element& e) {
    const std::string_view ns = ns_of(e.tag);
    const std::string_view ln = e.local_name();
    if (ns == W) {
      if (in(ln, kFootnoteMarks)) {
        out_.footnote = true;
        return Fate::remove;
      }
      if (in(ln, kEndnoteMarks)) {
        out_.endnote = true;
        return Fate::remove;
      }
      if (in(ln, kCommentMarks)) {
        out_.comment = true;
        return Fate::remove;
      }
      if (in(ln, {"headerReference", "footerReference"})) return Fate::remove;  // a section break's own header or footer
      if (ln == "drawing") {
        dead_picture_ = chart_ = false;
        bool broken = settle_in_drawing(e);
        if (dead_picture_) return Fate::remove;  // its warning comes from the media collection
        if (broken) {
          (chart_ ? out_.chart : out_.other) = true;
          return Fate::remove;
        }
        return Fate::keep;
      }
      if (ln == "hyperlink") {
        settle_children(e);
        const std::string* rid = e.get(R_ID);
        if (rid && !rid->empty()) {
          out_.hyperlink = true;
          erase_attr(e, R_ID);
          // A link within the document keeps its anchor; one to a target the bank did not keep keeps its text.
          if (!e.get(W + "anchor")) return Fate::unwrap;
        }
        return Fate::keep;
      }
      if (ln == "object") {
        settle_children(e);
        if (!holds_picture(e)) {
          out_.object = true;
          return Fate::remove;
        }
        return Fate::keep;
      }
    }
    if (ns == O_NS && ln == "OLEObject") {
      out_.object = true;
      return Fate::remove;
    }
    if (ns == V_NS && ln == "imagedata") {
      settle_attrs(e);
      // Without its picture the shape stays (with any text of its own); the
      // media collection warns of the picture.
      return e.get(R_ID) || e.get(O_RELID) ? Fate::keep : Fate::remove;
    }
    settle_children(e);
    if (settle_attrs(e)) {
      if (ns == V_NS) return Fate::keep;  // a fill or stroke picture: the shape stays, plain
      out_.other = true;
      return Fate::unwrap;
    }
    return Fate::keep;
  }

  const RidMapping& map_;
  LeftOut& out_;
  bool dead_picture_ = false;
  bool chart_ = false;
};

}  // namespace

LeftOut& LeftOut::operator|=(const LeftOut& o) {
  footnote = footnote || o.footnote;
  endnote = endnote || o.endnote;
  comment = comment || o.comment;
  hyperlink = hyperlink || o.hyperlink;
  object = object || o.object;
  chart = chart || o.chart;
  other = other || o.other;
  return *this;
}

std::string LeftOut::names() const {
  const std::array<std::pair<bool, const char*>, 7> kinds = {{{footnote, "脚注"},
                                                              {endnote, "尾注"},
                                                              {comment, "批注"},
                                                              {hyperlink, "超链接"},
                                                              {object, "嵌入对象"},
                                                              {chart, "图表"},
                                                              {other, "其他链接内容"}}};
  std::string out;
  for (const auto& [on, name] : kinds) {
    if (!on) continue;
    if (!out.empty()) out += "、";
    out += name;
  }
  return out;
}

std::vector<ElementPtr> copy_for_paper(const Element& elem, const RidMapping& rid_mapping, LeftOut& left_out) {
  if (!needs_settling(elem)) return {shallow_copy(elem)};
  // The copy is settled as the only child of a holder, so that the element
  // itself may go (a lone comment mark) or give way to its children.
  Element holder("holder");
  holder.children.push_back(deep_copy(elem));
  Settler(rid_mapping, left_out).settle_children(holder);
  return holder.children;
}

Element* first_paragraph_of_block(Element& elem) {
  const std::string_view ns = ns_of(elem.tag);
  const std::string_view ln = elem.local_name();
  if (ln == "p" && !ns.empty()) return &elem;
  if (ns != W || !in(ln, {"sdt", "sdtContent", "customXml"})) return nullptr;
  for (auto& c : elem.children) {
    if (ns_of(c->tag) == W && in(c->local_name(), kBlockMarks)) continue;
    if (ns_of(c->tag) == W && c->local_name() == "customXmlPr") continue;
    return first_paragraph_of_block(*c);
  }
  return nullptr;
}

}  // namespace larkspan::word_gen::detail
