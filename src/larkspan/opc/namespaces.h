// The namespace registry: the one table of Office Open XML prefixes and
// namespace names in the system, and the few operations that read it.
//
// Contract for every reader and writer of WordprocessingML:
// - OOXML_NAMESPACES (25 entries) is the single source of namespace names;
//   NSMAP holds 17 of them in its own order. Both are compile-time constants
//   (no initialisation order to worry about); a build in which NSMAP names a
//   prefix that OOXML_NAMESPACES lacks does not compile.
// - The serialiser's prefix table (used by the one fragment serialiser in
//   larkspan/opc/xml.h) maps each of the 25 namespace names to its prefix
//   here, always: every serialised fragment and document writes `w:`, `m:`,
//   `r:`, `a:`, `wp:` ... for these namespaces, never generated prefixes.
//   The stored format relies on these literal prefixes (`w:t`, `r:embed`).
// - The `xml` prefix (xml:space) is known to the serialiser and never declared.
// - Everything here is immutable and safe to use from any thread.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace larkspan::opc {

struct NsEntry {
  std::string_view prefix;
  std::string_view uri;
};

// Prefix -> namespace name, in the registry's order.
inline constexpr std::array<NsEntry, 25> OOXML_NAMESPACES = {{
    {"w", "http://schemas.openxmlformats.org/wordprocessingml/2006/main"},
    {"r", "http://schemas.openxmlformats.org/officeDocument/2006/relationships"},
    {"pr", "http://schemas.openxmlformats.org/package/2006/relationships"},
    {"m", "http://schemas.openxmlformats.org/officeDocument/2006/math"},
    {"mc", "http://schemas.openxmlformats.org/markup-compatibility/2006"},
    {"wp", "http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing"},
    {"a", "http://schemas.openxmlformats.org/drawingml/2006/main"},
    {"pic", "http://schemas.openxmlformats.org/drawingml/2006/picture"},
    {"wpg", "http://schemas.microsoft.com/office/word/2010/wordprocessingGroup"},
    {"wps", "http://schemas.microsoft.com/office/word/2010/wordprocessingShape"},
    {"w14", "http://schemas.microsoft.com/office/word/2010/wordml"},
    {"w15", "http://schemas.microsoft.com/office/word/2012/wordml"},
    {"w16", "http://schemas.microsoft.com/office/word/2018/wordml"},
    {"wne", "http://schemas.microsoft.com/office/word/2006/wordml"},
    {"wpc", "http://schemas.microsoft.com/office/word/2010/wordprocessingCanvas"},
    {"wpi", "http://schemas.microsoft.com/office/word/2010/wordprocessingInk"},
    {"wpsCustomData", "http://www.wps.cn/officeDocument/2013/wpsCustomData"},
    {"v", "urn:schemas-microsoft-com:vml"},
    {"o", "urn:schemas-microsoft-com:office:office"},
    {"w10", "urn:schemas-microsoft-com:office:word"},
    {"sl", "http://schemas.openxmlformats.org/schemaLibrary/2006/main"},
    {"pkg", "http://schemas.microsoft.com/office/2006/xmlPackage"},
    {"ct", "http://schemas.openxmlformats.org/package/2006/content-types"},
    {"wp14", "http://schemas.microsoft.com/office/word/2010/wordprocessingDrawing"},
    {"a14", "http://schemas.microsoft.com/office/drawing/2010/main"},
}};

// The 17 prefixes that element lookups use, in this order, with the same names.
inline constexpr std::array<NsEntry, 17> NSMAP = {{
    {"w", OOXML_NAMESPACES[0].uri},   {"r", OOXML_NAMESPACES[1].uri},
    {"pr", OOXML_NAMESPACES[2].uri},  {"wp", OOXML_NAMESPACES[5].uri},
    {"a", OOXML_NAMESPACES[6].uri},   {"pic", OOXML_NAMESPACES[7].uri},
    {"mc", OOXML_NAMESPACES[4].uri},  {"pkg", OOXML_NAMESPACES[21].uri},
    {"w14", OOXML_NAMESPACES[10].uri}, {"w15", OOXML_NAMESPACES[11].uri},
    {"w16", OOXML_NAMESPACES[12].uri}, {"wpc", OOXML_NAMESPACES[14].uri},
    {"wpi", OOXML_NAMESPACES[15].uri}, {"wpg", OOXML_NAMESPACES[8].uri},
    {"wps", OOXML_NAMESPACES[9].uri}, {"v", OOXML_NAMESPACES[17].uri},
    {"o", OOXML_NAMESPACES[18].uri},
}};

namespace detail {
constexpr bool nsmap_within_registry() {
  for (const auto& n : NSMAP) {
    bool found = false;
    for (const auto& o : OOXML_NAMESPACES)
      if (o.prefix == n.prefix && o.uri == n.uri) found = true;
    if (!found) return false;
  }
  return true;
}
}  // namespace detail
static_assert(detail::nsmap_within_registry(),
              "NSMAP contains keys not in OOXML_NAMESPACES: every NSMAP prefix must be a "
              "registry prefix with the same namespace name");

