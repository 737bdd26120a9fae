/*
 * Prepares parsed question fragments by working on their element trees: a regex match on joined
 * w:t text decides how much of a leading number goes and at which element a stem is cut off.
 * Stripping the number and adding a label change the elements passed in, while the metadata cut
 * returns a list that shares its elements with the input, so later edits show through both.
 */
#include "larkspan/word_gen/cleanup.h"

#include "larkspan/common/regex.h"
#include "larkspan/common/strings.h"
#include "larkspan/common/unicode.h"
#include "larkspan/word_gen/elements.h"
#include "larkspan/word_gen/fragments.h"

namespace larkspan::word_gen {

const char* const kReStemNumberPrefix =
    R"(^(\s*(?:\d+\s*(?:[\.．:：](?!\d)|[、)）])\s*|题\s*\d+[\.．:\s]*|第\s*\d+\s*[题问答]\s*[\.．:\s]*)))";
const char* const kReMetadataTagStart = "^【(?:题型|知识点|答案|解析|自定义标签|难度|标签|类别|来源)】";

namespace {

// First w:t child of a run.
Element* first_t(Element& run) {
  for (auto& c : run.children) {
    if (c->tag == W_T) return c.get();
  }
  return nullptr;
}

}  // namespace

std::vector<ElementPtr>& detail::strip_stem_number(std::vector<ElementPtr>& stem_elements) {
  static const Regex re(kReStemNumberPrefix);
  if (stem_elements.empty()) return stem_elements;
  Element& first = *stem_elements.front();
  std::vector<Element*> runs;
  first.walk([&](Element& e) {
    if (e.tag == W_R) runs.push_back(&e);
  });
  if (runs.empty()) return stem_elements;
  // A number can be split over several runs, such as "1" and "2．", so the pattern is tried on the
  // runs' text joined together.
  std::string visible;
  for (Element* r : runs) {
    Element* t = first_t(*r);
    if (t && !t->text.empty()) visible += t->text;
  }
  auto m = re.match(visible);
  if (!m) return stem_elements;
  // The match end is a byte offset, but the trimming below counts characters: for "12．求" the 5
  // matched bytes become 3 characters.
  size_t prefix_len = unicode::length(visible.substr(0, m->end()));
  size_t removed = 0;
  for (Element* r : runs) {
    Element* t = first_t(*r);
    if (!t || t->text.empty()) continue;
    if (prefix_len <= removed) break;
    size_t remaining = prefix_len - removed;
    size_t len = unicode::length(t->text);
    // With runs "1" and "2．求" and a prefix of 3, the first run is emptied and counts 1, then the
    // second loses 2 characters and keeps "求". Emptied runs stay in the tree.
    if (len <= remaining) {
      removed += len;
      t->text.clear();
    } else {
      t->text = unicode::substr(t->text, remaining);
      removed += remaining;
      break;
    }
  }
  return stem_elements;
}

std::vector<ElementPtr> detail::strip_metadata_paragraphs(const std::vector<ElementPtr>& stem_elements) {
  static const Regex re(kReMetadataTagStart);
  for (size_t i = 0; i < stem_elements.size(); ++i) {
    std::string text;
    static_cast<const Element&>(*stem_elements[i]).walk([&](const Element& e) {
      if (e.tag == W_T) text += e.text;
    });
    // Everything from the tagged element on is dropped, whether or not later elements carry a tag;
    // a tag in the first element leaves an empty list.
    if (re.match(unicode::strip(text))) {
      return std::vector<ElementPtr>(stem_elements.begin(), stem_elements.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  return stem_elements;
}

Element& detail::prepend_label_to_p(Element& elem, const std::string& label, int font_size) {
  if (!str::ends_with(elem.tag, "}p")) return elem;
  size_t pos = 0;
  while (pos < elem.children.size() && elem.children[pos]->local_name() == "pPr") ++pos;
  auto r = new_element(W + "r");
  auto rpr = r->append(new_element(W + "rPr"));
  rpr->append(new_element(W + "b"));
  rpr->append(new_element(W + "bCs"));
  auto sz = rpr->append(new_element(W + "sz"));
  sz->set(W + "val", std::to_string(font_size));
  auto szcs = rpr->append(new_element(W + "szCs"));
  szcs->set(W + "val", std::to_string(font_size));
  auto t = r->append(new_element(W + "t"));
  t->set(XML_SPACE, "preserve");
  t->text = label;
  elem.children.insert(elem.children.begin() + static_cast<std::ptrdiff_t>(pos), r);
  return elem;
}

std::string detail::extract_text_from_opc(const std::string& opc_xml) {
  if (opc_xml.empty()) return "";
  std::string out;
  for (const auto& e : detail::extract_body_elements(opc_xml)) {
    static_cast<const Element&>(*e).walk([&](const Element& x) {
      // Trimming is per w:t, so "a " followed by "b" gives "ab".
      if (x.tag == W_T) out += unicode::strip(x.text);
    });
  }
  return out;
}

}  // namespace larkspan::word_gen
