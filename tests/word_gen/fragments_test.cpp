/*
 * Checks how stored XML fragments become body elements and how the image references inside them
 * are found and rewritten. Fragments arrive in several shapes (a bare paragraph, several roots, a
 * body, a document, flat OPC), and extract_body_elements reduces them to one flat list. The
 * reference tests then work on parsed trees: find_image_rids lists what needs media, and
 * clone_and_remap_rids makes a copy carrying the new ids. The last test parses the document
 * wrapper back and checks its fixed page section.
 */
#include <gtest/gtest.h>

#include "larkspan/common/errors.h"
#include "larkspan/word_gen/elements.h"
#include "larkspan/word_gen/fragments.h"
#include "larkspan/word_gen/ooxml_ns.h"
#include "support/temp_dir.h"
#include "docx_util.h"

namespace larkspan::word_gen {
namespace {

// Only the w declaration, for fragments that must parse without any being injected. kDecls adds
// the prefixes that the image tests use.
const std::string kW = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";
const std::string kDecls = kW +
                           " xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\""
                           " xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\""
                           " xmlns:v=\"urn:schemas-microsoft-com:vml\""
                           " xmlns:a14=\"http://schemas.microsoft.com/office/drawing/2010/main\"";

TEST(FragmentParsing, EmptyAndBlankGiveNothing) {
  // The last string ends in an ideographic space (U+3000), so blank covers more than ASCII
  // whitespace.
  for (const char* s : {"", "   ", "\n\t　"}) {
    EXPECT_EQ(parse_opc_fragment(s), nullptr) << s;
    EXPECT_TRUE(extract_body_elements(s).empty()) << s;
  }
}

TEST(FragmentParsing, ShapesOfStoredFragments) {
  // One paragraph without any declaration: the declarations are injected.
  auto undeclared = extract_body_elements("<w:p><w:r><w:t>题</w:t></w:r></w:p>");
  ASSERT_EQ(undeclared.size(), 1u);
  EXPECT_EQ(undeclared[0]->tag, W + "p");

  // Two paragraphs each with their own declarations: wrapped.
  auto two = extract_body_elements(testing::para("一") + testing::para("二"));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1]->children[0]->children[0]->text, "二");

  // A body with a paragraph, a table and section properties.
  auto body = extract_body_elements("<w:body " + kW + "><w:p/><w:tbl/><w:sectPr/></w:body>");
  // Three children go in and two come out: the section properties belong to the old document and
  // must not enter the new body.
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(body[1]->local_name(), "tbl");

  // Documents with and without a body.
  EXPECT_EQ(extract_body_elements("<w:document " + kW + "><w:body><w:p/></w:body></w:document>").size(), 1u);
  // A document without a body is returned as the single element itself, whereas one with an empty
  // body gives nothing.
  auto no_body = extract_body_elements("<w:document " + kW + "/>");
  ASSERT_EQ(no_body.size(), 1u);
  EXPECT_EQ(no_body[0]->local_name(), "document");
  EXPECT_TRUE(extract_body_elements("<w:document " + kW + "><w:body/></w:document>").empty());

  // Flat OPC: the children of every body, section properties left out.
  std::string flat = "<pkg:package xmlns:pkg=\"http://schemas.microsoft.com/office/2006/xmlPackage\" " + kW +
                     "><pkg:part><pkg:xmlData><w:document><w:body><w:p/><w:p/><w:sectPr/></w:body></w:document>"
                     "</pkg:xmlData></pkg:part></pkg:package>";
  EXPECT_EQ(extract_body_elements(flat).size(), 2u);

  // A wrapper fragment keeps a top-level sectPr.
  auto wrapped = extract_body_elements(testing::para("a") + "<w:sectPr " + kW + "/>");
  ASSERT_EQ(wrapped.size(), 2u);
  EXPECT_EQ(wrapped[1]->local_name(), "sectPr");
}

TEST(FragmentParsing, BadInputNeverCrashes) {
  EXPECT_TRUE(extract_body_elements("<w:p><w:r><w:t>未闭合</w:r></w:p>").empty());
  EXPECT_TRUE(extract_body_elements("不是 XML 10:30 <").empty());
  // The only > lies inside a quote that never closes, so the first tag has no end. This case
  // raises an error to the caller, while the malformed fragments above just give an empty list.
  EXPECT_THROW(extract_body_elements("<w:p w:val=\"open>"), ValueError);
}

TEST(FragmentParsing, InjectionGoesBeforeTheEndOfTheFirstTag) {
  // The > inside the quoted value does not end the tag. For a self-closing tag the text goes
  // before the slash, and input without a tag gets it at the front.
  EXPECT_EQ(inject_ns_into_root("<a x=\"1>2\">t</a>", " D"), "<a x=\"1>2\" D>t</a>");
  EXPECT_EQ(inject_ns_into_root("<a/>", " D"), "<a D/>");
  EXPECT_EQ(inject_ns_into_root("text", " D"), " Dtext");
}

