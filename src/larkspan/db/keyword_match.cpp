#include "larkspan/db/keyword_match.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>
#include <string_view>

#include "larkspan/common/errors.h"
#include "larkspan/common/html.h"
#include "larkspan/common/unicode.h"
#include "larkspan/opc/omml_handlers.h"
#include "larkspan/opc/omml_tokens.h"

namespace larkspan::db {

namespace {

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

bool is_ascii_letter(char c) {
  const char l = static_cast<char>(c | 0x20);
  return l >= 'a' && l <= 'z';
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool equal_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// The visible text is collected into `out`; with Fold, ASCII letters go in
// lower-cased (the form the keyword is compared in).
template <bool Fold>
struct Sink {
  std::string& out;

  void put(std::string_view s) {
    if constexpr (Fold) {
      const size_t at = out.size();
      out.append(s);
      for (size_t k = at; k < out.size(); ++k) out[k] = fold(out[k]);
    } else {
      out.append(s);
    }
  }
  void put(char c) { out.push_back(Fold ? fold(c) : c); }
  // One separator, however many boundaries meet.
  void separate() {
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
  }
};

// Elements that end a line of text for the reader. Names are compared by
// length first: this runs for every tag of every searched row.
bool separates(std::string_view local) {
  switch (local.size()) {
    case 1: return fold(local[0]) == 'p';
    case 2: {
      const char a = fold(local[0]), b = fold(local[1]);
      if (a == 'h') return b >= '1' && b <= '6';
      if (a == 't') return b == 'c' || b == 'r' || b == 'd' || b == 'h';
      return (a == 'b' && b == 'r') || (a == 'c' && b == 'r') || (a == 'l' && b == 'i');
    }
    case 3: return equal_folded(local, "tab") || equal_folded(local, "div");
    case 5: return equal_folded(local, "table");
    default: return false;
  }
}

// Elements whose content is not shown.
bool hides(std::string_view local) {
  switch (local.size()) {
    case 5: return equal_folded(local, "style");
    case 6: return equal_folded(local, "script");
    case 7: return equal_folded(local, "delText");
    case 9: return equal_folded(local, "instrText");
    case 12: return equal_folded(local, "delInstrText");
    default: return false;
  }
}

// A character reference at s[i] ('&'): its decoded text is put and the
// number of bytes it spans returned; 0 when no reference starts here.
template <class Put>
size_t put_reference(std::string_view s, size_t i, Put& put) {
  const size_t limit = std::min(s.size(), i + 40);
  size_t k = i + 1;
  if (k < limit && s[k] == '#') ++k;
  const size_t name_start = k;
  while (k < limit && (is_ascii_letter(s[k]) || (s[k] >= '0' && s[k] <= '9'))) ++k;
  if (k == name_start || k >= limit || s[k] != ';') return 0;
  const std::string_view ref = s.substr(i, k + 1 - i);
  const std::string decoded = html_unescape(ref);
  if (decoded == ref) return 0;
  put(decoded);
  return ref.size();
}

// The '>' that closes the tag whose name starts at k, or npos.
// Quoted attribute values may hold '>': the first '>' closes the tag when
// the bytes before it hold no single quote and an even number of double
// quotes (the usual case); otherwise the quotes are walked one by one.
size_t tag_close(std::string_view s, size_t k) {
  const size_t n = s.size();
  const void* gt = std::memchr(s.data() + k, '>', n - k);
  if (!gt) return std::string_view::npos;
  const size_t g = static_cast<size_t>(static_cast<const char*>(gt) - s.data());
  unsigned dq = 0, sq = 0;
  for (size_t x = k; x < g; ++x) {
    dq += s[x] == '"';
    sq += s[x] == '\'';
  }
  if (sq == 0 && dq % 2 == 0) return g;
  while (k < n) {
    const char c = s[k];
    if (c == '>') return k;
    if (c == '"' || c == '\'') {
      const size_t q = s.find(c, k + 1);
      if (q == std::string_view::npos) return q;
      k = q + 1;
      continue;
    }
    ++k;
  }
  return std::string_view::npos;
}

// A '<' opens markup only when a letter, '/', '!' or '?' follows it.
bool opens_markup(std::string_view s, size_t i) {
  if (i + 1 >= s.size()) return false;
  const char c = s[i + 1];
  return is_ascii_letter(c) || c == '/' || c == '!' || c == '?';
}

// The value of the attribute whose local name is `name` in the text of a
// start tag (after its name), references decoded; no value when absent.
std::optional<std::string> attribute_value(std::string_view tag, std::string_view name) {
  size_t at = 0;
  while ((at = tag.find(name, at)) != std::string_view::npos) {
    const size_t end = at + name.size();
    const bool starts = at > 0 && (tag[at - 1] == ':' || is_space(tag[at - 1]));
    size_t k = end;
    while (k < tag.size() && is_space(tag[k])) ++k;
    if (!starts || k >= tag.size() || tag[k] != '=') {
      at = end;
      continue;
    }
    ++k;
    while (k < tag.size() && is_space(tag[k])) ++k;
    if (k >= tag.size() || (tag[k] != '"' && tag[k] != '\'')) return std::nullopt;
    const size_t q = tag.find(tag[k], k + 1);
    if (q == std::string_view::npos) return std::nullopt;
    const std::string_view raw = tag.substr(k + 1, q - k - 1);
    return raw.find('&') == std::string_view::npos ? std::string(raw) : html_unescape(raw);
  }
  return std::nullopt;
}

bool switched_on(const std::optional<std::string>& value) {
  return !value || !(*value == "0" || *value == "off" || *value == "false");
}

// A formula (Office Math) is read as it shows: the text of its runs joined
// without the white space its tokens leave out (and without the alignment
// marks of an equation array), and the characters its
// structures draw that no run holds: the radical sign before a root's base,
// a delimiter's fences and separators, an n-ary operator's sign, the slash of
// a fraction; the rows of an equation array, the cells of a matrix and the
// equations of a display part are kept apart. So "2x + 1" typed with spaces
// reads "2x+1", a root of 2 "√2" and a delimiter around x after f "f(x)".
template <bool Fold>
class MathReading {
 public:
  explicit MathReading(Sink<Fold>& sink) : sink_(sink) {}

  bool active() const { return !open_.empty(); }

  // Text met inside a formula, kept until the next tag.
  void text(std::string_view t) { pending_.append(t); }

  // A start tag; `tag` is the text after the element's name.
  void start(std::string_view local, std::string_view tag, bool self_closing) {
    if (!active() && local != "oMath" && local != "oMathPara") return;
    flush();
    Frame* parent = open_.empty() ? nullptr : &open_.back();
    Frame* grand = open_.size() >= 2 ? &open_[open_.size() - 2] : nullptr;
    const std::string_view p = parent ? parent->name : std::string_view();
    if (local == "e" && parent) {
      if (p == "rad") {
        sink_.put("\u221A");
      } else if (p == "d") {
        sink_.put(parent->parts == 0 ? parent->begin : parent->separator);
      } else if (p == "nary") {
        put_operator(*parent);
      } else if ((p == "eqArr" || p == "mr") && parent->parts > 0) {
        sink_.separate();
      }
      ++parent->parts;
    } else if ((local == "sub" || local == "sup") && p == "nary") {
      put_operator(*parent);
    } else if (local == "den" && p == "f" && parent->slash) {
      sink_.put('/');
    } else if (grand && p == "dPr" && grand->name == "d") {
      if (local == "begChr" || local == "endChr") {
        const std::string v = attribute_value(tag, "val").value_or("");
        (local == "begChr" ? grand->begin : grand->end) = v.empty() ? "" : opc::hex_char_to_str(v);
      } else if (local == "sepChr") {
        const std::string v = attribute_value(tag, "val").value_or("");
        if (!v.empty()) grand->separator = opc::hex_char_to_str(v);
      }
    } else if (grand && local == "chr" && p == "naryPr" && grand->name == "nary") {
      const std::string v = attribute_value(tag, "val").value_or("");
      if (!v.empty()) grand->sign = opc::hex_char_to_str(v);
    } else if (grand && local == "type" && p == "fPr" && grand->name == "f") {
      grand->slash = attribute_value(tag, "val").value_or("") != "noBar";
    } else if (grand && local == "nor" && p == "rPr" && grand->name == "r") {
      grand->normal = switched_on(attribute_value(tag, "val"));
    } else if ((local == "oMath" || local == "oMathPara") && p == "oMathPara" && parent->parts++ > 0) {
      sink_.separate();
    }
    if (!self_closing) open_.push_back(Frame{std::string(local)});
  }

  // An end tag.
  void end(std::string_view local) {
    if (!active()) return;
    flush();
    size_t k = open_.size();
    while (k > 0 && open_[k - 1].name != local) --k;
    if (k == 0) return;  // closes nothing that is open
    while (open_.size() > k) open_.pop_back();
    Frame& f = open_.back();
    if (f.name == "d") {
      if (f.parts == 0) sink_.put(f.begin);
      sink_.put(f.end);
    }
    open_.pop_back();
  }

  // Whatever text is still kept (markup that ends inside a formula).
  void finish() { flush(); }

 private:
  struct Frame {
    std::string name;
    int parts = 0;                   // m:e (or m:oMath) children begun
    std::string begin = "(", end = ")", separator = "|";  // m:d
    std::string sign = "\u222B";     // m:nary
    bool sign_put = false;
    bool slash = true;               // m:f: false for a fraction without a bar
    bool normal = false;             // m:r: a run of normal text
  };

  void put_operator(Frame& nary) {
    if (nary.sign_put) return;
    nary.sign_put = true;
    sink_.put(nary.sign);
  }

  void flush() {
    if (pending_.empty()) return;
    bool normal = false, run_found = false, in_array = false;
    for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
      if (!run_found && it->name == "r") {
        normal = it->normal;
        run_found = true;
      }
      in_array = in_array || it->name == "eqArr";
    }
    sink_.put(opc::omml_text_shown(pending_, normal, in_array));
    pending_.clear();
  }

  Sink<Fold>& sink_;
  std::vector<Frame> open_;
  std::string pending_;
};

template <bool Fold>
void put_markup(Sink<Fold>& sink, std::string_view s) {
  const size_t n = s.size();
  std::string_view hidden;  // local name of the hiding element we are in
  size_t i = 0;
  // The next '&' is looked up once and kept until passed: references are rare.
  size_t amp = s.find('&');
  MathReading<Fold> math(sink);
  // Text goes to the formula being read, if any.
  auto put = [&](std::string_view text) {
    if (math.active()) math.text(text);
    else sink.put(text);
  };
  while (i < n) {
    if (amp != std::string_view::npos && amp < i) amp = s.find('&', i);
    size_t j = i;
    if (s[i] != '<') {  // tags mostly follow each other: no text between
      const void* lt = std::memchr(s.data() + i, '<', n - i);
      j = lt ? static_cast<size_t>(static_cast<const char*>(lt) - s.data()) : n;
      if (amp < j) j = amp;
    }
    if (hidden.empty() && j > i) put(s.substr(i, j - i));
    if (j >= n) break;
    i = j;
    if (s[i] == '&') {
      const size_t used = hidden.empty() ? put_reference(s, i, put) : 0;
      if (used) {
        i += used;
      } else {
        if (hidden.empty()) put("&");
        ++i;
      }
      continue;
    }
    // s[i] == '<'
    if (!opens_markup(s, i)) {
      if (hidden.empty()) put("<");  // a "<" that opens no tag is text
      ++i;
      continue;
    }
    const std::string_view rest = s.substr(i);
    if (rest.starts_with("<!--")) {
      const size_t e = s.find("-->", i + 4);
      if (e == std::string_view::npos) break;
      i = e + 3;
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      const size_t start = i + 9;
      size_t e = s.find("]]>", start);
      if (e == std::string_view::npos) e = n;
      if (hidden.empty()) put(s.substr(start, e - start));
      i = std::min(n, e + 3);
      continue;
    }
    if (rest.starts_with("<?")) {
      const size_t e = s.find("?>", i + 2);
      if (e == std::string_view::npos) break;
      i = e + 2;
      continue;
    }
    if (rest.starts_with("<!")) {
      const size_t e = s.find('>', i + 2);
      if (e == std::string_view::npos) break;
      i = e + 1;
      continue;
    }
    const bool closing = rest.size() > 1 && rest[1] == '/';
    const size_t name_start = i + (closing ? 2 : 1);
    if (name_start >= n || !is_ascii_letter(s[name_start])) {
      if (hidden.empty()) put("<");  // "</" without a name is text too
      ++i;
      continue;
    }
    size_t name_end = name_start;
    while (name_end < n && !is_space(s[name_end]) && s[name_end] != '/' && s[name_end] != '>') ++name_end;
    const size_t close = tag_close(s, name_start);
    if (close == std::string_view::npos) {  // a "<" whose tag never closes is text
      if (hidden.empty()) put("<");
      ++i;
      continue;
    }
    std::string_view local = s.substr(name_start, name_end - name_start);
    if (const size_t colon = local.rfind(':'); colon != std::string_view::npos) local.remove_prefix(colon + 1);
    const bool self_closing = s[close - 1] == '/';
    if (!hidden.empty()) {
      if (closing && equal_folded(local, hidden)) hidden = {};
    } else if (!closing && !self_closing && hides(local)) {
      hidden = local;
    } else {
      if (closing) math.end(local);
      else math.start(local, s.substr(name_end, close - name_end), self_closing);
      if (separates(local)) sink.separate();
    }
    i = close + 1;
  }
  math.finish();
}

// Four hexadecimal digits at s[k..k+4), or -1.
long hex4(std::string_view s, size_t k) {
  if (k + 4 > s.size()) return -1;
  long v = 0;
  for (size_t d = k; d < k + 4; ++d) {
    const char c = s[d];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= c - '0';
    else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
    else return -1;
  }
  return v;
}

// The body of a JSON string starting after its opening quote at i; returns
// the index after the closing quote.
template <bool Fold>
size_t put_json_string(Sink<Fold>& sink, std::string_view s, size_t i) {
  const size_t n = s.size();
  std::string decoded;
  while (i < n && s[i] != '"') {
    if (s[i] != '\\' || i + 1 >= n) {
      decoded.push_back(s[i++]);
      continue;
    }
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'n': decoded.push_back('\n'); break;
      case 't': decoded.push_back('\t'); break;
      case 'r': decoded.push_back('\r'); break;
      case 'b': decoded.push_back('\b'); break;
      case 'f': decoded.push_back('\f'); break;
      case 'u': {
        long cp = hex4(s, i);
        if (cp < 0) {
          decoded += "\\u";
          break;
        }
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && s[i] == '\\' && s[i + 1] == 'u') {
          const long low = hex4(s, i + 2);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
        unicode::append_utf8(decoded, static_cast<char32_t>(cp));
        break;
      }
      default: decoded.push_back(e); break;  // \" \\ \/ and anything else as itself
    }
  }
  sink.put(decoded);
  return std::min(n, i + 1);
}

template <bool Fold>
void put_tags(Sink<Fold>& sink, std::string_view s) {
  const size_t first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || (s[first] != '{' && s[first] != '[')) {
    sink.put(s);  // not JSON: the stored text as it is
    return;
  }
  auto structural = [](char c) { return c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ','; };
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const char c = s[i];
    if (c == '"') {
      sink.separate();
      i = put_json_string(sink, s, i + 1);
      sink.separate();
    } else if (structural(c) || is_space(c)) {
      ++i;
    } else {
      size_t j = i;
      while (j < n && !structural(s[j]) && !is_space(s[j]) && s[j] != '"') ++j;
      const std::string_view token = s.substr(i, j - i);
      if (token != "null") {
        sink.separate();
        sink.put(token);
        sink.separate();
      }
      i = j;
    }
  }
}

