/*
 * Takes DocxExtractor through its life: construction only names the file, open() unpacks it into a
 * new temporary folder and parses it, the getters then answer from memory, and cleanup() or the
 * destructor removes the folder. Real fixtures are compared with recorded JSON, while small
 * packages are built on the spot by minimal_docx and write_zip, often after one entry has been
 * altered by its index (1 is the document, 2 the relationships). Tests of broken packages and odd
 * entry names redirect the temporary folder through TmpdirScope, so that counting directory
 * entries shows whatever was left over or written beside it.
 */
#include "larkspan/opc/package.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "larkspan/common/crypto.h"
#include "larkspan/common/errors.h"
#include "larkspan/common/json.h"
#include "larkspan/opc/descriptors.h"
#include "larkspan/opc/fragment.h"
#include "opc_test_util.h"
#include "support/temp_dir.h"

namespace larkspan::opc {
namespace {

namespace fs = std::filesystem;
using testutil::Entries;
using testutil::fixture;
using testutil::minimal_docx;
using testutil::write_zip;

const char* kImageType = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/image";

// Real documents: the reader gives the body elements, relationships and media
// that python3's zipfile found in the same archives when the fixtures were made.
TEST(DocxReader, RealDocumentsFromPandocAndLibreOffice) {
  for (const char* name : {"pandoc_basic", "pandoc_questions", "libreoffice_html"}) {
    SCOPED_TRACE(name);
    Json want = loads(test::read_file(fixture(std::string(name) + ".expect.json")));
    DocxExtractor reader(fixture(std::string(name) + ".docx"));
    // Constructing the reader must not create a folder; that happens in open().
    EXPECT_FALSE(reader.temp_dir());
    reader.open();
    ASSERT_TRUE(reader.temp_dir());
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(reader.temp_dir()->filename().string().rfind("larkspan_opc_", 0), 0u);
    EXPECT_TRUE(fs::is_regular_file(*reader.temp_dir() / "word" / "document.xml"));

    std::vector<std::string> tags;
    for (xmlNode* e : reader.get_body_children()) tags.push_back(local_tag(e));
    // Compared as a JSON array, so the order of the body elements matters as well as their names.
    EXPECT_EQ(Json(tags), want["body_tags"]);

    auto rels = reader.get_relationships();
    // The loop below looks up only the wanted ids; the equal size is what rules out extra ones.
    EXPECT_EQ(rels.size(), want["rels"].size());
    for (const auto& [id, r] : want["rels"].items()) {
      const Relationship* got = rels.find(id);
      ASSERT_NE(got, nullptr) << id;
      EXPECT_EQ(got->target, r["target"].get<std::string>());
      EXPECT_EQ(got->type, r["type"].get<std::string>());
    }
    auto media = reader.get_all_media();
    EXPECT_EQ(media.size(), want["media"].size());
    for (const auto& [file, m] : want["media"].items()) {
      const std::string* bytes = media.find(file);
      ASSERT_NE(bytes, nullptr) << file;
      // The JSON records a hash in place of the picture bytes; the next check then ties
      // get_media_file to the same bytes.
      EXPECT_EQ(sha256_hex(*bytes), m["sha256"].get<std::string>());
      EXPECT_EQ(reader.get_media_file(file), *bytes);
    }
    // Copied before cleanup(), because temp_dir() is empty afterwards and the path is still needed
    // to see that the folder has gone.
    fs::path folder = *reader.temp_dir();
    reader.cleanup();
    EXPECT_FALSE(reader.temp_dir());
    EXPECT_FALSE(fs::exists(folder));
    // The maps and the tree live in memory and stay readable.
    EXPECT_EQ(reader.get_all_media().size(), want["media"].size());
    EXPECT_EQ(reader.get_relationships().size(), want["rels"].size());
    EXPECT_EQ(reader.get_body_children().size(), want["body_tags"].size());
    reader.cleanup();  // harmless again
  }
  // The pandoc documents hold pictures, bound by image relationships.
  DocxExtractor reader(fixture("pandoc_questions.docx"));
  reader.open();
  size_t images = 0;
  for (const auto& [id, r] : reader.get_relationships())
    if (r.type == kImageType) {
      ++images;
      // Media are keyed by bare file name, while a relationship target may carry folders, so only
      // its last segment is looked up.
      EXPECT_TRUE(reader.get_media_file(last_segment(r.target))) << id;
    }
  EXPECT_EQ(images, 2u);
}

TEST(DocxReader, ScopeEndRemovesTheFolder) {
  fs::path folder;
  {
    DocxExtractor reader(fixture("pandoc_basic.docx"));
    reader.open();
    folder = *reader.temp_dir();
    // Shows that the folder did exist, without which the check after the scope would prove
    // nothing.
    EXPECT_TRUE(fs::is_directory(folder));
  }
  // No cleanup() was called, so the destructor alone has removed the folder.
  EXPECT_FALSE(fs::exists(folder));
}

TEST(DocxReader, MediaFolderTargetsAndBody) {
  test::TempDir tmp;
  fs::path path = tmp.path() / "m.docx";
  // The targets cover a relative, an absolute and an external form, and rId3 appears twice with
  // different types.
  Entries e = minimal_docx(
      "<w:p><w:r><w:t>x</w:t></w:r></w:p><w:sectPr/>",
      "<Relationship Id=\"rId1\" Type=\"" + std::string(kImageType) + "\" Target=\"../media/x.png\"/>"
      "<Relationship Id=\"rId2\" Type=\"" + std::string(kImageType) + "\" Target=\"/word/media/x.png\"/>"
      "<Relationship Id=\"rId3\" Type=\"hyperlink\" Target=\"https://example.com/a?b=1\" TargetMode=\"External\"/>"
      "<Relationship Id=\"rId3\" Type=\"styles\" Target=\"styles.xml\"/>");
  e.push_back({"word/media/image1.png", "PNG1"});
  e.push_back({"word/media/image2.emf", "EMF2"});
  // The trailing slash makes write_zip add a directory entry. Neither it nor the picture inside it
  // may show up among the media, which are the files directly in word/media.
  e.push_back({"word/media/sub/", ""});
  e.push_back({"word/media/sub/image3.png", "PNG3"});
  write_zip(path, e);
  DocxExtractor reader(path);
  reader.open();
  auto media = reader.get_all_media();
  std::set<std::string> keys;
  for (const auto& [k, v] : media) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"image1.png", "image2.emf"}));
  EXPECT_EQ(reader.get_media_file("image2.emf"), "EMF2");
  // Lookup is by exact key: a leading folder or a different letter case finds nothing.
  EXPECT_EQ(reader.get_media_file("media/image1.png"), std::nullopt);
  EXPECT_EQ(reader.get_media_file("IMAGE1.PNG"), std::nullopt);
  auto rels = reader.get_relationships();
  // Targets stay as written in the package and are not resolved against the word folder.
  EXPECT_EQ(rels.find("rId1")->target, "../media/x.png");
  EXPECT_EQ(rels.find("rId2")->target, "/word/media/x.png");
  EXPECT_EQ(rels.find("rId3")->target, "styles.xml");  // a repeated id replaces the earlier one
  auto kids = reader.get_body_children();
  ASSERT_EQ(kids.size(), 2u);
  // The section properties count as a body child like any other, so callers that want only content
  // must skip them.
  EXPECT_EQ(local_tag(kids.back()), "sectPr");
}

