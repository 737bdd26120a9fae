// The main document part read in pieces: the same elements as a whole parse,
// and a whole parse (with its errors) wherever the text cannot be cut.
#include "larkspan/opc/document_part.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "larkspan/opc/namespaces.h"
#include "opc_test_util.h"

namespace larkspan::opc {
namespace {

// Enough paragraphs for the text to be cut on a machine of several cores.
std::string many(const std::string& paragraph, size_t bytes = 1200 * 1024) {
  // Numbering the copies makes a lost, repeated or misplaced piece visible in a comparison. Every
  // # is replaced, so a paragraph passed in cannot contain numeric character references.
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) {
    std::string p = paragraph;
    for (size_t at; (at = p.find("#")) != std::string::npos;) p.replace(at, 1, std::to_string(i));
    out += p;
  }
  return out;
}

// Nodes of two separate parses never share addresses, so elements are compared by their serialised
// text.
std::vector<std::string> fragments_of(const std::vector<xmlNode*>& elements) {
  std::vector<std::string> out;
  for (xmlNode* e : elements) out.push_back(serialize_element(e));
  return out;
}

// hardware_concurrency may return 0 when the count is unknown; that is treated as one core, and
// the number of pieces is then not checked.
const bool kSeveralCores = std::thread::hardware_concurrency() >= 2;

TEST(DocumentPart, PiecesHoldTheElementsOfAWholeParse) {
  const std::string sect = "<w:sectPr><w:pgSz w:w=\"11906\"/></w:sectPr>";
  struct Case {
    const char* what;
    std::string text;
  };
  // The second case holds false cut points: a paragraph start and a body end inside a comment, a
  // tag inside CDATA, and a > inside a quoted value. In the third, the prefix q is bound only on
  // the body, so a piece parsed without that declaration would fail.
  const Case cases[] = {
      {"paragraphs with white space between them",
       testutil::w_document(many("<w:p><w:r><w:t>第#题 a &amp; b</w:t></w:r></w:p>\n  ") + sect)},
      {"markup-like text in comments, CDATA and attribute values",
       testutil::w_document(many("<!-- <w:p> </w:body> --><w:p><w:r><w:t><![CDATA[<w:p>#]]></w:t></w:r></w:p>"
                                 "<w:p w:rsidR='a>b\"#'><w:r><w:t xml:space=\"preserve\"> #> </w:t></w:r></w:p>") +
                            sect)},
      {"a namespace declared on the body and used inside",
       "<?xml version=\"1.0\" encoding=\"utf-8\"?><w:document xmlns:w=\"" + std::string(W_URI) +
           "\"><w:body xmlns:q=\"urn:x-q\">" + many("<w:p q:n=\"#\"><q:x>#</q:x></w:p>") + "</w:body></w:document>"},
      {"a small document", testutil::w_document("<w:p><w:r><w:t>一</w:t></w:r></w:p>" + sect)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DocumentTree tree = parse_document_part(c.text);
    XmlDocument whole = XmlDocument::parse(c.text);
    auto expected = fragments_of(element_children(first_child(whole.root(), W_URI, "body")));
    // Order counts here: body_children must give the elements of all pieces in document order, as
    // the whole parse does.
    EXPECT_EQ(fragments_of(tree.body_children()), expected);
    // The generated texts have at least 1200 KiB and pass the 1024 KiB bound; the small document
    // does not, so nothing is asked of its piece count.
    if (kSeveralCores && c.text.size() > 1024 * 1024) {
      EXPECT_GE(tree.pieces.size(), 2u);
    }
    // Cutting must still leave a body element in the main tree, even when its children live in the
    // pieces.
    ASSERT_TRUE(first_child(tree.document.root(), W_URI, "body"));
  }
}

TEST(DocumentPart, WhatCannotBeCutIsParsedWholeWithItsErrors) {
  // Another encoding: the bytes of the body mean something else in UTF-8.
  std::string latin = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><w:document xmlns:w=\"" + std::string(W_URI) +
                      "\"><w:body>" + many("<w:p><w:r><w:t>caf\xE9 #</w:t></w:r></w:p>") + "</w:body></w:document>";
  DocumentTree tree = parse_document_part(latin);
  // No pieces means the text was parsed in one go; body_children must work in that case too.
  EXPECT_TRUE(tree.pieces.empty());
  auto children = tree.body_children();
  ASSERT_FALSE(children.empty());
  // Byte E9 is é in ISO-8859-1 and comes out as the UTF-8 pair C3 A9. The 0 is the number of the
  // first copy.
  EXPECT_EQ(serialize_element(children[0]), "<w:p xmlns:w=\"" + std::string(W_URI) +
                                                "\"><w:r><w:t>caf\xC3\xA9 0</w:t></w:r></w:p>");

  // Broken markup deep in the body, and a document type declaration: the
  // errors of the whole text.
  const std::string broken = testutil::w_document(many("<w:p><w:r><w:t>#</w:t></w:r></w:p>") + "<w:p><w:r></w:p>" +
                                                  many("<w:p><w:r><w:t>#</w:t></w:r></w:p>"));
  const std::string doctype = "<?xml version=\"1.0\"?><!DOCTYPE w:document [<!ENTITY e \"x\">]><w:document xmlns:w=\"" +
                              std::string(W_URI) + "\"><w:body>" + many("<w:p><w:r><w:t>&e;#</w:t></w:r></w:p>") +
                              "</w:body></w:document>";
  for (const std::string* text : {&broken, &doctype}) {
    // Both stay empty if nothing is thrown.
    std::string whole_error, piece_error;
    try {
      XmlDocument::parse(*text, {.huge = true});
    } catch (const XmlParseError& e) {
      whole_error = e.what();
    }
    try {
      parse_document_part(*text);
    } catch (const XmlParseError& e) {
      piece_error = e.what();
    }
    // Without this check, two parses that both succeed would compare as equal empty messages and
    // the test would pass.
    EXPECT_FALSE(whole_error.empty());
    // The parser's messages name a line, so an error must be reported at its place in the whole
    // text, not counted from the start of a piece.
    EXPECT_EQ(piece_error, whole_error);
  }
}

}  // namespace
}  // namespace larkspan::opc