template <bool Fold>
void put_visible(std::string& out, std::string_view stored, TextKind kind) {
  Sink<Fold> sink{out};
  switch (kind) {
    case TextKind::Markup: put_markup(sink, stored); break;
    case TextKind::Tags: put_tags(sink, stored); break;
    case TextKind::Plain: sink.put(stored); break;
  }
}

std::string folded(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = fold(c);
  return out;
}

// The texts searched are short, so the first byte is looked for and the rest
// compared, without the set-up of a general substring search.
bool holds(std::string_view hay, std::string_view folded_keyword) {
  const size_t m = folded_keyword.size();
  if (m == 0) return true;
  if (m > hay.size()) return false;
  const char first = folded_keyword[0];
  const char* p = hay.data();
  const char* last = hay.data() + (hay.size() - m);
  while (p <= last) {
    p = static_cast<const char*>(std::memchr(p, first, static_cast<size_t>(last - p) + 1));
    if (!p) return false;
    if (std::memcmp(p + 1, folded_keyword.data() + 1, m - 1) == 0) return true;
    ++p;
  }
  return false;
}

bool has_ascii_letter(std::string_view s) {
  return std::any_of(s.begin(), s.end(), is_ascii_letter);
}

// The first position from `from` on where `hay` holds `needle` (folded),
// ASCII letters of `hay` compared without case; npos when none.
size_t find_folded(std::string_view hay, std::string_view needle, size_t from = 0) {
  const size_t m = needle.size();
  if (m == 0) return from <= hay.size() ? from : std::string_view::npos;
  const char first = needle[0];
  const bool letter = first >= 'a' && first <= 'z';
  const char* d = hay.data();
  while (from + m <= hay.size()) {
    const size_t span = hay.size() - m + 1 - from;
    const void* lo = std::memchr(d + from, first, span);
    const void* up = letter ? std::memchr(d + from, first - ('a' - 'A'), span) : nullptr;
    const char* hit = static_cast<const char*>(!lo ? up : !up ? lo : std::min(lo, up));
    if (!hit) return std::string_view::npos;
    const size_t at = static_cast<size_t>(hit - d);
    size_t k = 1;
    while (k < m && fold(d[at + k]) == needle[k]) ++k;
    if (k == m) return at;
    from = at + 1;
  }
  return std::string_view::npos;
}

