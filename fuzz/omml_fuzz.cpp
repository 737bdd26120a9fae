// libFuzzer target: arbitrary text as an Office Math fragment. The converter
// never throws, and what it gives is either "" or one well-formed math
// element in the MathML namespace.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "larkspan/opc/omml.h"
#include "larkspan/opc/xml.h"

using namespace larkspan::opc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses inline or display math; the rest is the fragment.
  bool display = data[0] & 1;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string math = omml_to_mathml(text, display);
  if (math.empty()) return 0;
  try {
    XmlDocument doc = XmlDocument::parse(math);
    const xmlNode* root = doc.root();
    if (!root || local_name(root) != "math" || ns_uri(root) != kMathmlNs) std::abort();
  } catch (const XmlParseError&) {
    std::abort();  // the page would show a broken formula
  }
  return 0;
}
