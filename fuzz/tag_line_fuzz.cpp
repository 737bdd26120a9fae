// libFuzzer target: arbitrary text as body elements whose answer or analysis
// tag line is cut. The source element is left unchanged, a cut without the
// tag gives no fragment, and a fragment parses on its own (it is stored and
// parsed again when the question is shown).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "larkspan/opc/fragment.h"
#include "larkspan/opc/tag_line_fragment.h"
#include "larkspan/opc/xml.h"

using namespace larkspan::opc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses whether the text before the tag is kept.
  bool keep_before = data[0] & 1;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  XmlDocument doc;
  try {
    doc = parse_fragment(text);
  } catch (const XmlParseError&) {
    return 0;
  }
  for (xmlNode* elem : element_children(doc.root())) {
    std::string before = serialize_element(elem);
    TagLineCut cut = detail::tag_line_value_fragment(elem, keep_before);
    if (serialize_element(elem) != before) std::abort();
    if (cut.fragment.empty()) continue;
    if (!cut.tag_found) std::abort();
    try {
      XmlDocument back = parse_fragment(cut.fragment, {});
      if (element_children(back.root()).size() != 1) std::abort();
    } catch (const XmlParseError&) {
      std::abort();
    }
  }
  return 0;
}