// False when markup without references, CDATA or escapes cannot show the
// keyword: visible text is the stored text between tags, so a keyword that
// is shown either stands whole in the stored text or a part of it (a prefix
// ending on a character boundary) is directly followed by a tag's '<'.
bool may_show_across_tags(std::string_view stored, std::string_view folded_keyword) {
  if (folded_keyword.find('\n') != std::string_view::npos) return true;  // separators are not stored
  if (find_folded(stored, folded_keyword) != std::string_view::npos) return true;
  std::string probe;
  for (size_t j = 1; j < folded_keyword.size(); ++j) {
    if ((static_cast<unsigned char>(folded_keyword[j]) & 0xC0) == 0x80) continue;  // inside a character
    probe.assign(folded_keyword.substr(0, j));
    probe.push_back('<');
    if (find_folded(stored, probe) != std::string_view::npos) return true;
  }
  return false;
}

// Whether position p of markup may lie in text, judged from the nearest
// markup-opening '<' before it, read as put_markup reads it. It answers true
// whenever it cannot tell (a quoted '>' or a comment before p), never false
// for a position put_markup shows.
bool in_text(std::string_view s, size_t p) {
  const char* d = s.data();
  const size_t n = s.size();
  size_t lt = p;
  while (true) {
    const void* hit = lt ? ::memrchr(d, '<', lt) : nullptr;
    if (!hit) return true;
    lt = static_cast<size_t>(static_cast<const char*>(hit) - d);
    if (!opens_markup(s, lt)) continue;
    const char next = s[lt + 1];
    const bool element = next != '!' && next != '?';
    if (next == '/' && !(lt + 2 < n && is_ascii_letter(s[lt + 2]))) continue;  // "</" without a name is text
    const void* gt = std::memchr(d + lt, '>', n - lt);
    if (!gt) {
      if (element) continue;  // a tag that never closes is text
      return false;           // an unclosed comment or instruction runs to the end
    }
    const size_t g = static_cast<size_t>(static_cast<const char*>(gt) - d);
    if (g < p) return true;
    if (element) {
      unsigned dq = 0, sq = 0;
      for (size_t x = lt; x < g; ++x) {
        dq += d[x] == '"';
        sq += d[x] == '\'';
      }
      if (sq != 0 || dq % 2 != 0) return true;
    }
    return false;
  }
}

