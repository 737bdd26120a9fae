// Handlers of the OMML structures beyond runs, fractions and simple scripts:
// sub-superscripts, prescripts, radicals, delimiters, equation arrays, n-ary
// operators, accents, bars, functions, limits, matrices, boxes, phantoms and
// the argument elements that only hand their content on. The dispatcher of
// omml.h picks them by local name; each builds fresh MathML nodes from its
// element and never changes the OMML tree. No state, any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "larkspan/opc/omml.h"

namespace larkspan::opc {

// Combining accent mark -> the spacing character shown above the base
// (twelve entries; a character that is no key is shown unchanged).
const std::map<std::string, std::string>& accent_char_map();

// An OMML character value ("0x0028" or a literal "(") as the character.
// Blank text, a hexadecimal code that is malformed, no code point, or a
// code point that XML text cannot hold (surrogates, NUL and other controls)
// give "". Never throws.
std::string hex_char_to_str(std::string_view val);

Conversion omml_handle_sSubSup(OmmlElem elem);
Conversion omml_handle_sPre(OmmlElem elem);
Conversion omml_handle_radical(OmmlElem elem);
Conversion omml_handle_delimiter(OmmlElem elem);
Conversion omml_handle_eqArr(OmmlElem elem);
Conversion omml_handle_nary(OmmlElem elem);
Conversion omml_handle_accent(OmmlElem elem);
Conversion omml_handle_bar(OmmlElem elem);
Conversion omml_handle_func(OmmlElem elem);
Conversion omml_handle_limLow(OmmlElem elem);
Conversion omml_handle_limUpp(OmmlElem elem);
Conversion omml_handle_matrix(OmmlElem elem);
Conversion omml_handle_mr(OmmlElem elem);
Conversion omml_handle_box(OmmlElem elem);
Conversion omml_handle_borderBox(OmmlElem elem);
Conversion omml_handle_phant(OmmlElem elem);
Conversion omml_handle_expr(OmmlElem elem);
Conversion omml_handle_deg(OmmlElem elem);
Conversion omml_handle_fName(OmmlElem elem);
Conversion omml_handle_lim(OmmlElem elem);

}  // namespace larkspan::opc
