#include "larkspan/opc/fragment_text.h"

#include "larkspan/common/regex.h"
#include "larkspan/common/unicode.h"
#include "larkspan/opc/fragment.h"
#include "larkspan/opc/readable_markup.h"

namespace larkspan::opc {
namespace {

const Regex& re_whitespace() {
  static const Regex re("[ \t]+");
  return re;
}
const Regex& re_multi_newline() {
  static const Regex re("\n{3,}");
  return re;
}

}  // namespace

std::vector<std::string> extract_rids_from_opc(std::string_view opc_xml) {
  return opc::fragment_relationship_ids(opc_xml);
}

std::string extract_opc_text(std::string_view opc_str) {
  if (opc_str.empty()) return {};
  // Text, tabs, breaks and paragraph ends in document order: a tab reads as a
  // blank, a break as a line feed, the end of a paragraph as a line feed (a
  // blank inside a table cell), so that words of separate lines and cells
  // stay apart.
  static const Regex token(
      R"re(<w:t(?:\s[^>]*[^/>])?>(.*?)</w:t>|<w:(?:tab|ptab)\b[^>]*>|<w:(?:br|cr)\b[^>]*>|</w:p>|<w:tc\b[^>]*>|</w:tc>)re",
      Regex::DOTALL);
  std::string storage;
  const std::string_view readable = readable_markup(opc_str, storage);
  std::string joined;
  int cell_depth = 0;
  for (const Match& m : token.find_all(readable)) {
    std::string_view s = m.group(0);
    if (m.matched(1)) {
      joined += m.group(1);
    } else if (s.rfind("<w:tc", 0) == 0) {
      if (s.find("/>") == std::string_view::npos) ++cell_depth;
    } else if (s == "</w:tc>") {
      if (cell_depth > 0) --cell_depth;
    } else if (s == "</w:p>") {
      if (!joined.empty()) joined += cell_depth > 0 ? ' ' : '\n';
    } else if (s.rfind("<w:br", 0) == 0 || s.rfind("<w:cr", 0) == 0) {
      joined += '\n';
    } else {
      joined += ' ';
    }
  }
  std::string text = unicode::strip(joined);
  text = re_whitespace().sub(" ", text);
  static const Regex blanks_at_line_ends("[ \t]*\n[ \t]*");
  text = blanks_at_line_ends.sub("\n", text);
  text = re_multi_newline().sub("\n\n", text);
  return text;
}

}  // namespace larkspan::opc
