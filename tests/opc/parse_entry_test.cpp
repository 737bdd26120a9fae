// The parse entry points on real documents made by pandoc and LibreOffice
// (tests/fixtures/import), compared with the case files of
// tests/cases/import/, and on bad input.
#include <gtest/gtest.h>

#include "import_cases.h"
#include "larkspan/common/json.h"
#include "larkspan/opc/parse_entry.h"
#include "opc_test_util.h"

namespace larkspan::opc {
namespace {

using namespace importtest;

// Runs the parse entry points over whole documents, first on pandoc and LibreOffice fixtures
// checked against their case files, then on small packages built in memory to reach single rules
// and refusals. A Flat OPC text and a .docx file give the same ParseResult, so the tests compare
// the two forms and name where they differ. The helpers below nest: p makes a paragraph,
// document_part wraps the paragraphs as the main part, and package joins named parts into the text
// that parse_flat_opc reads. Failures come back as entries in errors, so tests assert the size of
// a list before indexing it.
TEST(ParseCases, DocxAndFlatOpcGiveTheExpectedQuestions) {
  auto files = case_files();
  // Without this an empty case folder would run the loop zero times and pass.
  ASSERT_FALSE(files.empty());
  for (const auto& file : files) {
    Json c = loads(test::read_file(file));
    fs::path docx = import_fixture(c["fixture"].get<std::string>());
    ParseResult from_docx = parse_docx_file(docx);
    expect_matches_case(from_docx, c, file.filename().string() + " (docx)");
    // The flat text is made from the same .docx, so one case file states the expectation for both
    // forms.
    ParseResult from_flat = parse_flat_opc(flat_opc_of(docx));
    expect_matches_case(from_flat, c, file.filename().string() + " (flat opc)");
    // Blanks and line breaks before the XML declaration are no part of it.
    expect_matches_case(parse_flat_opc(" \r\n\t\u3000\n" + flat_opc_of(docx)), c,
                        file.filename().string() + " (flat opc after blanks)");
    // rels_map is left out of this comparison because the two forms fill it differently: the .docx
    // reader keeps image relationships, while the flat reader keeps hyperlinks too.
    EXPECT_EQ(from_flat.total_paragraphs, from_docx.total_paragraphs);
    EXPECT_EQ(from_flat.media_map, from_docx.media_map);
  }
}

}  // namespace
}  // namespace larkspan::opc

