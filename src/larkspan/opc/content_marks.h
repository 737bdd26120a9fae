// What tells two questions apart when their plain text is the same: the
// formulas they hold and the pictures they name. The text hash of a question
// (db::compute_hash) reads the formula text only, so x² and x₂ hash alike;
// these marks keep the formula's structure.
//
// Pure and thread-safe; fragments are only read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace larkspan::opc {

// One text per formula (each m:oMath not inside another), in document order:
// the formula's elements, attributes and text written in one fixed form, run
// properties left out (w:rPr, m:rPr, m:ctrlPr), so that a formula retyped in
// another font or size reads the same and x² differs from x₂. A fragment
// that does not parse is read by pattern instead. "" gives no formulas.
std::vector<std::string> formula_marks(std::string_view fragment);

}  // namespace larkspan::opc
