// The value fragment of an answer or analysis tag line: the line's paragraph
// less its tag, formulas, pictures and run formatting kept.
#include <gtest/gtest.h>

#include "larkspan/opc/tag_line_fragment.h"
#include "split_test_util.h"

namespace larkspan::opc {
namespace {

using splittest::parse_body;

// The expected fragments are compared as whole strings, so these declarations must stand in the
// order the fragment carries them: m before w here, and a, pic, r, w, wp for a picture.
const std::string kW = std::string(" xmlns:w=\"") + std::string(W_URI) + "\"";
// Built from kW, so it must stay below it: objects at namespace scope in one file are initialised
// in the order of their definitions.
const std::string kWM = std::string(" xmlns:m=\"") + std::string(M_URI) + "\"" + kW;
const std::string kFormula = "<m:oMath><m:r><m:t>x=2</m:t></m:r></m:oMath>";
// The blip element is written with a space before "/>", as the expected fragments have it. That
// lets one constant serve as input and as expected output, while an input such as <w:b/> comes
// back as <w:b />.
const std::string kPicture =
    "<w:r><w:drawing><wp:inline><a:graphic><a:graphicData><pic:pic><pic:blipFill><a:blip r:embed=\"rId7\" />"
    "</pic:blipFill></pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r>";

// Gives one declaration with its leading space, so results can be chained directly behind "<w:p".
std::string decl(const char* prefix, std::string_view uri) {
  return std::string(" xmlns:") + prefix + "=\"" + std::string(uri) + "\"";
}
// Entries 5, 6 and 7 of OOXML_NAMESPACES are taken by position for wp, a and pic. Reordering that
// table would change what the picture cases expect.
const std::string kPictureDecls = decl("a", OOXML_NAMESPACES[6].uri) + decl("pic", OOXML_NAMESPACES[7].uri) +
                                  decl("r", R_URI) + decl("w", W_URI) + decl("wp", OOXML_NAMESPACES[5].uri);

// Each case parses one paragraph, cuts it at its tag and compares both flags and the serialised
// rest.
TEST(TagLineFragment, ParagraphLessItsTag) {
  struct Case {
    const char* what;
    std::string paragraph;
    // Decides about content in front of the tag: with true "(1)【答案】甲" gives "(1)甲", with false
    // "见上", a formula and "【解析】略" give just "略".
    bool keep_before;
    std::string fragment;  // "" when nothing is left
    // Set when the cut removes a formula that stood before the tag; plain text lost the same way
    // is covered by that case too, but no case expects the flag for text alone.
    bool dropped_media;
    // Tells two empty results apart: a tag followed by blanks and a tab is found but has no value,
    // while a tag inside a text box does not count as found.
    bool found = true;
  };
  // Blanks directly behind the tag go, even from the next run: "  由此" becomes "由此". Once a formula
  // or picture has come between, a blank is part of the value and stays, as in " 如图". Runs emptied
  // by the cut disappear along with their formatting.
  const std::vector<Case> cases = {
      {"text after the tag in the same run", "<w:p><w:r><w:t>【解析】略</w:t></w:r></w:p>", false,
       "<w:p" + kW + "><w:r><w:t>略</w:t></w:r></w:p>", false},
      {"formulas between text runs, paragraph and run properties kept",
       "<w:p><w:pPr><w:jc w:val=\"center\"/></w:pPr><w:r><w:rPr><w:b/></w:rPr><w:t>【解析】由</w:t></w:r>" +
           kFormula + "<w:r><w:t>可得。</w:t></w:r></w:p>",
       false,
       "<w:p" + kWM + "><w:pPr><w:jc w:val=\"center\" /></w:pPr><w:r><w:rPr><w:b /></w:rPr><w:t>由</w:t></w:r>" +
           kFormula + "<w:r><w:t>可得。</w:t></w:r></w:p>",
       false},
      {"the tag split over runs, blanks after it in the next run",
       "<w:p><w:r><w:t>【解</w:t></w:r><w:r><w:t>析】</w:t></w:r><w:r><w:t xml:space=\"preserve\">  由此</w:t></w:r></w:p>",
       false, "<w:p" + kW + "><w:r><w:t xml:space=\"preserve\">由此</w:t></w:r></w:p>", false},
      {"only a formula after the tag", "<w:p><w:r><w:t>【答案】</w:t></w:r>" + kFormula + "</w:p>", false,
       "<w:p" + kWM + ">" + kFormula + "</w:p>", false},
      {"a formula first, then a blank run and text",
       "<w:p><w:r><w:t>【解析】</w:t></w:r>" + kFormula +
           "<w:r><w:t xml:space=\"preserve\"> </w:t></w:r><w:r><w:t>是无理数。</w:t></w:r></w:p>",
       false,
       "<w:p" + kWM + ">" + kFormula +
           "<w:r><w:t xml:space=\"preserve\"> </w:t></w:r><w:r><w:t>是无理数。</w:t></w:r></w:p>",
       false},
      {"the tag split over runs, then a formula and text",
       "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t>【解</w:t></w:r><w:r><w:t>析】</w:t></w:r>" + kFormula +
           "<w:r><w:t>是无理数。</w:t></w:r></w:p>",
       false, "<w:p" + kWM + ">" + kFormula + "<w:r><w:t>是无理数。</w:t></w:r></w:p>", false},
      {"a blank inside the tag's run, then a formula",
       "<w:p><w:r><w:t xml:space=\"preserve\">【答案】 </w:t></w:r>" + kFormula + "<w:r><w:t>，故选 A</w:t></w:r></w:p>",
       false, "<w:p" + kWM + ">" + kFormula + "<w:r><w:t>，故选 A</w:t></w:r></w:p>", false},
      {"a formula last", "<w:p><w:r><w:t>【答案】否，</w:t></w:r>" + kFormula + "</w:p>", false,
       "<w:p" + kWM + "><w:r><w:t>否，</w:t></w:r>" + kFormula + "</w:p>", false},
      {"a picture between words",
       "<w:p><w:r><w:t>【解析】由图</w:t></w:r>" + kPicture + "<w:r><w:t>可知</w:t></w:r></w:p>", false,
       "<w:p" + kPictureDecls + "><w:r><w:t>由图</w:t></w:r>" + kPicture + "<w:r><w:t>可知</w:t></w:r></w:p>",
       false},
      {"a picture right after the tag, then text",
       "<w:p><w:r><w:t>【解析】</w:t></w:r>" + kPicture + "<w:r><w:t xml:space=\"preserve\"> 如图</w:t></w:r></w:p>",
       false,
       "<w:p" + kPictureDecls + ">" + kPicture + "<w:r><w:t xml:space=\"preserve\"> 如图</w:t></w:r></w:p>",
       false},
      {"a picture after the tag", "<w:p><w:r><w:t xml:space=\"preserve\">【答案】 </w:t></w:r>" + kPicture + "</w:p>",
       false, "<w:p" + kPictureDecls + ">" + kPicture + "</w:p>", false},
      {"text and a formula before the tag go with it",
       "<w:p><w:r><w:t>见上</w:t></w:r>" + kFormula + "<w:r><w:t>【解析】略</w:t></w:r></w:p>", false,
       "<w:p" + kW + "><w:r><w:t>略</w:t></w:r></w:p>", true},
      {"a sub-item number before the tag stays", "<w:p><w:r><w:t>(1)【答案】甲</w:t></w:r></w:p>", true,
       "<w:p" + kW + "><w:r><w:t>(1)甲</w:t></w:r></w:p>", false},
      {"nothing but blanks and a tab after the tag",
       "<w:p><w:r><w:t xml:space=\"preserve\">【答案】  </w:t><w:tab/></w:r></w:p>", false, "", false},
      {"the tag only inside a text box",
       "<w:p><w:r><w:pict><v:shape><v:textbox><w:txbxContent><w:p><w:r><w:t>【答案】A</w:t></w:r></w:p>"
       "</w:txbxContent></v:textbox></v:shape></w:pict></w:r></w:p>",
       false, "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The children are plain pointers into the document that body holds, so body has to outlive
    // the cut and the comparisons.
    auto body = parse_body({c.paragraph});
    // Stops the test here if parsing gave another number of elements, since children[0] is read
    // next.
    ASSERT_EQ(body.children.size(), 1u);
    TagLineCut cut = detail::tag_line_value_fragment(body.children[0], c.keep_before);
    EXPECT_EQ(cut.dropped_media, c.dropped_media);
    EXPECT_EQ(cut.tag_found, c.found);
    EXPECT_EQ(cut.fragment, c.fragment);
  }
  // The source element is left as it was.
  auto body = parse_body({"<w:p><w:r><w:t>【解析】略</w:t></w:r></w:p>"});
  // Comparing serialised text from before and after the call would show a run trimmed or removed
  // in the source tree.
  std::string before = serialize_element(body.children[0]);
  detail::tag_line_value_fragment(body.children[0], false);
  EXPECT_EQ(serialize_element(body.children[0]), before);
  // Not a paragraph: no fragment.
  auto table = parse_body({"<w:tbl><w:tr><w:tc><w:p><w:r><w:t>【答案】A</w:t></w:r></w:p></w:tc></w:tr></w:tbl>"});
  // The tag sits in a paragraph inside a cell, and the cut does not descend into the table to find
  // it.
  EXPECT_EQ(detail::tag_line_value_fragment(table.children[0], false).fragment, "");
}

}  // namespace
}  // namespace larkspan::opc