namespace larkspan::opc {
namespace {

using namespace importtest;

std::string W_NS() { return std::string(W_URI); }

// A Flat OPC package of the given parts (name, inner XML of the part).
std::string package(const std::vector<std::pair<std::string, std::string>>& parts) {
  // Names and inner XML go in unescaped, so callers must pass well-formed fragments. An empty
  // inner text gives a part with neither xmlData nor binaryData, which the media test uses.
  std::string s = "<pkg:package xmlns:pkg=\"" + std::string(PKG_URI) + "\">";
  for (const auto& [name, inner] : parts) s += "<pkg:part pkg:name=\"" + name + "\">" + inner + "</pkg:part>";
  return s + "</pkg:package>";
}
// Only the w and r prefixes are bound here. A body that uses another prefix has to declare it on
// its own element, or the whole package fails as invalid XML.
std::string document_part(const std::string& body_inner) {
  return "<pkg:xmlData><w:document xmlns:w=\"" + W_NS() + "\" xmlns:r=\"" + std::string(R_URI) + "\"><w:body>" +
         body_inner + "</w:body></w:document></pkg:xmlData>";
}
std::string rels_part(const std::string& inner) {
  return "<pkg:xmlData><Relationships xmlns=\"" + std::string(PR_URI) + "\">" + inner + "</Relationships></pkg:xmlData>";
}
// Number and text share one run, and the text is not escaped.
std::string p(const std::string& text) { return "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>"; }

// The cases go from the outside in: no text, text that is not XML, XML without a main part, then a
// main part lacking its data, its document, its body and finally the body's content. Each is
// refused with one error and an otherwise empty result. An entity declared in a DOCTYPE is refused
// as invalid XML and not expanded.
TEST(ParseFlatOpc, RefusedInput) {
  struct Case {
    std::string text;
    // Only the start is compared, since the text after the opening parenthesis is the detail of
    // the particular XML failure.
    std::string error_prefix;
  } cases[] = {
      {"", "WordOpenXML 内容为空"},
      {" \n\t ", "WordOpenXML 内容为空"},
      {"abc", "WordOpenXML 解析失败：无效的 XML ("},
      {"<a><b></a>", "WordOpenXML 解析失败：无效的 XML ("},
      {"<!DOCTYPE x [<!ENTITY e \"boom\">]><x>&e;</x>", "WordOpenXML 解析失败：无效的 XML ("},
      {"<w:document xmlns:w=\"" + W_NS() + "\"><w:body>" + p("1.题") + "</w:body></w:document>",
       "WordOpenXML 中未找到 /word/document.xml 部分，文档可能不受支持或格式异常"},
      {package({{"/word/document.xml", "<other/>"}}), "WordOpenXML 中 /word/document.xml 部分缺少 <pkg:xmlData>"},
      {package({{"/word/document.xml", "<pkg:xmlData><x/></pkg:xmlData>"}}), "WordOpenXML 中未找到 <w:document> 元素"},
      {package({{"/word/document.xml", "<pkg:xmlData><w:document xmlns:w=\"" + W_NS() + "\"/></pkg:xmlData>"}}),
       "WordOpenXML 中 <w:document> 缺少 <w:body>"},
      {package({{"/word/document.xml", document_part("")}}), "文档内容为空（<w:body> 中无任何元素）"},
  };
  for (const auto& c : cases) {
    ParseResult r = parse_flat_opc(c.text);
    ASSERT_EQ(r.errors.size(), 1u) << c.text;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.errors[0].rfind(c.error_prefix, 0), 0u) << r.errors[0];
    EXPECT_TRUE(r.questions.empty());
    EXPECT_TRUE(r.media_map.empty());
    // There is no file, so the source name stands in angle brackets in place of a path, on failure
    // too.
    EXPECT_EQ(r.file_path, "<word_open_xml>");
  }
  // The caller's source name replaces the default in file_path.
  EXPECT_EQ(parse_flat_opc("abc", {.source_name = "WordOpenXML"}).file_path, "<WordOpenXML>");
}

TEST(ParseFlatOpc, SizeLimitIsMeasuredInUtf8Bytes) {
  // 50 * 1048576 = 52428800 bytes. The text is not XML, so it must fail either way, and the
  // message tells which check stopped it: a parse error means that the size check let it through.
  std::string exact(50u * 1048576u, 'x');
  ParseResult at = parse_flat_opc(exact);
  ASSERT_EQ(at.errors.size(), 1u);
  EXPECT_EQ(at.errors[0].rfind("WordOpenXML 解析失败", 0), 0u) << "exactly 50 MB passes the size test";
  exact.push_back('x');
  ParseResult over = parse_flat_opc(exact);
  ASSERT_EQ(over.errors.size(), 1u);
  // One byte over still rounds to 50.0, so the message shows the same figure for size and limit.
  EXPECT_EQ(over.errors[0], "WordOpenXML 内容过大 (50.0MB，上限 50.0MB)，请减少文档内容后重试");
  // Chinese characters count three bytes each
  std::string chinese;
  // 400000 characters of three bytes are 1200000 bytes, or 1.14 MB. Counted as characters they
  // would be 0.38 MB and pass the 1 MB limit below.
  for (int i = 0; i < 400000; ++i) chinese += "题";
  EXPECT_EQ(parse_flat_opc(chinese, {.max_input_mb = 1.0}).errors.at(0),
            "WordOpenXML 内容过大 (1.1MB，上限 1.0MB)，请减少文档内容后重试");
  // 1.125 MB is 1179648 bytes, still under the 1200000 given. The size is rounded to one decimal
  // but the limit is printed in full, so a fractional limit is not misreported.
  EXPECT_EQ(parse_flat_opc(chinese, {.max_input_mb = 1.125}).errors.at(0),
            "WordOpenXML 内容过大 (1.1MB，上限 1.125MB)，请减少文档内容后重试");
}

// The limit is inclusive: 50000 elements are read and 50001 are refused. The refused result still
// reports its count, so total_paragraphs must be set before the limit is applied.
TEST(ParseFlatOpc, BodyElementLimit) {
  std::string many;
  for (int i = 0; i < 50000; ++i) many += "<w:p/>";
  ParseResult ok = parse_flat_opc(package({{"/word/document.xml", document_part(many)}}));
  EXPECT_TRUE(ok.errors.empty());
  EXPECT_EQ(ok.total_paragraphs, 50000);
  ParseResult over = parse_flat_opc(package({{"/word/document.xml", document_part(many + "<w:p/>")}}));
  ASSERT_EQ(over.errors.size(), 1u);
  EXPECT_EQ(over.errors[0], "文档结构过大（50001 个元素，上限 50000），请精简文档后重试");
  EXPECT_EQ(over.total_paragraphs, 50001);
}

// The lists of a Flat OPC text are those of the numbering and styles parts
// its main part's relationships name; without relationships, the parts of
// the usual names.
TEST(ParseFlatOpc, ListsOfThePackageNumberItsQuestions) {
  // A list with a single level, reached as numId 1 through abstractNum 0. Only the number format
  // varies: decimal makes the labels "1." and "2.", upperLetter makes "A." and "B.", which do not
  // open questions.
  auto numbering = [](const std::string& format) {
    return "<pkg:xmlData><w:numbering xmlns:w=\"" + W_NS() +
           "\"><w:abstractNum w:abstractNumId=\"0\"><w:lvl w:ilvl=\"0\"><w:start w:val=\"1\"/><w:numFmt w:val=\"" +
           format + "\"/><w:lvlText w:val=\"%1.\"/></w:lvl></w:abstractNum><w:num w:numId=\"1\"><w:abstractNumId "
           "w:val=\"0\"/></w:num></w:numbering></pkg:xmlData>";
  };
  // The list hangs on the style, so a paragraph is numbered without any numPr of its own.
  const std::string styles = "<pkg:xmlData><w:styles xmlns:w=\"" + W_NS() +
                             "\"><w:style w:type=\"paragraph\" w:styleId=\"Q\"><w:pPr><w:numPr><w:numId w:val=\"1\"/>"
                             "</w:numPr></w:pPr></w:style></w:styles></pkg:xmlData>";
  // A paragraph in style Q, whose text holds no number. The answer paragraphs made by p have no
  // style, so they take no number from the list and the second question is 2.
  auto q = [](const std::string& text) {
    return "<w:p><w:pPr><w:pStyle w:val=\"Q\"/></w:pPr><w:r><w:t>" + text + "</w:t></w:r></w:p>";
  };
  const std::string body = q("下列说法正确的是") + p("【答案】A") + q("地球是圆的吗？") + p("【答案】是");
  const std::string rels = rels_part(
      "<Relationship Id=\"rId1\" Type=\"" + std::string(R_URI) + "/numbering\" Target=\"lists/numbering.xml\"/>"
      "<Relationship Id=\"rId2\" Type=\"" + std::string(R_URI) + "/styles\" Target=\"styles.xml\"/>");
  // Two numbering parts compete. The relationship's target is relative to /word/ and leads to the
  // decimal one; picking /word/numbering.xml by its usual name would give letters and no
  // questions.
  ParseResult named = parse_flat_opc(package({{"/word/document.xml", document_part(body)},
                                              {"/word/_rels/document.xml.rels", rels},
                                              {"/word/numbering.xml", numbering("upperLetter")},
                                              {"/word/lists/numbering.xml", numbering("decimal")},
                                              {"/word/styles.xml", styles}}));
  ASSERT_TRUE(named.ok()) << named.errors[0];
  ASSERT_EQ(named.questions.size(), 2u);
  EXPECT_EQ(named.questions[0].number, "1");
  EXPECT_EQ(named.questions[1].number, "2");
  EXPECT_EQ(named.questions[1].stem_text(), "地球是圆的吗？");
  EXPECT_EQ(named.questions[1].answer_text(), "是");
  // The question is out of its style's list, its number now text.
  EXPECT_NE(named.questions[0].full_opc.find("<w:numPr><w:numId w:val=\"0\" /></w:numPr>"), std::string::npos)
      << named.questions[0].full_opc;
  EXPECT_NE(named.questions[0].full_opc.find(">1. </w:t>"), std::string::npos) << named.questions[0].full_opc;

  // Without relationships the part named numbering.xml serves: its letters
  // number no question.
  ParseResult usual = parse_flat_opc(package({{"/word/document.xml", document_part(body)},
                                              {"/word/numbering.xml", numbering("upperLetter")},
                                              {"/word/styles.xml", styles}}));
  EXPECT_TRUE(usual.questions.empty());
  // The counterpart of the case above: the same part name with decimal labels gives both
  // questions, so the empty result came from the letters and not from an unread part.
  ParseResult decimal = parse_flat_opc(package({{"/word/document.xml", document_part(body)},
                                                {"/word/numbering.xml", numbering("decimal")},
                                                {"/word/styles.xml", styles}}));
  EXPECT_EQ(decimal.questions.size(), 2u);
}

TEST(ParseFlatOpc, PartsMediaAndRelationships) {
  // The a prefix is declared on the blip itself because document_part does not bind it. The
  // r:embed value has to match a relationship Id for the picture to be traced to its media file.
  std::string body = p("1.看图") +
                     "<w:p><w:r><w:drawing><a:blip xmlns:a=\"" + std::string(OOXML_NAMESPACES[6].uri) +
                     "\" r:embed=\"rId7\"/></w:drawing></w:r></w:p>" + p("【答案】A") + "<w:sectPr/>";
  // The media parts cover four outcomes. Base64 broken by a newline decodes to "hello", blank data
  // gives an empty entry, and malformed data or a missing binaryData element gives no entry at
  // all.
  std::string text = package({{"/word/document.xml", document_part(body)},
                              {"/word/_rels/document.xml.rels",
                               rels_part("<Relationship Id=\"rId7\" Type=\"x/image\" Target=\"media/image3.png\"/>"
                                         "<Relationship Id=\"rId8\" Type=\"x/hyperlink\" Target=\"http://a.b/\"/>"
                                         "<Relationship Id=\"rId9\" Type=\"x/image\" Target=\"\"/>")},
                              {"/word/media/image3.png", "<pkg:binaryData>aGVs\nbG8=</pkg:binaryData>"},
                              {"/word/media/blank.png", "<pkg:binaryData>  </pkg:binaryData>"},
                              {"/word/media/bad.png", "<pkg:binaryData>a===</pkg:binaryData>"},
                              {"/word/media/none.png", ""}});
  ParseResult r = parse_flat_opc(text);
  ASSERT_TRUE(r.ok()) << r.errors[0];
  // Three paragraphs and the sectPr: the count takes in every direct child of the body, not
  // paragraphs alone.
  EXPECT_EQ(r.total_paragraphs, 4);
  ASSERT_EQ(r.questions.size(), 1u);
  EXPECT_TRUE(r.questions[0].has_image);
  // Media are keyed by bare file name, without the /word/media/ folder.
  ASSERT_NE(r.media_map.find("image3.png"), nullptr);
  EXPECT_EQ(*r.media_map.find("image3.png"), "hello");
  ASSERT_NE(r.media_map.find("blank.png"), nullptr);
  EXPECT_EQ(*r.media_map.find("blank.png"), "");
  EXPECT_FALSE(r.media_map.contains("bad.png"));
  EXPECT_FALSE(r.media_map.contains("none.png"));
  // rId7 and rId8 remain; rId9 is dropped for its empty target.
  EXPECT_EQ(r.rels_map.size(), 2u);
  EXPECT_EQ(*r.rels_map.find("rId8"), "http://a.b/");
  // Media that cannot be decoded are left out silently, with no warning.
  EXPECT_TRUE(r.warnings.empty());

  // unqualified name attributes, and parts deeper than the root's children
  std::string plain = "<package><group><part name=\"/word/document.xml\"><xmlData><w:document xmlns:w=\"" + W_NS() +
                      "\"><w:body>" + p("1.题") + "</w:body></w:document></xmlData></part></group></package>";
  ParseResult r2 = parse_flat_opc(plain);
  ASSERT_TRUE(r2.ok()) << r2.errors[0];
  EXPECT_EQ(r2.questions.size(), 1u);
  // A package without a relationships part is accepted and simply has an empty map.
  EXPECT_TRUE(r2.rels_map.empty());

  // only the section properties: no error, the no-question warning
  ParseResult r3 = parse_flat_opc(package({{"/word/document.xml", document_part("<w:sectPr/>")}}));
  EXPECT_TRUE(r3.ok());
  // The sectPr counts as one element, which is why this body is not refused as empty the way
  // document_part("") is.
  EXPECT_EQ(r3.total_paragraphs, 1);
  EXPECT_EQ(r3.warnings, std::vector<std::string>{no_question_warning_flat()});
  EXPECT_EQ(no_question_warning_flat(),
            "未能识别出任何题目。可能的原因:\n  - 文档格式不符合预期（需要【题型】【答案】等标签）\n  - 题目序号格式不被支持");
}

// Each package fails one stage later than the last: no file, no zip, broken XML, no body, empty
// body. The start of the message tells the stages apart.
TEST(ParseDocxFile, BadPackages) {
  test::TempDir tmp("lp_parse_");
  fs::path missing = tmp.path() / "missing.docx";
  ParseResult r = parse_docx_file(missing);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0], "文件不存在: 文件不存在: " + missing.string());
  EXPECT_EQ(r.total_paragraphs, 0);

  fs::path text = tmp.path() / "text.docx";
  test::write_file(text, "not a zip");
  r = parse_docx_file(text);
  ASSERT_EQ(r.errors.size(), 1u);
  // The rest of the message is the reason the archive could not be opened, so only the fixed start
  // is compared.
  EXPECT_EQ(r.errors[0].rfind("文件格式错误: 无法解压 docx 文件: ", 0), 0u) << r.errors[0];

  fs::path broken = tmp.path() / "broken.docx";
  // A sound archive whose main part is cut off in its first tag, so unpacking succeeds and the XML
  // parser is what fails.
  testutil::write_zip(broken, {{"[Content_Types].xml", testutil::kContentTypes},
                               {"word/document.xml", "<w:document"},
                               {"word/_rels/document.xml.rels", testutil::rels_xml("")}});
  r = parse_docx_file(broken);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].rfind("内部错误: XMLSyntaxError: ", 0), 0u) << r.errors[0];

  fs::path no_body = tmp.path() / "nobody.docx";
  auto entries = testutil::minimal_docx("");
  // This relies on minimal_docx listing the main document second; a change to that order would
  // overwrite another part.
  entries[1].second = "<w:document xmlns:w=\"" + W_NS() + "\"/>";
  testutil::write_zip(no_body, entries);
  r = parse_docx_file(no_body);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0], "文件格式错误: document.xml 中未找到 <w:body>");

  fs::path empty_body = tmp.path() / "empty.docx";
  testutil::write_zip(empty_body, testutil::minimal_docx(""));
  r = parse_docx_file(empty_body);
  // The wording differs from the flat reader's message for the same condition, which names the
  // element as <w:body>.
  EXPECT_EQ(r.errors, std::vector<std::string>{"文档内容为空（body 中无任何元素）"});
}