TEST(DocxReader, DocumentText) {
  EXPECT_EQ(extract_document_text(fixture("libreoffice_html.docx")),
            "甲：第一段\n乙：第二段 加粗\n[表格: 3x2]\n1. 第一题");
  test::TempDir tmp;
  fs::path path = tmp.path() / "t.docx";
  write_zip(path, minimal_docx("<w:p><w:r><w:t>甲</w:t></w:r></w:p><w:p/><w:p><w:r><w:t> 乙 </w:t></w:r></w:p>"
                               "<w:tbl><w:tr><w:tc/><w:tc/></w:tr></w:tbl><w:bookmarkStart/><w:sectPr/>"));
  // Text is trimmed, the empty paragraph leaves no blank line, and the table becomes a placeholder
  // of rows by columns, here one row with two cells. The bookmark and the section properties add
  // nothing.
  EXPECT_EQ(extract_document_text(path), "甲\n乙\n[表格: 1x2]");
}

TEST(DocxReader, StateErrorsAndMissingBody) {
  DocxExtractor unopened(fixture("pandoc_basic.docx"));
  // Before open() the two maps are merely empty, whereas asking for the body is an error.
  EXPECT_TRUE(unopened.get_all_media().empty());
  EXPECT_TRUE(unopened.get_relationships().empty());
  try {
    unopened.get_body_children();
    ADD_FAILURE();
  } catch (const ValueError&) {
    ADD_FAILURE() << "a state error is not a value error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "尚未调用 _extract()");
  }
  test::TempDir tmp;
  fs::path path = tmp.path() / "nobody.docx";
  Entries e = minimal_docx("");
  // Replaces word/document.xml with well-formed XML whose root has no w:body.
  e[1].second = "<w:document xmlns:w=\"" + std::string(W_URI) + "\"><w:other/></w:document>";
  write_zip(path, e);
  DocxExtractor reader(path);
  // Opening succeeds here: a missing body is reported only when the body is asked for.
  reader.open();
  try {
    reader.get_body_element();
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "document.xml 中未找到 <w:body>");
  }
}

