// How the typed text of one math run becomes MathML tokens, and how the run's
// math styles (m:scr, m:sty, m:nor) are drawn.
//
// Word keeps whole stretches of typed math in one m:t ("2x+1", "x∈R", "sin x").
// The text is split the way MathML expects: a number is one mn, each letter
// its own mi (drawn italic by the browser), each operator, relation, fence
// or punctuation mark its own mo, a known function name one upright mi.
// The ASCII space only separates tokens, other Unicode spaces keep their
// widths (mspace); invisible characters are dropped. A run of normal text
// (m:nor) or one that holds Chinese text is one mtext.
#pragma once

#include <string>
#include <string_view>

#include "larkspan/opc/omml.h"

namespace larkspan::opc {

// The alignment point "&" of an equation-array row, kept as this empty
// element until the array splits the row into cells; one left outside any
// equation array is written as the character.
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

// The text a run of typed math shows, as its tokens draw it: white space
// (drawn as spaces of a width, not as characters) and invisible characters
// are left out, so that "2x + 1" shows as "2x+1", and so is the alignment
// mark "&" inside an equation array (elsewhere it is the character); a run
// that holds Chinese text shows its text trimmed, one of normal text its
// text with its edge spaces (one mtext each).
std::string omml_text_shown(std::string_view text, bool normal_text, bool in_equation_array);

// An operator as a run's text gives it: fences, bars, brackets and vertical
// arrows keep the size of the text (stretchy="false"), a slash and an
// ellipsis take no operator spacing.
MathNode omml_operator(std::string_view text);

// True for a fence, bar, bracket or vertical arrow: a character that the
// browser lets grow to the height of its row.
bool omml_grows_with_row(std::string_view chr);

// Joins the numbers and full stops that stand next to each other in a row,
// unless white space parted them (a number typed over several runs), into
// numbers and ellipses.
void omml_join_numbers(Conversion& row);

// Removes the alignment marks left in an equation array's cells, at any depth.
void omml_drop_align_marks(std::vector<MathNode>& nodes);

// An alignment mark outside an equation array is a literal "&".
void omml_literal_align_marks(std::vector<MathNode>& nodes);

}  // namespace larkspan::opc