// Relationships are filtered by type but media files are not filtered by use: the hyperlink is
// dropped, while unused.png is kept although no relationship names it.
TEST(ParseDocxFile, OnlyImageRelationshipsAndEveryMediaFile) {
  test::TempDir tmp("lp_parse_");
  fs::path docx = tmp.path() / "q.docx";
  auto entries = testutil::minimal_docx(
      p("1.题干") + "<w:sectPr/>",
      "<Relationship Id=\"rId1\" Type=\"http://x/hyperlink\" Target=\"http://a.b\" TargetMode=\"External\"/>"
      "<Relationship Id=\"rId2\" Type=\"http://x/image\" Target=\"media/a.png\"/>");
  entries.push_back({"word/media/a.png", "A"});
  entries.push_back({"word/media/unused.png", "U"});
  testutil::write_zip(docx, entries);
  ParseResult r = parse_docx_file(docx);
  ASSERT_TRUE(r.ok()) << r.errors[0];
  // The paragraph and the sectPr.
  EXPECT_EQ(r.total_paragraphs, 2);
  EXPECT_EQ(r.file_path, docx.string());
  EXPECT_EQ(r.rels_map.size(), 1u);
  EXPECT_EQ(*r.rels_map.find("rId2"), "media/a.png");
  EXPECT_EQ(r.media_map.size(), 2u);
  // The .docx warning is the flat one with one more possible cause, scanned pages, so the shared
  // text has to stay identical in both.
  EXPECT_EQ(no_question_warning_docx(), no_question_warning_flat() + "\n  - 文档是扫描版图片（需要 OCR 预处理）");
}

