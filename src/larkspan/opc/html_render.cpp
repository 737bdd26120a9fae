/*
 * Turns one stored fragment into display HTML by searching its text for element names instead of
 * parsing it. The public entry repairs the text, fills a RenderContext and has render_blocks walk
 * paragraphs and tables in document order; process_segment then cuts a paragraph into runs,
 * formulas and drawings. Text boxes in a drawing lead back into render_blocks, so the functions
 * are mutually recursive, with the depth counted in the context. ElementScanner does the matching
 * and returns offsets into the text it was given, which must stay alive and unchanged while the
 * offsets are used.
 */
#include "larkspan/opc/html_render.h"

#include <string.h>

#include <algorithm>

#include "larkspan/common/escape.h"
#include "larkspan/common/html.h"
#include "larkspan/common/regex.h"
#include "larkspan/common/unicode.h"
#include "larkspan/opc/fragment.h"
#include "larkspan/opc/html_media.h"
#include "larkspan/opc/omml.h"
#include "larkspan/opc/readable_markup.h"

namespace larkspan::opc {

namespace {

// Text boxes nested deeper than this render their runs without their own
// paragraph and table structure (the text stays; the work stays linear).
constexpr int kMaxTextboxDepth = 8;

// Decodes the code point at `pos` of valid UTF-8 text (0 past the end).
char32_t code_point_at(std::string_view s, size_t pos) {
  // The 0 returned at the end of the text counts as a non-word character for the callers.
  if (pos >= s.size()) return 0;
  unsigned char c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) return c;
  // The lead byte gives the length and its own low bits, and each following byte adds six. For E9
  // A2 98 the length is 3: 9, then 0x262, then 0x9898. The loop also stops at the end of the text,
  // so a cut sequence is not read past it.
  int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  char32_t cp = len == 4 ? (c & 0x07) : len == 3 ? (c & 0x0F) : len == 2 ? (c & 0x1F) : c;
  for (int i = 1; i < len && pos + i < s.size(); ++i)
    cp = (cp << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
  return cp;
}

bool is_word_char(char32_t cp) {
  if (cp < 0x80) return cp == '_' || (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') ||
                        (cp >= 'A' && cp <= 'Z');
  return unicode::is_alnum(cp);
}

// Position of `needle` at or after pos, or npos.
size_t find_text(std::string_view text, std::string_view needle, size_t pos) {
  // Without this test the length passed to memmem would wrap around to a huge unsigned value.
  if (pos > text.size()) return std::string_view::npos;
  const void* hit = memmem(text.data() + pos, text.size() - pos, needle.data(), needle.size());
  return hit ? static_cast<size_t>(static_cast<const char*>(hit) - text.data()) : std::string_view::npos;
}

// Position of the next "<name" + non-word character at or after pos, or npos.
size_t find_start(std::string_view text, std::string_view open, size_t pos) {
  while (true) {
    size_t at = find_text(text, open, pos);
    if (at == std::string_view::npos) return at;
    size_t after = at + open.size();
    // The next character decides whether the whole name was matched: a search for "w:p" passes
    // over "w:pPr", since 'P' is a word character, but accepts a following space, '/' or '>'. A
    // name at the very end of the text is also returned; the scanner then drops it for want of a
    // '>'.
    if (after >= text.size() || !is_word_char(code_point_at(text, after))) return at;
    pos = at + 1;
  }
}

bool is_blank(std::string_view s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') continue;
    if (c < 0x80) return false;
    // A byte outside ASCII cannot be judged alone, so the whole text goes to the Unicode strip
    // once. Ordinary markup ends earlier, at its first visible ASCII character.
    return unicode::strip(s).empty();
  }
  return true;
}

// The \b after each name keeps longer names out, as w:bCs for w:b or w:szCs for w:sz, and [^>]*
// keeps the search for w:val inside the same tag. Bold, italic and strike are on by mere presence,
// so each has a second pattern for the values that switch it off.
struct Patterns {
  Regex b{R"re(<w:b\b)re"};
  Regex b_off{R"re(<w:b\b[^>]*w:val="(?:0|false|off|none)")re"};
  Regex i{R"re(<w:i\b)re"};
  Regex i_off{R"re(<w:i\b[^>]*w:val="(?:0|false|off|none)")re"};
  Regex u{R"re(<w:u\b[^>]*w:val="([^"]*)")re"};
  Regex strike{R"re(<w:strike\b)re"};
  Regex strike_off{R"re(<w:strike\b[^>]*w:val="(?:0|false|off|none)")re"};
  Regex vert{R"re(<w:vertAlign\b[^>]*w:val="(\w+)")re"};
  Regex position{R"re(<w:position\b[^>]*w:val="([-+]?)(\d+)")re"};
  Regex color{R"re(<w:color\b[^>]*w:val="([^"]*)")re"};
  Regex sz{R"re(<w:sz\b[^>]*w:val="(\d+)")re"};
  Regex highlight{R"re(<w:highlight\b[^>]*w:val="(\w+)")re"};
  Regex jc{R"re(<w:jc\b[^>]*w:val="(\w+)")re"};
};

const Patterns& patterns() {
  // Compiled on the first call and shared afterwards; the language guarantees a single
  // initialisation even when several threads arrive together.
  static const Patterns p;
  return p;
}

bool is_hex_colour(std::string_view v) {
  if (v.size() != 6 && v.size() != 3) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Half of a decimal integer text, with one digit after the point.
std::string half_with_one_decimal(const std::string& n) {
  // Long division on the text, so a number of any length cannot overflow. "21" gives quotient
  // digits 1 and 0 with remainder 1, hence "10.5"; "1" gives "0.5" and "24" gives "12.0". The
  // input must hold ASCII digits only, because each character is used as c - '0'.
  std::string q;
  int rem = 0;
  for (char c : n) {
    int cur = rem * 10 + (c - '0');
    q += static_cast<char>('0' + cur / 2);
    rem = cur % 2;
  }
  size_t nz = q.find_first_not_of('0');
  q = nz == std::string::npos ? "0" : q.substr(nz);
  return q + (rem ? ".5" : ".0");
}

std::string render_run(std::string_view inner) {
  const Patterns& p = patterns();
  std::vector<std::string> tags;
  std::vector<std::string> styles;
  // Only the first property block counts. The span holds offsets, not pointers into the scanner,
  // so the temporary scanner may be gone when it is used.
  if (auto rpr = ElementScanner(inner, "w:rPr").next(0)) {
    std::string_view props = inner.substr(rpr->inner_start, rpr->inner_end - rpr->inner_start);
    if (p.b.contains(props) && !p.b_off.contains(props)) tags.push_back("b");
    if (p.i.contains(props) && !p.i_off.contains(props)) tags.push_back("i");
    if (auto m = p.u.search(props)) {
      if (m->group(1) != "none" && !m->group(1).empty()) tags.push_back("u");
    }
    if (p.strike.contains(props) && !p.strike_off.contains(props)) tags.push_back("s");
    bool aligned = false;
    if (auto m = p.vert.search(props)) {
      // Any w:vertAlign value sets this, even one that adds no tag, so a w:position beside it is
      // ignored.
      aligned = true;
      if (m->group(1) == "superscript") tags.push_back("sup");
      else if (m->group(1) == "subscript") tags.push_back("sub");
    }
    // A run raised or lowered by a distance in half-points (as LibreOffice
    // writes one) is drawn that far above or below the line.
    if (auto m = p.position.search(props); m && !aligned) {
      // digits_to_ascii yields the plain digits that half_with_one_decimal needs, and zero means
      // no shift. A w:val of "-6" becomes "vertical-align:-3.0pt"; a leading plus sign is dropped.
      std::string n = detail::digits_to_ascii(m->group(2));
      if (!n.empty() && n != "0")
        styles.push_back("vertical-align:" + std::string(m->group(1) == "-" ? "-" : "") + half_with_one_decimal(n) +
                         "pt");
    }
    if (auto m = p.color.search(props)) {
      std::string v = m->str(1);
      std::string upper = unicode::upper(v);
      // Only a hexadecimal colour is copied into the style attribute.
      if (upper != "AUTO" && !upper.empty() && is_hex_colour(v)) styles.push_back("color:#" + v);
    }
    if (auto m = p.sz.search(props)) {
      std::string n = detail::digits_to_ascii(m->group(1));
      // Font sizes are in half-points as well: a w:val of 21 becomes 10.5pt.
      if (!n.empty()) styles.push_back("font-size:" + half_with_one_decimal(n) + "pt");
    }
    if (auto m = p.highlight.search(props)) {
      // The pattern captures word characters only, so the value cannot hold a quote or semicolon
      // that would end the style or start another property.
      if (m->group(1) != "none") styles.push_back("background-color:" + m->str(1));
    }
  }

  std::string raw;
  for (const ElementSpan& t : ElementScanner(inner, "w:t").all())
    raw.append(inner.substr(t.inner_start, t.inner_end - t.inner_start));
  // Entities are decoded here and written again by escape_html below. Escaping the stored text
  // directly would turn its "&lt;" into "&amp;lt;" and show the entity itself.
  std::string text = html_unescape(raw);
  // A run without text returns before the tags are written, so its formatting leaves no empty
  // elements behind.
  if (text.empty()) {
    std::string out;
    if (detail::has_start_tag(inner, "w:br")) out += "<br/>";
    if (detail::has_start_tag(inner, "w:tab")) out += " ";
    return out;
  }
  std::string out;
  for (const auto& t : tags) out += "<" + t + ">";
  if (!styles.empty()) {
    out += "<span style=\"";
    for (size_t k = 0; k < styles.size(); ++k) {
      if (k) out += "; ";
      out += styles[k];
    }
    out += "\">";
    out += detail::escape_html(text);
    out += "</span>";
  } else {
    out += detail::escape_html(text);
  }
  // Closing in reverse order keeps the elements properly nested: b, i, sup are closed as sup, i,
  // b.
  for (auto it = tags.rbegin(); it != tags.rend(); ++it) out += "</" + *it + ">";
  return out;
}

std::string formula_html(std::string_view formula) {
  // Falls back in steps: MathML, then the formula's plain text cut with a limit of 50 and put
  // behind a label, then nothing. The MathML is inserted as it comes, while the fallback text
  // still has to be escaped.
  std::string mathml = omml_to_mathml(formula);
  if (!mathml.empty()) return mathml;
  std::string text = detail::opc_to_text(formula);
  if (text.empty()) return "";
  return "[公式: " + detail::escape_html(unicode::truncate(text, 50)) + "]";
}

// The rendered blocks (paragraphs and tables, in order) of a text; empty
// results are left out. `found` tells whether any block was there at all.
std::vector<std::string> render_blocks(const RenderContext& ctx, std::string_view text,
                                       bool* found) {
  std::vector<std::string> out;
  ElementScanner paras(text, "w:p");
  ElementScanner tables(text, "w:tbl");
  size_t pos = 0;
  *found = false;
  while (true) {
    auto p = paras.next(pos);
    auto t = tables.next(pos);
    if (!p && !t) break;
    // The element that starts first is taken, and the position then moves behind its end.
    // Paragraphs inside a table are therefore left to tbl_to_html and do not appear a second time
    // as blocks of their own.
    bool is_table = t && (!p || t->start < p->start);
    const ElementSpan& m = is_table ? *t : *p;
    *found = true;
    std::string_view block = text.substr(m.start, m.end - m.start);
    std::string html = is_table ? detail::tbl_to_html(ctx, block) : detail::process_segment(ctx, block);
    // An empty paragraph adds no block but has already set found, so the caller does not take the
    // text for one without blocks and render it again as a single segment.
    if (!html.empty()) out.push_back(std::move(html));
    pos = m.end;
  }
  return out;
}

// Text box content inside a drawing, paragraph by paragraph.
std::string render_textboxes(const RenderContext& ctx, std::string_view drawing) {
  std::string out;
  for (const ElementSpan& box : ElementScanner(drawing, "w:txbxContent").all()) {
    std::string_view inner = drawing.substr(box.inner_start, box.inner_end - box.inner_start);
    // The outermost box is entered with depth 0, so eight levels keep their structure and a ninth,
    // entered with depth 8, is reduced to its runs. This bounds the recursion through
    // render_blocks, process_segment and drawing_html.
    if (ctx.textbox_depth >= kMaxTextboxDepth) {
      out += detail::opc_runs_to_html(inner);
      continue;
    }
    // Raising the depth in a copy leaves the caller's context unchanged, so boxes side by side are
    // all counted at the same level.
    RenderContext deeper = ctx;
    deeper.textbox_depth = ctx.textbox_depth + 1;
    bool found = false;
    std::vector<std::string> blocks = render_blocks(deeper, inner, &found);
    if (!found) {
      out += detail::opc_runs_to_html(inner);
      continue;
    }
    for (size_t k = 0; k < blocks.size(); ++k) {
      // The break also separates the first block of a later box from the output of the box before
      // it.
      if (k || !out.empty()) out += "<br/>";
      out += blocks[k];
    }
  }
  return out;
}

// A drawing's own pictures, then the content of its text boxes (whose
// pictures render with their paragraphs, not twice).
std::string drawing_html(const RenderContext& ctx, std::string_view drawing) {
  std::vector<ElementSpan> boxes = ElementScanner(drawing, "w:txbxContent").all();
  if (boxes.empty()) return detail::render_drawing_img(ctx, drawing, ctx.available_rids);
  std::string outer;
  size_t pos = 0;
  for (const ElementSpan& b : boxes) {
    // Keeps everything up to and including the box's start tag and resumes at its close tag, so
    // only the content is cut out. The uncut drawing goes to render_textboxes below.
    outer.append(drawing.substr(pos, b.inner_start - pos));
    pos = b.inner_end;
  }
  outer.append(drawing.substr(pos));
  return detail::render_drawing_img(ctx, outer, ctx.available_rids) + render_textboxes(ctx, drawing);
}

}  // namespace

// ---- scanner ---------------------------------------------------------------

ElementScanner::ElementScanner(std::string_view text, std::string_view name) : text_(text) {
  const std::string open = "<" + std::string(name);
  const std::string close = "</" + std::string(name) + ">";
  close_len_ = close.size();
  size_t pos = 0;
  while (true) {
    size_t at = find_start(text, open, pos);
    if (at == std::string_view::npos) break;
    size_t gt = text.find('>', at + open.size());
    if (gt == std::string_view::npos) break;  // no later start tag can end either
    // The first condition makes sure the slash comes after the name and is not part of it.
    bool self_closing = gt > at + open.size() && text[gt - 1] == '/';
    starts_.push_back({at, gt, self_closing, -1});
    pos = gt + 1;
  }
  // Besides saving the search for close tags, this protects the call to front() below.
  if (starts_.empty()) return;
  for (size_t at = find_text(text, close, starts_.front().pos); at != std::string_view::npos;
       at = find_text(text, close, at + close.size()))
    closes_.push_back(at);
  // Pair each close tag with the innermost open start tag before it.
  std::vector<size_t> stack;
  size_t si = 0;
  // Both lists are in text order, so one pass suffices. With start tags A, B and then two close
  // tags, A and B are pushed first; the first close tag takes B, the second takes A. With one
  // close tag only B gets a partner and A keeps -1, for which next() looks up the first close tag
  // after it. A self-closing tag is not pushed, as it would take a close tag from another element.
  for (size_t ci = 0; ci < closes_.size(); ++ci) {
    while (si < starts_.size() && starts_[si].tag_end < closes_[ci]) {
      if (!starts_[si].self_closing) stack.push_back(si);
      ++si;
    }
    if (!stack.empty()) {
      starts_[stack.back()].partner = static_cast<long>(ci);
      stack.pop_back();
    }
  }
}

std::optional<ElementSpan> ElementScanner::next(size_t pos) const {
  // An answer found from cache_from_ holds for every later position up to the element's start, and
  // "nothing found" holds for all later positions. With a start at 40 found from 0, positions 0 to
  // 40 need no new search. The cache is written in a const method, so a scanner must not be shared
  // between threads.
  if (cache_valid_ && cache_from_ <= pos && (!cache_ || cache_->start >= pos)) return cache_;
  std::optional<ElementSpan> found;
  auto it = std::lower_bound(starts_.begin(), starts_.end(), pos,
                             [](const Start& s, size_t p) { return s.pos < p; });
  for (; it != starts_.end(); ++it) {
    ElementSpan span;
    span.start = it->pos;
    span.inner_start = it->tag_end + 1;
    if (it->self_closing) {
      span.inner_end = span.inner_start;
      span.end = span.inner_start;
    } else {
      size_t close;
      if (it->partner >= 0) {
        close = closes_[static_cast<size_t>(it->partner)];
      } else {
        auto c = std::lower_bound(closes_.begin(), closes_.end(), it->tag_end + 1);
        // Skips this start tag but goes on, because a later self-closing tag needs no close tag
        // and is still an element.
        if (c == closes_.end()) continue;
        close = *c;
      }
      span.inner_end = close;
      span.end = close + close_len_;
    }
    found = span;
    break;
  }
  cache_ = found;
  cache_from_ = pos;
  cache_valid_ = true;
  return found;
}

std::vector<ElementSpan> ElementScanner::all() const {
  std::vector<ElementSpan> out;
  size_t pos = 0;
  while (auto m = next(pos)) {
    out.push_back(*m);
    // Continuing behind the end leaves out elements nested in the one just taken; a caller that
    // wants those must scan its content.
    pos = std::max(m->end, m->start + 1);
  }
  return out;
}

bool detail::has_start_tag(std::string_view text, std::string_view name) {
  return find_start(text, "<" + std::string(name), 0) != std::string_view::npos;
}

std::string detail::digits_to_ascii(std::string_view digits) {
  std::string out;
  for (char32_t cp : unicode::to_u32(digits)) {
    if (cp >= '0' && cp <= '9') {
      out += static_cast<char>(cp);
      continue;
    }
    if (!unicode::is_digit(cp)) return "";
    // Decimal digits come in aligned runs of ten: zero is where a run starts.
    char32_t first = cp;
    while (first > 0 && unicode::is_digit(first - 1)) --first;
    // The remainder is needed because runs of ten can adjoin. For U+0663 the walk back stops at
    // U+0660 and gives 3; for U+1D7D9 it passes into the neighbouring run down to U+1D7CE, a
    // distance of 11, which gives 1.
    out += static_cast<char>('0' + (cp - first) % 10);
  }
  if (out.empty()) return "";
  size_t nz = out.find_first_not_of('0');
  return nz == std::string::npos ? "0" : out.substr(nz);
}

std::string detail::escape_html(std::string_view text) { return escaped(text, escape::kHtml); }

// ---- rendering ---------------------------------------------------------------

std::string detail::opc_runs_to_html(std::string_view xml_str) {
  if (is_blank(xml_str)) return "";
  std::string out;
  // A run nested in another is not listed separately; its text comes out as part of the outer run,
  // with the outer run's formatting.
  for (const ElementSpan& r : ElementScanner(xml_str, "w:r").all())
    out += render_run(xml_str.substr(r.inner_start, r.inner_end - r.inner_start));
  return out;
}

std::string detail::process_segment(const RenderContext& ctx, std::string_view segment) {
  std::string align;
  // Only the first property block is read. An alignment value not listed below leaves align empty,
  // and the result then gets no div around it.
  if (auto ppr = ElementScanner(segment, "w:pPr").next(0)) {
    std::string_view props = segment.substr(ppr->inner_start, ppr->inner_end - ppr->inner_start);
    if (auto m = patterns().jc.search(props)) {
      std::string_view v = m->group(1);
      if (v == "left") align = "left";
      else if (v == "right") align = "right";
      else if (v == "center") align = "center";
      else if (v == "both") align = "justify";
    }
  }

  // The order must match the scanners array, whose index is used as the kind.
  enum Kind { kMathPara, kMath, kDrawing, kFallback };
  const ElementScanner scanners[] = {
      ElementScanner(segment, "m:oMathPara"),
      ElementScanner(segment, "m:oMath"),
      ElementScanner(segment, "w:drawing"),
      // The alternative form of markup-compatibility content repeats what its
      // chosen form already shows (a text box's text, a formula's picture).
      ElementScanner(segment, "mc:Fallback"),
  };

  std::string html;
  size_t pos = 0;
  while (true) {
    std::optional<ElementSpan> best;
    int kind = -1;
    for (int k = 0; k < 4; ++k) {
      auto m = scanners[k].next(pos);
      // Picks the earliest of the four candidates. Scanners that lose keep their answer cached, so
      // asking all four again in the next round is cheap.
      if (m && (!best || m->start < best->start)) {
        best = m;
        kind = k;
      }
    }
    if (!best) break;
    html += detail::opc_runs_to_html(segment.substr(pos, best->start - pos));
    std::string_view piece = segment.substr(best->start, best->end - best->start);
    if (kind == kMathPara || kind == kMath) {
      html += formula_html(piece);
    } else if (kind == kDrawing) {
      html += drawing_html(ctx, piece);
    }
    // Skipping the whole element keeps its content from being handled twice, such as an m:oMath
    // inside an m:oMathPara. For mc:Fallback this skip is all that happens, so its content is left
    // out.
    pos = best->end;
  }
  html += detail::opc_runs_to_html(segment.substr(pos));

  if (!align.empty()) return "<div style=\"text-align:" + align + "\">" + html + "</div>";
  return html;
}

std::string opc_content_to_html_with_mathml(std::optional<std::string_view> opc_content,
                                            std::string_view question_id,
                                            std::string_view db_path,
                                            const RidSet* available_rids,
                                            const TextMap* rels_map, const TextMap* media_map) {
  if (!opc_content || is_blank(*opc_content)) return "";
  std::string repaired;
  std::string_view text = *opc_content;
  // Repair has to come first, since code_point_at expects valid UTF-8. The strings repaired and
  // readable are declared at function level because text may point into them until rendering ends.
  if (!unicode::is_valid_utf8(text)) {
    repaired = unicode::sanitize_utf8(text);
    text = repaired;
  }
  // One branch of alternative content, symbols as their characters.
  std::string readable;
  text = readable_markup(text, readable);
  RenderContext ctx;
  ctx.question_id = question_id;
  ctx.db_path = db_path;
  ctx.available_rids = available_rids;
  ctx.rels_map = rels_map;
  ctx.media_map = media_map;

  bool found = false;
  std::vector<std::string> blocks = render_blocks(ctx, text, &found);
  // Without any paragraph or table, as with bare runs or a lone formula, the whole text is treated
  // as one paragraph.
  if (!found) return detail::process_segment(ctx, text);
  std::string out;
  for (size_t k = 0; k < blocks.size(); ++k) {
    if (k) out += "\n";
    out += blocks[k];
  }
  return out;
}

}  // namespace larkspan::opc
