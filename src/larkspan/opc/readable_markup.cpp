/*
 * Rewrites fragment text into the form in which a person would read it, and offers the same
 * decisions to code that holds a parsed tree. For text, readable_markup probes for the three
 * special forms and runs just the passes needed, in a fixed order. Each pass works by copying:
 * `pos` marks the end of the input already dealt with, the stretch before a match is copied, the
 * replacement is appended, and the tail follows after the loop. The tree functions answer for one
 * node at a time and leave the tree unchanged. No state is kept between calls.
 */
#include "larkspan/opc/readable_markup.h"

#include <optional>
#include <vector>

#include "larkspan/common/escape.h"
#include "larkspan/common/html.h"
#include "larkspan/common/unicode.h"
#include "larkspan/opc/html_render.h"
#include "larkspan/opc/markup_scan.h"
#include "larkspan/opc/namespaces.h"
#include "larkspan/opc/symbol_fonts.h"
#include "larkspan/opc/xml.h"

namespace larkspan::opc {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The value of attribute `name` in one start tag's text (between "<" and
// ">"), quotes of either kind; no value when absent.
std::optional<std::string_view> tag_attribute(std::string_view tag, std::string_view name) {
  // A hit counts only with a blank before it and, after optional blanks, an equals sign behind it.
  // Looking for w:ascii in `w:asciiTheme="x" w:ascii="Symbol"`, the first hit is followed by T, so
  // the search moves on and the second gives Symbol.
  for (size_t at = tag.find(name); at != std::string_view::npos; at = tag.find(name, at + 1)) {
    if (at == 0 || !is_blank(tag[at - 1])) continue;
    size_t q = at + name.size();
    while (q < tag.size() && is_blank(tag[q])) ++q;
    if (q >= tag.size() || tag[q] != '=') continue;
    ++q;
    while (q < tag.size() && is_blank(tag[q])) ++q;
    if (q >= tag.size() || (tag[q] != '"' && tag[q] != '\'')) continue;
    const size_t end = tag.find(tag[q], q + 1);
    // An unclosed quote ends the search with no value.
    if (end == std::string_view::npos) return std::nullopt;
    // The view points into `tag` and still carries its XML entities.
    return tag.substr(q + 1, end - q - 1);
  }
  return std::nullopt;
}

// The symbol font a w:rFonts tag names (its ascii, hAnsi, eastAsia or cs
// font, the first that is a symbol font), or "".
std::string rfonts_symbol_font(std::string_view tag) {
  for (std::string_view attr : {"w:ascii", "w:hAnsi", "w:eastAsia", "w:cs"}) {
    auto v = tag_attribute(tag, attr);
    if (v && is_symbol_font(html_unescape(*v))) return std::string(*v);
  }
  return {};
}

std::string escaped_char(char32_t c) {
  std::string out;
  escape_into(out, unicode::from_u32(std::u32string(1, c)));
  return out;
}

// Whether the text holds a character U+F020..U+F0FF (UTF-8 EF 80 A0 ..
// EF 83 BF).
bool holds_symbol_code(std::string_view s) {
  // U+F000..U+FFFF share the lead byte EF. A second byte 80 covers U+F000..U+F03F, so the third
  // must be at least A0 to reach U+F020; 81 to 83 lie wholly inside the range. U+F0B7 (EF 82 B7)
  // passes, while the full-width comma U+FF0C (EF BC 8C) fails.
  for (size_t at = s.find('\xEF'); at != std::string_view::npos && at + 2 < s.size(); at = s.find('\xEF', at + 1)) {
    const auto b1 = static_cast<unsigned char>(s[at + 1]), b2 = static_cast<unsigned char>(s[at + 2]);
    if (b1 >= 0x80 && b1 <= 0x83 && (b1 > 0x80 || b2 >= 0xA0)) return true;
  }
  return false;
}

// Step 1: every mc:AlternateContent as its read branch, nested ones too.
std::string resolve_alternates(std::string_view text, int depth = 0) {
  ElementScanner outer(text, "mc:AlternateContent");
  std::string out;
  size_t pos = 0;
  for (const ElementSpan& ac : outer.all()) {
    out.append(text.substr(pos, ac.start - pos));
    pos = ac.end;
    std::string_view inner = text.substr(ac.inner_start, ac.inner_end - ac.inner_start);
    ElementScanner choices(inner, "mc:Choice"), fallbacks(inner, "mc:Fallback");
    std::optional<std::string_view> chosen, fallback;
    // The direct children in order: Choice elements, then a Fallback.
    size_t at = 0;
    while (at < inner.size()) {
      const size_t lt = inner.find('<', at);
      if (lt == std::string_view::npos) break;
      const std::string_view rest = inner.substr(lt);
      // The tag text "<mc:Choice" is 10 characters long and "<mc:Fallback" 12, so the next
      // character must end the name; a longer name with the same beginning does not count.
      const bool is_choice = rest.starts_with("<mc:Choice") && rest.size() > 10 && (is_blank(rest[10]) || rest[10] == '>' || rest[10] == '/');
      const bool is_fallback =
          rest.starts_with("<mc:Fallback") && rest.size() > 12 && (is_blank(rest[12]) || rest[12] == '>' || rest[12] == '/');
      if (!is_choice && !is_fallback) {
        // A comment, or an element the scheme does not know: stepped over.
        const size_t gt = markup_tag_end(inner, lt);
        if (gt == std::string_view::npos) break;
        at = gt + 1;
        continue;
      }
      auto span = (is_choice ? choices : fallbacks).next(lt);
      // The scanner has to return the very element that starts at lt. If it does not, the walk
      // stops and whatever was picked so far is used.
      if (!span || span->start != lt) break;
      const std::string_view content = inner.substr(span->inner_start, span->inner_end - span->inner_start);
      // The first understood Choice wins; later ones are still walked over but change nothing.
      if (is_choice && !chosen) {
        const size_t gt = markup_tag_end(inner, lt);
        const std::string_view tag = inner.substr(lt + 1, gt == std::string_view::npos ? 0 : gt - lt - 1);
        if (alternate_choice_understood(tag_attribute(tag, "Requires").value_or(""))) chosen = content;
      } else if (is_fallback && !fallback) {
        fallback = content;
      }
      // Jumping past the whole element keeps a Choice nested inside it from being taken for a
      // sibling. The lt + 1 case guarantees progress.
      at = span->end > lt ? span->end : lt + 1;
    }
    // Decided only after the walk, so an understood Choice beats a Fallback wherever the two
    // stand.
    const std::optional<std::string_view> branch = chosen ? chosen : fallback;
    if (branch) {
      // Bounds the recursion: calls run at depths 0 to 8, so nine nested levels are resolved and a
      // tenth is copied as it stands.
      if (depth < 8 && branch->find("<mc:AlternateContent") != std::string_view::npos)
        out += resolve_alternates(*branch, depth + 1);
      else
        out.append(*branch);
    }
  }
  out.append(text.substr(pos));
  return out;
}

// Step 2: every w:sym as a w:t of its character.
std::string resolve_syms(std::string_view text) {
  std::string out;
  size_t pos = 0;
  for (size_t lt = text.find("<w:sym"); lt != std::string_view::npos; lt = text.find("<w:sym", lt + 1)) {
    // Six is the length of "<w:sym"; the test passes over longer names that begin the same way.
    if (lt + 6 >= text.size() || !(is_blank(text[lt + 6]) || text[lt + 6] == '/' || text[lt + 6] == '>')) continue;
    const size_t gt = markup_tag_end(text, lt);
    if (gt == std::string_view::npos) break;
    const std::string_view tag = text.substr(lt + 1, gt - lt - 1);
    size_t end = gt + 1;
    // In a self-closed tag the text up to ">" ends in a slash. Otherwise the end tag has to be
    // swallowed too, or it would be left behind without its start.
    if (tag.empty() || tag.back() != '/') {
      // <w:sym ...></w:sym>
      const size_t close = text.find("</w:sym>", end);
      if (close != std::string_view::npos) end = close + 8;
    }
    out.append(text.substr(pos, lt - pos));
    const std::string font = html_unescape(tag_attribute(tag, "w:font").value_or(""));
    // When sym_char finds no character the element vanishes, since pos moves past it either way.
    if (auto c = sym_char(font, html_unescape(tag_attribute(tag, "w:char").value_or(""))))
      out += "<w:t>" + escaped_char(*c) + "</w:t>";
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

// Step 3: the private-use characters of symbol-font runs.
std::string resolve_symbol_runs(std::string_view text) {
  std::string out;
  size_t pos = 0;
  for (size_t lt = text.find("<w:rFonts"); lt != std::string_view::npos; lt = text.find("<w:rFonts", lt + 1)) {
    const size_t gt = markup_tag_end(text, lt);
    if (gt == std::string_view::npos) break;
    const std::string font = rfonts_symbol_font(text.substr(lt + 1, gt - lt - 1));
    // Every `continue` in this loop leaves pos alone, so the skipped stretch is copied unchanged
    // later.
    if (font.empty()) continue;
    // The properties must be a run's own: <w:r ...><w:rPr ...> just before.
    const size_t rpr = text.rfind("<w:rPr", lt);
    if (rpr == std::string_view::npos) continue;
    size_t before = rpr;
    while (before > 0 && is_blank(text[before - 1])) --before;
    if (before == 0 || text[before - 1] != '>') continue;
    const size_t run_tag = text.rfind('<', before - 1);
    if (run_tag == std::string_view::npos) continue;
    const std::string_view prev = text.substr(run_tag, before - run_tag);
    // This rejects properties that belong to something else. For a paragraph mark,
    // `<w:pPr><w:rPr>`, prev is `<w:pPr>`, and its font says nothing about the text of a run.
    if (!(prev == "<w:r>" || prev.starts_with("<w:r ") || prev.starts_with("<w:r\t") || prev.starts_with("<w:r\n")))
      continue;
    const size_t run_end = text.find("</w:r>", gt);
    if (run_end == std::string_view::npos) continue;
    // The w:t texts of the run.
    for (size_t t = text.find("<w:t", gt); t != std::string_view::npos && t < run_end; t = text.find("<w:t", t + 1)) {
      // Keeps out w:tab, w:tbl and the like; a self-closed `<w:t/>` is passed over as well, having
      // no text.
      if (t + 4 >= text.size() || !(text[t + 4] == '>' || is_blank(text[t + 4]))) continue;
      const size_t tgt = markup_tag_end(text, t);
      if (tgt == std::string_view::npos || tgt > run_end) break;
      const size_t tclose = text.find("</w:t>", tgt);
      if (tclose == std::string_view::npos || tclose > run_end) break;
      // A second w:rFonts in the same properties leads to the same w:t elements again. Those
      // before pos are already written and must not be written twice.
      if (t < pos) continue;
      out.append(text.substr(pos, tgt + 1 - pos));
      // The text is still escaped here, so ordinary characters are copied as they are and an
      // `&amp;` survives. Only a mapped character is escaped, because the font may yield one such
      // as "<".
      for (char32_t c : unicode::to_u32(text.substr(tgt + 1, tclose - tgt - 1))) {
        if (c >= 0xF020 && c <= 0xF0FF) out += escaped_char(symbol_font_char(font, c));
        else out += unicode::from_u32(std::u32string(1, c));
      }
      pos = tclose;
      t = tclose;
    }
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

// One unknown prefix rejects the whole value: "wps foo" fails if foo is not registered, even
// though wps is. An empty or blank value leaves `any` false, so a Choice without Requires is not
// taken.
bool alternate_choice_understood(std::string_view requires_value) {
  bool any = false;
  size_t at = 0;
  while (at < requires_value.size()) {
    while (at < requires_value.size() && is_blank(requires_value[at])) ++at;
    size_t end = at;
    while (end < requires_value.size() && !is_blank(requires_value[end])) ++end;
    if (end == at) break;
    const std::string_view prefix = requires_value.substr(at, end - at);
    bool known = false;
    for (const auto& ns : OOXML_NAMESPACES)
      if (ns.prefix == prefix) known = true;
    if (!known) return false;
    any = true;
    at = end;
  }
  return any;
}

// The result points into either `fragment` or `storage`, so both must outlive it. `storage` is
// written only when something was rewritten.
std::string_view readable_markup(std::string_view fragment, std::string& storage) {
  const bool alternates = fragment.find("<mc:AlternateContent") != std::string_view::npos;
  const bool syms = fragment.find("<w:sym") != std::string_view::npos;
  const bool symbol_runs = fragment.find("<w:rFonts") != std::string_view::npos && holds_symbol_code(fragment);
  if (!alternates && !syms && !symbol_runs) return fragment;
  std::string text(fragment);
  // Alternates go first, so the later passes work on the chosen branches only. Each pass finishes
  // its new string before `text` is overwritten, which keeps the views it reads valid.
  if (alternates) text = resolve_alternates(text);
  if (syms) text = resolve_syms(text);
  if (symbol_runs) text = resolve_symbol_runs(text);
  storage = std::move(text);
  return storage;
}

// Here elements are recognised by namespace URI, so the prefix the document uses for them does not
// matter. A null argument gives nullptr.
const xmlNode* chosen_alternate_branch(const xmlNode* alternate_content) {
  const xmlNode* fallback = nullptr;
  for (const xmlNode* c = alternate_content ? alternate_content->children : nullptr; c; c = c->next) {
    if (!is_element(c) || ns_uri(c) != MC_URI) continue;
    if (local_name(c) == "Choice") {
      if (alternate_choice_understood(get_attr(c, "Requires").value_or(""))) return c;
    } else if (local_name(c) == "Fallback" && !fallback) {
      fallback = c;
    }
  }
  return fallback;
}

std::string run_symbol_font(const xmlNode* run) {
  const xmlNode* rpr = run ? first_child(run, W_URI, "rPr") : nullptr;
  const xmlNode* fonts = rpr ? first_child(rpr, W_URI, "rFonts") : nullptr;
  if (!fonts) return {};
  for (std::string_view attr : {"ascii", "hAnsi", "eastAsia", "cs"}) {
    std::string v = get_attr(fonts, attr, W_URI).value_or("");
    if (is_symbol_font(v)) return v;
  }
  return {};
}

std::string sym_element_text(const xmlNode* sym) {
  auto c = sym_char(get_attr(sym, "font", W_URI).value_or(""), get_attr(sym, "char", W_URI).value_or(""));
  return c ? unicode::from_u32(std::u32string(1, *c)) : std::string();
}

// The cheap byte scan spares most text the trip through UTF-32. Nothing is escaped, unlike in the
// fragment pass, because this is node text and not markup.
std::string mapped_symbol_text(std::string_view text, std::string_view run_font) {
  if (run_font.empty() || !holds_symbol_code(text)) return std::string(text);
  std::u32string chars = unicode::to_u32(text);
  for (char32_t& c : chars)
    if (c >= 0xF020 && c <= 0xF0FF) c = symbol_font_char(run_font, c);
  return unicode::from_u32(chars);
}

}  // namespace larkspan::opc