// Whether some occurrence of `needle` (one character; an ASCII letter in
// either case) in markup lies in text.
bool occurs_in_text(std::string_view s, std::string_view needle) {
  const char* d = s.data();
  auto any_in_text = [&](std::string_view what) {
    size_t from = 0;
    while (from < s.size()) {
      const void* hit = what.size() == 1 ? std::memchr(d + from, what[0], s.size() - from)
                                         : ::memmem(d + from, s.size() - from, what.data(), what.size());
      if (!hit) return false;
      const size_t at = static_cast<size_t>(static_cast<const char*>(hit) - d);
      if (in_text(s, at)) return true;
      from = at + what.size();
    }
    return false;
  };
  if (needle.size() == 1 && needle[0] >= 'a' && needle[0] <= 'z') {
    const char upper[1] = {static_cast<char>(needle[0] - ('a' - 'A'))};
    return any_in_text(needle) || any_in_text(std::string_view(upper, 1));
  }
  return any_in_text(needle);
}

// The characters the formulas of `stored` may show that no run holds, as
// MathReading draws them: the radical sign, the slash of a fraction, the
// default fences, separator and n-ary sign, and every character a fence,
// separator or operator property names (written as itself or as a
// hexadecimal number).
std::string drawn_characters(std::string_view stored) {
  std::string out = "()|/\u221A\u222B";
  // begChr, endChr, sepChr and chr, whatever their prefix.
  for (std::string_view name : {"Chr", "chr"}) {
    for (size_t at = stored.find(name); at != std::string_view::npos; at = stored.find(name, at + 3)) {
      const size_t end = stored.find('>', at);
      if (end == std::string_view::npos) break;
      const std::optional<std::string> v = attribute_value(stored.substr(at + 3, end - at - 3), "val");
      if (v && !v->empty()) out += opc::hex_char_to_str(*v);
    }
  }
  return out;
}

