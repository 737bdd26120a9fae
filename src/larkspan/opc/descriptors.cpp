/*
 * Turns a list of document elements into descriptors holding text, a table or picture flag and the
 * input position. Slots are filled in parallel, then compacted serially so that document order
 * survives. The pattern for question openings stands apart from that path.
 */
#include "larkspan/opc/descriptors.h"

#include "larkspan/opc/fragment.h"
#include "larkspan/opc/namespaces.h"
#include "larkspan/opc/parallel.h"
#include "larkspan/opc/xml.h"

namespace larkspan::opc {

// An element of another namespace keeps its full Clark name, so a foreign "p" never passes for a
// paragraph.
std::string local_tag(const xmlNode* elem) {
  if (ns_uri(elem) == W_URI) return std::string(local_name(elem));
  std::string clark = clark_name(elem);
  if (clark.rfind(W, 0) == 0) return clark.substr(W.size());
  return clark;
}

// Columns come from the first row alone: rows of 3 and 2 cells give "2x3", no rows "0x0".
std::string detail::table_summary(const xmlNode* tbl_elem) {
  size_t rows = 0;
  size_t cols = 0;
  const xmlNode* first_row = nullptr;
  for (const xmlNode* c : element_children(tbl_elem)) {
    if (has_name(c, W_URI, "tr")) {
      if (!first_row) first_row = c;
      ++rows;
    }
  }
  if (first_row)
    for (const xmlNode* c : element_children(first_row))
      if (has_name(c, W_URI, "tc")) ++cols;
  return std::to_string(rows) + "x" + std::to_string(cols);
}

std::vector<ElementDescriptor> detail::build_descriptors(const std::vector<xmlNode*>& elements) {
  // Each element is read on its own (several at a time); section properties
  // are left out afterwards, in order.
  std::vector<ElementDescriptor> all(elements.size());
  // char, not bool: vector<bool> packs bits, and parallel writes to neighbours would race.
  std::vector<char> keep(elements.size(), 0);
  for_each_index(elements.size(), [&](size_t i) {
    xmlNode* e = elements[i];
    std::string tag = local_tag(e);
    if (tag == "sectPr") return;
    keep[i] = 1;
    ElementDescriptor& d = all[i];
    // Input position, so a skipped sectPr leaves a gap: p, sectPr, p gives 0 and 2.
    d.index = static_cast<int>(i);
    d.elem = e;
    d.is_table = tag == "tbl";
    if (tag == "p") {
      d.text = detail::get_paragraph_text(e);
    } else if (d.is_table) {
      d.text = "[TABLE:" + detail::table_summary(e) + "]";
    } else {
      d.text = detail::get_paragraph_text(e);
      if (d.text.empty()) d.text = "[" + tag + "]";
    }
    d.has_image = detail::has_image_element(e);
  });
  std::vector<ElementDescriptor> out;
  out.reserve(elements.size());
  for (size_t i = 0; i < elements.size(); ++i)
    if (keep[i]) out.push_back(std::move(all[i]));
  return out;
}

const Regex& RE_QUESTION_START() {
  // Group numbers follow the order of the alternatives: "(3)" fills group 2, "3)" group 7, and a
  // circled digit none.
  static const Regex re(
      "^\\s*(?:(\\d+)[\\.．、]\\s*|[\\(（](\\d+)[\\)）]\\s*|(?:第\\s*)?(\\d+)\\s*[题題]|[题題]\\s*(\\d+)|"
      "([一二三四五六七八九十百]+)[\\.、．]|[\\(（]([一二三四五六七八九十]+)[\\)）]|(\\d+)[\\)）]\\s*|"
      "[①②③④⑤⑥⑦⑧⑨⑩⑪⑫])",
      Regex::MULTILINE);
  return re;
}

}  // namespace larkspan::opc
