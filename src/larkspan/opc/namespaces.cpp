/*
 * Maps namespace prefixes to URIs and back through the constant table OOXML_NAMESPACES, and writes
 * the declarations a piece of XML needs. The usual path is to detect the prefixes in a text,
 * resolve them to pairs and build the xmlns attributes from those. Separate helpers wrap a body in
 * a document root that declares the whole table and rewrite strict namespace names as transitional
 * ones.
 */
#include "larkspan/opc/namespaces.h"

#include <algorithm>

#include "larkspan/common/regex.h"
#include "larkspan/common/unicode.h"

namespace larkspan::opc {

namespace {

// The XML standard binds this URI to the prefix xml without a declaration, so serializer_prefix
// answers it before it searches the table.
constexpr std::string_view kXmlUri = "http://www.w3.org/XML/1998/namespace";

const Regex& re_declaration() {
  static const Regex re(R"re(xmlns:(\w[\w.-]*)\s*=\s*"[^"]*")re");
  return re;
}
// A prefix counts after '<' or white space, which covers element and attribute names. Words in
// running text such as " a:b" match too; detect_ns_prefixes_from_xml filters out those the table
// does not hold.
const Regex& re_qualified_name() {
  static const Regex re(R"re([<\s]([\w][\w.-]*):[\w])re");
  return re;
}
// These attributes name prefixes inside their values, where the pattern for qualified names can
// miss them, yet such prefixes must be declared as well.
const Regex& re_compat_list() {
  static const Regex re(R"re((?:Requires|mc:Ignorable)\s*=\s*"([^"]*)")re");
  return re;
}

// Splits at runs of Unicode white space (the str.split() rule).
std::vector<std::string> split_words(std::string_view s) {
  std::vector<std::string> out;
  std::u32string cur;
  for (char32_t cp : unicode::to_u32(s)) {
    if (unicode::is_space(cp)) {
      if (!cur.empty()) out.push_back(unicode::from_u32(cur));
      cur.clear();
    } else {
      cur.push_back(cp);
    }
  }
  // The last word has no white space after it to push it out.
  if (!cur.empty()) out.push_back(unicode::from_u32(cur));
  return out;
}

template <class Seq>
NsPairs resolve_impl(const Seq& prefixes) {
  NsPairs out;
  for (const auto& p : prefixes) {
    if (p.empty()) continue;
    auto uri = ooxml_uri(p);
    if (!uri) continue;
    // Searching the result, rather than collecting in a set, keeps the order in which the prefixes
    // were given.
    bool seen = std::any_of(out.begin(), out.end(), [&](const auto& e) { return e.first == p; });
    if (!seen) out.emplace_back(std::string(p), std::string(*uri));
  }
  return out;
}

}  // namespace

std::optional<std::string_view> ooxml_uri(std::string_view prefix) {
  for (const auto& e : OOXML_NAMESPACES)
    if (e.prefix == prefix) return e.uri;
  return std::nullopt;
}

std::optional<std::string_view> serializer_prefix(std::string_view uri) {
  if (uri == kXmlUri) return std::string_view("xml");
  for (const auto& e : OOXML_NAMESPACES)
    if (e.uri == uri) return e.prefix;
  return std::nullopt;
}

void register_ns_for_et(const std::vector<std::string>& prefixes) {
  // Every registry pair is in the table from the start (serializer_prefix reads
  // the constant registry), so installing one again changes nothing; entries
  // that are empty or unknown are skipped without notice.
  (void)prefixes;
}

// Collects candidates from three patterns, then keeps those the table knows. A prefix that the
// text declares with a URI of its own is thus dropped if it is not in the table.
std::set<std::string> detect_ns_prefixes_from_xml(std::string_view xml_string) {
  std::set<std::string> found;
  for (const auto& m : re_declaration().find_all(xml_string)) found.insert(m.str(1));
  for (const auto& m : re_qualified_name().find_all(xml_string)) found.insert(m.str(1));
  for (const auto& m : re_compat_list().find_all(xml_string))
    for (auto& w : split_words(m.group(1)))
      if (ooxml_uri(w)) found.insert(std::move(w));
  std::set<std::string> out;
  for (const auto& p : found)
    if (!p.empty() && ooxml_uri(p)) out.insert(p);
  return out;
}

NsPairs resolve_ns_map(const std::vector<std::string>& prefixes) { return resolve_impl(prefixes); }
NsPairs resolve_ns_map(const std::set<std::string>& prefixes) { return resolve_impl(prefixes); }

// Sorting by prefix makes the text independent of the order of the pairs. Duplicates are not
// removed and URIs are not escaped, so the pairs must be unique and fit for a quoted attribute;
// resolve_ns_map gives each prefix once.
std::string build_xmlns_declarations(const NsPairs& ns_map) {
  NsPairs sorted = ns_map;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i) out += "\n            ";
    out += "xmlns:";
    out += sorted[i].first;
    out += "=\"";
    out += sorted[i].second;
    out += "\"";
  }
  return out;
}

std::string build_xmlns_declarations(const std::vector<std::string>& prefixes) {
  return build_xmlns_declarations(resolve_ns_map(prefixes));
}
std::string build_xmlns_declarations(const std::set<std::string>& prefixes) {
  return build_xmlns_declarations(resolve_ns_map(prefixes));
}

// The body is inserted as it stands and must be well-formed. The whole table is declared because
// each prefix listed in mc:Ignorable needs a declaration in scope.
std::string build_document_root_xml(std::string_view body_xml) {
  NsPairs all;
  std::vector<std::string> ignorable;
  for (const auto& e : OOXML_NAMESPACES) {
    all.emplace_back(std::string(e.prefix), std::string(e.uri));
    if (std::find(CORE_PREFIXES.begin(), CORE_PREFIXES.end(), e.prefix) == CORE_PREFIXES.end())
      ignorable.emplace_back(e.prefix);
  }
  std::sort(ignorable.begin(), ignorable.end());
  std::string out = "<w:document ";
  out += build_xmlns_declarations(all);
  out += " mc:Ignorable=\"";
  for (size_t i = 0; i < ignorable.size(); ++i) {
    if (i) out += ' ';
    out += ignorable[i];
  }
  out += "\">\n";
  out += body_xml;
  out += "\n</w:document>";
  return out;
}

// Replaces plain substrings wherever they occur, not only in declarations. Returns false when the
// text is unchanged.
bool to_transitional_names(std::string& xml) {
  if (xml.find("http://purl.oclc.org/ooxml/") == std::string::npos) return false;
  bool changed = false;
  // Entries apply in table order, so a strict name that begins another one has to come after the
  // longer one.
  for (const NameMapping& e : STRICT_NAMESPACES) {
    // The search goes on behind the inserted name, so replaced text is not scanned again for the
    // same entry.
    for (size_t at = xml.find(e.strict); at != std::string::npos;
         at = xml.find(e.strict, at + e.transitional.size())) {
      xml.replace(at, e.strict.size(), e.transitional);
      changed = true;
    }
  }
  return changed;
}

}  // namespace larkspan::opc