TEST(ImageReferences, PassOrderAndMarkers) {
  std::string xml = "<w:p " + kDecls +
                    "><w:object w:progID=\"Equation.3\"/><a:blip r:embed=\"rId5\"><a14:imgLayer r:embed=\"rId6\"/>"
                    "</a:blip><v:imagedata r:id=\"rId5\"/><w:object w:progID=\"\"/></w:p>";
  auto e = parse_xml(xml);
  // The order is not document order: the object comes first in the source, but its marker is last.
  // rId5 is listed twice because repeats are kept, and the object with an empty ProgID adds no
  // marker.
  EXPECT_EQ(find_image_rids(*e), (std::vector<std::string>{"rId5", "rId6", "rId5", "(OLE:Equation.3)"}));
}

TEST(ImageReferences, CloneRemapsAndEmptiesEveryReference) {
  std::string xml = "<w:p " + kDecls +
                    "><w:hyperlink r:id=\"rId9\"/><a:blip r:embed=\"rId5\"><a14:imgProps r:embed=\"rId3\"/></a:blip>"
                    "<v:imagedata r:id=\"rId5\" r:pict=\"rId1\"/></w:p>";
  auto src = parse_xml(xml);
  // Only rId5 is in the map, so rId9, rId3 and rId1 have no new id to take.
  auto copy = clone_and_remap_rids(*src, {{"rId5", "rId100"}});
  std::vector<std::string> values;
  copy->walk([&](const Element& e) {
    for (const auto& [k, v] : e.attrib) {
      // Attribute keys start with their namespace in braces, so this prefix test collects every
      // relationship attribute, whatever its local name, in document order.
      if (k.rfind(R, 0) == 0) values.push_back(v);
    }
  });
  // Mapped ids carry the new id; ids without an image (a hyperlink, an image
  // property, a VML picture pointing at rId1 = styles) are emptied.
  EXPECT_EQ(values, (std::vector<std::string>{"", "rId100", "", "rId100", ""}));
  std::vector<std::string> before;
  src->walk([&](const Element& e) {
    for (const auto& [k, v] : e.attrib) {
      if (k.rfind(R, 0) == 0) before.push_back(v);
    }
  });
  // The source must keep its old ids, since the rewriting is meant for the copy alone.
  EXPECT_EQ(before, (std::vector<std::string>{"rId9", "rId5", "rId3", "rId5", "rId1"}));
}

TEST(ImageReferences, TextOnlyParagraphIsCopiedShallowly) {
  auto src = parse_xml(testing::para("只有文字"));
  auto copy = clone_and_remap_rids(*src, {});
  EXPECT_NE(copy.get(), src.get());
  ASSERT_EQ(copy->children.size(), 1u);
  // Without image references the copy is a new root that shares its children with the source, so
  // changing a child through one would change it in the other as well.
  EXPECT_EQ(copy->children[0].get(), src->children[0].get());
  auto blip = parse_xml("<w:p " + kDecls + "><a:blip r:embed=\"rId5\"/></w:p>");
  auto deep = clone_and_remap_rids(*blip, {});
  // A picture forces a deep copy even when the map is empty, because its reference has to be
  // rewritten without touching the source.
  EXPECT_NE(deep->children[0].get(), blip->children[0].get());
  // The attribute stays and holds an empty value; had it been removed, the fallback "absent" would
  // come back.
  EXPECT_EQ(deep->children[0]->get_or(R + "embed", "absent"), "");
}

TEST(DocumentText, WrapsBodyWithFixedSection) {
  std::string doc = make_document_xml("");
  // A result of 0 means the text starts with exactly this declaration, line break included.
  EXPECT_EQ(doc.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document ", 0), 0u);
  auto root = parse_xml(doc);
  ASSERT_EQ(root->children.size(), 1u);
  const Element& body = *root->children[0];
  ASSERT_EQ(body.children.size(), 1u);
  const Element& sect = *body.children[0];
  EXPECT_EQ(sect.local_name(), "sectPr");
  // This section has its own measures, apart from those of make_sect_pr: a left margin of 1800 is
  // 1.25 inches, against 1440 there.
  EXPECT_EQ(sect.children[1]->get_or(W + "left"), "1800");
  EXPECT_EQ(sect.children[1]->get_or(W + "footer"), "992");
  EXPECT_EQ(sect.children[3]->get_or(W + "linePitch"), "360");
}

}  // namespace
}  // namespace larkspan::word_gen
