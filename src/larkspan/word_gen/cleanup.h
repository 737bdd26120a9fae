// Preparing parsed question fragments for the paper: the source's own
// question number off the stem, the 【】 tag lines cut away, bold labels in
// front of answers and analyses, and a fragment's plain text.
#pragma once

#include <string>
#include <vector>

#include "larkspan/word_gen/etree.h"

namespace larkspan::word_gen {

// The pattern of a question number at the start of a stem: digits written
// as a number ("12．", "3、", "5. ", "7）", "1:"), "题1" or "第3题". Digits
// followed only by a blank begin the stem's own text (a count, a year, a
// unit: "10 以内", "2023 年", "5 cm"), and a number followed by ".", "．",
// ":" or "：" and then a digit is a decimal or a time ("3.14", "10:30"):
// neither is taken as a question number.
extern const char* const kReStemNumberPrefix;
extern const char* const kReMetadataTagStart;

namespace detail {

// Removes the question number from the visible text of the first element, in place.
std::vector<ElementPtr>& strip_stem_number(std::vector<ElementPtr>& stem_elements);
// The elements before the first paragraph whose text starts with a tag such as 【答案】.
std::vector<ElementPtr> strip_metadata_paragraphs(const std::vector<ElementPtr>& stem_elements);
// Inserts a bold label run (size in half-points) after the paragraph's w:pPr; non-paragraphs unchanged.
Element& prepend_label_to_p(Element& elem, const std::string& label, int font_size = 20);
// Plain text of a stored fragment: every w:t, trimmed, joined.
std::string extract_text_from_opc(const std::string& opc_xml);

}  // namespace detail

}  // namespace larkspan::word_gen
