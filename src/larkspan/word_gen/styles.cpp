/*
 * Finds the style ids a document body uses and splices plain definitions for the undefined ones
 * into the styles XML. define_missing_styles drives the work: it collects the defined ids, walks
 * the result of referenced_styles and inserts what definition builds. Both parts are searched as
 * text with regexes, so ids stay XML-escaped from reference to definition.
 */
#include "larkspan/word_gen/styles.h"

#include <set>

#include "larkspan/common/regex.h"

namespace larkspan::word_gen {

namespace {

const Regex& reference_re() {
  static const Regex re(R"re(<w:(pStyle|rStyle|tblStyle)\b[^>]*?\bw:val="([^"]*)")re");
  return re;
}

const Regex& definition_re() {
  // The word boundary after "style" keeps the <w:styles> root from matching; any namespace prefix,
  // or none, is accepted.
  static const Regex re(R"re(<(?:\w+:)?style\b[^>]*?\b(?:\w+:)?styleId="([^"]*)")re");
  return re;
}

std::string border(const char* side) {
  return std::string("<w:") + side + " w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"000000\"/>";
}

std::string definition(const StyleRef& s, bool have_normal) {
  std::string out = "<w:style w:type=\"" + s.type + "\" w:customStyle=\"1\" w:styleId=\"" + s.id + "\">" +
                    "<w:name w:val=\"" + s.id + "\"/>";
  if (s.type == "paragraph" && have_normal) out += "<w:basedOn w:val=\"Normal\"/>";
  if (s.type == "table") {
    out += "<w:tblPr><w:tblBorders>" + border("top") + border("left") + border("bottom") + border("right") +
           border("insideH") + border("insideV") +
           "</w:tblBorders><w:tblCellMar><w:left w:w=\"108\" w:type=\"dxa\"/><w:right w:w=\"108\" "
           "w:type=\"dxa\"/></w:tblCellMar></w:tblPr>";
  }
  return out + "</w:style>";
}

}  // namespace

std::vector<StyleRef> referenced_styles(std::string_view document_xml) {
  std::vector<StyleRef> out;
  std::set<std::string> seen;
  for (const Match& m : reference_re().find_all(document_xml)) {
    std::string id(m.group(2));
    // The first use fixes the type, since ids are compared without it.
    if (id.empty() || !seen.insert(id).second) continue;
    std::string_view kind = m.group(1);
    out.push_back({kind == "pStyle" ? "paragraph" : kind == "rStyle" ? "character" : "table", id});
  }
  return out;
}

std::string define_missing_styles(std::string_view styles_xml, std::string_view document_xml) {
  static const std::string kEnd = "</w:styles>";
  size_t end = styles_xml.rfind(kEnd);
  if (end == std::string_view::npos) return std::string(styles_xml);
  std::set<std::string> defined;
  for (const Match& m : definition_re().find_all(styles_xml)) defined.insert(std::string(m.group(1)));
  // Read before anything is added, so a missing Normal that gets defined here is not based on
  // itself.
  bool have_normal = defined.count("Normal") > 0;
  std::string added;
  // With Normal defined and a body using Normal, Table, Compact, Table, this adds Table, then
  // Compact.
  for (const StyleRef& s : referenced_styles(document_xml))
    if (!defined.count(s.id)) added += "  " + definition(s, have_normal) + "\n";
  if (added.empty()) return std::string(styles_xml);
  std::string out;
  out.reserve(styles_xml.size() + added.size());
  out.append(styles_xml.substr(0, end));
  out += added;
  out.append(styles_xml.substr(end));
  return out;
}

}  // namespace larkspan::word_gen
