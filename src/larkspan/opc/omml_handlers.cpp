#include "larkspan/opc/omml_handlers.h"

#include <algorithm>

#include "larkspan/common/unicode.h"
#include "larkspan/opc/omml_tokens.h"

namespace larkspan::opc {

namespace {

Conversion one(MathNode n) {
  Conversion out;
  out.push_back(std::move(n));
  return out;
}

MathNode mo(std::string text) {
  MathNode n("mo");
  n.text = std::move(text);
  return n;
}

bool is_property_name(std::string_view name) {
  return name.size() >= 2 && name.substr(name.size() - 2) == "Pr";
}

// Character value of a property's character element: "" when absent.
std::string char_of(OmmlElem props, std::string_view name, bool* present_nonempty = nullptr) {
  OmmlElem c = omml_get_child(props, name);
  std::string v = omml_char_value(c);
  if (present_nonempty) *present_nonempty = c && !v.empty();
  return v;
}

// Converted content of a part when it is non-empty, else none.
Conversion content_of(OmmlElem part) {
  if (!omml_is_nonempty(part)) return {};
  return omml_children_to_mathml(part);
}

// Places a table cell's content at its left or right edge ("center", the
// default, leaves it). Browsers that follow MathML Core ignore columnalign,
// which stays for the readers that honour it; Chromium places the cell's
// content, one block box, by the block alignment values of text-align.
void align_cell(MathNode& td, std::string_view side, std::string_view more_style = {}) {
  if (side != "left" && side != "right") return;
  td.set("columnalign", std::string(side));
  std::string style = side == "right" ? "text-align:-webkit-right" : "text-align:-webkit-left";
  if (!more_style.empty()) style += ";" + std::string(more_style);
  td.set("style", std::move(style));
}

bool is_empty_mrow(const MathNode& n) { return n.tag == "mrow" && n.attrs.empty() && n.children.empty(); }

}  // namespace

const std::map<std::string, std::string>& accent_char_map() {
  static const std::map<std::string, std::string> m = {
      {"\u0305", "\u203E"}, {"\u0302", "^"},      {"\u20D7", "\u2192"}, {"\u0303", "~"},
      {"\u0300", "`"},      {"\u0301", "\u00B4"}, {"\u0304", "\u00AF"}, {"\u0306", "\u02D8"},
      {"\u0307", "\u02D9"}, {"\u0308", "\u00A8"}, {"\u030A", "\u02DA"}, {"\u030C", "\u02C7"},
  };
  return m;
}

std::string hex_char_to_str(std::string_view val) {
  std::string s = unicode::strip(val);
  if (s.empty()) return "";
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    std::string_view hex = std::string_view(s).substr(2);
    if (hex.empty() || hex.size() > 8) return "";
    char32_t code = 0;
    for (char ch : hex) {
      int d;
      if (ch >= '0' && ch <= '9') d = ch - '0';
      else if (ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
      else if (ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
      else return "";
      code = code * 16 + static_cast<char32_t>(d);
    }
    if (code > 0x10FFFF) return "";
    // Surrogates, NUL and the other controls XML text cannot carry.
    if (code >= 0xD800 && code <= 0xDFFF) return "";
    if (code < 0x20 && code != 0x09 && code != 0x0A && code != 0x0D) return "";
    if (code == 0xFFFE || code == 0xFFFF) return "";
    std::string out;
    unicode::append_utf8(out, code);
    return out;
  }
  return s;
}

Conversion omml_handle_sSubSup(OmmlElem elem) {
  MathNode n("msubsup");
  n.children.push_back(omml_slot(omml_get_child(elem, "e")));
  n.children.push_back(omml_slot(omml_get_child(elem, "sub")));
  n.children.push_back(omml_slot(omml_get_child(elem, "sup")));
  return one(std::move(n));
}

Conversion omml_handle_sPre(OmmlElem elem) {
  OmmlElem base = omml_get_child(elem, "e");
  // base (an empty mrow when there is none), the pre-script marker, then
  // pre-subscript and pre-superscript.
  MathNode n("mmultiscripts");
  n.children.push_back(omml_slot(base));
  n.children.emplace_back("mprescripts");
  for (const char* part : {"sub", "sup"}) {
    OmmlElem p = omml_get_child(elem, part);
    if (omml_is_nonempty(p))
      n.children.push_back(omml_slot(p));
    else
      n.children.emplace_back("none");
  }
  return one(std::move(n));
}

Conversion omml_handle_radical(OmmlElem elem) {
  OmmlElem deg = omml_get_child(elem, "deg");
  OmmlElem e = omml_get_child(elem, "e");
  if (omml_is_nonempty(deg)) {
    MathNode n("mroot");
    n.children.push_back(omml_slot(e));
    n.children.push_back(omml_slot(deg));
    return one(std::move(n));
  }
  MathNode n("msqrt");
  omml_inline(n.children, content_of(e));
  return one(std::move(n));
}

Conversion omml_handle_delimiter(OmmlElem elem) {
  // Office Math's defaults: "(" and ")" around the content, "|" between its
  // parts; a character element present with an empty value means no fence.
  std::string beg_chr = "(";
  std::string end_chr = ")";
  std::string sep_chr = "|";
  bool explicit_given = false;
  bool grow = true;
  if (OmmlElem pr = omml_get_child(elem, "dPr")) {
    if (OmmlElem c = omml_get_child(pr, "begChr")) {
      std::string v = omml_char_value(c);
      beg_chr = v.empty() ? "" : hex_char_to_str(v);
      explicit_given = explicit_given || !v.empty();
    }
    if (OmmlElem c = omml_get_child(pr, "endChr")) {
      std::string v = omml_char_value(c);
      end_chr = v.empty() ? "" : hex_char_to_str(v);
      explicit_given = explicit_given || !v.empty();
    }
    if (OmmlElem c = omml_get_child(pr, "sepChr")) {
      std::string v = omml_char_value(c);
      if (!v.empty()) sep_chr = hex_char_to_str(v);
    }
    if (OmmlElem g = omml_get_child(pr, "grow")) grow = omml_is_on(g);
  }
  const bool fenced = explicit_given || !beg_chr.empty() || !end_chr.empty();
  // Fences and separators that can grow do so with the content, unless
  // m:grow is off; said outright, as the browser's operator dictionary lets
  // some of them (∣, ∥, a bar between parts) keep the size of the text.
  auto fence = [grow](std::string chr) {
    MathNode n = mo(std::move(chr));
    if (omml_grows_with_row(n.text)) n.set("stretchy", grow ? "true" : "false");
    return n;
  };

  // One child per part (an m:e of several nodes is one group), so
  // separators stand between the parts and never inside one; an empty part
  // is an empty group, so the separators around it stay. Without fences a
  // single part is an invisible grouping whose nodes stand in the row.
  std::vector<MathNode> groups;
  for (OmmlElem c : omml_all_children(elem)) {
    if (is_property_name(omml_tag_name(c))) continue;
    Conversion part = omml_elem_to_mathml(c);
    if (part.empty() && omml_tag_name(c) != "e") continue;
    groups.push_back(wrap_in_mrow_if_needed(std::move(part)));
  }
  if (groups.size() == 1 && is_empty_mrow(groups.front())) groups.clear();

  MathNode row("mrow");
  if (groups.empty()) {
    if (fenced) {
      row.children.push_back(fence(beg_chr));
      row.children.push_back(fence(end_chr));
    }
    return one(std::move(row));
  }
  if (!fenced && groups.size() == 1) {
    if (groups.front().tag == "mrow" && groups.front().attrs.empty()) return one(std::move(groups.front()));
    row.children.push_back(std::move(groups.front()));
    return one(std::move(row));
  }
  // The form that mfenced stands for, which browsers draw (they no longer
  // draw mfenced itself): the fences and the separators as operators of one
  // row.
  if (!beg_chr.empty()) row.children.push_back(fence(beg_chr));
  for (size_t i = 0; i < groups.size(); ++i) {
    if (i > 0 && !sep_chr.empty()) row.children.push_back(fence(sep_chr));
    row.children.push_back(std::move(groups[i]));
  }
  if (!end_chr.empty()) row.children.push_back(fence(end_chr));
  return one(std::move(row));
}

// Each m:e is a row; the "&" marks in it are alignment points that split the
// row into cells, aligned right and left by turns so that the relations of
// all rows line up.
Conversion omml_handle_eqArr(OmmlElem elem) {
  MathNode table("mtable");
  for (OmmlElem c : omml_all_children(elem)) {
    if (omml_tag_name(c) != "e") continue;
    MathNode tr("mtr");
    std::vector<std::vector<MathNode>> cells(1);
    for (MathNode& n : omml_children_to_mathml(c)) {
      if (n.tag == kAlignMark)
        cells.emplace_back();
      else
        cells.back().push_back(std::move(n));
    }
    const bool aligned = cells.size() > 1;
    for (size_t i = 0; i < cells.size(); ++i) {
      MathNode td("mtd");
      // Marks nested deeper in the row align nothing.
      omml_drop_align_marks(cells[i]);
      td.children = std::move(cells[i]);
      // The cells of one alignment point meet without the table's gap.
      if (aligned) {
        const bool right = i % 2 == 0;
        align_cell(td, right ? "right" : "left", right ? "padding-right:0" : "padding-left:0");
      }
      tr.children.push_back(std::move(td));
    }
    table.children.push_back(std::move(tr));
  }
  return one(std::move(table));
}

namespace {

bool is_integral(std::string_view op) {
  for (std::string_view i : {"\u222B", "\u222C", "\u222D", "\u222E", "\u222F", "\u2230", "\u2231", "\u2232",
                             "\u2233", "\u2A0C"})
    if (op == i) return true;
  return false;
}

}  // namespace

// m:limLoc puts the limits at the side ("subSup", scripts of the operator)
// or below and above ("undOvr"); without it Word puts an integral's limits at
// the side and those of the other operators below and above. A limit hidden
// by m:subHide or m:supHide leaves no empty slot.
Conversion omml_handle_nary(OmmlElem elem) {
  std::string operator_char = "\u222B";
  std::string lim_loc;
  bool sub_hidden = false, sup_hidden = false;
  if (OmmlElem pr = omml_get_child(elem, "naryPr")) {
    bool given = false;
    std::string v = char_of(pr, "chr", &given);
    if (given) operator_char = hex_char_to_str(v);
    lim_loc = char_of(pr, "limLoc");
    sub_hidden = omml_is_on(omml_get_child(pr, "subHide"));
    sup_hidden = omml_is_on(omml_get_child(pr, "supHide"));
  }
  if (lim_loc.empty()) lim_loc = is_integral(operator_char) ? "subSup" : "undOvr";
  const bool side = lim_loc == "subSup";
  OmmlElem sub = omml_get_child(elem, "sub");
  OmmlElem sup = omml_get_child(elem, "sup");
  OmmlElem e = omml_get_child(elem, "e");
  const bool show_sub = !sub_hidden && omml_is_nonempty(sub);
  const bool show_sup = !sup_hidden && omml_is_nonempty(sup);
  // A limit that is not hidden but left empty keeps its slot, as Word shows
  // a place for it.
  const bool keep_sub = show_sub || (!sub_hidden && show_sup);
  const bool keep_sup = show_sup || (!sup_hidden && show_sub);
  MathNode op = mo(operator_char);
  MathNode head("mo");
  if (keep_sub && keep_sup) {
    head = MathNode(side ? "msubsup" : "munderover");
    head.children.push_back(std::move(op));
    head.children.push_back(omml_slot(sub));
    head.children.push_back(omml_slot(sup));
  } else if (keep_sub) {
    head = MathNode(side ? "msub" : "munder");
    head.children.push_back(std::move(op));
    head.children.push_back(omml_slot(sub));
  } else if (keep_sup) {
    head = MathNode(side ? "msup" : "mover");
    head.children.push_back(std::move(op));
    head.children.push_back(omml_slot(sup));
  } else {
    head = std::move(op);
  }
  Conversion body = content_of(e);
  if (body.empty()) return one(std::move(head));
  MathNode row("mrow");
  row.children.push_back(std::move(head));
  omml_inline(row.children, std::move(body));
  return one(std::move(row));
}

Conversion omml_handle_accent(OmmlElem elem) {
  std::string accent_char = "\u0302";
  if (OmmlElem pr = omml_get_child(elem, "accPr")) {
    bool given = false;
    std::string v = char_of(pr, "chr", &given);
    if (given) accent_char = hex_char_to_str(v);
  }
  // Word stores a combining mark (U+0302, U+20D7, ...); over a base MathML
  // draws the spacing form of the accent centred (a combining mark alone is
  // placed beside the base).
  const auto& map = accent_char_map();
  auto it = map.find(accent_char);
  std::string display_char = it != map.end() ? it->second : accent_char;
  MathNode n("mover");
  n.set("accent", "true");
  n.children.push_back(omml_slot(omml_get_child(elem, "e")));
  n.children.push_back(mo(display_char));
  return one(std::move(n));
}

Conversion omml_handle_bar(OmmlElem elem) {
  // A bar stands below its base unless its properties say "top".
  std::string pos = "bot";
  if (OmmlElem pr = omml_get_child(elem, "barPr")) {
    if (OmmlElem p = omml_get_child(pr, "pos")) {
      std::string v = omml_char_value(p);
      if (!v.empty()) pos = v;
    }
  }
  const bool top = pos == "top";
  MathNode n(top ? "mover" : "munder");
  n.children.push_back(omml_slot(omml_get_child(elem, "e")));
  n.children.push_back(mo(top ? "\u00AF" : "_"));
  return one(std::move(n));
}

Conversion omml_handle_func(OmmlElem elem) {
  MathNode row("mrow");
  OmmlElem name = omml_get_child(elem, "fName");
  if (omml_is_nonempty(name)) omml_inline(row.children, omml_children_to_mathml(name));
  // The argument follows as Word shows it (its own delimiter, if it has one,
  // brings the parentheses), after MathML's invisible function application
  // operator, which marks the name as applied to it.
  OmmlElem e = omml_get_child(elem, "e");
  if (omml_is_nonempty(e)) {
    Conversion arg = omml_children_to_mathml(e);
    if (!arg.empty() && !row.children.empty()) row.children.push_back(mo("\u2061"));
    omml_inline(row.children, std::move(arg));
  }
  return one(std::move(row));
}

namespace {
Conversion limit(OmmlElem elem, const char* tag) {
  MathNode n(tag);
  n.children.push_back(omml_slot(omml_get_child(elem, "e")));
  n.children.push_back(omml_slot(omml_get_child(elem, "lim")));
  return one(std::move(n));
}
}  // namespace

Conversion omml_handle_limLow(OmmlElem elem) { return limit(elem, "munder"); }
Conversion omml_handle_limUpp(OmmlElem elem) { return limit(elem, "mover"); }

// The column justifications of m:mPr: each m:mc sets m:mcJc (centre when
// absent) for m:count columns (one when absent); columns past them are
// centred. Only as many columns as the widest row has are kept.
Conversion omml_handle_matrix(OmmlElem elem) {
  size_t widest = 0;
  for (OmmlElem row : omml_get_children(elem, "mr")) widest = std::max(widest, omml_get_children(row, "e").size());
  std::vector<std::string> columns;
  for (OmmlElem mc : omml_get_children(omml_get_child(omml_get_child(elem, "mPr"), "mcs"), "mc")) {
    OmmlElem pr = omml_get_child(mc, "mcPr");
    std::string jc = omml_char_value(omml_get_child(pr, "mcJc"));
    size_t count = 1;
    const std::string n = omml_char_value(omml_get_child(pr, "count"));
    if (!n.empty() && n.size() <= 3 && n.find_first_not_of("0123456789") == std::string::npos) count = std::stoul(n);
    for (size_t k = 0; k < count && columns.size() < widest; ++k) columns.push_back(jc);
  }
  MathNode table("mtable");
  for (OmmlElem c : omml_all_children(elem)) {
    if (omml_tag_name(c) != "mr") continue;
    for (MathNode& tr : omml_elem_to_mathml(c)) {
      for (size_t k = 0; k < tr.children.size() && k < columns.size(); ++k) align_cell(tr.children[k], columns[k]);
      table.children.push_back(std::move(tr));
    }
  }
  return one(std::move(table));
}

Conversion omml_handle_mr(OmmlElem elem) {
  MathNode tr("mtr");
  for (OmmlElem c : omml_all_children(elem)) {
    if (omml_tag_name(c) != "e") continue;
    MathNode td("mtd");
    omml_inline(td.children, omml_children_to_mathml(c));
    tr.children.push_back(std::move(td));
  }
  return one(std::move(tr));
}

Conversion omml_handle_box(OmmlElem elem) {
  OmmlElem e = omml_get_child(elem, "e");
  if (omml_is_nonempty(e)) return omml_children_to_mathml(e);
  return omml_children_to_mathml(elem);
}

Conversion omml_handle_borderBox(OmmlElem elem) {
  OmmlElem e = omml_get_child(elem, "e");
  if (!omml_is_nonempty(e)) return omml_children_to_mathml(elem);
  MathNode n("menclose");
  n.set("notation", "box");
  omml_inline(n.children, omml_children_to_mathml(e));
  return one(std::move(n));
}

Conversion omml_handle_phant(OmmlElem elem) {
  MathNode n("mphantom");
  omml_inline(n.children, content_of(omml_get_child(elem, "e")));
  return one(std::move(n));
}

Conversion omml_handle_expr(OmmlElem elem) { return omml_children_to_mathml(elem); }
Conversion omml_handle_deg(OmmlElem elem) { return omml_children_to_mathml(elem); }
Conversion omml_handle_fName(OmmlElem elem) { return omml_children_to_mathml(elem); }
Conversion omml_handle_lim(OmmlElem elem) { return omml_children_to_mathml(elem); }

}  // namespace larkspan::opc
