#include "larkspan/opc/content_marks.h"

#include "larkspan/common/regex.h"

namespace larkspan::opc {

std::vector<std::string> formula_marks(std::string_view fragment) {
  std::vector<std::string> out;
  if (fragment.find("<m:oMath") == std::string_view::npos) return out;
  // Fragments are stored in the one fragment form (xml.h), with the
  // registry's prefixes: the formulas are read from that text by pattern,
  // which costs far less than a parse of every fragment.
  static const Regex formula(R"re(<m:oMath\b[^>]*>.*?</m:oMath>)re", Regex::DOTALL);
  static const Regex props(R"re(<(w:rPr|m:rPr|m:ctrlPr)\b[^>]*/>|<(w:rPr|m:rPr|m:ctrlPr)\b[^>]*>.*?</\2>)re",
                           Regex::DOTALL);
  static const Regex empty_object_props(R"re(<m:(\w+Pr)\s*/>|<m:(\w+Pr)>\s*</m:\2>)re");
  for (const Match& m : formula.find_all(fragment)) {
    std::string mark = props.sub("", m.group(0));
    out.push_back(mark.find("Pr") == std::string::npos ? std::move(mark) : empty_object_props.sub("", mark));
  }
  return out;
}

}  // namespace larkspan::opc
