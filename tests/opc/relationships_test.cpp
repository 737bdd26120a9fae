/*
 * Checks how pictures and relationship targets are read from Word documents, either as Flat OPC
 * text or as a zip archive, and how a relationship id leads to picture bytes. The small builders
 * at the top assemble package text from strings, and the table-driven tests feed it to the reader
 * and compare the two returned maps with expected ones. Archive tests write their inputs to a
 * temporary directory first, since that reader takes a path. The last tests fill the maps by hand
 * and cover lookup, name cleaning and the JSON forms.
 */
#include "larkspan/opc/relationships.h"

#include <gtest/gtest.h>

#include "larkspan/common/crypto.h"
#include "larkspan/common/errors.h"
#include "larkspan/common/json.h"
#include "larkspan/opc/namespaces.h"
#include "opc_test_util.h"
#include "support/temp_dir.h"

namespace larkspan::opc {
namespace {

namespace fs = std::filesystem;
using testutil::Entries;
using testutil::fixture;
using testutil::write_zip;

// Leaves the root element open, so the caller has to append the closing pkg:package tag unless the
// text is meant to be cut off.
std::string pkg_open() {
  return "<pkg:package xmlns:pkg=\"" + std::string(PKG_URI) + "\">";
}
// Name and payload go in without escaping, so the payload must already be markup that is valid
// inside pkg:xmlData.
std::string xml_part(const std::string& name, const std::string& payload) {
  return "<pkg:part pkg:name=\"" + name + "\"><pkg:xmlData>" + payload + "</pkg:xmlData></pkg:part>";
}
// Takes the whole data element instead of the bytes, which lets a case pass one that is
// self-closed, undecodable or left out.
std::string bin_part(const std::string& name, const std::string& data_elem) {
  return "<pkg:part pkg:name=\"" + name + "\">" + data_elem + "</pkg:part>";
}
std::string b64(const std::string& bytes) { return "<pkg:binaryData>" + base64_encode(bytes) + "</pkg:binaryData>"; }
std::string rels_payload(const std::string& inner) {
  return "<Relationships xmlns=\"" + std::string(PR_URI) + "\">" + inner + "</Relationships>";
}

// Copies into a sorted map, so comparisons made through it check keys and values but not the order
// of entries.
std::map<std::string, std::string> as_std(const OrderedMap<std::string>& m) {
  return {m.begin(), m.end()};
}

TEST(FlatOpcMedia, FixtureMatchesTheDocxItCameFrom) {
  // The expectation file stores a SHA-256 digest for each picture, so the bytes are compared by
  // hash.
  Json want = loads(test::read_file(fixture("pandoc_questions.expect.json")));
  auto [media, rels] = extract_media_from_flat_opc(test::read_file(fixture("pandoc_questions.flat.xml")));
  // Equal sizes, together with finding each expected name below, rule out extra pictures.
  ASSERT_EQ(media.size(), want["media"].size());
  for (const auto& [file, m] : want["media"].items()) {
    // Stops the test before the next line dereferences a failed lookup.
    ASSERT_TRUE(media.find(file)) << file;
    EXPECT_EQ(sha256_hex(*media.find(file)), m["sha256"].get<std::string>()) << file;
  }
  ASSERT_EQ(rels.size(), want["rels"].size());
  for (const auto& [id, r] : want["rels"].items()) EXPECT_EQ(*rels.find(id), r["target"].get<std::string>());
  // Both readers agree on the same document.
  auto [dmedia, drels] = extract_media_from_docx(fixture("pandoc_questions.docx"));
  EXPECT_TRUE(dmedia == media);
  EXPECT_TRUE(drels == rels);
  // Blanks before the XML declaration are no part of the document.
  auto [bmedia, brels] = extract_media_from_flat_opc("\n  \t" + test::read_file(fixture("pandoc_questions.flat.xml")));
  EXPECT_TRUE(bmedia == media);
  EXPECT_TRUE(brels == rels);
}

TEST(FlatOpcMedia, EdgeCases) {
  // The data is 8 + 100 + 4 = 112 bytes, which base64 turns into 152 characters. The loop below
  // therefore cuts it into two full lines of 76, and the decoder has to skip the line breaks.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, '\x07') + "tail";
  std::string enc = base64_encode(png);
  std::string wrapped;
  for (size_t i = 0; i < enc.size(); i += 76) wrapped += enc.substr(i, 76) + "\n";
  // Of these entries only rId3 is missing from the expected map, because its target is empty. The
  // external link keeps its address unchanged, and rId4 counts although its element is called
  // Other, so the element name does not decide.
  const std::string main_rels = xml_part(
      "/word/_rels/document.xml.rels",
      rels_payload("<Relationship Id=\"rId1\" Type=\"image\" Target=\"media/a.png\"/>"
                   "<Relationship Id=\"rId2\" Type=\"hyperlink\" Target=\"https://example.com/\" TargetMode=\"External\"/>"
                   "<Relationship Id=\"rId3\" Type=\"image\" Target=\"\"/>"
                   "<Other Id=\"rId4\" Target=\"styles.xml\"/>"));
  // Added to the same package as main_rels, yet rId9 is not expected: relationships of a header
  // part must not mix with those of the main document.
  const std::string header_rels = xml_part(
      "/word/_rels/header1.xml.rels", rels_payload("<Relationship Id=\"rId9\" Type=\"image\" Target=\"media/h.png\"/>"));
  struct Case {
    std::string name;
    std::string text;
    std::map<std::string, std::string> media;
    std::map<std::string, std::string> rels;
  };
  const std::map<std::string, std::string> none;
  const std::map<std::string, std::string> main = {{"rId1", "media/a.png"}, {"rId2", "https://example.com/"},
                                                   {"rId4", "styles.xml"}};
  // Damage is handled at two levels. Text that is cut off or not well-formed yields two empty
  // maps, even if a complete picture came before the fault. A single bad data element costs only
  // its own picture: QUJDR has five characters, not a multiple of four, so pad.png is dropped
  // while ok.png is still read. A blank element differs from a self-closed one in that w.png keeps
  // its entry.
  const Case cases[] = {
      {"empty", "", none, none},
      {"blank", "  \n\t \n", none, none},
      {"cut off", pkg_open() + "<pkg:part pkg:name=\"/word/media/a.png\"><pkg:binaryData>QUJD", none, none},
      {"no relationship part", pkg_open() + bin_part("/word/media/a.png", b64("A")) + "</pkg:package>",
       {{"a.png", "A"}}, none},
      {"76-character lines", pkg_open() + bin_part("/word/media/a.png", "<pkg:binaryData>\n" + wrapped + "</pkg:binaryData>") +
           main_rels + header_rels + "</pkg:package>",
       {{"a.png", png}}, main},
      {"later part wins", pkg_open() + bin_part("/word/media/image1.png", b64("first")) +
           bin_part("/word/media/image1.png", b64("second")) + "</pkg:package>",
       {{"image1.png", "second"}}, none},
      {"data element empty, blank, missing, broken",
       pkg_open() + bin_part("/word/media/e.png", "<pkg:binaryData/>") +
           bin_part("/word/media/w.png", "<pkg:binaryData>  \n </pkg:binaryData>") + bin_part("/word/media/m.png", "") +
           bin_part("/word/media/pad.png", "<pkg:binaryData>QUJDR</pkg:binaryData>") +
           bin_part("/word/media/cn.png", "<pkg:binaryData>QUJD中</pkg:binaryData>") +
           bin_part("/word/media/ok.png", b64("ok")) + "</pkg:package>",
       {{"w.png", ""}, {"ok.png", "ok"}}, none},
      {"other parts ignored", pkg_open() + bin_part("/word/embeddings/o.bin", b64("x")) +
           xml_part("/word/document.xml", "<x/>") + "</pkg:package>",
       none, none},
      {"no package namespace",
       "<package><part name=\"/word/media/p.png\"><binaryData>" + base64_encode("plain") +
           "</binaryData></part><part name=\"/word/_rels/document.xml.rels\"><xmlData><Relationships>"
           "<Relationship Id=\"rId5\" Target=\"media/p.png\"/></Relationships></xmlData></part></package>",
       {{"p.png", "plain"}}, {{"rId5", "media/p.png"}}},
      {"document type declaration",
       "<!DOCTYPE pkg:package [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" + pkg_open() +
           bin_part("/word/media/a.png", "<pkg:binaryData>&x;</pkg:binaryData>") + "</pkg:package>",
       none, none},
      {"not well-formed", pkg_open() + bin_part("/word/media/a.png", b64("A")) + "<oops></pkg:package>", none, none},
  };
  for (const auto& c : cases) {
    auto [media, rels] = extract_media_from_flat_opc(c.text);
    EXPECT_EQ(as_std(media), c.media) << c.name;
    EXPECT_EQ(as_std(rels), c.rels) << c.name;
  }
}

// Calls the helper directly on one part element. For a repeated Id the last target wins, so rId1
// ends as b, and entries whose Id is empty or absent are skipped.
TEST(FlatOpcMedia, ExtractRelsFromPart) {
  XmlDocument doc = XmlDocument::parse(pkg_open() + xml_part("/word/_rels/document.xml.rels",
      rels_payload("<Relationship Id=\"rId1\" Target=\"a\"/><Relationship Id=\"rId1\" Target=\"b\"/>"
                   "<Relationship Id=\"\" Target=\"c\"/><Relationship Target=\"d\"/>")) + "</pkg:package>");
  // The helper expects the pkg:part element itself, here the first child of the package, and finds
  // the relationships beneath it.
  RelsMap rels = detail::extract_rels_from_part(element_children(doc.root()).front());
  EXPECT_EQ(as_std(rels), (std::map<std::string, std::string>{{"rId1", "b"}}));
  XmlDocument empty = XmlDocument::parse(pkg_open() + "<pkg:part/></pkg:package>");
  EXPECT_TRUE(detail::extract_rels_from_part(element_children(empty.root()).front()).empty());
}

TEST(DocxMedia, ExtensionsSubFoldersAndFailures) {
  test::TempDir tmp;
  const fs::path d = tmp.path();
  // The relationship part must stay first, because the damaged variants below overwrite element 0.
  // The other entries probe the folder test: a directory entry gives no picture, a file in a
  // subfolder is keyed by its bare name a.png, and word/mediaX does not count as word/media.
  Entries good = {{"word/_rels/document.xml.rels",
                   testutil::rels_xml("<Relationship Id=\"rId1\" Target=\"media/sub/a.png\"/>"
                                      "<Relationship Id=\"rId2\" Target=\"\"/>")},
                  {"word/media/", ""},
                  {"word/media/sub/a.png", "A"},
                  {"word/media/b.emf", "B"},
                  {"word/mediaX/c.png", "C"}};
  // The same content goes under each name, so differing results can come only from the extension.
  // It also makes no difference if the file system treats g.docx and G.DOCX as one file.
  for (const char* name : {"g.docx", "G.DOCX", "g.docm", "g.zip"}) write_zip(d / name, good);
  Entries bad_rels = good;
  // Broken XML costs only the relationships; the pictures are still expected.
  bad_rels[0].second = "<Relationships";
  write_zip(d / "badrels.docx", bad_rels);
  Entries bin_rels = good;
  // The bytes FF FE are not valid UTF-8. Unlike broken XML, this leaves both maps empty.
  bin_rels[0].second = "<Relationships>\xff\xfe</Relationships>";
  write_zip(d / "binrels.docx", bin_rels);
  test::write_file(d / "text.docx", "not a zip");
  testutil::write_bomb_docx(d / "bomb.docx", 300, "word/media/z.bin");

  const std::map<std::string, std::string> media = {{"a.png", "A"}, {"b.emf", "B"}};
  const std::map<std::string, std::string> rels = {{"rId1", "media/sub/a.png"}};
  const std::map<std::string, std::string> none;
  struct Case {
    std::string file;
    std::map<std::string, std::string> media, rels;
  };
  // The extension is matched without regard to case, and only docx is read. A missing file or one
  // that is not an archive gives empty maps instead of an exception.
  const Case cases[] = {
      {"g.docx", media, rels},
      {"G.DOCX", media, rels},
      {"g.docm", none, none},
      {"g.zip", none, none},
      {"missing.docx", none, none},
      {"text.docx", none, none},
      {"badrels.docx", media, none},
      {"binrels.docx", none, none},
      // The oversized entry ends the reading; what came before it is kept.
      {"bomb.docx", {{"a.png", "PNGDATA"}}, {{"rId1", "media/a.png"}}},
  };
  for (const auto& c : cases) {
    auto [m, r] = extract_media_from_docx(d / c.file);
    EXPECT_EQ(as_std(m), c.media) << c.file;
    EXPECT_EQ(as_std(r), c.rels) << c.file;
  }
}

// The lookup goes from id to target, then to the last path component, then to the picture stored
// under that name. So ../media/image3.jpeg finds image3.jpeg, and the leading folders do not
// matter.
TEST(MediaBinding, RelationshipIdFindsItsPicture) {
  RelsMap rels;
  rels.set("rId7", "../media/image3.jpeg");
  rels.set("rId8", "/word/media/image1.png");
  rels.set("rId9", "media/");
  MediaMap media;
  media.set("image3.jpeg", "JPEG");
  media.set("image1.png", "PNG");
  // Guards the dereference on the next line, since a failed lookup returns a null pointer.
  ASSERT_NE(find_media_for_rid("rId7", rels, media), nullptr);
  EXPECT_EQ(*find_media_for_rid("rId7", rels, media), "JPEG");
  EXPECT_EQ(*find_media_for_rid("rId8", rels, media), "PNG");
  // The target media/ ends in a slash and leaves no file name, so the result is null, just as for
  // the unknown id rId1 below.
  EXPECT_EQ(find_media_for_rid("rId9", rels, media), nullptr);
  EXPECT_EQ(find_media_for_rid("rId1", rels, media), nullptr);
  EXPECT_EQ(media_name_for_rid("rId7", rels), "image3.jpeg");
}

TEST(MediaBinding, SafeMediaNames) {
  // Both slash styles separate folders, and only the last component survives. Characters such as
  // the colon become underscores, control characters vanish, and trailing dots and blanks are
  // trimmed. Windows device names get a leading underscore whatever their case or extension, but
  // only on a full match, so console.png stays as it is.
  const std::pair<const char*, const char*> cases[] = {
      {"image1.png", "image1.png"}, {"图片 1.jpeg", "图片 1.jpeg"}, {"../../etc/passwd", "passwd"},
      {"..\\..\\x.png", "x.png"},   {"a:b*c?.png", "a_b_c_.png"},   {"..", ""},
      {".", ""},                    {"", ""},                       {"x.png. . ", "x.png"},
      {"nul", "_nul"},              {"Com1.emf", "_Com1.emf"},      {"a\x01\x1f b.png", "a b.png"},
      {"console.png", "console.png"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(safe_media_name(in), want) << in;
  // Names taken from a Flat OPC text go through it before they become keys.
  auto [media, rels] = extract_media_from_flat_opc(
      pkg_open() + bin_part("/word/media/..", b64("x")) + bin_part("/word/media/a:b.png", b64("y")) + "</pkg:package>");
  // The part named .. has no usable name left after cleaning and is dropped, while a:b.png is
  // stored as a_b.png.
  EXPECT_EQ(as_std(media), (std::map<std::string, std::string>{{"a_b.png", "y"}}));
}

TEST(MediaBinding, JsonForms) {
  MediaMap media;
  // The explicit length is needed because the first byte is zero and would otherwise end the
  // string. The bytes 00 FF 10 encode to AP8Q.
  media.set("b.png", std::string("\x00\xff\x10", 3));
  media.set("a.png", "");
  Json j = media_map_to_json(media);
  // b.png was added first and stays first, so the JSON keeps insertion order instead of sorting.
  EXPECT_EQ(dumps_utf8(j), "{\"b.png\": \"AP8Q\", \"a.png\": \"\"}");
  EXPECT_TRUE(media_map_from_json(j) == media);
  EXPECT_THROW(media_map_from_json(Json::array()), ValueError);
  // Undecodable base64 throws here, whereas the Flat OPC reader skips the picture and goes on.
  EXPECT_THROW(media_map_from_json(Json{{"x", "***"}}), ValueError);
  RelsMap rels;
  rels.set("rId2", "media/x.png");
  // Targets are written as plain strings, without the base64 step used for pictures.
  EXPECT_EQ(rels_map_to_json(rels), (Json{{"rId2", "media/x.png"}}));
}

}  // namespace
}  // namespace larkspan::opc