// False when the stored text cannot hold the keyword whatever its markup:
// some character of the keyword appears nowhere in it (for markup: nowhere
// outside its tags). Text with character references or CDATA sections (or,
// for tags, JSON escapes) may spell any character there, so it is always
// read in full. A line break in the keyword may be a separator.
bool may_hold(std::string_view stored, TextKind kind, std::string_view folded_keyword) {
  if (kind == TextKind::Markup &&
      (std::memchr(stored.data(), '&', stored.size()) || ::memmem(stored.data(), stored.size(), "<![", 3)))
    return true;
  if (kind == TextKind::Tags && stored.find('\\') != std::string_view::npos) return true;
  // A formula shows characters that no text of its markup holds: the
  // defaults of its structures and the characters its properties name.
  // It also leaves white space out, so the keyword may stand in its text
  // with blanks between.
  const bool formula = kind == TextKind::Markup && ::memmem(stored.data(), stored.size(), "oMath", 5);
  const std::string drawn = formula ? drawn_characters(stored) : std::string();
  size_t i = 0;
  while (i < folded_keyword.size()) {
    const unsigned char c = static_cast<unsigned char>(folded_keyword[i]);
    // One UTF-8 character; a byte that starts none is taken alone.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (i + len > folded_keyword.size()) len = 1;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(folded_keyword[i + k]) & 0xC0) != 0x80) len = 1;
    }
    const std::string_view ch = folded_keyword.substr(i, len);
    i += len;
    if (ch == "\n") continue;
    if (kind == TextKind::Markup) {
      if (!occurs_in_text(stored, ch) && find_folded(drawn, ch) == std::string_view::npos) return false;
    } else if (len == 1 && c >= 'a' && c <= 'z') {
      if (!std::memchr(stored.data(), c, stored.size()) &&
          !std::memchr(stored.data(), c - ('a' - 'A'), stored.size()))
        return false;
    } else if (!::memmem(stored.data(), stored.size(), ch.data(), ch.size())) {
      return false;
    }
  }
  return kind != TextKind::Markup || formula || may_show_across_tags(stored, folded_keyword);
}

