/*
 * Builds the small WordprocessingML trees of the layout: runs, paragraphs, page breaks and section
 * properties. Names are written in expanded form, "{namespace}local", and get their prefixes when
 * the tree is serialised. Children are appended in the order the WordprocessingML schema
 * prescribes, so rearranging the append calls can make the document invalid.
 */
#include "larkspan/word_gen/elements.h"

#include "larkspan/common/strings.h"
#include "larkspan/word_gen/ooxml_ns.h"

namespace larkspan::word_gen {

const std::string W = "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}";
const std::string R = "{http://schemas.openxmlformats.org/officeDocument/2006/relationships}";
const std::string XML_SPACE = "{http://www.w3.org/XML/1998/namespace}space";
// Globals in one file are initialised in order of definition, so W and R must stay above the names
// built from them.
const std::string W_T = W + "t", W_R = W + "r", W_P = W + "p", W_BODY = W + "body", W_DOCUMENT = W + "document",
                  W_OBJECT = W + "object", W_PPR = W + "pPr", W_RPR = W + "rPr",
                  A_BLIP = "{http://schemas.openxmlformats.org/drawingml/2006/main}blip", R_EMBED = R + "embed",
                  R_ID = R + "id";

namespace {

ElementPtr val_element(const std::string& local, const std::string& value) {
  auto e = new_element(W + local);
  e->set(W + "val", value);
  return e;
}

// Bold and size are each written twice because w:b and w:sz do not cover complex-script text,
// which reads w:bCs and w:szCs. A font_size of 24 is 12 points.
ElementPtr formatted_run(const std::string& text, bool bold, int font_size) {
  auto r = new_element(W + "r");
  auto rpr = r->append(new_element(W + "rPr"));
  if (bold) {
    rpr->append(new_element(W + "b"));
    rpr->append(new_element(W + "bCs"));
  }
  rpr->append(val_element("sz", std::to_string(font_size)));
  rpr->append(val_element("szCs", std::to_string(font_size)));
  auto t = r->append(new_element(W + "t"));
  // Without this attribute, Word drops spaces at the ends of the text.
  t->set(XML_SPACE, "preserve");
  t->text = text;
  return r;
}

}  // namespace

ElementPtr make_element(const std::string& tag, const std::string* text,
                         const std::vector<std::pair<std::string, std::string>>& attribs) {
  auto e = new_element(tag);
  e->attrib = attribs;
  if (text) e->text = *text;
  return e;
}

ElementPtr make_paragraph(const std::string& text, bool bold, int font_size, const std::string& style_id) {
  auto p = new_element(W + "p");
  // w:pPr has to be the paragraph's first child, so it goes in before the run; without a style it
  // is left out.
  if (!style_id.empty()) {
    auto ppr = p->append(new_element(W + "pPr"));
    ppr->append(val_element("pStyle", style_id));
  }
  p->append(formatted_run(text, bold, font_size));
  return p;
}

ElementPtr make_inline_paragraph(const std::vector<std::tuple<std::string, bool, int>>& runs) {
  auto p = new_element(W + "p");
  for (const auto& [text, bold, size] : runs) p->append(formatted_run(text, bold, size));
  return p;
}

ElementPtr make_page_break() {
  auto p = new_element(W + "p");
  auto r = p->append(new_element(W + "r"));
  auto br = r->append(new_element(W + "br"));
  br->set(W + "type", "page");
  return p;
}

ElementPtr make_sect_pr(const std::string& footer_rid, int pg_start) {
  auto s = new_element(W + "sectPr");
  if (!footer_rid.empty()) {
    auto f = s->append(new_element(W + "footerReference"));
    f->set(W + "type", "default");
    f->set(R + "id", footer_rid);
  }
  auto sz = s->append(new_element(W + "pgSz"));
  // In points the page is 595.3 by 841.9, which is A4, and the margins of 1440 are 72 points, or
  // one inch.
  sz->set(W + "w", "11906");
  sz->set(W + "h", "16838");
  auto mar = s->append(new_element(W + "pgMar"));
  for (const char* side : {"top", "right", "bottom", "left"}) mar->set(W + side, "1440");
  auto num = s->append(new_element(W + "pgNumType"));
  num->set(W + "fmt", "decimal");
  // With pg_start at 0 the attribute is left out, and page numbers continue from the section
  // before.
  if (pg_start > 0) num->set(W + "start", std::to_string(pg_start));
  return s;
}

// Section properties inside a paragraph's w:pPr close the section that ends with this paragraph,
// so the footer applies to the content before it, not after.
ElementPtr make_section_break_paragraph(const std::string& footer_rid) {
  auto p = new_element(W + "p");
  auto ppr = p->append(new_element(W + "pPr"));
  ppr->append(make_sect_pr(footer_rid));
  return p;
}

Element& prepend_number_to_p(Element& elem, const std::string& num_str) {
  if (!str::ends_with(elem.tag, "}p")) return elem;
  // Steps over the leading w:pPr so that it stays first. The new run sets no size, so the number
  // takes the size its paragraph style or the document defaults give.
  size_t pos = 0;
  while (pos < elem.children.size() && elem.children[pos]->local_name() == "pPr") ++pos;
  auto r = new_element(W + "r");
  auto rpr = r->append(new_element(W + "rPr"));
  rpr->append(new_element(W + "b"));
  rpr->append(new_element(W + "bCs"));
  auto t = r->append(new_element(W + "t"));
  t->set(XML_SPACE, "preserve");
  t->text = num_str;
  elem.children.insert(elem.children.begin() + static_cast<std::ptrdiff_t>(pos), r);
  return elem;
}

std::string build_ns_decl(const std::set<std::string>& prefixes) {
  std::string out;
  for (const auto& p : prefixes) {  // std::set orders by bytes = code points for UTF-8
    const std::string& uri = ns::lookup(p);
    // A prefix whose lookup gives an empty name is left out of the result.
    if (uri.empty()) continue;
    out += " xmlns:" + p + "=\"" + uri + "\"";
  }
  return out;
}

}  // namespace larkspan::word_gen
