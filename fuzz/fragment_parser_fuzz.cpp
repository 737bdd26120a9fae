// libFuzzer target: arbitrary text as a content fragment. Checks that the
// readers never fail and that the fragment form is stable: a fragment that
// parses serialises, parses back and serialises to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "larkspan/opc/descriptors.h"
#include "larkspan/opc/fragment.h"
#include "larkspan/opc/namespaces.h"
#include "larkspan/opc/xml.h"

using namespace larkspan::opc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)opc_to_text(text);
  (void)detect_ns_prefixes_from_xml(text);
  try {
    XmlDocument doc = parse_fragment(text);
    auto kids = element_children(doc.root());
    std::string once = elements_to_xml(kids);
    for (xmlNode* e : kids) {
      (void)get_paragraph_text(e);
      (void)has_image_element(e);
    }
    (void)build_descriptors(kids);
    // The serialised form declares its own namespaces: it parses with no help.
    XmlDocument back = parse_fragment(once, {});
    std::string twice = elements_to_xml(element_children(back.root()));
    if (once != twice) std::abort();
  } catch (const XmlParseError&) {
  }
  return 0;
}
