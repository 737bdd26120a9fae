// WordprocessingML element makers of the exam layout. Each maker returns a
// new detached element; only prepend_number_to_p changes the element given.
// Sizes are half-points, page measures twentieths of a point.
#pragma once

#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "larkspan/word_gen/etree.h"

namespace larkspan::word_gen {

// "{" + namespace + "}" of the WordprocessingML main namespace and of the
// office-document relationships namespace.
extern const std::string W;
extern const std::string R;
extern const std::string XML_SPACE;  // the xml:space attribute
// Expanded names the writer compares often.
extern const std::string W_T, W_R, W_P, W_BODY, W_DOCUMENT, W_OBJECT, W_PPR, W_RPR, A_BLIP, R_EMBED, R_ID;

ElementPtr make_element(const std::string& tag, const std::string* text = nullptr,
                         const std::vector<std::pair<std::string, std::string>>& attribs = {});
ElementPtr make_paragraph(const std::string& text = "", bool bold = false, int font_size = 24,
                           const std::string& style_id = "");
// Run descriptions: (text, bold, font size).
ElementPtr make_inline_paragraph(const std::vector<std::tuple<std::string, bool, int>>& runs = {});
ElementPtr make_page_break();
ElementPtr make_sect_pr(const std::string& footer_rid = "", int pg_start = 0);
ElementPtr make_section_break_paragraph(const std::string& footer_rid);
// Inserts a bold run holding `num_str` after the leading w:pPr of a paragraph;
// any other element is returned unchanged.
Element& prepend_number_to_p(Element& elem, const std::string& num_str);

// " xmlns:a=\"…\" xmlns:r=\"…\" …" for the known prefixes of the set, in code-point order.
std::string build_ns_decl(const std::set<std::string>& prefixes);

}  // namespace larkspan::word_gen