// Namespace names of the prefixes used most (same texts as the tables).
inline constexpr std::string_view W_URI = OOXML_NAMESPACES[0].uri;
inline constexpr std::string_view R_URI = OOXML_NAMESPACES[1].uri;
inline constexpr std::string_view PR_URI = OOXML_NAMESPACES[2].uri;
inline constexpr std::string_view M_URI = OOXML_NAMESPACES[3].uri;  // Office Math
inline constexpr std::string_view MC_URI = OOXML_NAMESPACES[4].uri;
inline constexpr std::string_view PKG_URI = OOXML_NAMESPACES[21].uri;

// Clark prefixes: "{" + namespace name + "}". W + "body" names w:body.
inline constexpr std::string_view W =
    "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}";
inline constexpr std::string_view PKG = "{http://schemas.microsoft.com/office/2006/xmlPackage}";

// The prefixes that a generated document root does not mark as ignorable.
inline constexpr std::array<std::string_view, 3> CORE_PREFIXES = {"m", "w", "r"};

// Strict Office Open XML names -> the transitional names of the same
// vocabularies (the Strict relationship-type names begin with the Strict
// relationships name, so they map with it).
struct NameMapping {
  std::string_view strict;
  std::string_view transitional;
};
inline constexpr std::array<NameMapping, 9> STRICT_NAMESPACES = {{
    {"http://purl.oclc.org/ooxml/wordprocessingml/main", OOXML_NAMESPACES[0].uri},
    {"http://purl.oclc.org/ooxml/officeDocument/relationships", OOXML_NAMESPACES[1].uri},
    {"http://purl.oclc.org/ooxml/officeDocument/math", OOXML_NAMESPACES[3].uri},
    {"http://purl.oclc.org/ooxml/drawingml/wordprocessingDrawing", OOXML_NAMESPACES[5].uri},
    {"http://purl.oclc.org/ooxml/drawingml/main", OOXML_NAMESPACES[6].uri},
    {"http://purl.oclc.org/ooxml/drawingml/picture", OOXML_NAMESPACES[7].uri},
    {"http://purl.oclc.org/ooxml/schemaLibrary/main", OOXML_NAMESPACES[20].uri},
    {"http://purl.oclc.org/ooxml/officeDocument/sharedTypes",
     "http://schemas.openxmlformats.org/officeDocument/2006/sharedTypes"},
    {"http://purl.oclc.org/ooxml/drawingml/chart", "http://schemas.openxmlformats.org/drawingml/2006/chart"},
}};

// Rewrites every Strict name of STRICT_NAMESPACES in the text (a part of a
// Strict package: its declarations and relationship types) to its
// transitional name, so that a Strict document reads as an ordinary one.
// Returns whether anything was rewritten; a text without Strict names is
// left untouched.
bool to_transitional_names(std::string& xml);

// Prefix -> namespace name from OOXML_NAMESPACES; no value for any other text.
std::optional<std::string_view> ooxml_uri(std::string_view prefix);

// The serialiser's prefix table: namespace name -> prefix. Holds the 25
// registry pairs plus the `xml` namespace; no value for any other name.
std::optional<std::string_view> serializer_prefix(std::string_view uri);

// Installs (prefix, name) in the serialiser's prefix table for every entry that
// is non-empty and a registry prefix; skips every other entry without notice.
// The table already holds all 25 registry pairs, so this never changes what is
// written; it exists for callers that state which prefixes they rely on.
void register_ns_for_et(const std::vector<std::string>& prefixes);

// Prefixes of the registry found in any XML text (well-formed or not): declared
// (xmlns:p="..."), used in qualified names after '<' or white space, or listed
// in a Requires / mc:Ignorable value. Never fails; never returns "" or a
// prefix outside the registry.
std::set<std::string> detect_ns_prefixes_from_xml(std::string_view xml_string);

// Ordered prefix -> name pairs. Used for results of resolve_ns_map and for a
// caller's own map handed to build_xmlns_declarations.
using NsPairs = std::vector<std::pair<std::string, std::string>>;

// The non-empty registry prefixes of `prefixes`, in the order given, with their
// names (a repeated prefix appears once, at its first place).
NsPairs resolve_ns_map(const std::vector<std::string>& prefixes);
NsPairs resolve_ns_map(const std::set<std::string>& prefixes);

// Namespace declarations for a root start tag: for each prefix in ascending
// code-point order, xmlns:<prefix>="<name>", joined by "\n" + 12 blanks.
// Prefixes go through resolve_ns_map (unknown ones drop out); an NsPairs map
// is written unchanged (no lookup, no escaping). No entries give "".
std::string build_xmlns_declarations(const std::vector<std::string>& prefixes);
std::string build_xmlns_declarations(const std::set<std::string>& prefixes);
std::string build_xmlns_declarations(const NsPairs& ns_map);

// The complete w:document element around one w:body text (not parsed), with
// all 25 namespaces declared and every non-core prefix in mc:Ignorable:
//   "<w:document " + decls + " mc:Ignorable=\"a a14 ... wpsCustomData\">\n"
//   + body_xml + "\n</w:document>"
// No XML declaration.
std::string build_document_root_xml(std::string_view body_xml);

}  // namespace larkspan::opc
