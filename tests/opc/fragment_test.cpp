#include "larkspan/opc/fragment.h"

#include <gtest/gtest.h>

#include <functional>

#include "larkspan/common/json.h"
#include "larkspan/common/unicode.h"
#include "larkspan/opc/namespaces.h"
#include "larkspan/opc/package.h"
#include "larkspan/opc/xml.h"
#include "opc_test_util.h"
#include "support/temp_dir.h"

namespace larkspan::opc {
namespace {

using testutil::fixture;
namespace fs = std::filesystem;

const std::string kW(W_URI);
const std::string kDeclW = " xmlns:w=\"" + kW + "\"";

// The first child element of the root of `xml` (or the root when it has none).
struct Parsed {
  XmlDocument doc;
  xmlNode* elem;
};
Parsed first_elem(const std::string& xml) {
  Parsed p{XmlDocument::parse(xml), nullptr};
  auto kids = element_children(p.doc.root());
  p.elem = kids.empty() ? p.doc.root() : kids.front();
  return p;
}

TEST(FragmentSerialiser, ExactForm) {
  const std::string W = kW;
  struct Case {
    std::string xml;   // the first child element of the root is serialised
    std::string want;
  };
  const Case cases[] = {
      // Source prefix replaced by the registry's; empty element " />"; tail kept.
      {"<root xmlns:x=\"" + W + "\"><x:p><x:r><x:rPr><x:b/></x:rPr><x:t>A</x:t></x:r></x:p>\n  <x:p/></root>",
       "<w:p" + kDeclW + "><w:r><w:rPr><w:b /></w:rPr><w:t>A</w:t></w:r></w:p>\n  "},
      // A default namespace in the source is written with its registry prefix.
      {"<root><p xmlns=\"" + W + "\"><pPr/></p></root>", "<w:p" + kDeclW + "><w:pPr /></w:p>"},
      // Declarations of every namespace used inside, sorted by prefix, top tag only;
      // xml:space is not declared.
      {"<root><w:p xmlns:w=\"" + W + "\"><w:r><w:drawing><wp:inline xmlns:wp=\"" +
           std::string(OOXML_NAMESPACES[5].uri) + "\"><a:blip xmlns:a=\"" + std::string(OOXML_NAMESPACES[6].uri) +
           "\" xmlns:r=\"" + std::string(R_URI) + "\" r:embed=\"rId5\"/></wp:inline></w:drawing>"
           "<w:t xml:space=\"preserve\"> x </w:t></w:r></w:p></root>",
       "<w:p xmlns:a=\"" + std::string(OOXML_NAMESPACES[6].uri) + "\" xmlns:r=\"" + std::string(R_URI) +
           "\" xmlns:w=\"" + W + "\" xmlns:wp=\"" + std::string(OOXML_NAMESPACES[5].uri) +
           "\"><w:r><w:drawing><wp:inline><a:blip r:embed=\"rId5\" /></wp:inline></w:drawing>"
           "<w:t xml:space=\"preserve\"> x </w:t></w:r></w:p>"},
      // Text escaping: & < > only; quotes and Chinese as themselves.
      {"<w:t xmlns:w=\"" + W + "\">a &amp; b &lt; c &gt; \"d\" '中文' &#x4E2D;</w:t>",
       "<w:t" + kDeclW + ">a &amp; b &lt; c &gt; \"d\" '中文' 中</w:t>"},
      // Attribute escaping: & < > " and CR LF TAB as numeric references.
      {"<w:x xmlns:w=\"" + W + "\" w:val=\"a&amp;&lt;&gt;&quot;'&#9;&#10;&#13;z\"/>",
       "<w:x" + kDeclW + " w:val=\"a&amp;&lt;&gt;&quot;'&#09;&#10;&#13;z\" />"},
      // Comments and processing instructions dropped, CDATA as text.
      {"<root><w:p xmlns:w=\"" + W + "\"><!-- c --><w:t>a<!--x-->b<?pi z?><![CDATA[<c>]]></w:t><w:r><!--only--></w:r></w:p></root>",
       "<w:p" + kDeclW + "><w:t>ab&lt;c&gt;</w:t><w:r /></w:p>"},
      // A namespace outside the registry gets a generated, declared prefix.
      {"<root><w:p xmlns:w=\"" + W + "\" xmlns:q=\"urn:q\"><q:x q:y=\"1\"/></w:p></root>",
       "<w:p xmlns:ns1=\"urn:q\"" + kDeclW + "><ns1:x ns1:y=\"1\" /></w:p>"},
      // Elements without a namespace have no prefix and need no declaration.
      {"<root><plain a=\"1\"><inner/></plain></root>", "<plain a=\"1\"><inner /></plain>"},
      // Attributes keep their source order.
      {"<w:x xmlns:w=\"" + W + "\" z=\"1\" w:a=\"2\" b=\"3\"/>", "<w:x" + kDeclW + " z=\"1\" w:a=\"2\" b=\"3\" />"},
  };
  for (const auto& c : cases) {
    Parsed p = first_elem(c.xml);
    EXPECT_EQ(detail::element_to_xml(p.elem), c.want) << c.xml;
    // The form parses back (strictly) and serialises to the same bytes.
    std::string again = c.want;
    XmlDocument back = XmlDocument::parse("<root>" + again.substr(0, again.rfind('>') + 1) + "</root>");
    EXPECT_EQ(detail::element_to_xml(element_children(back.root()).front()),
              c.want.substr(0, c.want.rfind('>') + 1));
  }
}

TEST(FragmentSerialiser, ElementsJoinWithNothingBetween) {
  Parsed p = first_elem("<w:body xmlns:w=\"" + kW + "\"><w:p/><w:tbl/></w:body>");
  auto kids = element_children(p.doc.root());
  EXPECT_EQ(detail::elements_to_xml(kids), "<w:p" + kDeclW + " /><w:tbl" + kDeclW + " />");
  EXPECT_EQ(detail::elements_to_xml({}), "");
}

// python3's ElementTree with the registry's prefixes registered is an
// independent writer of the same form: every body element of the real
// documents must serialise to exactly its text.
TEST(FragmentSerialiser, MatchesPythonElementTreeOnRealDocuments) {
  test::TempDir tmp;
  fs::path script = tmp.path() / "oracle.py";
  std::string reg;
  for (const auto& e : OOXML_NAMESPACES)
    reg += "ET.register_namespace('" + std::string(e.prefix) + "', '" + std::string(e.uri) + "')\n";
  std::ofstream(script) << "import json, sys, zipfile\nimport xml.etree.ElementTree as ET\n" << reg
                        << "z = zipfile.ZipFile(sys.argv[1])\n"
                           "root = ET.fromstring(z.read('word/document.xml'))\n"
                           "body = root.find('{" + kW + "}body')\n"
                           "print(json.dumps([ET.tostring(c, encoding='unicode') for c in body]))\n";
  for (const char* name : {"pandoc_basic.docx", "pandoc_questions.docx", "libreoffice_html.docx"}) {
    int status = 0;
    std::string out = testutil::run("python3 '" + script.string() + "' '" + fixture(name).string() + "'", &status);
    ASSERT_EQ(status, 0) << name;
    Json want = loads(out);
    DocxExtractor reader(fixture(name));
    reader.open();
    auto kids = reader.get_body_children();
    ASSERT_EQ(kids.size(), want.size()) << name;
    for (size_t i = 0; i < kids.size(); ++i)
      EXPECT_EQ(detail::element_to_xml(kids[i]), want[i].get<std::string>()) << name << " element " << i;
  }
}

// Structural equality of two elements: names, attributes, texts, children.
void expect_same_tree(const xmlNode* a, const xmlNode* b, const std::string& where) {
  ASSERT_EQ(clark_name(a), clark_name(b)) << where;
  auto aa = attributes(a), ab = attributes(b);
  ASSERT_EQ(aa.size(), ab.size()) << where;
  for (size_t i = 0; i < aa.size(); ++i) {
    EXPECT_EQ(aa[i].uri, ab[i].uri) << where;
    EXPECT_EQ(aa[i].local, ab[i].local) << where;
    EXPECT_EQ(aa[i].value, ab[i].value) << where;
  }
  EXPECT_EQ(text_of(a), text_of(b)) << where;
  auto ka = element_children(a), kb = element_children(b);
  ASSERT_EQ(ka.size(), kb.size()) << where;
  for (size_t i = 0; i < ka.size(); ++i) {
    EXPECT_EQ(tail_of(ka[i]), tail_of(kb[i])) << where;
    expect_same_tree(ka[i], kb[i], where + "/" + std::string(local_name(ka[i])));
  }
}

TEST(FragmentRoundTrip, BodyElementsParseBackToTheSameElements) {
  for (const char* name : {"pandoc_basic.docx", "pandoc_questions.docx", "libreoffice_html.docx"}) {
    DocxExtractor reader(fixture(name));
    reader.open();
    for (xmlNode* e : reader.get_body_children()) {
      if (local_name(e) == "sectPr") continue;
      std::string frag = detail::element_to_xml(e);
      XmlDocument back = parse_fragment(frag, {});  // declarations are its own
      auto kids = element_children(back.root());
      ASSERT_EQ(kids.size(), 1u);
      expect_same_tree(e, kids[0], std::string(name) + ":" + std::string(local_name(e)));
      EXPECT_EQ(detail::element_to_xml(kids[0]), frag);
    }
  }
}

bool has_math(const xmlNode* e) {
  return !for_each_descendant(e, [](xmlNode* n) { return ns_uri(n) != M_URI; });
}

std::string squash(std::string_view s) {
  std::string out;
  for (char32_t cp : unicode::to_u32(s))
    if (!unicode::is_space(cp)) unicode::append_utf8(out, cp);
  return out;
}

// The plain text of each paragraph (formulas aside) is what pandoc itself
// reads from the same document (computed when the fixtures were made).
TEST(FragmentRoundTrip, PlainTextAgreesWithPandoc) {
  for (const char* name : {"pandoc_basic", "pandoc_questions", "libreoffice_html"}) {
    std::string pandoc = squash(test::read_file(fixture(std::string(name) + ".plain.txt")));
    DocxExtractor reader(fixture(std::string(name) + ".docx"));
    reader.open();
    size_t checked = 0;
    for (xmlNode* e : reader.get_body_children()) {
      // Formulas and pictures aside (pandoc writes TeX and alt texts for them).
      if (local_name(e) != "p" || has_math(e) || detail::has_image_element(e)) continue;
      std::string text = detail::get_paragraph_text(e);
      if (text.empty()) continue;
      EXPECT_NE(pandoc.find(squash(text)), std::string::npos) << name << ": " << text;
      // The fragment of the paragraph reads back to the same text.
      EXPECT_EQ(detail::opc_to_text(detail::element_to_xml(e)), text) << name;
      ++checked;
    }
    EXPECT_GT(checked, 0u) << name;
  }
}

TEST(FragmentText, OpcToText) {
  const std::string W = kW, M = std::string(M_URI), R = std::string(R_URI);
  auto p = [](const std::string& inner) { return "<w:p>" + inner + "</w:p>"; };
  auto t = [](const std::string& s) { return "<w:r><w:t>" + s + "</w:t></w:r>"; };
  const std::string formula = "<m:oMath><m:r><m:t>x=1</m:t></m:r></m:oMath>";
  struct Case {
    std::string fragment;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      // Paragraphs and breaks end a line, tabs and the paragraphs of a table
      // cell read as blanks: words stay apart.
      {p(t("A")) + p(t("B")), "A\nB"},
      {p("<w:r><w:t>separated</w:t><w:tab/><w:t>by</w:t><w:br/><w:t>next</w:t></w:r>"), "separated by\nnext"},
      {"<w:tbl><w:tr><w:tc>" + p(t("In each")) + p(t("Cell")) + "</w:tc><w:tc>" + p(t("x")) +
           "</w:tc></w:tr></w:tbl>",
       "In each Cell x"},
      {p(t("前") + formula + t("后")), "前后x=1"},
      // Declared fragment (the splitter's form) parses as well.
      {"<w:p xmlns:w=\"" + W + "\">" + t("  a \t\t b  ") + "</w:p>", "a b"},
      // Parsed path: blanks/tabs collapse, line feeds kept, 3+ become 2.
      {p(t("a\n\n\n\nb\n c")), "a\n\nb\n c"},
      // Undeclared r: does not parse: the fallback collapses every white-space run.
      {p(t("a\n\nb") + "<w:drawing><a:blip r:embed=\"rId1\"/></w:drawing>" + t("c")) + formula, "a bcx=1"},
      // &nbsp; is not XML: the fallback decodes it and it counts as white space.
      {p(t("&nbsp;甲&nbsp;&nbsp;乙&amp;")), "甲 乙&"},
      // Ideographic spaces: stripped at both ends by both paths; kept inside when parsed.
      {p(t("\u3000甲\u3000\u3000乙\u3000")), "甲\u3000\u3000乙"},
      {p(t("\u3000甲\u3000\u3000乙\u3000")) + "<v:x/>", "甲 乙"},
      // w:tab, w:tbl are not w:t for the fallback.
      {"<w:tbl><w:tr><w:tc>" + p("<w:r><w:tab/><w:t>in</w:t></w:r>") + "</w:tc></w:tr></w:tbl><x:y/>", "in"},
      // An XML declaration inside the text forces the fallback.
      {"<?xml version=\"1.0\"?>" + p(t("decl")), "decl"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::opc_to_text(c.fragment), c.want) << c.fragment;
}

TEST(FragmentText, TextToOpc) {
  EXPECT_EQ(detail::text_to_opc("a<b & c>\n\"d\"\t"),
            "<w:p" + kDeclW + "><w:r><w:t xml:space=\"preserve\">a&lt;b &amp; c&gt;\n\"d\"\t</w:t></w:r></w:p>");
  EXPECT_EQ(detail::text_to_opc(""), "<w:p" + kDeclW + "><w:r><w:t xml:space=\"preserve\"></w:t></w:r></w:p>");
  // It is a fragment: it reads back to its (stripped) text.
  EXPECT_EQ(detail::opc_to_text(detail::text_to_opc("  1 < 2 & 3 ")), "1 < 2 & 3");
}

TEST(FragmentText, ParagraphTextAndImages) {
  const std::string decls = " xmlns:w=\"" + kW + "\" xmlns:m=\"" + std::string(M_URI) + "\" xmlns:mc=\"" +
                            std::string(MC_URI) + "\" xmlns:v=\"" + std::string(OOXML_NAMESPACES[17].uri) +
                            "\" xmlns:a=\"" + std::string(OOXML_NAMESPACES[6].uri) + "\" xmlns:pic=\"" +
                            std::string(OOXML_NAMESPACES[7].uri) + "\"";
  struct Case {
    std::string inner;
    std::string text;
    bool image;
  };
  const Case cases[] = {
      {"<w:r><w:t> 甲</w:t></w:r><w:r><w:tab/><w:t/><w:t>乙 </w:t></w:r>", "甲 乙", false},
      // A break stays one line for the line patterns (see kLineBreakInText).
      {"<w:r><w:t>甲</w:t><w:br/><w:t>乙</w:t></w:r>", "甲\u2028乙", false},
      {"<m:oMath><m:r><m:t>x</m:t></m:r></m:oMath>", "", false},
      {"<w:r><w:pict><v:shape><v:imagedata/></v:shape></w:pict></w:r>", "", false},
      {"<w:r><mc:AlternateContent><mc:Choice><w:drawing/></mc:Choice><mc:Fallback><w:pict/></mc:Fallback>"
       "</mc:AlternateContent></w:r>",
       "", true},
      {"<w:r><w:object/></w:r>", "", true},
      {"<w:r><pic:pic/></w:r>", "", true},
      {"<w:r><a:blip/></w:r>", "", true},
  };
  for (const auto& c : cases) {
    XmlDocument doc = XmlDocument::parse("<w:p" + decls + ">" + c.inner + "</w:p>");
    EXPECT_EQ(detail::get_paragraph_text(doc.root()), c.text) << c.inner;
    EXPECT_EQ(detail::has_image_element(doc.root()), c.image) << c.inner;
  }
  XmlDocument drawing = XmlDocument::parse("<w:drawing" + kDeclW + "/>");
  EXPECT_FALSE(detail::has_image_element(drawing.root()));
}

TEST(FragmentParse, WrapsUndeclaredPrefixes) {
  std::string frag = "<w:p><w:r><w:drawing><a:blip r:embed=\"rId3\"/></w:drawing></w:r></w:p><w:p/>";
  XmlDocument doc = parse_fragment(frag);
  auto kids = element_children(doc.root());
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_TRUE(detail::has_image_element(kids[0]));
  // Only w declared: the a: and r: prefixes are unbound, a strict parse error.
  EXPECT_THROW(parse_fragment(frag, {"w"}), XmlParseError);
}

TEST(XmlParser, StrictAndSafe) {
  const char* bad[] = {
      "",
      "<w:p/>",                                  // undeclared prefix
      "<a><b></a>",                              // not well-formed
      "<a>&nbsp;</a>",                           // undefined entity
      "<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>&e;</a>",
      "<!DOCTYPE a SYSTEM \"http://127.0.0.1:9/x.dtd\"><a/>",
      "<!DOCTYPE a [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]>"
      "<a>&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;</a>",
  };
  for (const char* text : bad) EXPECT_THROW(XmlDocument::parse(text), XmlParseError) << text;
  for (const char* text : bad) EXPECT_THROW(XmlDocument::parse(text, {.huge = true}), XmlParseError) << text;
  // The depth limit of the parser is kept for fragments.
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "<a>";
  EXPECT_THROW(XmlDocument::parse(deep), XmlParseError);
  try {
    XmlDocument::parse("<w:p/>");
  } catch (const XmlParseError& e) {
    EXPECT_NE(std::string(e.what()).find("line 1"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace larkspan::opc
