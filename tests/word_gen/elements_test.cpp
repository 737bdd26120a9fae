#include <gtest/gtest.h>

#include "larkspan/word_gen/elements.h"
#include "larkspan/word_gen/etree.h"
#include "larkspan/word_gen/ooxml_ns.h"

namespace larkspan::word_gen {
namespace {

std::vector<std::string> child_tags(const Element& e) {
  std::vector<std::string> out;
  for (const auto& c : e.children) out.emplace_back(c->local_name());
  return out;
}

TEST(ElementMakers, ParagraphDefaultsAndStyledBold) {
  auto p = make_paragraph();
  ASSERT_EQ(child_tags(*p), (std::vector<std::string>{"r"}));
  const Element& r = *p->children[0];
  EXPECT_EQ(child_tags(r), (std::vector<std::string>{"rPr", "t"}));
  EXPECT_EQ(child_tags(*r.children[0]), (std::vector<std::string>{"sz", "szCs"}));
  EXPECT_EQ(r.children[0]->children[0]->get_or(W + "val"), "24");
  EXPECT_EQ(r.children[1]->get_or(XML_SPACE), "preserve");
  EXPECT_EQ(r.children[1]->text, "");

  auto h = make_paragraph("答案与解析", true, 24, "Heading1");
  ASSERT_EQ(child_tags(*h), (std::vector<std::string>{"pPr", "r"}));
  EXPECT_EQ(h->children[0]->children[0]->get_or(W + "val"), "Heading1");
  EXPECT_EQ(child_tags(*h->children[1]->children[0]), (std::vector<std::string>{"b", "bCs", "sz", "szCs"}));

  auto spaced = make_paragraph("  a b  ");
  EXPECT_EQ(spaced->children[0]->children[1]->text, "  a b  ");
}

TEST(ElementMakers, SectionProperties) {
  auto plain = make_sect_pr();
  EXPECT_EQ(child_tags(*plain), (std::vector<std::string>{"pgSz", "pgMar", "pgNumType"}));
  EXPECT_EQ(plain->children[0]->get_or(W + "w"), "11906");
  EXPECT_EQ(plain->children[0]->get_or(W + "h"), "16838");
  for (const char* side : {"top", "right", "bottom", "left"}) EXPECT_EQ(plain->children[1]->get_or(W + side), "1440");
  EXPECT_EQ(plain->children[1]->attrib.size(), 4u);
  EXPECT_EQ(plain->children[2]->get_or(W + "fmt"), "decimal");
  EXPECT_EQ(plain->children[2]->get(W + "start"), nullptr);

  auto restart = make_sect_pr("rId7", 1);
  ASSERT_EQ(restart->children[0]->local_name(), "footerReference");
  EXPECT_EQ(restart->children[0]->get_or(W + "type"), "default");
  EXPECT_EQ(restart->children[0]->get_or(R + "id"), "rId7");
  EXPECT_EQ(restart->children[3]->get_or(W + "start"), "1");
  for (int start : {0, -3}) EXPECT_EQ(make_sect_pr("rId6", start)->children[3]->get(W + "start"), nullptr);

  auto brk = make_section_break_paragraph("rId6");
  ASSERT_EQ(child_tags(*brk), (std::vector<std::string>{"pPr"}));
  const Element& sect = *brk->children[0]->children[0];
  EXPECT_EQ(sect.local_name(), "sectPr");
  EXPECT_EQ(sect.children[0]->get_or(R + "id"), "rId6");
  EXPECT_EQ(sect.children.back()->get(W + "start"), nullptr);
}

TEST(ElementMakers, InlineParagraphAndPageBreak) {
  EXPECT_TRUE(make_inline_paragraph()->children.empty());
  auto p = make_inline_paragraph({{"1. ", true, 24}, {"【答案】", true, 20}, {"B", false, 24}});
  ASSERT_EQ(p->children.size(), 3u);
  EXPECT_EQ(p->children[1]->children[1]->text, "【答案】");
  EXPECT_EQ(child_tags(*p->children[2]->children[0]), (std::vector<std::string>{"sz", "szCs"}));
  auto br = make_page_break();
  EXPECT_EQ(br->children[0]->children[0]->get_or(W + "type"), "page");
}

TEST(ElementMakers, PrependNumberPosition) {
  auto with_ppr = make_paragraph("x", false, 24, "S");
  prepend_number_to_p(*with_ppr, "1．");
  EXPECT_EQ(with_ppr->children[1]->children[1]->text, "1．");
  EXPECT_EQ(child_tags(*with_ppr->children[1]->children[0]), (std::vector<std::string>{"b", "bCs"}));

  auto bare = make_paragraph("x");
  prepend_number_to_p(*bare, "2．");
  EXPECT_EQ(bare->children[0]->children[1]->text, "2．");

  auto only_ppr = new_element(W + "p");
  only_ppr->append(new_element(W + "pPr"));
  prepend_number_to_p(*only_ppr, "3．");
  EXPECT_EQ(child_tags(*only_ppr), (std::vector<std::string>{"pPr", "r"}));

  auto tbl = new_element(W + "tbl");
  auto no_ns_p = new_element("p");
  EXPECT_EQ(&prepend_number_to_p(*tbl, "4．"), tbl.get());
  prepend_number_to_p(*no_ns_p, "5．");
  EXPECT_TRUE(tbl->children.empty());
  EXPECT_TRUE(no_ns_p->children.empty());
}

TEST(ElementMakers, NamespaceDeclarationText) {
  const std::string r = "xmlns:r=\"" + ns::lookup("r") + "\"";
  const std::string w = "xmlns:w=\"" + ns::lookup("w") + "\"";
  EXPECT_EQ(build_ns_decl({"w", "r"}), " " + r + " " + w);
  std::string five = build_ns_decl({"w", "r", "m", "a", "wp", "zz", "10"});
  std::vector<size_t> pos;
  for (const char* p : {"xmlns:a=", "xmlns:m=", "xmlns:r=", "xmlns:w=", "xmlns:wp="}) pos.push_back(five.find(p));
  for (size_t i = 1; i < pos.size(); ++i) EXPECT_LT(pos[i - 1], pos[i]);
  EXPECT_EQ(five.find("zz"), std::string::npos);
}

TEST(ElementTree, SerialisesWithRegistryPrefixes) {
  // Loading the writer registers the registry prefixes.
  ns::register_ns_for_et({"w", "r"});
  auto p = make_paragraph("a<b&c", true);
  std::string xml = serialize(*p);
  EXPECT_NE(xml.find("<w:p xmlns:w="), std::string::npos);
  EXPECT_NE(xml.find("xml:space=\"preserve\""), std::string::npos);
  EXPECT_NE(xml.find("a&lt;b&amp;c"), std::string::npos);
  auto back = parse_xml(xml);
  EXPECT_EQ(back->tag, W + "p");
  EXPECT_EQ(back->children[0]->children[1]->text, "a<b&c");
}

TEST(ElementTree, ParsesValuesAndRefusesWhatIsNotWellFormed) {
  auto e = parse_xml("<w:p xmlns:w=\"urn:x\" w:val=\"a&amp;b&lt;&#x4E2D;&quot;\">t&amp;<w:r/>tail&#38;</w:p>");
  EXPECT_EQ(e->get_or("{urn:x}val"), "a&b<中\"");
  EXPECT_EQ(e->text, "t&");
  EXPECT_EQ(e->children[0]->tail, "tail&");
  for (const char* bad : {"", "<a>", "<a></b>", "<w:p/>", "<a x='1' x='2'/>", "<a/><b/>", "\xff<a/>"}) {
    EXPECT_THROW(parse_xml(bad), XmlParseError) << bad;
  }
  // External entities are never read.
  std::string xxe = "<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/hostname\">]><a>&e;</a>";
  try {
    auto doc = parse_xml(xxe);
    EXPECT_EQ(doc->text, "");
  } catch (const XmlParseError&) {
  }
}

}  // namespace
}  // namespace larkspan::word_gen
