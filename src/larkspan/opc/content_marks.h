// What tells two questions apart when their plain text is the same: the
// formulas they hold and the pictures they name. The text hash of a question
// (db::compute_hash) reads the formula text and what sits above or below
// the line only, so x² and (x)² hash alike; these marks keep the formula's
// structure.
//
// Pure and thread-safe; fragments are only read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace larkspan::opc {

// One text per formula (each m:oMath element), in document order: its
// markup as the fragment form writes it (registry prefixes, xml.h) with the
// run properties left out (w:rPr, m:rPr, m:ctrlPr, and a math object's
// property element left empty by that), so that a formula retyped in another
// font or size reads the same and x² differs from x₂. Read by pattern, the
// fragment need not be well-formed. "" gives no formulas.
std::vector<std::string> formula_marks(std::string_view fragment);

}  // namespace larkspan::opc
