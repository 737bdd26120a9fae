// How the typed text of one math run becomes MathML tokens, and how the run's
// math styles (m:scr, m:sty, m:nor) are drawn.
//
// Word keeps whole stretches of typed math in one m:t ("2x+1", "x∈R", "sin x").
// The text is split the way MathML expects: a number is one mn, each letter
// its own mi (drawn italic by the browser), each operator, relation, fence
// or punctuation mark its own mo, a known function name one upright mi.
// White space only separates tokens; invisible characters are dropped. A run
// of normal text (m:nor) or one that holds Chinese text is one mtext.
#pragma once

#include <string>
#include <string_view>

#include "larkspan/opc/omml.h"

namespace larkspan::opc {

// The alignment point "&" of an equation-array row, kept as this empty
// element until the array splits the row into cells; any left elsewhere are
// removed before the formula is written out.
inline constexpr std::string_view kAlignMark = "malignmark";

// The math style of a run, from its m:rPr.
struct RunStyle {
  bool normal_text = false;  // m:nor: ordinary text, not math
  std::string script;        // m:scr: "roman" (or ""), "double-struck", "script", "fraktur", "sans-serif", "monospace"
  std::string style;         // m:sty: "p", "b", "i", "bi", or "" (Word's default: letters italic)
};

// Reads m:rPr of a run; a run without one has the default style.
RunStyle omml_run_style(OmmlElem run);

// The tokens of one run text in that style; none when the text holds nothing
// visible.
Conversion omml_text_tokens(std::string_view text, const RunStyle& style);

// The text a run of typed math shows, as its tokens draw it: white space,
// invisible characters and the alignment mark "&" are left out, so that
// "2x + 1" shows as "2x+1"; a run of normal text, or one that holds Chinese
// text, shows its text trimmed (one mtext).
std::string omml_text_shown(std::string_view text, bool normal_text);

// Removes alignment marks that no equation array took, at any depth.
void omml_drop_align_marks(std::vector<MathNode>& nodes);

}  // namespace larkspan::opc
