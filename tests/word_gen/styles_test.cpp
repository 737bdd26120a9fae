// Styles that copied content refers to are defined in the paper's styles part.
#include "larkspan/word_gen/styles.h"

#include <gtest/gtest.h>

#include "larkspan/opc/namespaces.h"
#include "larkspan/opc/xml.h"
#include "larkspan/word_gen/skeleton.h"

namespace larkspan::word_gen {
namespace {

const std::string kBody =
    "<w:body><w:p><w:pPr><w:pStyle w:val=\"FirstParagraph\"/></w:pPr></w:p>"
    "<w:tbl><w:tblPr><w:tblStyle w:val=\"Table\"/></w:tblPr><w:tr><w:tc><w:p><w:pPr><w:pStyle w:val=\"Compact\"/>"
    "</w:pPr><w:r><w:rPr><w:rStyle w:val=\"VerbatimChar\"/></w:rPr></w:r></w:p></w:tc></w:tr></w:tbl>"
    "<w:p><w:pPr><w:pStyle w:val=\"Compact\"/></w:pPr></w:p><w:p><w:pPr><w:pStyle w:val=\"Heading2\"/></w:pPr></w:p>"
    "<w:p><w:pPr><w:pStyle w:val=\"\"/></w:pPr></w:p></w:body>";

TEST(PaperStyles, ReferencesInFirstUseOrder) {
  EXPECT_EQ(referenced_styles(kBody), (std::vector<StyleRef>{{"paragraph", "FirstParagraph"},
                                                              {"table", "Table"},
                                                              {"paragraph", "Compact"},
                                                              {"character", "VerbatimChar"},
                                                              {"paragraph", "Heading2"}}));
  EXPECT_TRUE(referenced_styles("<w:p><w:r><w:t>w:pStyle w:val=\"x\"</w:t></w:r></w:p>").empty());
}

TEST(PaperStyles, MissingStylesAreDefinedOnce) {
  std::string styles = define_missing_styles(_STYLES_XML, kBody);
  opc::XmlDocument doc = opc::XmlDocument::parse(styles);  // still well-formed
  std::map<std::string, std::string> defined;
  for (xmlNode* s : opc::element_children(doc.root())) {
    auto id = opc::get_attr(s, "styleId", opc::W_URI);
    if (id) defined[*id] += opc::serialize_element(s);
  }
  // Heading2 was there already and is not defined twice.
  EXPECT_EQ(defined["Heading2"].find("w:customStyle"), std::string::npos);
  EXPECT_EQ(defined.count(""), 0u);
  struct Want {
    const char* id;
    const char* type;
    bool based_on_normal;
  };
  for (const Want& w : {Want{"FirstParagraph", "paragraph", true}, Want{"Compact", "paragraph", true},
                        Want{"Table", "table", false}, Want{"VerbatimChar", "character", false}}) {
    SCOPED_TRACE(w.id);
    const std::string& def = defined[w.id];
    ASSERT_FALSE(def.empty());
    EXPECT_NE(def.find(std::string("w:type=\"") + w.type + "\""), std::string::npos) << def;
    EXPECT_EQ(def.find("<w:basedOn w:val=\"Normal\" />") != std::string::npos, w.based_on_normal) << def;
  }
  // A table style draws every line of the grid.
  for (const char* side : {"top", "left", "bottom", "right", "insideH", "insideV"})
    EXPECT_NE(defined["Table"].find(std::string("<w:") + side + " w:val=\"single\""), std::string::npos) << side;

  // Nothing to add, or no end tag to add it at: unchanged.
  EXPECT_EQ(define_missing_styles(styles, kBody), styles);
  EXPECT_EQ(define_missing_styles("<w:styles/>", kBody), "<w:styles/>");
  // A template without Normal: paragraph styles stand on their own.
  std::string bare = define_missing_styles("<w:styles xmlns:w=\"x\"></w:styles>", kBody);
  EXPECT_EQ(bare.find("basedOn"), std::string::npos) << bare;
  EXPECT_NE(bare.find("w:styleId=\"Heading2\""), std::string::npos) << bare;
}

}  // namespace
}  // namespace larkspan::word_gen
