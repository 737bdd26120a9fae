// Characters of the symbol fonts. Word writes a character inserted from a
// symbol font as <w:sym w:font="Symbol" w:char="F0B4"/>, and LibreOffice
// writes it as text in a run of that font, at the private-use code point
// U+F0B4; both mean the font's character at code 0xB4, which for Symbol is
// "×". These functions give the Unicode character a reader sees.
//
// Symbol is mapped whole (the Adobe Symbol encoding); Wingdings and
// Wingdings 2 only for the marks exam papers use (ticks, crosses, boxes,
// circled numbers). A code the table does not know keeps its private-use
// character, so that two different symbols never read alike. Pure; any
// thread.
#pragma once

#include <optional>
#include <string_view>

namespace larkspan::opc {

// Whether `font` names a font whose characters sit at private-use codes
// (Symbol, Wingdings, Wingdings 2/3, Webdings, MT Extra; case ignored).
bool is_symbol_font(std::string_view font);

// The character of code `code` of the font: for a symbol font, a code
// 0x20..0xFF or U+F020..U+F0FF gives the mapped character, or U+F000 + the
// low byte when the table has none; any other code (and any code of another
// font) is itself.
char32_t symbol_font_char(std::string_view font, char32_t code);

// The character a w:sym names: its w:char as hexadecimal digits read through
// symbol_font_char; no value when the digits are not a code point.
std::optional<char32_t> sym_char(std::string_view font, std::string_view char_hex);

}  // namespace larkspan::opc