// Hostile or broken packages: each gives its error, writes nothing outside the
// temporary folder and leaves no temporary folder behind.
TEST(DocxReader, HostilePackages) {
  test::TempDir inputs;  // made before the temporary folder is redirected
  // Declared after inputs, so it is destroyed first and the environment is restored before the
  // input folder goes.
  testutil::TmpdirScope tmpdir;
  const fs::path in = inputs.path();
  // Called while the case table is being filled, so these archives are all on disk before the
  // first one is opened.
  auto zip_of = [&](const std::string& file, Entries e) {
    write_zip(in / file, e);
    return in / file;
  };
  Entries no_ct = minimal_docx("<w:p/>");
  no_ct.erase(no_ct.begin());
  Entries no_rels = minimal_docx("<w:p/>");
  no_rels.pop_back();
  // Lacks both the document and its relationships; the expected message names the document, which
  // fixes the order of the two checks.
  Entries neither = {{"[Content_Types].xml", testutil::kContentTypes}};
  Entries bad_doc = minimal_docx("<w:p>");
  Entries doctype = minimal_docx("<w:p/>");
  // The entity names a local file. open() must fail with an XML error, so its content never
  // reaches the document text.
  doctype[1].second = "<?xml version=\"1.0\"?><!DOCTYPE w:document [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
                      "<w:document xmlns:w=\"" + std::string(W_URI) + "\"><w:body><w:p><w:r><w:t>&x;</w:t>"
                      "</w:r></w:p></w:body></w:document>";
  Entries bad_rels = minimal_docx("<w:p/>");
  bad_rels[2].second = "<Relationships";
  Entries undeclared = minimal_docx("<w:p/>");
  // The tags balance, so the undeclared w prefix is the only thing that can cause the expected XML
  // error.
  undeclared[1].second = "<w:document><w:body/></w:document>";
  test::write_file(in / "text.docx", "这不是压缩包");
  // Declares its true size of 1024 MiB, far above the 256 MB cap that the message quotes.
  testutil::write_bomb_docx(in / "bomb.docx", 1024, "word/media/big.bin");
  // Inflates to 300 MiB but declares 1000 bytes, so a check of the declared size alone would let
  // it through.
  testutil::write_bomb_docx(in / "liar.docx", 300, "word/media/big.bin", /*honest_header=*/false);

  const std::string unzip = "无法解压 docx 文件: ";
  struct Case {
    fs::path path;
    std::string kind;     // "notfound", "value", "xml"
    std::string message;  // exact, or a prefix ending in "*"
  };
  const Case cases[] = {
      {in / "missing.docx", "notfound", "文件不存在: " + (in / "missing.docx").string()},
      {in / "text.docx", "value", unzip + "*"},
      {zip_of("no_ct.docx", no_ct), "value",
       unzip + "不是有效的 Office Open XML 文件 (缺少 [Content_Types].xml)"},
      {zip_of("no_rels.docx", no_rels), "value", unzip + "损坏的 docx 文件: 缺少 word/_rels/document.xml.rels"},
      {zip_of("neither.docx", neither), "value", unzip + "损坏的 docx 文件: 缺少 word/document.xml"},
      {in / "bomb.docx", "value", unzip + "压缩包*"},
      {in / "liar.docx", "value", unzip + "*"},
      {zip_of("bad_doc.docx", bad_doc), "xml", ""},
      {zip_of("doctype.docx", doctype), "xml", ""},
      {zip_of("bad_rels.docx", bad_rels), "xml", ""},
      {zip_of("undeclared.docx", undeclared), "xml", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.filename().string());
    std::string kind, message;
    {
      // The inner block destroys the reader before the folders are counted.
      DocxExtractor reader(c.path);
      try {
        reader.open();
        // Reached only if open() returns, so an unexpected success shows up as a wrong kind.
        kind = "none";
      } catch (const FileNotFoundError& e) {
        kind = "notfound", message = e.what();
      } catch (const ValueError& e) {
        kind = "value", message = e.what();
      } catch (const XmlParseError& e) {
        kind = "xml", message = e.what();
      }
      // A failed open() must already have dropped its folder, without waiting for the destructor.
      EXPECT_FALSE(reader.temp_dir());
    }
    EXPECT_EQ(kind, c.kind) << message;
    // A trailing star asks for a prefix match with the star cut off, any other text must match
    // exactly, and the empty messages of the XML cases are not compared, which leaves the parser's
    // wording open.
    if (!c.message.empty() && c.message.back() == '*') {
      EXPECT_EQ(message.rfind(c.message.substr(0, c.message.size() - 1), 0), 0u) << message;
    } else if (!c.message.empty()) {
      EXPECT_EQ(message, c.message);
    }
    EXPECT_EQ(testutil::entry_count(tmpdir.path()), 0u) << "a temporary folder was left behind";
    // The one entry allowed is the redirected temporary folder itself.
    EXPECT_EQ(testutil::entry_count(tmpdir.outer()), 1u) << "something was written beside it";
  }
  // The bomb's message names the entry and the cap.
  DocxExtractor bomb(in / "bomb.docx");
  // Opened a second time because the table can check only how a message starts, not what it
  // contains further on.
  try {
    bomb.open();
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("word/media/big.bin"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("256 MB"), std::string::npos) << e.what();
  }
}

