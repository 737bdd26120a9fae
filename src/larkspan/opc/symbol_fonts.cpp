/*
 * Turns a font name and a character code into Unicode: the name selects a kind of font, the code
 * is reduced to one byte from 0x20 to 0xFF, and that byte is looked up in the table of that kind.
 * A table answers 0 for a byte it does not map, and the caller then builds a private-use character
 * from the byte. Hexadecimal text is parsed and checked first and then takes the same path, so
 * both entry points agree on every character.
 */
#include "larkspan/opc/symbol_fonts.h"

#include <array>
#include <cstdint>
#include <string>

#include "larkspan/common/unicode.h"

namespace larkspan::opc {

namespace {

// other_symbol stands for fonts that are recognised but have no table here, so their codes within
// the symbol ranges come out as private-use characters.
enum class Font { none, symbol, wingdings, wingdings2, other_symbol };

// The whole name must match after trimming and ASCII lower-casing: " Wingdings 2 " is recognised,
// but a longer name such as "Symbol Neu" gives none.
Font font_of(std::string_view font) {
  std::string f = unicode::ascii_lower(unicode::strip(font));
  if (f == "symbol") return Font::symbol;
  if (f == "wingdings") return Font::wingdings;
  if (f == "wingdings 2") return Font::wingdings2;
  if (f == "wingdings 3" || f == "webdings" || f == "mt extra" || f == "marlett") return Font::other_symbol;
  return Font::none;
}

// The Adobe Symbol encoding from 0x20 to 0xFF; 0 where the code holds no
// character.
constexpr std::array<char32_t, 224> kSymbol = {
    // 0x20
    U' ', U'!', U'\u2200', U'#', U'\u2203', U'%', U'&', U'\u220B', U'(', U')', U'\u2217', U'+', U',', U'\u2212',
    U'.', U'/',
    // 0x30
    U'0', U'1', U'2', U'3', U'4', U'5', U'6', U'7', U'8', U'9', U':', U';', U'<', U'=', U'>', U'?',
    // 0x40
    U'\u2245', U'\u0391', U'\u0392', U'\u03A7', U'\u0394', U'\u0395', U'\u03A6', U'\u0393', U'\u0397', U'\u0399',
    U'\u03D1', U'\u039A', U'\u039B', U'\u039C', U'\u039D', U'\u039F',
    // 0x50
    U'\u03A0', U'\u0398', U'\u03A1', U'\u03A3', U'\u03A4', U'\u03A5', U'\u03C2', U'\u03A9', U'\u039E', U'\u03A8',
    U'\u0396', U'[', U'\u2234', U']', U'\u22A5', U'_',
    // 0x60
    U'\u203E', U'\u03B1', U'\u03B2', U'\u03C7', U'\u03B4', U'\u03B5', U'\u03C6', U'\u03B3', U'\u03B7', U'\u03B9',
    U'\u03D5', U'\u03BA', U'\u03BB', U'\u03BC', U'\u03BD', U'\u03BF',
    // 0x70
    U'\u03C0', U'\u03B8', U'\u03C1', U'\u03C3', U'\u03C4', U'\u03C5', U'\u03D6', U'\u03C9', U'\u03BE', U'\u03C8',
    U'\u03B6', U'{', U'|', U'}', U'\u223C', 0,
    // 0x80
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    // 0x90
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    // 0xA0
    U'\u20AC', U'\u03D2', U'\u2032', U'\u2264', U'\u2044', U'\u221E', U'\u0192', U'\u2663', U'\u2666', U'\u2665',
    U'\u2660', U'\u2194', U'\u2190', U'\u2191', U'\u2192', U'\u2193',
    // 0xB0
    U'\u00B0', U'\u00B1', U'\u2033', U'\u2265', U'\u00D7', U'\u221D', U'\u2202', U'\u2022', U'\u00F7', U'\u2260',
    U'\u2261', U'\u2248', U'\u2026', U'\u23D0', U'\u23AF', U'\u21B5',
    // 0xC0
    U'\u2135', U'\u2111', U'\u211C', U'\u2118', U'\u2297', U'\u2295', U'\u2205', U'\u2229', U'\u222A', U'\u2283',
    U'\u2287', U'\u2284', U'\u2282', U'\u2286', U'\u2208', U'\u2209',
    // 0xD0
    U'\u2220', U'\u2207', U'\u00AE', U'\u00A9', U'\u2122', U'\u220F', U'\u221A', U'\u22C5', U'\u00AC', U'\u2227',
    U'\u2228', U'\u21D4', U'\u21D0', U'\u21D1', U'\u21D2', U'\u21D3',
    // 0xE0
    U'\u25CA', U'\u2329', U'\u00AE', U'\u00A9', U'\u2122', U'\u2211', U'\u239B', U'\u239C', U'\u239D', U'\u23A1',
    U'\u23A2', U'\u23A3', U'\u23A7', U'\u23A8', U'\u23A9', U'\u23AA',
    // 0xF0
    0, U'\u232A', U'\u222B', U'\u2320', U'\u23AE', U'\u2321', U'\u239E', U'\u239F', U'\u23A0', U'\u23A4', U'\u23A5',
    U'\u23A6', U'\u23AB', U'\u23AC', U'\u23AD', 0,
};

// Returns 0 for a byte without a mapping. The two circled zeros have lines of their own because
// they do not adjoin the runs for 1 to 10 in Unicode.
char32_t wingdings(unsigned code) {
  if (code == 0x80) return U'\u24EA';                                    // ⓪
  // Both sides run consecutively, so the offset carries over: 0x83 gives U+2460 + 2 = U+2462,
  // which is ③.
  if (code >= 0x81 && code <= 0x8A) return U'\u2460' + (code - 0x81);  // ① .. ⑩
  if (code == 0x8B) return U'\u24FF';                                    // ⓿
  if (code >= 0x8C && code <= 0x95) return U'\u2776' + (code - 0x8C);  // ❶ .. ❿
  switch (code) {
    case 0x4A: return U'\u263A';
    case 0x4C: return U'\u2639';
    case 0x6C: return U'\u25CF';
    case 0x6E: return U'\u25A0';
    case 0x6F: return U'\u25A1';
    case 0x71: return U'\u2751';
    case 0xA1: return U'\u25CB';
    case 0xA8: return U'\u25FB';
    case 0xFB: return U'\u2717';
    case 0xFC: return U'\u2713';
    case 0xFD: return U'\u2612';
    case 0xFE: return U'\u2611';
    default: return 0;
  }
}

// The bytes differ from those of Wingdings for the same mark: the tick U+2713 is 0x50 here and
// 0xFC there, so the two tables cannot be merged.
char32_t wingdings2(unsigned code) {
  switch (code) {
    case 0x4F: return U'\u2717';
    case 0x50: return U'\u2713';
    case 0x52: return U'\u2611';
    case 0x54: return U'\u2612';
    case 0xA3: return U'\u25A1';
    default: return 0;
  }
}

}  // namespace

bool is_symbol_font(std::string_view font) { return font_of(font) != Font::none; }

char32_t symbol_font_char(std::string_view font, char32_t code) {
  const Font f = font_of(font);
  // This must come before the range tests, or ordinary text such as "A" in a normal font would be
  // remapped.
  if (f == Font::none) return code;
  unsigned low;
  // Starting at U+F020 keeps low at 0x20 or above; U+F01F falls through to the last branch and is
  // returned unchanged.
  if (code >= 0xF020 && code <= 0xF0FF) low = static_cast<unsigned>(code - 0xF000);
  else if (code >= 0x20 && code <= 0xFF) low = static_cast<unsigned>(code);
  else return code;
  char32_t mapped = 0;
  // The index stays within 0..223: byte 0xB4 gives 0xB4 - 0x20 = 148, which holds U+00D7.
  if (f == Font::symbol) mapped = kSymbol[low - 0x20];
  else if (f == Font::wingdings) mapped = wingdings(low);
  else if (f == Font::wingdings2) mapped = wingdings2(low);
  // Both ways of writing an unmapped byte end at one character: in Wingdings, 0x41 and U+F041 both
  // give U+F041.
  return mapped ? mapped : static_cast<char32_t>(0xF000 + low);
}

std::optional<char32_t> sym_char(std::string_view font, std::string_view char_hex) {
  std::string_view hex = char_hex;
  while (!hex.empty() && (hex.front() == ' ' || hex.front() == '\t')) hex.remove_prefix(1);
  while (!hex.empty() && (hex.back() == ' ' || hex.back() == '\t')) hex.remove_suffix(1);
  // Six digits are enough for U+10FFFF and keep v within 24 bits, so the sum below cannot
  // overflow. Longer text is refused even when its extra digits are leading zeros.
  if (hex.empty() || hex.size() > 6) return std::nullopt;
  uint32_t v = 0;
  for (char c : hex) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    // "F0B4" builds up as 15, 240, 3851, 61620, which is 0xF0B4.
    v = v * 16 + static_cast<uint32_t>(d);
  }
  // Zero, values past the end of Unicode and surrogate halves are not characters; they are refused
  // before the font is looked at.
  if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
  return symbol_font_char(font, static_cast<char32_t>(v));
}

}  // namespace larkspan::opc
