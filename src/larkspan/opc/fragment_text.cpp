#include "larkspan/opc/fragment_text.h"

#include "larkspan/common/regex.h"
#include "larkspan/common/unicode.h"
#include "larkspan/opc/fragment.h"

namespace larkspan::opc {
namespace {

const Regex& re_wt_tag() {
  static const Regex re(R"re(<w:t\b[^>]*>(.*?)</w:t>)re", Regex::DOTALL);
  return re;
}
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
  std::string joined;
  for (const Match& m : re_wt_tag().find_all(opc_str)) joined += m.group(1);
  std::string text = unicode::strip(joined);
  text = re_whitespace().sub(" ", text);
  text = re_multi_newline().sub("\n\n", text);
  return text;
}

}  // namespace larkspan::opc
