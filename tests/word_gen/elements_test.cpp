/*
 * Checks the builders of WordprocessingML elements and the small XML tree they are made of. The
 * maker tests inspect the returned trees directly by child position, so they pin the order of
 * elements as well as their values. The tree tests go through text instead, parsing and
 * serialising to check escaping, namespace prefixes and the refusal of malformed input. Output
 * carries the w: prefix only for a registered namespace, which is why the tests that expect it
 * call register_ns_for_et before serialising.
 */
#include <gtest/gtest.h>

#include "larkspan/word_gen/elements.h"
#include "larkspan/word_gen/etree.h"
#include "larkspan/word_gen/ooxml_ns.h"

namespace larkspan::word_gen {
namespace {

// Gives the direct children only, in document order and without their namespace, so equal local
// names from different namespaces look alike here.
std::vector<std::string> child_tags(const Element& e) {
  std::vector<std::string> out;
  for (const auto& c : e.children) out.emplace_back(c->local_name());
  return out;
}

TEST(ElementMakers, ParagraphDefaultsAndStyledBold) {
  auto p = detail::make_paragraph();
  // Without a style there is no pPr at all, so the run sits at index 0; with a style, as below, it
  // moves to index 1.
  ASSERT_EQ(child_tags(*p), (std::vector<std::string>{"r"}));
  const Element& r = *p->children[0];
  EXPECT_EQ(child_tags(r), (std::vector<std::string>{"rPr", "t"}));
  EXPECT_EQ(child_tags(*r.children[0]), (std::vector<std::string>{"sz", "szCs"}));
  // Run sizes are in half-points, so 24 means 12 pt.
  EXPECT_EQ(r.children[0]->children[0]->get_or(W + "val"), "24");
  // Without this attribute Word may drop leading and trailing blanks of the text; the spaced case
  // below relies on the text being kept as given.
  EXPECT_EQ(r.children[1]->get_or(XML_SPACE), "preserve");
  EXPECT_EQ(r.children[1]->text, "");

  auto h = detail::make_paragraph("答案与解析", true, 24, "Heading1");
  ASSERT_EQ(child_tags(*h), (std::vector<std::string>{"pPr", "r"}));
  EXPECT_EQ(h->children[0]->children[0]->get_or(W + "val"), "Heading1");
  // Bold adds its two elements ahead of the sizes. The schema fixes the order inside rPr, so the
  // sequence matters and not just the presence of each element.
  EXPECT_EQ(child_tags(*h->children[1]->children[0]), (std::vector<std::string>{"b", "bCs", "sz", "szCs"}));

  auto spaced = detail::make_paragraph("  a b  ");
  EXPECT_EQ(spaced->children[0]->children[1]->text, "  a b  ");
}

TEST(ElementMakers, SectionProperties) {
  auto plain = detail::make_sect_pr();
  EXPECT_EQ(child_tags(*plain), (std::vector<std::string>{"pgSz", "pgMar", "pgNumType"}));
  // Page measures are in twentieths of a point: 11906 by 16838 is A4 portrait (210 by 297 mm), and
  // the margins of 1440 are one inch.
  EXPECT_EQ(plain->children[0]->get_or(W + "w"), "11906");
  EXPECT_EQ(plain->children[0]->get_or(W + "h"), "16838");
  for (const char* side : {"top", "right", "bottom", "left"}) EXPECT_EQ(plain->children[1]->get_or(W + side), "1440");
  // Exactly the four sides are written, so a header, footer or gutter distance added to pgMar
  // would fail here.
  EXPECT_EQ(plain->children[1]->attrib.size(), 4u);
  EXPECT_EQ(plain->children[2]->get_or(W + "fmt"), "decimal");
  // With no start attribute the page numbers run on from the section before.
  EXPECT_EQ(plain->children[2]->get(W + "start"), nullptr);

  auto restart = detail::make_sect_pr("rId7", 1);
  // The footer reference comes first and shifts the rest by one, so pgNumType is at index 3 here
  // and at index 2 in the plain section.
  ASSERT_EQ(restart->children[0]->local_name(), "footerReference");
  EXPECT_EQ(restart->children[0]->get_or(W + "type"), "default");
  EXPECT_EQ(restart->children[0]->get_or(R + "id"), "rId7");
  EXPECT_EQ(restart->children[3]->get_or(W + "start"), "1");
  // Only a positive start restarts the numbering; zero and negative values are treated as if none
  // was given.
  for (int start : {0, -3}) EXPECT_EQ(detail::make_sect_pr("rId6", start)->children[3]->get(W + "start"), nullptr);

  // A section break is an otherwise empty paragraph whose pPr holds the sectPr. It takes a footer
  // id but writes no start, so numbering continues.
  auto brk = detail::make_section_break_paragraph("rId6");
  ASSERT_EQ(child_tags(*brk), (std::vector<std::string>{"pPr"}));
  const Element& sect = *brk->children[0]->children[0];
  EXPECT_EQ(sect.local_name(), "sectPr");
  EXPECT_EQ(sect.children[0]->get_or(R + "id"), "rId6");
  EXPECT_EQ(sect.children.back()->get(W + "start"), nullptr);
}

TEST(ElementMakers, InlineParagraphAndPageBreak) {
  EXPECT_TRUE(detail::make_inline_paragraph()->children.empty());
  // Each run is given as text, bold flag and size, and the runs keep the order of the list. The
  // third one is not bold, so its rPr holds the sizes alone.
  auto p = detail::make_inline_paragraph({{"1. ", true, 24}, {"【答案】", true, 20}, {"B", false, 24}});
  ASSERT_EQ(p->children.size(), 3u);
  EXPECT_EQ(p->children[1]->children[1]->text, "【答案】");
  EXPECT_EQ(child_tags(*p->children[2]->children[0]), (std::vector<std::string>{"sz", "szCs"}));
  auto br = detail::make_page_break();
  EXPECT_EQ(br->children[0]->children[0]->get_or(W + "type"), "page");
}

TEST(ElementMakers, PrependNumberPosition) {
  auto with_ppr = detail::make_paragraph("x", false, 24, "S");
  // pPr has to stay the first child of a paragraph, so the number run goes in right after it, at
  // index 1. The number run is bold but sets no size of its own.
  detail::prepend_number_to_p(*with_ppr, "1．");
  EXPECT_EQ(with_ppr->children[1]->children[1]->text, "1．");
  EXPECT_EQ(child_tags(*with_ppr->children[1]->children[0]), (std::vector<std::string>{"b", "bCs"}));

  auto bare = detail::make_paragraph("x");
  detail::prepend_number_to_p(*bare, "2．");
  EXPECT_EQ(bare->children[0]->children[1]->text, "2．");

  // With properties but no runs, the insert position is the end of the child list.
  auto only_ppr = new_element(W + "p");
  only_ppr->append(new_element(W + "pPr"));
  detail::prepend_number_to_p(*only_ppr, "3．");
  EXPECT_EQ(child_tags(*only_ppr), (std::vector<std::string>{"pPr", "r"}));

  auto tbl = new_element(W + "tbl");
  auto no_ns_p = new_element("p");
  // Only a p in the Word namespace is changed. A table, or a p without a namespace, comes back
  // untouched, and the returned reference is the element that was passed in.
  EXPECT_EQ(&detail::prepend_number_to_p(*tbl, "4．"), tbl.get());
  detail::prepend_number_to_p(*no_ns_p, "5．");
  EXPECT_TRUE(tbl->children.empty());
  EXPECT_TRUE(no_ns_p->children.empty());
}

TEST(ElementMakers, NamespaceDeclarationText) {
  const std::string r = "xmlns:r=\"" + ns::lookup("r") + "\"";
  const std::string w = "xmlns:w=\"" + ns::lookup("w") + "\"";
  // Declarations are sorted by prefix whatever the argument order, and each has a space in front
  // so the result can be pasted straight after a tag name.
  EXPECT_EQ(build_ns_decl({"w", "r"}), " " + r + " " + w);
  // The five known prefixes must appear in alphabetical order, with wp after w; the unknown zz is
  // dropped without an error.
  std::string five = build_ns_decl({"w", "r", "m", "a", "wp", "zz", "10"});
  std::vector<size_t> pos;
  for (const char* p : {"xmlns:a=", "xmlns:m=", "xmlns:r=", "xmlns:w=", "xmlns:wp="}) pos.push_back(five.find(p));
  for (size_t i = 1; i < pos.size(); ++i) EXPECT_LT(pos[i - 1], pos[i]);
  EXPECT_EQ(five.find("zz"), std::string::npos);
}

TEST(ElementTree, SerialisesWithRegistryPrefixes) {
  // Loading the writer registers the registry prefixes.
  ns::register_ns_for_et({"w", "r"});
  auto p = detail::make_paragraph("a<b&c", true);
  std::string xml = serialize(*p);
  EXPECT_NE(xml.find("<w:p xmlns:w="), std::string::npos);
  EXPECT_NE(xml.find("xml:space=\"preserve\""), std::string::npos);
  EXPECT_NE(xml.find("a&lt;b&amp;c"), std::string::npos);
  // Parsing the output undoes the escaping, so the text comes back with its plain < and &.
  auto back = parse_xml(xml);
  EXPECT_EQ(back->tag, W + "p");
  EXPECT_EQ(back->children[0]->children[1]->text, "a<b&c");
}

// Namespaces without a registered prefix are numbered in the order of first
// use (an element's tag, then its attributes, then its children); every
// declaration sits on the root, sorted by prefix.
TEST(ElementTree, UnregisteredNamespacesAreNumberedInFirstUseAndDeclaredOnTheRoot) {
  struct Case {
    const char* in;
    const char* out;
  };
  // In the second case the root has no namespace, so urn:c is met first on c:y and becomes ns0,
  // and urn:d on that element's attribute becomes ns1; both declarations move up to r. In the
  // third, ns0 is declared before w because the list is sorted by prefix, and xml:space needs no
  // declaration since the xml prefix is built in.
  const Case cases[] = {
      {"<a:x xmlns:a=\"urn:a\" xmlns:b=\"urn:b\" b:k=\"1\"><b:y/><a:z/></a:x>",
       "<ns0:x xmlns:ns0=\"urn:a\" xmlns:ns1=\"urn:b\" ns1:k=\"1\"><ns1:y/><ns0:z/></ns0:x>"},
      {"<r xmlns:c=\"urn:c\"><c:y xmlns:d=\"urn:d\" d:k=\"2\"/>tail<c:y/></r>",
       "<r xmlns:ns0=\"urn:c\" xmlns:ns1=\"urn:d\"><ns0:y ns1:k=\"2\"/>tail<ns0:y/></r>"},
      {"<w:p xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" xmlns:q=\"urn:q\">"
       "<q:t xml:space=\"preserve\"> a </q:t></w:p>",
       "<w:p xmlns:ns0=\"urn:q\" xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
       "<ns0:t xml:space=\"preserve\"> a </ns0:t></w:p>"},
      {"<plain k=\"v\">x<in/>y</plain>", "<plain k=\"v\">x<in/>y</plain>"},
  };
  ns::register_ns_for_et({"w"});
  for (const Case& c : cases) EXPECT_EQ(serialize(*parse_xml(c.in)), c.out) << c.in;
}

// Word parts write TAB in an attribute as &#9; (stored fragments write &#09;).
TEST(ElementTree, WritesEverySpecialByteAsBefore) {
  // In an attribute, tab, line feed and carriage return must be written as character references,
  // because a parser turns the literal characters into spaces. In text the tab is written
  // literally and quotes stay as they are.
  auto e = parse_xml("<w:p xmlns:w=\"urn:x\" w:val=\"a&amp;&lt;&gt;&quot;'&#9;&#10;&#13;z\">t&amp;&lt;&gt;\"'&#9;</w:p>");
  const std::string xml = serialize(*e);
  EXPECT_NE(xml.find("=\"a&amp;&lt;&gt;&quot;'&#9;&#10;&#13;z\""), std::string::npos) << xml;
  EXPECT_NE(xml.find(">t&amp;&lt;&gt;\"'\t</"), std::string::npos) << xml;
}

TEST(ElementTree, ParsesValuesAndRefusesWhatIsNotWellFormed) {
  auto e = parse_xml("<w:p xmlns:w=\"urn:x\" w:val=\"a&amp;b&lt;&#x4E2D;&quot;\">t&amp;<w:r/>tail&#38;</w:p>");
  // Attributes are looked up by {uri}name, so the prefix used in the source does not matter.
  EXPECT_EQ(e->get_or("{urn:x}val"), "a&b<中\"");
  EXPECT_EQ(e->text, "t&");
  // Text after a child's end belongs to that child as its tail, while the parent's text holds only
  // what comes before the first child.
  EXPECT_EQ(e->children[0]->tail, "tail&");
  // In turn: empty input, an unclosed element, a wrong end tag, an undeclared prefix, a repeated
  // attribute, two roots, and a byte that is not valid UTF-8.
  for (const char* bad : {"", "<a>", "<a></b>", "<w:p/>", "<a x='1' x='2'/>", "<a/><b/>", "\xff<a/>"}) {
    EXPECT_THROW(parse_xml(bad), XmlParseError) << bad;
  }
  // External entities are never read.
  std::string xxe = "<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/hostname\">]><a>&e;</a>";
  // Both outcomes are accepted: the parser may reject the document, or parse it and leave the
  // entity's place empty.
  try {
    auto doc = parse_xml(xxe);
    EXPECT_EQ(doc->text, "");
  } catch (const XmlParseError&) {
  }
}

}  // namespace
}  // namespace larkspan::word_gen
