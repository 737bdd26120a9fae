// A fragment's markup as its text reads, for the readers that scan fragment
// text (plain text, the content hash, display HTML):
//  - each mc:AlternateContent gives the content of one branch: its first
//    mc:Choice whose Requires names only prefixes of the namespace registry
//    (wps, wpg, a14, w14, ...), else its mc:Fallback, else nothing; the
//    two branches of a text box hold the same text, which is read once;
//  - each w:sym gives a w:t of its character (symbol_fonts.h);
//  - in a run whose font is a symbol font, the private-use characters
//    U+F020..U+F0FF of its w:t give the font's characters.
// The stored fragment is never changed: the paper writer copies it as the
// document held it. Read as text, never parsed; any input gives a result.
// No state; any thread.
#pragma once

#include <libxml/tree.h>

#include <string>
#include <string_view>

namespace larkspan::opc {

// The readable markup of `fragment`: `fragment` itself when it holds none of
// the three forms (no copy is made), else the rewritten text, which lives
// in `storage`.
std::string_view readable_markup(std::string_view fragment, std::string& storage);

// Whether a Choice's Requires value names only prefixes of the registry.
bool alternate_choice_understood(std::string_view requires_value);

// For readers of a parsed tree: the branch of an mc:AlternateContent element
// that is read (by the rule above), or nullptr when there is none.
const xmlNode* chosen_alternate_branch(const xmlNode* alternate_content);

// The text a w:t element reads as (its text, with the private-use characters
// of a symbol-font run mapped), and the text of a w:sym element ("" when its
// w:char is no character). `run_font`: the symbol font of the run around
// it, as run_symbol_font gives it.
std::string run_symbol_font(const xmlNode* run);
std::string sym_element_text(const xmlNode* sym);
std::string mapped_symbol_text(std::string_view text, std::string_view run_font);

}  // namespace larkspan::opc
