#include "larkspan/db/content_hash.h"

#include <utf8proc.h>

#include <set>
#include <vector>

#include "larkspan/common/crypto.h"
#include "larkspan/common/html.h"
#include "larkspan/common/regex.h"
#include "larkspan/common/unicode.h"
#include "larkspan/db/questions.h"
#include "larkspan/opc/readable_markup.h"

namespace larkspan::db {

namespace {

// One character per level of a position, outermost first; none for text on
// the line.
constexpr char kAbove = '^';
constexpr char kBelow = '_';
constexpr char kNumerator = 'n';
constexpr char kDenominator = 'd';
constexpr char kDegree = 'r';

// A change of position in the normal form: U+0001, the position's
// characters, U+0002. Those two characters of the text itself are written
// as the marks of positions no markup makes (U+0001 U+0001 U+0002 and
// U+0001 U+0002 U+0002), so that no text reads as a mark.
constexpr char kMarkOpen = '\x01';
constexpr char kMarkClose = '\x02';

const Regex& text_pattern() {
  static const Regex re(R"(<(?:w|m):t\b[^>]*>(.*?)</(?:w|m):t>)", Regex::DOTALL);
  return re;
}

std::string subject_of(std::string_view content_opc) {
  return unicode::is_valid_utf8(content_opc) ? std::string(content_opc) : unicode::sanitize_utf8(content_opc);
}

// The distinct r:embed ids, sorted, joined by "|".
std::string image_ids(std::string_view subject) {
  static const Regex embed_re(R"re(r:embed="([^"]+)")re");
  // UTF-8 byte order is code-point order, so the set sorts as required.
  std::set<std::string> ids;
  for (const Match& m : embed_re.find_all(subject)) ids.insert(m.str(1));
  std::string joined;
  for (const std::string& id : ids) {
    if (!joined.empty()) joined += '|';
    joined += id;
  }
  return joined;
}

std::string hash_of(std::string text, std::string_view subject) {
  text.push_back('\0');
  text += image_ids(subject);
  return sha256_hex(text);
}

// +1 for a superscript form of another character (² ⁿ), -1 for a subscript
// form (₂ ₐ), as its compatibility decomposition says; NFKC folds both to
// the plain character. 0 for every other character.
int script_form(char32_t cp) {
  if (cp < 0xA0 || cp > 0x10FFFF) return 0;
  const utf8proc_property_t* p = utf8proc_get_property(static_cast<utf8proc_int32_t>(cp));
  if (p->decomp_type == UTF8PROC_DECOMP_TYPE_SUPER) return 1;
  if (p->decomp_type == UTF8PROC_DECOMP_TYPE_SUB) return -1;
  return 0;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The value of the attribute `name` in one tag's text, or "".
std::string_view attribute(std::string_view tag, std::string_view name) {
  for (size_t at = tag.find(name); at != std::string_view::npos; at = tag.find(name, at + 1)) {
    const size_t q = at + name.size();
    if (at == 0 || !is_blank(tag[at - 1])) continue;
    if (q + 1 >= tag.size() || tag[q] != '=' || (tag[q + 1] != '"' && tag[q + 1] != '\'')) continue;
    const size_t end = tag.find(tag[q + 1], q + 2);
    if (end == std::string_view::npos) return {};
    return tag.substr(q + 2, end - q - 2);
  }
  return {};
}

// Follows the elements open around the text of a fragment, read as text
// between its w:t/m:t elements: the runs and their vertical alignment, and
// the formula arguments that sit off the line.
class PositionScan {
 public:
  // `by_distance` false: w:position is not read (the second form).
  explicit PositionScan(bool by_distance) : by_distance_(by_distance) {}

  void advance(std::string_view markup) {
    size_t at = 0;
    while ((at = markup.find('<', at)) != std::string_view::npos) {
      const std::string_view rest = markup.substr(at);
      if (skip(rest, "<!--", "-->", at) || skip(rest, "<![CDATA[", "]]>", at) || skip(rest, "<?", "?>", at)) {
        if (at == std::string_view::npos) return;
        continue;
      }
      const size_t close = markup.find('>', at);
      if (close == std::string_view::npos) return;
      tag(markup.substr(at + 1, close - at - 1));
      at = close + 1;
    }
  }

  std::string position() const {
    std::string out;
    for (const Open& o : open_)
      if (o.code) out += o.code;
    return out;
  }

 private:
  struct Open {
    std::string_view name;
    char code = 0;
    bool aligned = false;  // a run whose w:vertAlign was met
  };

  // The sign of a w:position value: a whole number of half-points, perhaps
  // signed, perhaps with a unit ("3pt"); 0 for none or nothing readable.
  static int position_sign(std::string_view v) {
    size_t i = 0;
    int sign = 1;
    if (i < v.size() && (v[i] == '-' || v[i] == '+')) sign = v[i++] == '-' ? -1 : 1;
    bool nonzero = false, digits = false;
    for (; i < v.size() && ((v[i] >= '0' && v[i] <= '9') || v[i] == '.'); ++i) {
      if (v[i] != '.') digits = true;
      if (v[i] >= '1' && v[i] <= '9') nonzero = true;
    }
    return digits && nonzero ? sign : 0;
  }

  // Steps over a comment, character-data section or instruction at `rest`
  // (`at` becomes npos when it runs to the end).
  static bool skip(std::string_view rest, std::string_view start, std::string_view end, size_t& at) {
    if (!rest.starts_with(start)) return false;
    const size_t e = rest.find(end, start.size());
    at = e == std::string_view::npos ? std::string_view::npos : at + e + end.size();
    return true;
  }

  // One tag's text between "<" and ">".
  void tag(std::string_view t) {
    const bool closing = !t.empty() && t.front() == '/';
    if (closing) t.remove_prefix(1);
    const bool empty = !t.empty() && t.back() == '/';
    size_t n = 0;
    while (n < t.size() && !is_blank(t[n]) && t[n] != '/') ++n;
    const std::string_view name = t.substr(0, n);
    if (name.empty()) return;
    if (closing) {
      for (size_t k = open_.size(); k-- > 0;)
        if (open_[k].name == name) {
          open_.resize(k);
          break;
        }
      return;
    }
    if (name == "w:vertAlign" || (name == "w:position" && by_distance_)) {
      // The run's own properties only: not those of a paragraph mark, nor
      // the former ones a tracked change keeps. A run raised or lowered by
      // a distance (w:position, in half-points, as LibreOffice writes a
      // raised run) sits above or below the line as a superscript does;
      // the vertical alignment, where a run has one, decides.
      const size_t k = open_.size();
      if (k >= 2 && open_[k - 1].name == "w:rPr" && open_[k - 2].name == "w:r") {
        const std::string_view v = attribute(t, "w:val");
        Open& run = open_[k - 2];
        if (name == "w:vertAlign") {
          run.code = v == "superscript" ? kAbove : v == "subscript" ? kBelow : 0;
          run.aligned = true;
        } else if (!run.aligned) {
          const int sign = position_sign(v);
          run.code = sign > 0 ? kAbove : sign < 0 ? kBelow : 0;
        }
      }
    }
    if (empty) return;
    char code = 0;
    if (name == "m:sup") code = kAbove;
    else if (name == "m:sub") code = kBelow;
    else if (name == "m:num") code = kNumerator;
    else if (name == "m:den") code = kDenominator;
    else if (name == "m:deg") code = kDegree;
    else if (name == "m:lim" && !open_.empty())
      code = open_.back().name == "m:limUpp" ? kAbove : open_.back().name == "m:limLow" ? kBelow : 0;
    open_.push_back({name, code});
  }

  std::vector<Open> open_;
  bool by_distance_ = true;
};

struct NormalForm {
  std::string text;
  bool marked = false;  // a position mark (or an escaped mark character) was written
};

NormalForm normal_form(std::string_view subject, bool by_distance = true) {
  // The text in document order, in pieces of one position of the markup.
  struct Piece {
    std::string position, raw;
  };
  std::vector<Piece> pieces;
  PositionScan scan(by_distance);
  size_t at = 0;
  for (const Match& m : text_pattern().find_all(subject)) {
    scan.advance(subject.substr(at, m.start() - at));
    at = m.end();
    std::string position = scan.position();
    if (pieces.empty() || pieces.back().position != position) pieces.push_back({std::move(position), {}});
    pieces.back().raw.append(m.group(1));
  }

  NormalForm out;
  std::string current;  // the position last written; the text starts on the line
  auto write = [&](const std::string& position, const std::u32string& chars) {
    if (chars.empty()) return;
    if (position != current) {
      out.text += kMarkOpen;
      out.text += position;
      out.text += kMarkClose;
      current = position;
      out.marked = true;
    }
    for (char c : unicode::nfkc(unicode::from_u32(chars))) {
      if (c == kMarkOpen || c == kMarkClose) {
        out.text += kMarkOpen;
        out.text += c;
        out.text += kMarkClose;
        out.marked = true;
      } else {
        out.text += c;
      }
    }
  };
  for (const Piece& p : pieces) {
    // A superscript or subscript character adds its level to the markup's.
    std::u32string run;
    std::string run_position = p.position;
    for (char32_t cp : unicode::to_u32(html_unescape(p.raw))) {
      const int form = script_form(cp);
      std::string position = form > 0 ? p.position + kAbove : form < 0 ? p.position + kBelow : p.position;
      if (position != run_position) {
        write(run_position, run);
        run.clear();
        run_position = std::move(position);
      }
      run.push_back(cp);
    }
    write(run_position, run);
  }
  return out;
}

}  // namespace

ContentHashForms content_hash_forms(std::string_view content_opc) {
  if (content_opc.empty()) return {sha256_hex(""), std::nullopt, std::nullopt};
  const std::string subject = subject_of(content_opc);
  std::string storage;
  const std::string_view readable = opc::readable_markup(subject, storage);
  NormalForm form = normal_form(readable);
  ContentHashForms out;
  out.current = hash_of(std::move(form.text), subject);
  if (form.marked) out.flat = detail::flat_content_hash(content_opc);
  // The second form read neither raised runs nor symbols nor one branch of
  // alternative content: it differs only where the fragment holds them.
  if (readable.data() != subject.data() || subject.find("<w:position") != std::string::npos) {
    NormalForm second = normal_form(subject, false);
    std::string previous = second.marked ? hash_of(std::move(second.text), subject)
                                         : (out.flat ? *out.flat : detail::flat_content_hash(content_opc));
    if (previous != out.current) out.previous = std::move(previous);
  }
  return out;
}

std::vector<std::string> ContentHashForms::earlier() const {
  std::vector<std::string> out;
  if (previous) out.push_back(*previous);
  if (flat && *flat != current && (!previous || *flat != *previous)) out.push_back(*flat);
  return out;
}

std::string compute_hash(std::string_view content_opc) { return content_hash_forms(content_opc).current; }

std::string detail::flat_content_hash(std::string_view content_opc) {
  if (content_opc.empty()) return sha256_hex("");
  const std::string subject = subject_of(content_opc);
  std::string text;
  for (const Match& m : text_pattern().find_all(subject)) text.append(m.group(1));
  return hash_of(unicode::nfkc(html_unescape(text)), subject);
}

}  // namespace larkspan::db
