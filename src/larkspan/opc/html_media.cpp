/*
 * Turns the markup of WordprocessingML pictures and tables into HTML by scanning the text with
 * patterns and element spans, building no XML tree here. A drawing becomes img tags whose source
 * is either a media address of the question or the picture's bytes inlined from the context's two
 * maps; the question id wins when both are there. A table is cut into rows and then cells, and
 * each cell's markup goes through process_segment with the same context. The patterns are one
 * shared constant set, and results are returned as new strings.
 */
#include "larkspan/opc/html_media.h"

#include <fmt/format.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "larkspan/common/regex.h"
#include "larkspan/common/strings.h"
#include "larkspan/common/unicode.h"

namespace larkspan::opc {

namespace {

struct MediaPatterns {
  // A picture held in the package (r:embed) or linked to a file (r:link,
  // whose bytes an import stores under the same id when it finds them).
  Regex rid{R"re(<a:blip\b[^>]*?(?<![\w:.\-])r:(embed|link)\s*=\s*"([^"]+)")re"};
  // Two patterns for one element, since XML attributes may come in either order and each pattern
  // fixes one; the captured groups are swapped between them.
  Regex extent_cx_cy{R"re(<wp:extent\b[^>]*cx="(\d+)"[^>]*cy="(\d+)")re"};
  Regex extent_cy_cx{R"re(<wp:extent\b[^>]*cy="(\d+)"[^>]*cx="(\d+)")re"};
  Regex align{R"re(<wp:align\b[^>]*>(\w+)</wp:align>)re"};
  // Tied to no element name, so it is run only over the inside of w:tblGrid; over a whole table it
  // would also pick up the widths of cells.
  Regex grid_width{R"re(w:w="(\d+)")re"};
  Regex grid_span{R"re(<w:gridSpan\b[^>]*w:val="(\d+)")re"};
  Regex shd_fill{R"re(<w:shd\b[^>]*w:fill="([^"]*)")re"};
  Regex v_align{R"re(<w:vAlign\b[^>]*w:val="(\w+)")re"};
};

// Built on the first call and kept for the life of the program; the language makes that first
// construction happen once even when threads race for it.
const MediaPatterns& patterns() {
  static const MediaPatterns p;
  return p;
}

// An unknown alignment gives an empty view, which the caller takes as no style at all.
std::string_view align_css(std::string_view v) {
  if (v == "center") return "display:block;margin-left:auto;margin-right:auto";
  if (v == "right") return "float:right";
  if (v == "left") return "float:left";
  return {};
}

std::string_view va_css(std::string_view v) {
  if (v == "top") return "top";
  if (v == "center") return "middle";
  if (v == "bottom") return "bottom";
  return {};
}

// A number of Unicode decimal digits as a double (inf for absurd lengths).
double digits_value(std::string_view digits) {
  std::string ascii = detail::digits_to_ascii(digits);
  // std::stod throws on empty text and on values beyond a double's range, about 1.8e308; these two
  // tests keep both from reaching it.
  if (ascii.empty()) return 0;
  if (ascii.size() > 300) return HUGE_VAL;
  return std::stod(ascii);
}

// EMU to whole pixels at 96 dpi, an exact half going to the even integer.
double emu_to_px(std::string_view digits) {
  // 914400 EMU make one inch, so 1905000 gives 200 pixels.
  double px = digits_value(digits) / 914400.0 * 96.0;
  return std::nearbyint(px);
}

// Tests the alphabet only, not length or where the padding stands. No character let through can
// end the quoted src attribute the text is written into.
bool is_base64(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/' || c == '=';
    if (!ok) return false;
  }
  return true;
}

bool is_hex_colour(std::string_view v) {
  if (v.size() != 6 && v.size() != 3) return false;
  for (char c : v)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
      return false;
  return true;
}

// A null map, a missing key and an empty value all give null, so callers have one case to handle.
// The pointer refers into the map and is good only while that entry lives.
const std::string* lookup(const TextMap* map, const std::string& key) {
  if (!map) return nullptr;
  auto it = map->find(key);
  if (it == map->end() || it->second.empty()) return nullptr;
  return &it->second;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += sep;
    out += parts[k];
  }
  return out;
}

}  // namespace

// Goes by what follows the last dot, in lower case: "a.JPG" gives image/jpeg. A name without a dot
// or with an unlisted extension counts as PNG.
std::string detail::guess_mime(std::string_view filename) {
  size_t dot = filename.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : unicode::lower(filename.substr(dot + 1));
  static const TextMap mimes = {
      {"png", "image/png"},   {"jpg", "image/jpeg"},     {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},   {"bmp", "image/bmp"},      {"webp", "image/webp"},
      {"svg", "image/svg+xml"}, {"tiff", "image/tiff"},  {"tif", "image/tiff"},
      {"emf", "image/emf"},   {"wmf", "image/wmf"},
  };
  auto it = mimes.find(ext);
  return it != mimes.end() ? it->second : "image/png";
}

std::string detail::render_drawing_img(const RenderContext& ctx, std::string_view drawing_xml,
                                const RidSet* avail) {
  const MediaPatterns& p = patterns();
  std::vector<std::string> rids;
  std::set<std::string> linked;
  for (const Match& m : p.rid.find_all(drawing_xml)) {
    rids.push_back(m.str(2));
    if (m.group(1) == "link") linked.insert(m.str(2));
  }
  if (rids.empty()) return "";
  // Both maps are needed together: one leads from relationship id to target, the other from target
  // to bytes. Without them or a question id no source can be formed.
  const bool maps_given =
      ctx.rels_map && !ctx.rels_map->empty() && ctx.media_map && !ctx.media_map->empty();
  if (ctx.question_id.empty() && !maps_given) return "";

  std::vector<std::string> style;
  std::optional<Match> ext = p.extent_cx_cy.search(drawing_xml);
  std::string_view cx, cy;
  if (ext) {
    cx = ext->group(1);
    cy = ext->group(2);
  } else if ((ext = p.extent_cy_cx.search(drawing_xml))) {
    cy = ext->group(1);
    cx = ext->group(2);
  }
  if (ext) {
    double w = emu_to_px(cx);
    double h = emu_to_px(cy);
    // The height is never written, as height:auto keeps the proportions under max-width, but a
    // zero or infinite height still drops the size altogether.
    if (w != 0 && h != 0 && std::isfinite(w) && std::isfinite(h)) {
      style.push_back(fmt::format("width:{:.0f}px", w));
      style.push_back("max-width:100%");
      style.push_back("height:auto");
    }
  }
  if (auto m = p.align.search(drawing_xml)) {
    std::string_view css = align_css(m->group(1));
    if (!css.empty()) style.emplace_back(css);
  }
  const std::string style_text = join(style, "; ");

  std::string out;
  for (const std::string& rid : rids) {
    // A null set means nothing is known about stored pictures and filters nothing; an empty set
    // leaves out every picture.
    if (avail && !avail->count(rid)) continue;
    // A linked picture is drawn only where its bytes are known to be there
    // (stored with the question, or in the maps): a link of its own is a
    // file elsewhere, which the page cannot show.
    if (linked.count(rid) && !ctx.question_id.empty() && !avail) continue;
    std::string src;
    if (!ctx.question_id.empty()) {
      src = "/api/questions/" + str::percent_encode(ctx.question_id) + "/media/" +
            str::percent_encode(rid);
      if (!ctx.db_path.empty()) src += "?db_path=" + str::percent_encode(ctx.db_path);
    } else {
      // The media map may be keyed by the full target or by the name after "media/" (6
      // characters): "media/image1.png" is tried first, then "image1.png". A picture found under
      // neither is left out and the others still follow.
      const std::string* target = lookup(ctx.rels_map, rid);
      if (!target) continue;
      const std::string* b64 = lookup(ctx.media_map, *target);
      if (!b64 && str::starts_with(*target, "media/"))
        b64 = lookup(ctx.media_map, target->substr(6));
      if (!b64 || !is_base64(*b64)) continue;
      src = "data:" + detail::guess_mime(*target) + ";base64," + *b64;
    }
    out += "<img src=\"" + src + "\" class=\"ql-card-img\"";
    if (!style_text.empty()) out += " style=\"" + style_text + "\"";
    out += " loading=\"lazy\" />";
  }
  return out;
}

std::string detail::tbl_to_html(const RenderContext& ctx, std::string_view tbl_xml) {
  const MediaPatterns& p = patterns();
  std::vector<double> widths;
  double total = 0;
  if (auto grid = ElementScanner(tbl_xml, "w:tblGrid").next(0)) {
    std::string_view inner = tbl_xml.substr(grid->inner_start, grid->inner_end - grid->inner_start);
    for (const Match& m : p.grid_width.find_all(inner)) {
      double w = digits_value(m.group(1));
      widths.push_back(w);
      total += w;
    }
  }
  std::vector<ElementSpan> rows = ElementScanner(tbl_xml, "w:tr").all();
  if (rows.empty()) return "<em>[表格]</em>";

  std::string out = "<table class=\"ql-content-table\">";
  // Columns become shares of the grid's sum: widths 2000 and 6000 give 25.0% and 75.0%. A zero or
  // infinite sum would make the division meaningless, so the colgroup is then left out.
  if (!widths.empty() && total > 0 && std::isfinite(total)) {
    out += "<colgroup>";
    for (double w : widths) out += fmt::format("<col style=\"width:{:.1f}%\">", w / total * 100.0);
    out += "</colgroup>";
  }
  for (const ElementSpan& row : rows) {
    std::string_view row_text = tbl_xml.substr(row.start, row.end - row.start);
    out += "<tr>";
    // Cell offsets count from the start of row_text, not of the table, so they must be cut from
    // row_text.
    for (const ElementSpan& cell : ElementScanner(row_text, "w:tc").all()) {
      std::string_view cell_text = row_text.substr(cell.start, cell.end - cell.start);
      std::string span = "1";
      if (auto m = p.grid_span.search(cell_text)) {
        std::string n = detail::digits_to_ascii(m->group(1));
        if (!n.empty()) span = n;
      }
      std::vector<std::string> styles;
      if (auto m = p.shd_fill.search(cell_text)) {
        std::string v = m->str(1);
        std::string upper = unicode::upper(v);
        // Only a hexadecimal colour is copied into the style attribute.
        if (upper != "AUTO" && !upper.empty() && is_hex_colour(v))
          styles.push_back("background-color:#" + v);
      }
      if (auto m = p.v_align.search(cell_text)) {
        std::string_view css = va_css(m->group(1));
        if (!css.empty()) styles.push_back("vertical-align:" + std::string(css));
      }
      // The inline border is only a fallback, for a cell that got neither a background nor a
      // vertical alignment.
      if (styles.empty()) styles.push_back("border:1px solid #d0d5dd");
      out += "<td";
      // The span is compared as text: two or more digits, or one digit above "1", write a colspan,
      // so "3" and "12" do while "1" and "0" do not.
      if (span.size() > 1 || span > "1") out += " colspan=\"" + span + "\"";
      out += " style=\"" + join(styles, "; ") + "\">";
      std::string content = detail::process_segment(ctx, cell_text);
      out += content.empty() ? "&nbsp;" : content;
      out += "</td>";
    }
    out += "</tr>";
  }
  out += "</table>";
  return out;
}

}  // namespace larkspan::opc