// The bytes pass through a real file in a temporary folder. The name given by the caller supplies
// only the last path component, so it cannot steer where that file goes.
TEST(ParseDocxBytes, WritesInsideItsOwnFolderAndRemovesIt) {
  testutil::TmpdirScope scope;
  std::string bytes = test::read_file(import_fixture("key_pandoc.docx"));
  ParseResult r = parse_docx_bytes(bytes, "a/b/c.docx");
  EXPECT_EQ(fs::path(r.file_path).filename(), "c.docx");
  // Two levels up is the temporary folder, so the file had a folder of its own in between. The
  // path is still reported although the file is gone by now.
  EXPECT_EQ(fs::path(r.file_path).parent_path().parent_path(), scope.path());
  EXPECT_EQ(r.questions.size(), 3u);
  EXPECT_EQ(testutil::entry_count(scope.path()), 0u);
  // Counting the entries of the outer folder as well shows that nothing was written beside the
  // temporary folder.
  EXPECT_EQ(testutil::entry_count(scope.outer()), 1u);
  // This name has no file component at all, so a fixed fallback name is used.
  ParseResult r2 = parse_docx_bytes(bytes, "../../");
  EXPECT_EQ(fs::path(r2.file_path).filename(), "unknown.docx");
  EXPECT_EQ(testutil::entry_count(scope.path()), 0u);
}

}  // namespace
}  // namespace larkspan::opc

