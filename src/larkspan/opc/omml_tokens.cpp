#include "larkspan/opc/omml_tokens.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "larkspan/common/unicode.h"

namespace larkspan::opc {

namespace {

// ---- character classes -------------------------------------------------------

// Characters whose numeric type is Digit without being Decimal (superscript
// and subscript digits, circled digits, ...); Decimal ones are category Nd.
constexpr std::pair<char32_t, char32_t> kDigitRanges[] = {
    {0xB2, 0xB3},       {0xB9, 0xB9},       {0x1369, 0x1371},   {0x19DA, 0x19DA},
    {0x2070, 0x2070},   {0x2074, 0x2079},   {0x2080, 0x2089},   {0x2460, 0x2468},
    {0x2474, 0x247C},   {0x2488, 0x2490},   {0x24EA, 0x24EA},   {0x24F5, 0x24FD},
    {0x24FF, 0x24FF},   {0x2776, 0x277E},   {0x2780, 0x2788},   {0x278A, 0x2792},
    {0x10A40, 0x10A43}, {0x10E60, 0x10E68}, {0x11052, 0x1105A}, {0x1F100, 0x1F10A},
};

std::string_view category_of(char32_t cp) { return unicode::category(cp); }

bool is_letter(char32_t cp) { return category_of(cp)[0] == 'L'; }
bool is_mark(char32_t cp) { return category_of(cp)[0] == 'M'; }

// Format and control characters (U+200B, U+2060, U+FEFF, soft hyphen, ...)
// draw nothing and carry no meaning in typed math.
bool is_invisible(char32_t cp) {
  std::string_view c = category_of(cp);
  return c == "Cf" || c == "Cc" || c == "Cn" || c == "Cs" || c == "Co";
}

// Chinese, Japanese and Korean script: text holding such letters is words,
// not math. Their punctuation alone (full-width parentheses and commas typed
// with a Chinese input method) is punctuation like any other.
bool is_cjk(char32_t cp) {
  if (cp >= 0x3005 && cp <= 0x3007) return true;  // 々 〆 〇
  if (cp >= 0x3040 && cp <= 0x30FF) return true;  // kana
  if (cp >= 0x3400 && cp <= 0x4DBF) return true;
  if (cp >= 0x4E00 && cp <= 0x9FFF) return true;
  if (cp >= 0xAC00 && cp <= 0xD7AF) return true;  // Hangul
  if (cp >= 0xF900 && cp <= 0xFAFF) return true;
  return cp >= 0x20000 && cp <= 0x3FFFF;
}

// Symbols that stand for a quantity rather than an operation, and the
// factorial and percent signs, which stick to what they follow.
bool is_identifier_symbol(char32_t cp) {
  switch (cp) {
    case U'!':
    case U'%':
    case U'\u221E':  // ∞
    case U'\u2205':  // ∅
    case U'\u2032':  // ′
    case U'\u2033':  // ″
    case U'\u2034':  // ‴
    case U'\u00B0':  // °
    case U'\u2103':  // ℃
    case U'\u2109':  // ℉
      return true;
    default:
      return false;
  }
}

// Operators, relations, fences and punctuation: the math symbols, the
// punctuation categories, modifier symbols, and the arrows and shapes drawn
// as operators.
bool is_operator_char(char32_t cp) {
  if (is_identifier_symbol(cp)) return false;
  std::string_view c = category_of(cp);
  if (c == "Sm" || c == "Sk" || c[0] == 'P') return true;
  if (c == "So") {
    if ((cp >= 0x2190 && cp <= 0x21FF) || (cp >= 0x27F0 && cp <= 0x27FF) || (cp >= 0x2900 && cp <= 0x297F) ||
        (cp >= 0x2B00 && cp <= 0x2BFF))
      return true;
    return cp == U'\u25B3' || cp == U'\u25A1' || cp == U'\u25C7' || cp == U'\u2225' || cp == U'\u22A5';
  }
  return false;
}

const std::set<std::u32string>& function_names() {
  static const std::set<std::u32string> names = {
      U"sin",  U"cos",  U"tan",  U"csc", U"sec", U"cot", U"arcsin", U"arccos", U"arctan",
      U"sinh", U"cosh", U"tanh", U"log", U"ln",  U"lg",  U"lim",    U"max",    U"min",
      U"sup",  U"inf",  U"det",  U"dim", U"gcd", U"mod", U"arg",    U"deg",    U"exp"};
  return names;
}

bool is_ascii_letter(char32_t cp) { return (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z'); }

// Fences, bars, brackets and vertical arrows: the characters a browser's
// operator dictionary lets grow to the height of the row around them. Typed
// in a run they keep the size of the text, as Word draws them; only the
// fences of a delimiter grow.
bool grows_with_row(char32_t cp) {
  std::string_view c = category_of(cp);
  if (c == "Ps" || c == "Pe") return true;
  switch (cp) {
    case U'|':
    case U'\u00A6':  // ¦
    case U'\u2016':  // ‖
    case U'\u2223':  // ∣
    case U'\u2225':  // ∥
    case U'\u2980':  // ⦀
    case U'\u2191': case U'\u2193': case U'\u2195': case U'\u219F': case U'\u21A1': case U'\u21A5':
    case U'\u21A7': case U'\u21BE': case U'\u21BF': case U'\u21C2': case U'\u21C3': case U'\u21C5':
    case U'\u21C8': case U'\u21CA': case U'\u21D1': case U'\u21D3': case U'\u21D5': case U'\u21E7':
    case U'\u21E9': case U'\u21F3': case U'\u21F5':
      return true;
    default:
      return false;
  }
}

// A slash and an ellipsis stand between their neighbours without the
// spacing of a binary operator ("a/b", "1,2,…,n").
bool is_unspaced(const std::u32string& text) {
  if (text == U"/" || text == U"\u2215" || text == U"\u2026") return true;
  return text.size() > 1 && text.find_first_not_of(U'.') == std::u32string::npos;
}

// Widths of the Unicode spaces typed inside math, in ems as Office Math
// draws them; the ASCII space and the line and paragraph separators only
// separate tokens.
const char* space_width(char32_t cp) {
  switch (cp) {
    case U'\u00A0': return "0.25em";   // no-break space
    case U'\u2000': return "0.5em";    // en quad
    case U'\u2001': return "1em";      // em quad
    case U'\u2002': return "0.5em";    // en space
    case U'\u2003': return "1em";      // em space
    case U'\u2004': return "0.333em";  // three-per-em
    case U'\u2005': return "0.278em";  // four-per-em (thick math space)
    case U'\u2006': return "0.167em";  // six-per-em
    case U'\u2007': return "0.5em";    // figure space
    case U'\u2008': return "0.25em";   // punctuation space
    case U'\u2009': return "0.167em";  // thin space
    case U'\u200A': return "0.056em";  // hair space
    case U'\u202F': return "0.167em";  // narrow no-break space
    case U'\u205F': return "0.222em";  // medium math space
    case U'\u3000': return "1em";      // ideographic space
    default: return nullptr;
  }
}

// White space that HTML collapses and trims at the edges of a token.
bool is_collapsible(char32_t cp) { return cp == U' ' || cp == U'\t' || cp == U'\n' || cp == U'\r' || cp == U'\f'; }

// ---- alphabets -----------------------------------------------------------------

// One mathematical alphabet: the first code point of its capital Latin letters
// (small ones follow 26 later), of its digits and of its capital and small Greek
// letters; 0 where Unicode has no such letters.
struct Alphabet {
  const char* variant;  // the mathvariant name
  char32_t latin;
  char32_t digits;
  char32_t greek_capital;
  char32_t greek_small;
};

constexpr Alphabet kBold{"bold", 0x1D400, 0x1D7CE, 0x1D6A8, 0x1D6C2};
constexpr Alphabet kItalic{"italic", 0x1D434, 0, 0x1D6E2, 0x1D6FC};
constexpr Alphabet kBoldItalic{"bold-italic", 0x1D468, 0, 0x1D71C, 0x1D736};
constexpr Alphabet kScript{"script", 0x1D49C, 0, 0, 0};
constexpr Alphabet kBoldScript{"bold-script", 0x1D4D0, 0, 0, 0};
constexpr Alphabet kFraktur{"fraktur", 0x1D504, 0, 0, 0};
constexpr Alphabet kBoldFraktur{"bold-fraktur", 0x1D56C, 0, 0, 0};
constexpr Alphabet kDoubleStruck{"double-struck", 0x1D538, 0x1D7D8, 0, 0};
constexpr Alphabet kSans{"sans-serif", 0x1D5A0, 0x1D7E2, 0, 0};
constexpr Alphabet kSansBold{"bold-sans-serif", 0x1D5D4, 0x1D7EC, 0x1D756, 0x1D770};
constexpr Alphabet kSansItalic{"sans-serif-italic", 0x1D608, 0, 0, 0};
constexpr Alphabet kSansBoldItalic{"sans-serif-bold-italic", 0x1D63C, 0, 0x1D790, 0x1D7AA};
constexpr Alphabet kMonospace{"monospace", 0x1D670, 0x1D7F6, 0, 0};

// Letters Unicode encoded before the mathematical alphabets (the holes of
// those blocks).
char32_t letterlike(const Alphabet* a, char32_t cp) {
  struct Hole {
    const Alphabet* alphabet;
    char32_t letter, form;
  };
  static const Hole holes[] = {
      {&kItalic, U'h', 0x210E},       {&kScript, U'B', 0x212C},       {&kScript, U'E', 0x2130},
      {&kScript, U'F', 0x2131},       {&kScript, U'H', 0x210B},       {&kScript, U'I', 0x2110},
      {&kScript, U'L', 0x2112},       {&kScript, U'M', 0x2133},       {&kScript, U'R', 0x211B},
      {&kScript, U'e', 0x212F},       {&kScript, U'g', 0x210A},       {&kScript, U'o', 0x2134},
      {&kFraktur, U'C', 0x212D},      {&kFraktur, U'H', 0x210C},      {&kFraktur, U'I', 0x2111},
      {&kFraktur, U'R', 0x211C},      {&kFraktur, U'Z', 0x2128},      {&kDoubleStruck, U'C', 0x2102},
      {&kDoubleStruck, U'H', 0x210D}, {&kDoubleStruck, U'N', 0x2115}, {&kDoubleStruck, U'P', 0x2119},
      {&kDoubleStruck, U'Q', 0x211A}, {&kDoubleStruck, U'R', 0x211D}, {&kDoubleStruck, U'Z', 0x2124},
  };
  for (const auto& h : holes)
    if (h.alphabet == a && h.letter == cp) return h.form;
  return 0;
}

// The character in the alphabet, or 0 when Unicode has none.
char32_t styled(const Alphabet* a, char32_t cp) {
  if (char32_t f = letterlike(a, cp)) return f;
  if (cp >= U'A' && cp <= U'Z') return a->latin + (cp - U'A');
  if (cp >= U'a' && cp <= U'z') return a->latin + 26 + (cp - U'a');
  if (cp >= U'0' && cp <= U'9') return a->digits ? a->digits + (cp - U'0') : 0;
  if (cp >= 0x391 && cp <= 0x3A9 && cp != 0x3A2) return a->greek_capital ? a->greek_capital + (cp - 0x391) : 0;
  if (cp >= 0x3B1 && cp <= 0x3C9) return a->greek_small ? a->greek_small + (cp - 0x3B1) : 0;
  return 0;
}

// How a run's letters are drawn: an alphabet, upright (`upright`), or the
// default (nullptr and not upright: a one-letter mi is italic, a longer one
// upright, digits upright).
struct Look {
  const Alphabet* alphabet = nullptr;
  bool upright = false;
};

Look look_of(const RunStyle& s) {
  const bool bold = s.style == "b" || s.style == "bi";
  const bool italic = s.style == "i" || s.style == "bi";
  if (s.script == "double-struck") return {&kDoubleStruck};
  if (s.script == "monospace") return {&kMonospace};
  if (s.script == "script") return {bold ? &kBoldScript : &kScript};
  if (s.script == "fraktur") return {bold ? &kBoldFraktur : &kFraktur};
  if (s.script == "sans-serif") {
    if (bold) return {italic ? &kSansBoldItalic : &kSansBold};
    return {italic ? &kSansItalic : &kSans};
  }
  if (s.style == "b") return {&kBold};
  if (s.style == "bi") return {&kBoldItalic};
  if (s.style == "p") return {nullptr, true};
  return {};
}

// A token in the run's look: its characters in the alphabet where Unicode has
// them, mathvariant where it has not.
MathNode token(const char* tag, const std::u32string& text, const Look& look) {
  MathNode n(tag);
  if (look.alphabet) {
    std::u32string out;
    bool all = true;
    for (char32_t c : text) {
      char32_t f = styled(look.alphabet, c);
      if (!f && !is_mark(c)) all = false;
      out += f ? f : c;
    }
    if (all) {
      n.text = unicode::from_u32(out);
      return n;
    }
    n.set("mathvariant", look.alphabet->variant);
  } else if (look.upright && std::strcmp(tag, "mi") == 0 && text.size() == 1 && is_letter(text[0])) {
    n.set("mathvariant", "normal");
  }
  n.text = unicode::from_u32(text);
  return n;
}

bool is_digit_char(char32_t cp) {
  if (unicode::is_digit(cp)) return true;
  for (const auto& [lo, hi] : kDigitRanges)
    if (cp >= lo && cp <= hi) return true;
  return false;
}

MathNode operator_node(const std::u32string& text) {
  MathNode n("mo");
  if (grows_with_row(text[0])) {
    n.set("stretchy", "false");
  } else if (is_unspaced(text)) {
    n.set("lspace", "0");
    n.set("rspace", "0");
  }
  n.text = unicode::from_u32(text);
  return n;
}

bool starts_number(const std::u32string& s, size_t i) {
  return is_digit_char(s[i]) || (s[i] == U'.' && i + 1 < s.size() && is_digit_char(s[i + 1]));
}

// End of the number that starts at s[i]: digits with at most one decimal
// point, or a decimal point and digits.
size_t number_end(const std::u32string& s, size_t i) {
  const size_t n = s.size();
  size_t j = i;
  while (j < n && is_digit_char(s[j])) ++j;
  if (j + 1 < n && s[j] == U'.' && is_digit_char(s[j + 1])) {
    ++j;
    while (j < n && is_digit_char(s[j])) ++j;
  }
  return j;
}

// End of the full stops from s[i]: one is punctuation, several one ellipsis.
size_t dots_end(const std::u32string& s, size_t i) {
  while (i < s.size() && s[i] == U'.') ++i;
  return i;
}

// The edges of a text token: HTML would trim the collapsible spaces there.
// Normal text keeps them as no-break spaces (" under " between two formulas
// stays spaced); math text drops them, as Word does not draw them.
std::string text_token_text(const std::u32string& s, bool keep_edges) {
  size_t b = 0, e = s.size();
  while (b < e && is_collapsible(s[b])) ++b;
  while (e > b && is_collapsible(s[e - 1])) --e;
  std::u32string t;
  if (keep_edges) t.append(b, U'\u00A0');
  t += s.substr(b, e - b);
  if (keep_edges) t.append(s.size() - e, U'\u00A0');
  return unicode::from_u32(t);
}

}  // namespace

bool omml_is_numeric(std::string_view text) {
  if (text.empty()) return false;
  for (char32_t cp : unicode::to_u32(text))
    if (cp != U'.' && !is_digit_char(cp)) return false;
  return true;
}

RunStyle omml_run_style(OmmlElem run) {
  RunStyle s;
  OmmlElem pr = omml_get_child(run, "rPr");
  // w:rPr and m:rPr share the local name; only the math one holds these.
  for (OmmlElem c : omml_get_children(run, "rPr")) {
    if (omml_get_child(c, "scr") || omml_get_child(c, "sty") || omml_get_child(c, "nor")) {
      pr = c;
      break;
    }
  }
  if (!pr) return s;
  s.normal_text = omml_is_on(omml_get_child(pr, "nor"));
  if (OmmlElem scr = omml_get_child(pr, "scr")) s.script = omml_char_value(scr);
  if (OmmlElem sty = omml_get_child(pr, "sty")) s.style = omml_char_value(sty);
  return s;
}

std::string omml_text_shown(std::string_view text, bool normal_text, bool in_equation_array) {
  // Typed math is mostly ASCII: read byte by byte, without decoding.
  if (!normal_text && std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) {
    std::string out;
    for (char c : text)
      if (c > ' ' && c != 0x7F && !(c == '&' && in_equation_array)) out.push_back(c);
    return out;
  }
  std::u32string s;
  bool words = normal_text;
  for (char32_t c : unicode::to_u32(text)) {
    if (is_invisible(c)) continue;
    if (is_cjk(c)) words = true;
    s += c;
  }
  std::string out;
  if (words) {
    // As its mtext shows it: trimmed, but for normal text, whose edge spaces
    // show.
    size_t b = 0, e = s.size();
    if (!normal_text) {
      while (b < e && is_collapsible(s[b])) ++b;
      while (e > b && is_collapsible(s[e - 1])) --e;
    }
    return unicode::from_u32(std::u32string_view(s).substr(b, e - b));
  }
  for (char32_t c : s)
    if (!unicode::is_space(c) && !(c == U'&' && in_equation_array)) unicode::append_utf8(out, c);
  return out;
}

MathNode omml_operator(std::string_view text) { return operator_node(unicode::to_u32(text)); }

bool omml_grows_with_row(std::string_view chr) {
  std::u32string s = unicode::to_u32(chr);
  return !s.empty() && grows_with_row(s[0]);
}

Conversion omml_text_tokens(std::string_view text, const RunStyle& style) {
  std::u32string s;
  bool words = style.normal_text;
  for (char32_t c : unicode::to_u32(text)) {
    if (is_invisible(c)) continue;
    if (is_cjk(c)) words = true;
    s += c;
  }
  Conversion out;
  if (words) {
    std::string t = text_token_text(s, style.normal_text);
    if (t.empty()) return out;
    MathNode n("mtext");
    n.text = std::move(t);
    out.push_back(std::move(n));
    return out;
  }
  const Look look = look_of(style);
  const size_t n = s.size();
  auto marks_after = [&](size_t j) {
    while (j < n && is_mark(s[j])) ++j;
    return j;
  };
  // Takes one token from s[i] and returns the index after it.
  auto take_token = [&](size_t i) -> size_t {
    const char32_t c = s[i];
    if (c == U'&') {
      out.emplace_back(std::string(kAlignMark));
      return i + 1;
    }
    if (starts_number(s, i)) {
      const size_t j = number_end(s, i);
      out.push_back(token("mn", s.substr(i, j - i), look));
      return j;
    }
    if (c == U'.') {
      const size_t j = dots_end(s, i);
      out.push_back(operator_node(s.substr(i, j - i)));
      return j;
    }
    if (is_ascii_letter(c)) {
      size_t k = i;
      while (k < n && is_ascii_letter(s[k])) ++k;
      std::u32string word = s.substr(i, k - i);
      if (word.size() > 1 && function_names().count(word) && (k == n || !is_mark(s[k]))) {
        out.push_back(token("mi", word, look));
        return k;
      }
    }
    const size_t j = marks_after(i + 1);
    if (!is_letter(c) && is_operator_char(c))
      out.push_back(operator_node(s.substr(i, j - i)));
    else
      out.push_back(token("mi", s.substr(i, j - i), look));
    return j;
  };
  bool parted = false;  // white space since the last token
  for (size_t i = 0; i < n;) {
    if (unicode::is_space(s[i])) {
      if (const char* width = space_width(s[i])) {
        MathNode space("mspace");
        space.set("width", width);
        out.push_back(std::move(space));
      }
      parted = true;
      ++i;
      continue;
    }
    i = take_token(i);
    out.back().parted = parted;
    parted = false;
  }
  return out;
}

// A number typed over several runs ("1" "." "3", "2." and "5") comes as
// adjacent numbers and full stops: they are one number again, cut by the
// same rule as a run's text, in the look of the first number. White space
// between them in a run's text keeps them apart ("1 2" stays two numbers).
void omml_join_numbers(Conversion& row) {
  auto joinable = [](const MathNode& m) {
    if (!m.children.empty()) return false;
    return m.tag == "mn" || (m.tag == "mo" && m.text == "." && m.attrs.empty());
  };
  auto glued = [&](size_t k) { return !row[k + 1].parted && joinable(row[k]) && joinable(row[k + 1]); };
  bool any = false;
  for (size_t k = 0; k + 1 < row.size() && !any; ++k) any = glued(k);
  if (!any) return;
  Conversion out;
  out.reserve(row.size());
  for (size_t i = 0; i < row.size();) {
    const MathNode* number = row[i].tag == "mn" ? &row[i] : nullptr;  // the first number of the stretch
    size_t j = i + 1;
    while (j < row.size() && glued(j - 1)) {
      if (row[j].tag == "mn") {
        if (!number) number = &row[j];
        else if (row[j].attrs != number->attrs) break;
      }
      ++j;
    }
    if (j - i < 2) {
      out.push_back(std::move(row[i]));
      ++i;
      continue;
    }
    std::u32string text;
    for (size_t k = i; k < j; ++k) text += unicode::to_u32(row[k].text);
    const auto attrs = number ? number->attrs : MathNode("mn").attrs;
    const size_t first = out.size();
    for (size_t k = 0; k < text.size();) {
      if (starts_number(text, k)) {
        const size_t e = number_end(text, k);
        MathNode num("mn");
        num.attrs = attrs;
        num.text = unicode::from_u32(text.substr(k, e - k));
        out.push_back(std::move(num));
        k = e;
      } else {
        const size_t e = dots_end(text, k);
        out.push_back(operator_node(text.substr(k, e - k)));
        k = e;
      }
    }
    out[first].parted = row[i].parted;
    i = j;
  }
  row = std::move(out);
}

void omml_drop_align_marks(std::vector<MathNode>& nodes) {
  nodes.erase(std::remove_if(nodes.begin(), nodes.end(), [](const MathNode& m) { return m.tag == kAlignMark; }),
              nodes.end());
  for (auto& m : nodes) omml_drop_align_marks(m.children);
}

void omml_literal_align_marks(std::vector<MathNode>& nodes) {
  for (auto& m : nodes) {
    if (m.tag == kAlignMark) {
      m = operator_node(U"&");
      continue;
    }
    omml_literal_align_marks(m.children);
  }
}

}  // namespace larkspan::opc