// A keyword without ASCII letters is compared with the text as it stands:
// no folding, and plain text needs no copy. The scratch buffer is reused
// across the rows of one thread.
bool stored_holds(std::string_view stored, TextKind kind, std::string_view folded_keyword) {
  const bool fold_text = has_ascii_letter(folded_keyword);
  // Markup without a '<' or '&' is its own visible text (the plain text that
  // content_html mostly holds).
  if (kind == TextKind::Markup && !std::memchr(stored.data(), '<', stored.size()) &&
      !std::memchr(stored.data(), '&', stored.size()))
    return find_folded(stored, folded_keyword) != std::string_view::npos;
  if (kind == TextKind::Plain) return find_folded(stored, folded_keyword) != std::string_view::npos;
  if (kind != TextKind::Plain && !may_hold(stored, kind, folded_keyword)) return false;
  thread_local std::string scratch;
  scratch.clear();
  if (fold_text) put_visible<true>(scratch, stored, kind);
  else put_visible<false>(scratch, stored, kind);
  return holds(scratch, folded_keyword);
}

// The SQL function: visible_text_has(kind, text, keyword).
void sql_visible_text_has(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[1]) == SQLITE_NULL || sqlite3_value_type(argv[2]) == SQLITE_NULL) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  const int kind_no = sqlite3_value_int(argv[0]);
  if (kind_no < 0 || kind_no > 2) {
    sqlite3_result_error(ctx, "visible_text_has: unknown kind", -1);
    return;
  }
  // The folded keyword is kept with the statement while the argument stays
  // the same (a bound parameter), so it is folded once per statement. SQLite
  // may drop it at any time, even inside sqlite3_set_auxdata, so it is handed
  // over last and not used after that.
  const auto* kept = static_cast<const std::string*>(sqlite3_get_auxdata(ctx, 2));
  std::string made;
  if (!kept) {
    const auto* k = reinterpret_cast<const char*>(sqlite3_value_text(argv[2]));
    made = folded(std::string_view(k ? k : "", static_cast<size_t>(sqlite3_value_bytes(argv[2]))));
  }
  const auto* t = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
  const size_t t_len = static_cast<size_t>(sqlite3_value_bytes(argv[1]));
  const bool found = t && stored_holds(std::string_view(t, t_len), static_cast<TextKind>(kind_no), kept ? *kept : made);
  sqlite3_result_int(ctx, found ? 1 : 0);
  if (!kept) {
    sqlite3_set_auxdata(ctx, 2, new std::string(std::move(made)), [](void* p) { delete static_cast<std::string*>(p); });
  }
}

}  // namespace