namespace larkspan::opc {
namespace {

// The main part is found through the package relationship, in a .docx and
// in its Flat OPC form alike, and a Strict package reads as the ordinary
// document it was made from.
TEST(ParseEntry, MainPartNamedByThePackageAndStrictNames) {
  const ParseResult plain = parse_docx_file(importtest::import_fixture("renamed_main_pandoc.docx"));
  // The first row is plain itself, so its comparisons with plain are trivial, but its size
  // assertion must pass before the later rows may index plain.questions[0].
  for (const auto& [what, r] : std::vector<std::pair<std::string, ParseResult>>{
           {"renamed .docx", plain},
           {"renamed Flat OPC", parse_flat_opc(importtest::flat_opc_of(importtest::import_fixture("renamed_main_pandoc.docx")))},
           {"Strict .docx", parse_docx_file(importtest::import_fixture("strict_pandoc.docx"))}}) {
    SCOPED_TRACE(what);
    EXPECT_TRUE(r.errors.empty()) << r.errors.front();
    ASSERT_EQ(r.questions.size(), 1u);
    EXPECT_EQ(r.questions[0].stem_opc, plain.questions[0].stem_opc);
    EXPECT_EQ(r.questions[0].answer_opc, plain.questions[0].answer_opc);
    // Follows a picture all the way: from the question's markup through rels_map to a file name,
    // and from there to an entry in media_map.
    auto images = importtest::image_names(r.questions[0], r.rels_map);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_NE(r.media_map.find(images[0]), nullptr);
  }
  // The media extraction called on its own must also find the renamed main part, since the
  // relationships belong to that part.
  auto [media, rels] = extract_media_from_docx(importtest::import_fixture("renamed_main_pandoc.docx"));
  EXPECT_EQ(media.size(), 1u);
  EXPECT_FALSE(rels.empty());
}

// The base is the folder of the part that holds the relationship, with its final slash, or empty
// for the package itself. A target starting with a slash ignores the base, a backslash counts as a
// slash, and steps above the root are dropped, so "../../a.xml" becomes "a.xml". Results have no
// leading slash.
TEST(ParseEntry, PartNamesFromTargets) {
  struct Case {
    const char* base;
    const char* target;
    const char* want;
  };
  const Case cases[] = {
      {"", "word/document.xml", "word/document.xml"},  {"", "/word/document2.xml", "word/document2.xml"},
      {"word/", "media/image1.png", "word/media/image1.png"}, {"word/", "../customXml/item1.xml", "customXml/item1.xml"},
      {"word/", "/media/x.png", "media/x.png"},          {"", "../../a.xml", "a.xml"},
      {"", "./word\\document.xml", "word/document.xml"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_part_name(c.base, c.target), c.want) << c.target;
  // The relationships of a part lie in a _rels folder beside it, under the part's full name plus
  // .rels. A part at the root therefore gets _rels/ with nothing before it.
  EXPECT_EQ(part_relationships_name("word/document2.xml"), "word/_rels/document2.xml.rels");
  EXPECT_EQ(part_relationships_name("document.xml"), "_rels/document.xml.rels");
}

}  // namespace
}  // namespace larkspan::opc
