/*
 * Pins down the OOXML namespace tables and the functions built on them. The first tests compare
 * the full registry, the smaller NSMAP and the serializer's prefix table with one another, so an
 * entry changed in one place alone shows up here. The rest follow the way a fragment becomes a
 * document: finding the prefixes it uses, resolving them to URIs, writing the declarations, and
 * wrapping a body in a root element that a strict parser accepts.
 */
#include "larkspan/opc/namespaces.h"

#include <gtest/gtest.h>

#include <set>

#include "larkspan/opc/xml.h"

namespace larkspan::opc {
namespace {

TEST(NamespaceRegistry, TablesAgreeAndNoNameHasTwoPrefixes) {
  std::set<std::string_view> prefixes, uris;
  for (const auto& e : OOXML_NAMESPACES) {
    prefixes.insert(e.prefix);
    uris.insert(e.uri);
  }
  // Sets drop duplicates, so equal sizes mean that no prefix and no URI occurs twice.
  EXPECT_EQ(prefixes.size(), OOXML_NAMESPACES.size());
  EXPECT_EQ(uris.size(), OOXML_NAMESPACES.size());

  std::vector<std::string_view> order;
  for (const auto& e : NSMAP) {
    order.push_back(e.prefix);
    EXPECT_EQ(ooxml_uri(e.prefix), std::optional<std::string_view>(e.uri)) << e.prefix;
  }
  // NSMAP is compared as a sequence, so reordering its entries fails even when the contents are
  // the same.
  EXPECT_EQ(order, (std::vector<std::string_view>{"w", "r", "pr", "wp", "a", "pic", "mc", "pkg", "w14",
                                                  "w15", "w16", "wpc", "wpi", "wpg", "wps", "v", "o"}));
  // Lists the registry prefixes that NSMAP leaves out. A prefix added to the registry alone has to
  // be added to this expectation as well.
  std::set<std::string_view> missing;
  for (const auto& e : OOXML_NAMESPACES)
    if (std::none_of(NSMAP.begin(), NSMAP.end(), [&](const NsEntry& n) { return n.prefix == e.prefix; }))
      missing.insert(e.prefix);
  EXPECT_EQ(missing, (std::set<std::string_view>{"m", "wne", "wpsCustomData", "w10", "sl", "ct", "wp14",
                                                 "a14"}));
  // W and PKG hold the URI in braces, ready to be put before a local name, while the constants
  // ending in _URI hold it bare.
  EXPECT_EQ(std::string(W) + "body",
            "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}body");
  EXPECT_EQ(PKG, "{" + std::string(PKG_URI) + "}");
  EXPECT_EQ(M_URI, "http://schemas.openxmlformats.org/officeDocument/2006/math");
}

TEST(NamespaceRegistry, SerializerTableWritesEveryRegistryPrefix) {
  for (const auto& e : OOXML_NAMESPACES)
    EXPECT_EQ(serializer_prefix(e.uri), std::optional<std::string_view>(e.prefix));
  EXPECT_EQ(serializer_prefix("urn:unknown"), std::nullopt);
  // Registering again, or registering junk, changes nothing.
  register_ns_for_et({"zz", "", "w"});
  EXPECT_EQ(serializer_prefix(W_URI), std::optional<std::string_view>("w"));
}

TEST(NamespaceRegistry, DetectPrefixes) {
  struct Case {
    const char* xml;
    std::set<std::string> want;
  };
  // Only registry prefixes are reported, so foo and zz are dropped. The scan works on text and
  // needs no well-formed XML: a:b in character data counts as a use of a, and an unclosed tag is
  // still read. Prefixes listed in Requires and Ignorable values count too, but a closing tag
  // alone does not.
  const Case cases[] = {
      {R"(<mc:AlternateContent><mc:Choice Requires="wpg"><w:drawing/></mc:Choice></mc:AlternateContent>)",
       {"mc", "wpg", "w"}},
      {R"(<x xmlns:foo="urn:foo"><foo:bar/></x>)", {}},
      {"<w:t>see a:b here</w:t>", {"w", "a"}},
      {"</w:p>", {}},
      {R"(<w:p w:val="1">)", {"w"}},
      {R"(<p xmlns:m = "x" xmlns:zz="y"/>)", {"m"}},
      {R"(<root mc:Ignorable="w14 wp14 zz">)", {"mc", "w14", "wp14"}},
      {R"(<unclosed <v:shape o:spid="1")", {"v", "o"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_ns_prefixes_from_xml(c.xml), c.want) << c.xml;
}

TEST(NamespaceRegistry, ResolveAndDeclarations) {
  // The result keeps the order of the request and skips empty and unknown names.
  NsPairs want = {{"w", std::string(W_URI)}, {"m", std::string(M_URI)}};
  EXPECT_EQ(resolve_ns_map(std::vector<std::string>{"w", "", "zz", "m"}), want);

  EXPECT_EQ(build_xmlns_declarations(std::set<std::string>{"w", "r"}),
            "xmlns:r=\"" + std::string(R_URI) + "\"\n            xmlns:w=\"" + std::string(W_URI) + "\"");
  // Declarations are sorted by prefix whatever the input order. Pairs bring their own URI, so
  // prefixes outside the registry are accepted, and the ampersand is written unescaped.
  EXPECT_EQ(build_xmlns_declarations(NsPairs{{"zz", "urn:z&"}, {"a", "urn:a"}}),
            "xmlns:a=\"urn:a\"\n            xmlns:zz=\"urn:z&\"");
  EXPECT_EQ(build_xmlns_declarations(std::vector<std::string>{}), "");
  EXPECT_EQ(build_xmlns_declarations(std::vector<std::string>{"nope"}), "");
}

TEST(NamespaceRegistry, DocumentRootDeclaresAllAndParses) {
  std::string body = "<w:body><w:p><mc:AlternateContent><mc:Choice Requires=\"wpg\"><wpg:wgp/>"
                     "</mc:Choice></mc:AlternateContent></w:p></w:body>";
  std::string root = build_document_root_xml(body);
  EXPECT_EQ(root.rfind("<w:document xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"", 0),
            0u);
  std::string tail = "\n" + body + "\n</w:document>";
  ASSERT_GE(root.size(), tail.size());
  EXPECT_EQ(root.substr(root.size() - tail.size()), tail);
  // The list is sorted and names the registry prefixes except w, r and m.
  EXPECT_NE(root.find(" mc:Ignorable=\"a a14 ct mc o pic pkg pr sl v w10 w14 w15 w16 wne wp wp14 wpc "
                      "wpg wpi wps wpsCustomData\">\n"),
            std::string::npos);
  EXPECT_EQ(root.find("<?xml"), std::string::npos);
  for (const auto& e : OOXML_NAMESPACES)
    EXPECT_NE(root.find("xmlns:" + std::string(e.prefix) + "=\"" + std::string(e.uri) + "\""),
              std::string::npos);
  XmlDocument doc = XmlDocument::parse(root);  // strict parser: every prefix is declared
  EXPECT_EQ(clark_name(doc.root()), std::string(W) + "document");
}

}  // namespace
}  // namespace larkspan::opc