std::string visible_text(std::string_view stored, TextKind kind) {
  std::string out;
  put_visible<false>(out, stored, kind);
  return out;
}

bool visible_text_has(std::string_view stored, TextKind kind, std::string_view keyword) {
  return stored_holds(stored, kind, folded(keyword));
}

KeywordCondition keyword_condition(const std::string& keyword, std::string_view alias) {
  // content_html first: it is short, and a common word is usually found in
  // it, so the longer columns after it are seldom read for such a word.
  static constexpr std::pair<const char*, TextKind> kColumns[] = {
      {"content_html", TextKind::Markup}, {"answer", TextKind::Plain},          {"analysis", TextKind::Plain},
      {"custom_tags", TextKind::Tags},    {"content_opc", TextKind::Markup},    {"answer_opc", TextKind::Markup},
      {"analysis_opc", TextKind::Markup},
  };
  KeywordCondition c;
  c.sql = "(";
  for (const auto& [column, kind] : kColumns) {
    if (c.sql.size() > 1) c.sql += " OR ";
    c.sql += "visible_text_has(" + std::to_string(static_cast<int>(kind)) + ", " + std::string(alias) + "." +
             column + ", ?)";
    c.params.emplace_back(keyword);
  }
  c.sql += ")";
  return c;
}

void register_keyword_function(sqlite3* db) {
  const int rc = sqlite3_create_function_v2(db, "visible_text_has", 3,
                                            SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                            sql_visible_text_has, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw DatabaseError(std::string("visible_text_has: ") + sqlite3_errstr(rc));
}

}  // namespace larkspan::db
