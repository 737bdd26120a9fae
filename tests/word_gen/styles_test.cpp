// Styles that copied content refers to are defined in the paper's styles part.
#include "larkspan/word_gen/styles.h"

#include <gtest/gtest.h>

#include "docx_util.h"
#include "larkspan/opc/namespaces.h"
#include "larkspan/opc/xml.h"
#include "larkspan/word_gen/exam_paper.h"
#include "larkspan/word_gen/skeleton.h"
#include "support/temp_dir.h"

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
  std::string styles = define_missing_styles(kStylesXml, kBody);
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

// Both writers of packages define the styles of the content they copy: the
// exam paper (over its built-in or a template's styles) and the wrapper that
// makes a temporary Word document of a fragment.
TEST(PaperStyles, PapersAndWrappedFragmentsDefineCopiedStyles) {
  const std::string table =
      "<w:tbl xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:tblPr>"
      "<w:tblStyle w:val=\"Table\"/></w:tblPr><w:tblGrid><w:gridCol w:w=\"2000\"/></w:tblGrid><w:tr><w:tc><w:p>"
      "<w:pPr><w:pStyle w:val=\"Compact\"/></w:pPr><w:r><w:t>甲</w:t></w:r></w:p></w:tc></w:tr></w:tbl>";
  test::TempDir dir;
  auto styles_of = [](const std::string& docx) { return testing::entry(testing::read_zip(docx), "word/styles.xml"); };
  // Defined exactly once: a template's own definition (pandoc's reference
  // document has Table and Compact) is kept and not doubled.
  auto defines = [](const std::string& styles, const std::string& id) {
    const std::string key = "w:styleId=\"" + id + "\"";
    size_t n = 0;
    for (size_t p = styles.find(key); p != std::string::npos; p = styles.find(key, p + 1)) ++n;
    return n == 1;
  };

  for (bool with_template : {false, true}) {
    SCOPED_TRACE(with_template ? "template styles" : "built-in styles");
    std::vector<QuestionItem> items = {testing::item("1", "简答题", testing::para("题干") + table)};
    ExamConfig config;
    if (with_template) config.template_path = testing::fixture("template.docx");
    auto r = generate_exam_paper(items, (dir.path() / (with_template ? "t.docx" : "b.docx")).string(), config);
    ASSERT_TRUE(r.success) << (r.errors.empty() ? "" : r.errors.front());
    std::string styles = styles_of(r.output_path);
    EXPECT_TRUE(defines(styles, "Table"));
    EXPECT_TRUE(defines(styles, "Compact"));
    EXPECT_NO_THROW(opc::XmlDocument::parse(styles));
  }

  std::string wrapped = (dir.path() / "w.docx").string();
  wrap_xml_in_docx(table, wrapped);
  EXPECT_TRUE(defines(styles_of(wrapped), "Table"));
}

}  // namespace
}  // namespace larkspan::word_gen