TEST(DocxReader, EntryNamesStayInsideTheFolder) {
  test::TempDir inputs;  // made before the temporary folder is redirected
  testutil::TmpdirScope tmpdir;
  fs::path path = inputs.path() / "slip.docx";
  Entries e = minimal_docx("<w:p/>");
  e.push_back({"../evil1.txt", "1"});
  e.push_back({"/etc/evil2.txt", "2"});
  e.push_back({"C:\\evil3.txt", "3"});
  e.push_back({"word/media/../../../evil4.png", "4"});
  e.push_back({"..\\..\\evil5.txt", "5"});
  e.push_back({"word/media/a:b?.png", "6"});
  e.push_back({"word/media/link.png", "/etc/passwd"});
  write_zip(path, e);
  {  // mark word/media/link.png as a symbolic link in the archive
    int err = 0;
    // Opened without ZIP_TRUNCATE, so the entries stay; the new attributes are written when the
    // archive is closed.
    zip_t* za = zip_open(path.c_str(), 0, &err);
    ASSERT_NE(za, nullptr);
    zip_int64_t i = zip_name_locate(za, "word/media/link.png", 0);
    ASSERT_GE(i, 0);
    // For entries made on Unix, the upper 16 bits of the external attributes hold the file mode,
    // hence the shift. The data of a link entry is its target path.
    ASSERT_EQ(zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777) << 16), 0);
    ASSERT_EQ(zip_close(za), 0);
  }
  DocxExtractor reader(path);
  reader.open();
  const fs::path root = *reader.temp_dir();
  // Parent steps are dropped rather than resolved: word/media/../../../evil4.png stays in
  // word/media. Drive letters and leading slashes go too, backslashes separate folders, and the
  // colon and question mark in a:b?.png become underscores.
  for (const auto& [rel, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"evil1.txt", "1"}, {"etc/evil2.txt", "2"}, {"evil3.txt", "3"}, {"word/media/evil4.png", "4"},
           {"evil5.txt", "5"}, {"word/media/a_b_.png", "6"}, {"word/media/link.png", "/etc/passwd"}}) {
    // symlink_status does not follow links, so an extracted link would fail here, while a plain
    // status check would look at the file it names.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root / rel))) << rel;
    EXPECT_EQ(test::read_file(root / rel), bytes) << rel;
  }
  EXPECT_EQ(reader.get_media_file("link.png"), "/etc/passwd");  // the link's text, not the file it names
  // Outside there is only the redirected folder, and inside it only the reader's own; a name that
  // climbed out would raise one of these counts.
  EXPECT_EQ(testutil::entry_count(tmpdir.outer()), 1u);
  EXPECT_EQ(testutil::entry_count(tmpdir.path()), 1u);
  reader.cleanup();
  EXPECT_EQ(testutil::entry_count(tmpdir.path()), 0u);
}

TEST(DocxReader, SafeEntryPaths) {
  // Empty and "." segments vanish, and a name made only of ".." leaves an empty path, which
  // callers must expect. CON is a reserved device name on Windows even with an extension, so it
  // gets an underscore; trailing dots and spaces, which Windows drops from names, are cut off.
  const std::pair<const char*, const char*> cases[] = {
      {"word/document.xml", "word/document.xml"},
      {"[Content_Types].xml", "[Content_Types].xml"},
      {"../../x", "x"},
      {"/abs/x", "abs/x"},
      {"C:/x", "x"},
      {"c:\\dir\\x", "dir/x"},
      {"a/./b//c", "a/b/c"},
      {"..", ""},
      {"a/CON.txt", "a/_CON.txt"},
      {"a/b. ", "a/b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(safe_entry_path(in).string(), want) << in;
}

}  // namespace
}  // namespace larkspan::opc
