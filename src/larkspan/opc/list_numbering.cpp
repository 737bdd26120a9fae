/*
 * Turns automatic list numbers into literal text. from_parts first copies the numbering and styles
 * trees into maps keyed by id. write_list_labels then walks the paragraphs in document order and
 * hands each to one ListLabeller, which finds the paragraph's list and level, advances that list's
 * counters, builds the label, removes the paragraph from the list and inserts the label as a run.
 * The counters live in the labeller, so the order of the paragraphs decides the numbers, and one
 * pass has to see the whole body.
 */
#include "larkspan/opc/list_numbering.h"

#include <charconv>
#include <limits>
#include <set>

#include "larkspan/common/unicode.h"
#include "larkspan/opc/namespaces.h"
#include "larkspan/opc/symbol_fonts.h"
#include "larkspan/opc/xml.h"

namespace larkspan::opc {

namespace {

bool is_w(const xmlNode* n, std::string_view local) { return has_name(n, W_URI, local); }

std::optional<std::string> w_val(const xmlNode* n) {
  if (!n) return std::nullopt;
  return get_attr(n, "val", W_URI);
}

// The whole stripped text must be a number: " 12 " gives 12, while "12a", "+3", an empty text and
// a value too large for int give no value, so the caller falls back to its default.
std::optional<int> to_int(std::optional<std::string> s) {
  if (!s) return std::nullopt;
  std::string t = unicode::strip(*s);
  int v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

// An on/off property: present means on unless its value says off.
bool on(const xmlNode* n) {
  if (!n) return false;
  auto v = w_val(n);
  return !v || (*v != "0" && *v != "false" && *v != "off");
}

// A level's number format: w:numFmt, or the one an mc:AlternateContent keeps
// for readers that do not know the newer form (its second branch).
std::string number_format(const xmlNode* lvl) {
  // A w:numFmt that is a direct child of the level wins; the fallback branch is looked at only
  // when there is none.
  if (auto v = w_val(first_child(lvl, W_URI, "numFmt"))) return *v;
  for (const xmlNode* c : element_children(lvl)) {
    if (!has_name(c, MC_URI, "AlternateContent")) continue;
    if (const xmlNode* fb = first_child(c, MC_URI, "Fallback"))
      if (auto v = w_val(first_child(fb, W_URI, "numFmt"))) return *v;
  }
  return "decimal";
}

// Elements that are absent leave the defaults of Level, with two effects to know: a missing
// w:start counts from 0, and a missing w:lvlText gives an empty label.
ListNumbering::Level read_level(const xmlNode* lvl) {
  ListNumbering::Level l;
  l.start = to_int(w_val(first_child(lvl, W_URI, "start"))).value_or(0);
  l.format = number_format(lvl);
  if (const xmlNode* t = first_child(lvl, W_URI, "lvlText")) {
    auto null = get_attr(t, "null", W_URI);
    // A text marked null stays empty even when it also carries a value.
    if (!(null && (*null == "1" || *null == "true" || *null == "on"))) l.text = w_val(t).value_or("");
  }
  if (auto s = w_val(first_child(lvl, W_URI, "suff"))) l.suffix = *s;
  l.restart = to_int(w_val(first_child(lvl, W_URI, "lvlRestart")));
  l.legal = on(first_child(lvl, W_URI, "isLgl"));
  l.style = w_val(first_child(lvl, W_URI, "pStyle")).value_or("");
  if (const xmlNode* fonts = first_child(first_child(lvl, W_URI, "rPr"), W_URI, "rFonts"))
    l.font = get_attr(fonts, "ascii", W_URI).value_or(get_attr(fonts, "hAnsi", W_URI).value_or(""));
  return l;
}

// Levels index arrays of nine, so an ilvl outside 0..8 gives no value and the entry is skipped by
// the callers.
std::optional<int> level_index(const xmlNode* n) {
  auto i = to_int(get_attr(n, "ilvl", W_URI));
  if (!i || *i < 0 || *i > 8) return std::nullopt;
  return i;
}

void append_cp(std::string& out, char32_t cp) { out += unicode::from_u32(std::u32string(1, cp)); }

std::string decimal(int v) { return std::to_string(v); }

// Chinese counting: 十一, 一百零一, 一千零一十, 一万. `digits` are 〇..九 (or
// the legal forms), `units` 十 百 千 and `myriad` 万 (or their forms); with
// `drop_leading_one` 10-19 write 十.. instead of 一十..; `zeros` writes 零
// for the skipped places (Japanese counting writes none and never a
// leading 一 before a unit).
std::string counting(int v, const char32_t* digits, const char32_t* units, char32_t myriad, char32_t hundred_million,
                     bool drop_leading_one, bool zeros, bool japanese = false) {
  // Zero and negative values have no form here; the grouping below relies on v being positive.
  if (v <= 0) return decimal(v);
  auto group = [&](int g, bool leading) {
    // g in 1..9999
    std::u32string out;
    // Thousands, hundreds, tens and ones of the group, so that k < 3 marks a place that takes a
    // unit character and k == 2 is the tens place.
    const int places[4] = {g / 1000, g / 100 % 10, g / 10 % 10, g % 10};
    bool pending_zero = false;
    bool any = false;
    for (int k = 0; k < 4; ++k) {
      int d = places[k];
      if (d == 0) {
        // Zeros are only noted here and written when a later digit follows. So 1001 gets a single
        // 零 for its two empty places (一千零一), and 1100 gets none at its end.
        if (any) pending_zero = true;
        continue;
      }
      if (pending_zero && zeros) out.push_back(digits[0]);
      pending_zero = false;
      bool unit = k < 3;
      // The leading 一 is dropped only before 十 at the very start of the number: 10 gives 十 and 12
      // gives 十二, but 110 gives 一百一十, because a digit was written before the tens.
      bool skip_one = unit && d == 1 &&
                      ((japanese) || (drop_leading_one && leading && !any && k == 2));
      if (!skip_one) out.push_back(digits[d]);
      if (unit) out.push_back(units[2 - k]);
      any = true;
    }
    return out;
  };
  std::u32string out;
  // The number is cut into groups of four digits, as Chinese counting names 万 and 亿. For the
  // largest int, big is 21, so each group stays within 0..9999.
  const int big = v / 100000000;
  const int mid = v / 10000 % 10000;
  const int low = v % 10000;
  bool started = false;
  auto part = [&](int g, char32_t mark) {
    if (g == 0) return;
    // A group after a written one needs 零 when its thousands place is empty: 10500 becomes 一万零五百,
    // while 12000 becomes 一万二千.
    if (started && zeros && g < 1000) out.push_back(digits[0]);
    out += group(g, !started);
    if (mark) out.push_back(mark);
    started = true;
  };
  part(big, hundred_million);
  // With the whole 万 group empty a 零 is due even when the low group has thousands, which part
  // would not write: 100002000 becomes 一亿零二千. Returning here keeps part from adding a second one.
  if (big && mid == 0 && low && zeros) {
    out.push_back(digits[0]);
    out += group(low, false);
    return unicode::from_u32(out);
  }
  part(mid, myriad);
  part(low, 0);
  return unicode::from_u32(out);
}

std::string digit_by_digit(int v, const char32_t* digits) {
  // The minus sign is no digit and would index in front of the table.
  if (v < 0) return decimal(v);
  std::string out;
  for (char c : std::to_string(v)) append_cp(out, digits[c - '0']);
  return out;
}

std::string letters(int v, char base) {
  // A letter repeated more often than anyone reads is written as a number.
  if (v <= 0 || v > 26 * 50) return decimal(v);
  // The letter is repeated, not carried as in spreadsheet columns: 28 gives two letters of index
  // 1, "BB", 52 gives "ZZ" and 53 gives "AAA".
  return std::string(static_cast<size_t>((v - 1) / 26 + 1), static_cast<char>(base + (v - 1) % 26));
}

std::string roman(int v, bool upper) {
  // The upper bound keeps the result to at most fifty m.
  if (v <= 0 || v > 50000) return decimal(v);
  // The table must stay in descending order with the subtractive pairs in it, since the loop takes
  // the largest entry that fits: 1994 becomes m, cm, xc, iv.
  static const std::pair<int, const char*> table[] = {{1000, "m"}, {900, "cm"}, {500, "d"}, {400, "cd"}, {100, "c"},
                                                       {90, "xc"},  {50, "l"},   {40, "xl"}, {10, "x"},   {9, "ix"},
                                                       {5, "v"},    {4, "iv"},   {1, "i"}};
  std::string out;
  for (const auto& [n, s] : table)
    while (v >= n) {
      out += s;
      v -= n;
    }
  if (upper)
    for (char& c : out) c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string ordinal(int v) {
  // 11, 12 and 13 take "th" in every hundred, so the last two digits are tested before the last
  // one: 111 gives 111th, 121 gives 121st.
  int tens = v % 100;
  const char* suffix = (tens >= 11 && tens <= 13) ? "th" : v % 10 == 1 ? "st" : v % 10 == 2 ? "nd" : v % 10 == 3 ? "rd" : "th";
  return decimal(v) + suffix;
}

// One symbol of a list drawn from a run of [first, first + count).
std::string from_run(int v, char32_t first, int count) {
  // Past the run the code points belong to other characters, so the plain number is written
  // instead.
  if (v < 1 || v > count) return decimal(v);
  std::string out;
  append_cp(out, first + static_cast<char32_t>(v - 1));
  return out;
}

// Unicode keeps the circled numbers in three separate runs, and each call shifts the value to
// start at 1 again: 21 is the first of the second run, 36 the first of the third.
std::string enclosed_circle(int v) {
  if (v >= 1 && v <= 20) return from_run(v, U'\u2460', 20);
  if (v >= 21 && v <= 35) return from_run(v - 20, U'\u3251', 15);
  if (v >= 36 && v <= 50) return from_run(v - 35, U'\u32B1', 15);
  return decimal(v);
}

std::string from_list(int v, const std::u32string& symbols) {
  // The symbols do not start over after the last one: 11 in a list of ten is written as 11.
  if (v < 1 || v > static_cast<int>(symbols.size())) return decimal(v);
  std::string out;
  append_cp(out, symbols[static_cast<size_t>(v - 1)]);
  return out;
}

// A bullet as the character it draws: a symbol font's private-use code as
// that font's character; one that stays private (a font or code without a
// character of its own) as a plain bullet.
std::string bullet_text(const std::string& text, const std::string& font) {
  std::u32string out;
  for (char32_t c : unicode::to_u32(text)) {
    // The font's own mapping comes first. Under a font that is not a symbol font, codes of
    // F020..F0FF are read as Symbol's.
    if (is_symbol_font(font)) c = symbol_font_char(font, c);
    else if (c >= 0xF020 && c <= 0xF0FF) c = symbol_font_char("Symbol", c);
    // This test must follow the mapping, as it replaces whatever is still private afterwards.
    if (c >= 0xE000 && c <= 0xF8FF) c = U'\u2022';
    out.push_back(c);
  }
  return unicode::from_u32(out);
}

}  // namespace

std::string format_list_counter(int v, std::string_view f) {
  // Two zeros are in use: 〇 where a number is written digit by digit (105 as 一〇五), and 零 in
  // kCountingDigits for skipped places (105 as 一百零五).
  static const char32_t kDigits[] = U"〇一二三四五六七八九";
  static const char32_t kUnits[] = U"十百千";
  static const char32_t kLegalSimplified[] = U"零壹贰叁肆伍陆柒捌玖";
  static const char32_t kLegalUnits[] = U"拾佰仟";
  static const char32_t kLegalTraditional[] = U"零壹貳參肆伍陸柒捌玖";
  static const char32_t kCountingDigits[] = U"零一二三四五六七八九";
  if (f == "none") return "";
  if (f == "decimal" || f == "decimalHalfWidth") return decimal(v);
  // Only one-digit values are padded: 7 gives 07, while 10 and negative values are left as they
  // are.
  if (f == "decimalZero") return v >= 0 && v < 10 ? "0" + decimal(v) : decimal(v);
  if (f == "decimalFullWidth" || f == "decimalFullWidth2") {
    std::string out;
    // The full-width digits follow one another from U+FF10, so 12 becomes U+FF11 U+FF12; the minus
    // sign lies outside that run and is mapped by itself.
    for (char c : decimal(v)) append_cp(out, c == '-' ? U'\uFF0D' : static_cast<char32_t>(U'\uFF10' + (c - '0')));
    return out;
  }
  if (f == "decimalEnclosedCircle" || f == "decimalEnclosedCircleChinese") return enclosed_circle(v);
  if (f == "decimalEnclosedFullstop") return from_run(v, U'\u2488', 20);
  if (f == "decimalEnclosedParen") return from_run(v, U'\u2474', 20);
  if (f == "ideographEnclosedCircle") return from_run(v, U'\u3280', 10);
  if (f == "upperLetter") return letters(v, 'A');
  if (f == "lowerLetter") return letters(v, 'a');
  if (f == "upperRoman") return roman(v, true);
  if (f == "lowerRoman") return roman(v, false);
  if (f == "ordinal") return v > 0 ? ordinal(v) : decimal(v);
  if (f == "chineseCounting" || f == "chineseCountingThousand")
    return counting(v, kCountingDigits, kUnits, U'万', U'亿', true, true);
  if (f == "taiwaneseCounting" || f == "taiwaneseCountingThousand")
    return counting(v, kCountingDigits, kUnits, U'萬', U'億', true, true);
  // With the Japanese rule 101 becomes 百一, without 零 or a leading 一, but 10000 is still 一万, since
  // 一 is dropped only before 十, 百 and 千.
  if (f == "japaneseCounting") return counting(v, kCountingDigits, kUnits, U'万', U'億', true, false, true);
  if (f == "chineseLegalSimplified") return counting(v, kLegalSimplified, kLegalUnits, U'万', U'亿', false, true);
  if (f == "ideographLegalTraditional" || f == "japaneseLegal")
    return counting(v, kLegalTraditional, kLegalUnits, U'萬', U'億', false, true);
  if (f == "ideographDigital" || f == "taiwaneseDigital" || f == "japaneseDigitalTenThousand")
    return digit_by_digit(v, kDigits);
  if (f == "ideographTraditional") return from_list(v, U"甲乙丙丁戊己庚辛壬癸");
  if (f == "ideographZodiac") return from_list(v, U"子丑寅卯辰巳午未申酉戌亥");
  return decimal(v);
}

// Entries are joined by id only when a paragraph is labelled, so the order of definitions in the
// parts does not matter. An entry without an id is skipped, and a later entry with the same id
// replaces the earlier one.
ListNumbering ListNumbering::from_parts(const xmlNode* numbering_root, const xmlNode* styles_root) {
  ListNumbering n;
  for (const xmlNode* c : element_children(numbering_root)) {
    if (is_w(c, "abstractNum")) {
      auto id = get_attr(c, "abstractNumId", W_URI);
      if (!id) continue;
      Abstract a;
      for (const xmlNode* l : element_children(c)) {
        if (is_w(l, "lvl")) {
          if (auto i = level_index(l)) a.levels[static_cast<size_t>(*i)] = read_level(l);
        } else if (is_w(l, "numStyleLink")) {
          a.num_style_link = w_val(l).value_or("");
        }
      }
      n.abstracts_[*id] = std::move(a);
    } else if (is_w(c, "num")) {
      auto id = get_attr(c, "numId", W_URI);
      if (!id) continue;
      Num num;
      num.abstract_id = w_val(first_child(c, W_URI, "abstractNumId")).value_or("");
      for (const xmlNode* o : element_children(c)) {
        if (!is_w(o, "lvlOverride")) continue;
        auto i = level_index(o);
        if (!i) continue;
        const size_t k = static_cast<size_t>(*i);
        // Only an override that holds a start or a level sets the flag. An empty w:lvlOverride
        // leaves the list sharing its definition's counters.
        if (auto s = to_int(w_val(first_child(o, W_URI, "startOverride")))) {
          num.start_override[k] = s;
          num.overrides = true;
        }
        if (const xmlNode* l = first_child(o, W_URI, "lvl")) {
          num.level_override[k] = read_level(l);
          num.overrides = true;
        }
      }
      n.nums_[*id] = std::move(num);
    }
  }
  for (const xmlNode* s : element_children(styles_root)) {
    if (!is_w(s, "style")) continue;
    auto id = get_attr(s, "styleId", W_URI);
    if (!id) continue;
    const std::string type = get_attr(s, "type", W_URI).value_or("paragraph");
    // Character and table styles are left out, as a paragraph's numbering is looked up through
    // paragraph styles and a w:numStyleLink through numbering styles.
    if (type != "paragraph" && type != "numbering") continue;
    Style st;
    st.based_on = w_val(first_child(s, W_URI, "basedOn")).value_or("");
    if (const xmlNode* numpr = first_child(first_child(s, W_URI, "pPr"), W_URI, "numPr")) {
      // A numId of "0" is kept as it stands: it ends the search through the base styles in label
      // and means no list.
      st.num_id = w_val(first_child(numpr, W_URI, "numId"));
      st.ilvl = to_int(w_val(first_child(numpr, W_URI, "ilvl")));
    }
    auto d = get_attr(s, "default", W_URI);
    // This style stands in for paragraphs that name none. If several are marked as default, the
    // last one counts.
    if (type == "paragraph" && d && (*d == "1" || *d == "true" || *d == "on")) n.default_paragraph_style_ = *id;
    n.styles_[*id] = std::move(st);
  }
  return n;
}

// The counting of one labelling pass.
class ListLabeller {
 public:
  // The numbering is held by reference and must outlive the labeller.
  explicit ListLabeller(const ListNumbering& n) : n_(n) {}

  // Counts the paragraph and, when it is numbered, writes its label and
  // takes it out of its list. Returns whether it was numbered.
  bool label(xmlNode* p);

 private:
  using Level = ListNumbering::Level;
  // The state of one list: value[k] is the number last given at level k and means something only
  // while used[k] is true. With used[k] false the next paragraph of that level takes the start
  // value.
  struct Counters {
    std::array<int, 9> value{};
    std::array<bool, 9> used{};
  };

  const ListNumbering::Abstract* abstract_of(const ListNumbering::Num& num) const;
  void take_out_of_list(xmlNode* p, xmlNode* ppr, xmlNode* numpr, bool style_numbers) const;

  const ListNumbering& n_;
  std::map<std::string, Counters> counters_;
};

// Gives the definition whose levels the list draws with, or null when the id is unknown. Only one
// link is followed, and if any step of it fails, the definition that holds the link is returned
// with the levels it has itself.
const ListNumbering::Abstract* ListLabeller::abstract_of(const ListNumbering::Num& num) const {
  auto a = n_.abstracts_.find(num.abstract_id);
  if (a == n_.abstracts_.end()) return nullptr;
  // A definition that only points at a numbering style takes the levels of
  // the list that style numbers with.
  if (!a->second.num_style_link.empty()) {
    auto s = n_.styles_.find(a->second.num_style_link);
    if (s != n_.styles_.end() && s->second.num_id) {
      auto linked = n_.nums_.find(*s->second.num_id);
      if (linked != n_.nums_.end()) {
        auto b = n_.abstracts_.find(linked->second.abstract_id);
        if (b != n_.abstracts_.end() && b != a) return &b->second;
      }
    }
  }
  return &a->second;
}

// Removes the paragraph's own w:numPr. That is enough unless its style numbers it too, for then
// the style's list would apply again; in that case a new w:numPr with numId 0 is put in the same
// place. The place matters because the schema fixes the order of the children of w:pPr.
void ListLabeller::take_out_of_list(xmlNode* p, xmlNode* ppr, xmlNode* numpr, bool style_numbers) const {
  xmlNode* after = nullptr;  // the new numPr goes after this child of pPr (first when null)
  if (numpr) {
    // The neighbour has to be found before the node is unlinked and freed. Text nodes between the
    // elements are passed over.
    for (xmlNode* prev = numpr->prev; prev; prev = prev->prev)
      if (prev->type == XML_ELEMENT_NODE) {
        after = prev;
        break;
      }
    // Unlinking does not release the node, so it is freed as well; the caller's numpr pointer is
    // dead from here on.
    xmlUnlinkNode(numpr);
    xmlFreeNode(numpr);
  } else if (ppr) {
    // Properties that come before w:numPr in a paragraph's properties.
    static const std::set<std::string_view> kBefore = {"pStyle", "keepNext", "keepLines", "pageBreakBefore",
                                                       "framePr", "widowControl"};
    for (xmlNode* c : element_children(ppr))
      if (ns_uri(c) == W_URI && kBefore.count(local_name(c))) after = c;
  }
  if (!style_numbers) return;
  // The style numbers the paragraph: numId 0 says it is in no list.
  if (!ppr) {
    // w:pPr must be the first child of its paragraph, hence the insertion in front. New nodes
    // borrow the paragraph's own namespace, so they get its prefix.
    ppr = xmlNewDocNode(p->doc, p->ns, BAD_CAST "pPr", nullptr);
    if (p->children) xmlAddPrevSibling(p->children, ppr);
    else xmlAddChild(p, ppr);
  }
  xmlNode* fresh = xmlNewDocNode(p->doc, p->ns, BAD_CAST "numPr", nullptr);
  xmlNode* id = xmlNewDocNode(p->doc, p->ns, BAD_CAST "numId", nullptr);
  xmlNewNsProp(id, p->ns, BAD_CAST "val", BAD_CAST "0");
  xmlAddChild(fresh, id);
  if (after) xmlAddNextSibling(after, fresh);
  else if (ppr->children) xmlAddPrevSibling(ppr->children, fresh);
  else xmlAddChild(ppr, fresh);
}

// Works in a fixed order: find the list, find the level, count, build the text, then edit the
// tree. A false return leaves the paragraph and the counters untouched; true means it was taken
// out of its list, even if no label was drawn.
bool ListLabeller::label(xmlNode* p) {
  xmlNode* ppr = first_child(p, W_URI, "pPr");
  xmlNode* numpr = first_child(ppr, W_URI, "numPr");
  std::string style_id = w_val(first_child(ppr, W_URI, "pStyle")).value_or(n_.default_paragraph_style_);

  // The list the paragraph's style (or a style it is based on) names.
  std::optional<std::string> style_num;
  std::optional<int> style_ilvl;
  std::string numbering_style = style_id;  // the style that names the list
  {
    std::set<std::string> seen;
    std::string id = style_id;
    // The set of visited ids ends the walk when styles are based on one another in a circle.
    while (!id.empty() && seen.insert(id).second) {
      auto s = n_.styles_.find(id);
      if (s == n_.styles_.end()) break;
      // The nearest style with a numId decides, even when that is "0"; styles further up are not
      // asked.
      if (s->second.num_id) {
        style_num = s->second.num_id;
        style_ilvl = s->second.ilvl;
        numbering_style = id;
        break;
      }
      id = s->second.based_on;
    }
  }
  std::optional<std::string> direct_num = w_val(first_child(numpr, W_URI, "numId"));
  std::optional<int> direct_ilvl = to_int(w_val(first_child(numpr, W_URI, "ilvl")));
  // The paragraph's own numId goes before the style's, so a direct "0" switches off a list that
  // the style names.
  std::optional<std::string> num_id = direct_num ? direct_num : style_num;
  if (!num_id || *num_id == "0") return false;
  auto num_it = n_.nums_.find(*num_id);
  if (num_it == n_.nums_.end()) return false;
  const ListNumbering::Num& num = num_it->second;
  const ListNumbering::Abstract* abstract = abstract_of(num);
  if (!abstract) return false;

  // A level override replaces the whole level; nothing is merged from the abstract definition.
  auto level_def = [&](size_t k) -> const Level* {
    if (num.level_override[k]) return &*num.level_override[k];
    return abstract->levels[k] ? &*abstract->levels[k] : nullptr;
  };
  int ilvl = 0;
  if (direct_ilvl) {
    // The paragraph's own w:ilvl is taken even when the list itself comes from the style.
    ilvl = *direct_ilvl;
  } else if (style_ilvl && (!direct_num || direct_num == style_num)) {
    ilvl = *style_ilvl;
  } else {
    // The level linked to the style that names the list.
    for (size_t k = 0; k < 9; ++k)
      if (const Level* l = level_def(k); l && !l->style.empty() && l->style == numbering_style) {
        // The lowest level linked to the style is taken; if none is, the level stays 0.
        ilvl = static_cast<int>(k);
        break;
      }
  }
  // The ilvl values were parsed without a range check, and the level indexes arrays of nine.
  if (ilvl < 0 || ilvl > 8) ilvl = 0;
  const size_t level = static_cast<size_t>(ilvl);
  const Level* def = level_def(level);
  const bool style_numbers = style_num && *style_num != "0";
  // A level without a definition draws nothing and advances no counter, yet the paragraph leaves
  // the list.
  if (!def) {
    take_out_of_list(p, ppr, numpr, style_numbers);
    return true;
  }
  // A w:startOverride goes before the start of an overriding level, and that before the start of
  // the abstract definition.
  auto start_of = [&](size_t k) {
    if (num.start_override[k]) return *num.start_override[k];
    const Level* l = level_def(k);
    return l ? l->start : 0;
  };

  // Lists that override nothing share the counters of their definition.
  const std::string key = num.overrides ? "num:" + *num_id : "abstract:" + num.abstract_id;
  // The two prefixes keep a w:num and an abstract definition with the same id apart. The first
  // access creates counters with no level in use.
  Counters& c = counters_[key];
  // The first paragraph of a level shows the start value itself and only later ones add to it:
  // start 1 gives 1, 2, 3. At the largest int the counter stays put instead of overflowing.
  if (!c.used[level]) {
    c.value[level] = start_of(level);
    c.used[level] = true;
  } else if (c.value[level] < std::numeric_limits<int>::max()) {
    ++c.value[level];
  }
  for (size_t deeper = level + 1; deeper < 9; ++deeper) {
    const Level* l = level_def(deeper);
    const std::optional<int> restart = l ? l->restart : std::nullopt;
    // w:lvlRestart counts levels from 1, ilvl from 0. For a level at ilvl 2 with restart 1, a
    // paragraph at ilvl 0 resets it (0 < 1) and one at ilvl 1 does not; restart 0 keeps it running
    // on. Only used is cleared, so the start value is taken at the next use.
    if (!restart || (*restart != 0 && ilvl < *restart)) c.used[deeper] = false;
  }

  std::string text;
  if (def->format == "bullet") {
    text = bullet_text(def->text, def->font);
  } else {
    const std::string& t = def->text;
    for (size_t i = 0; i < t.size(); ++i) {
      // With counters 3 and 2, "%1.%2)" becomes "3.2)". A '%' without a digit 1..9 after it is
      // copied. Going by bytes suits UTF-8, where these ASCII characters never occur inside a
      // longer sequence.
      if (t[i] == '%' && i + 1 < t.size() && t[i + 1] >= '1' && t[i + 1] <= '9') {
        const size_t k = static_cast<size_t>(t[i + 1] - '1');
        // A level not yet counted shows its start value without being marked as used, so its first
        // own paragraph still gets that same number.
        const int value = c.used[k] ? c.value[k] : start_of(k);
        const Level* l = level_def(k);
        std::string format = l ? l->format : "decimal";
        // Legal numbering writes the other levels in decimal and keeps the format of the
        // paragraph's own level: upper Roman 2 above decimal 3 gives 2.3, not II.3.
        if (def->legal && k != level) format = "decimal";
        text += format_list_counter(value, format);
        ++i;
      } else {
        text += t[i];
      }
    }
  }
  // Done before the test for an empty label, so that a paragraph with nothing to draw leaves its
  // list too.
  take_out_of_list(p, ppr, numpr, style_numbers);
  if (unicode::strip(text).empty()) return true;
  // A tab and a space after the label both become one space.
  if (def->suffix != "nothing") text += ' ';

  xmlNode* run = xmlNewDocNode(p->doc, p->ns, BAD_CAST "r", nullptr);
  xmlNode* t = xmlNewDocNode(p->doc, p->ns, BAD_CAST "t", nullptr);
  // Without xml:space="preserve" a reader may drop the space at the end of the label.
  if (xmlNs* xml_ns = xmlSearchNs(p->doc, p, BAD_CAST "xml")) xmlNewNsProp(t, xml_ns, BAD_CAST "space", BAD_CAST "preserve");
  // The text node takes the raw label; characters such as & are escaped when the tree is
  // serialized.
  xmlAddChild(t, xmlNewDocText(p->doc, BAD_CAST text.c_str()));
  xmlAddChild(run, t);
  // Looked up again, because take_out_of_list may have created it. The run goes behind it, since
  // w:pPr has to stay first.
  ppr = first_child(p, W_URI, "pPr");
  if (ppr) xmlAddNextSibling(ppr, run);
  else if (p->children) xmlAddPrevSibling(p->children, run);
  else xmlAddChild(p, run);
  return true;
}

namespace {

// Paragraphs in document order; a paragraph before what it holds (text
// boxes). The second branch of an mc:AlternateContent is skipped.
template <class Fn>
void each_paragraph(xmlNode* node, Fn& fn) {
  if (has_name(node, MC_URI, "Fallback")) return;
  if (is_w(node, "p")) fn(node);
  // A paragraph's properties hold no paragraph; the children are collected
  // first, as labelling adds to the paragraph.
  std::vector<xmlNode*> kids;
  for (xmlNode* c = node->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE && !is_w(c, "pPr")) kids.push_back(c);
  for (xmlNode* c : kids) each_paragraph(c, fn);
}

}  // namespace

// One labeller serves all the elements, so lists run on from one to the next. Dividing a body over
// several calls would start every list anew.
size_t write_list_labels(const std::vector<xmlNode*>& body_children, const ListNumbering& numbering) {
  if (numbering.empty()) return 0;
  ListLabeller labeller(numbering);
  size_t count = 0;
  auto fn = [&](xmlNode* p) {
    if (labeller.label(p)) ++count;
  };
  for (xmlNode* e : body_children) each_paragraph(e, fn);
  return count;
}

}  // namespace larkspan::opc
