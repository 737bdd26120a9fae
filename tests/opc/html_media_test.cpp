/*
 * Tests the rendering of stored document markup to HTML, mainly its pictures, tables and formulas.
 * The fixture takes the body markup and the picture relationships out of a .docx by text search,
 * without the package reader, and each of its tests renders that body anew. Given a question id, a
 * picture becomes a link to the media route; given the relationship and media maps instead, it
 * becomes a data URI. The remaining tests call the MIME lookup and the table writer directly.
 */
#include "larkspan/opc/html_media.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <string>
#include <thread>
#include <vector>

#include "larkspan/common/crypto.h"
#include "larkspan/common/regex.h"
#include "larkspan/opc/html_render.h"

namespace larkspan::opc {
namespace {

// Case is ignored, and a missing or unlisted extension falls back to image/png, as "x.wdp" and the
// empty name show.
TEST(GuessMime, ByLowerCaseExtension) {
  struct Row {
    const char* name;
    const char* mime;
  } rows[] = {
      {"media/image1.png", "image/png"}, {"media/pic.JPG", "image/jpeg"}, {"a.jpeg", "image/jpeg"},
      {"x.gif", "image/gif"},            {"x.bmp", "image/bmp"},          {"x.webp", "image/webp"},
      {"x.svg", "image/svg+xml"},        {"x.TIFF", "image/tiff"},        {"x.tif", "image/tiff"},
      {"x.emf", "image/emf"},            {"x.wmf", "image/wmf"},          {"media/noext", "image/png"},
      {"x.wdp", "image/png"},            {"dir.v2/file", "image/png"},    {"", "image/png"},
  };
  for (const auto& r : rows) EXPECT_EQ(detail::guess_mime(r.name), r.mime) << r.name;
}

// An archive that won't open, a missing entry and an entry without content all give an empty
// string, so callers have to check the result.
std::string read_zip_entry(const std::string& path, const std::string& name) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!z) return "";
  std::string out;
  zip_stat_t st;
  // The size reported here is the uncompressed one, so the buffer can be sized once before
  // reading.
  if (zip_stat(z, name.c_str(), 0, &st) == 0) {
    if (zip_file_t* f = zip_fopen(z, name.c_str(), 0)) {
      out.resize(st.size);
      zip_fread(f, out.data(), st.size);
      zip_fclose(f);
    }
  }
  zip_close(z);
  return out;
}

class PandocDocument : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::string(LARKSPAN_TEST_FIXTURES) + "/math/formulas.docx";
    std::string doc = read_zip_entry(path_, "word/document.xml");
    // Searches for the last sectPr because a paragraph may carry its own for an earlier section;
    // the body's closing one comes after those.
    size_t b = doc.find("<w:body>"), e = doc.rfind("<w:sectPr");
    // A fatal failure in SetUp keeps the test body from running, and stops here before npos enters
    // the arithmetic below.
    ASSERT_NE(b, std::string::npos);
    ASSERT_NE(e, std::string::npos);
    // 8 is the length of "<w:body>". With b = 100 and e = 500 this takes 392 characters from 108,
    // ending just before the sectPr.
    body_ = doc.substr(b + 8, e - b - 8);
    // Only targets under media/ match, so each entry of the map is a picture. The pattern relies
    // on Id standing directly before Target.
    Regex rel(R"re(<Relationship [^>]*Id="(rId\d+)" Target="(media/[^"]+)")re");
    // The matches point into the text: it must outlive the loop.
    const std::string rels_xml = read_zip_entry(path_, "word/_rels/document.xml.rels");
    for (const Match& m : rel.find_all(rels_xml))
      rels_[m.str(1)] = m.str(2);
    ASSERT_FALSE(rels_.empty());
  }
  std::string path_, body_;
  // Relationship id to target, such as media/name, relative to the word/ folder.
  TextMap rels_;
};

// The body of a document written by an independent producer, rendered as a
// stored fragment: the picture links to the media route with its size, and
// the table keeps its grid, rows, cell paragraphs and formatting.
TEST_F(PandocDocument, PictureAndTableRender) {
  std::string html = opc_content_to_html_with_mathml(body_, "q1", "");
  const std::string rid = rels_.begin()->first;
  EXPECT_NE(html.find("<img src=\"/api/questions/q1/media/" + rid +
                      "\" class=\"ql-card-img\" style=\"width:200px; max-width:100%; height:auto\" "
                      "loading=\"lazy\" />"),
            std::string::npos)
      << html;
  size_t t = html.find("<table");
  ASSERT_NE(t, std::string::npos);
  // The 8 takes in "</table>" itself: with t = 50 and the closing tag at 150, the length is 108.
  std::string table = html.substr(t, html.find("</table>", t) + 8 - t);
  std::string cell = "<td style=\"border:1px solid #d0d5dd\"><div style=\"text-align:left\">";
  std::string math_open = "<math xmlns=\"http://www.w3.org/1998/Math/MathML\">";
  EXPECT_EQ(table,
            "<table class=\"ql-content-table\"><colgroup><col style=\"width:50.0%\"><col "
            "style=\"width:50.0%\"></colgroup><tr>" +
                cell + "Name</div></td>" + cell + "Value</div></td></tr><tr>" + cell +
                "<b>a</b></div></td>" + cell + math_open +
                "<msup><mi>x</mi><mn>2</mn></msup></math></div></td></tr><tr>" + cell +
                "b</div></td>" + cell + "<i>c</i></div></td></tr></table>");
  // No formula is lost: every m:oMath of the document (display formulas hold
  // one each here) renders as one math element, none as fallback text.
  size_t maths = 0;
  for (size_t at = html.find("<math"); at != std::string::npos; at = html.find("<math", at + 1)) ++maths;
  size_t omml = 0;
  // "<m:oMath" is also the beginning of "<m:oMathPara", whose 12 characters are compared to leave
  // the wrapper out; counting it would tally a display formula twice.
  for (size_t at = body_.find("<m:oMath"); at != std::string::npos; at = body_.find("<m:oMath", at + 1))
    if (body_.compare(at, 12, "<m:oMathPara") != 0) ++omml;
  EXPECT_EQ(maths, omml);
  EXPECT_EQ(html.find("[公式"), std::string::npos);
}

TEST_F(PandocDocument, PictureAsDataUriFromThePackageMaps) {
  const auto& [rid, target] = *rels_.begin();
  std::string bytes = read_zip_entry(path_, "word/" + target);
  ASSERT_FALSE(bytes.empty());
  // The media map is keyed by the bare file name, so the 6 characters of "media/" are cut off.
  TextMap media = {{target.substr(6), base64_encode(bytes)}};
  // With an empty question id there is no route to link to, so the bytes are embedded. The null
  // pointer sets no limit on which pictures are shown.
  std::string html = opc_content_to_html_with_mathml(body_, "", "", nullptr, &rels_, &media);
  EXPECT_NE(html.find("<img src=\"data:image/png;base64," + base64_encode(bytes) + "\""),
            std::string::npos);
  // An empty set differs from null: it admits no relationship id, so the picture disappears
  // although both maps still contain it.
  RidSet none;
  std::string hidden = opc_content_to_html_with_mathml(body_, "", "", &none, &rels_, &media);
  EXPECT_EQ(hidden.find("<img"), std::string::npos);
}

// The server renders on its request threads: concurrent calls give the same
// result as one call alone.
TEST_F(PandocDocument, SameResultOnManyThreads) {
  const std::string expected = opc_content_to_html_with_mathml(body_, "q1", "C:\\a.lqbx");
  // Sized before the threads start and never resized, so each thread writes its own element
  // without a lock.
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] {
      // Repeating the call makes the threads overlap; only the result of the last round is
      // compared.
      for (int round = 0; round < 20; ++round)
        results[i] = opc_content_to_html_with_mathml(body_, "q1", "C:\\a.lqbx");
    });
  // All threads must be joined before the results are read.
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, expected);
}

TEST(TblToHtml, GridWidthsAndSpans) {
  RenderContext ctx;
  // Widths are shares of the grid total: 1 of 3 gives 33.3% and 2 of 3 gives 66.7%. A span of 1
  // writes no colspan, and a cell without content gets &nbsp;.
  EXPECT_EQ(detail::tbl_to_html(ctx, "<w:tbl><w:tblGrid><w:gridCol w:w=\"1\"/><w:gridCol w:w=\"2\"/>"
                              "</w:tblGrid><w:tr><w:tc><w:tcPr><w:gridSpan w:val=\"1\"/></w:tcPr>"
                              "</w:tc></w:tr></w:tbl>"),
            "<table class=\"ql-content-table\"><colgroup><col style=\"width:33.3%\"><col "
            "style=\"width:66.7%\"></colgroup><tr><td style=\"border:1px solid "
            "#d0d5dd\">&nbsp;</td></tr></table>");
  // A zero total has no column group; a grid self-closed has none either.
  EXPECT_EQ(detail::tbl_to_html(ctx, "<w:tbl><w:tblGrid><w:gridCol w:w=\"0\"/></w:tblGrid><w:tr><w:tc>"
                              "<w:tcPr><w:gridSpan w:val=\"12\"/></w:tcPr></w:tc></w:tr></w:tbl>"),
            "<table class=\"ql-content-table\"><tr><td colspan=\"12\" style=\"border:1px solid "
            "#d0d5dd\">&nbsp;</td></tr></table>");
  // The second grid must stay unused: reading the self-closed one as an opening tag would run on
  // to the later closing tag and produce a column group. A lone paragraph without alignment is
  // written without a div.
  EXPECT_EQ(detail::tbl_to_html(ctx, "<w:tbl><w:tblGrid/><w:tr><w:tc><w:p><w:r><w:t>x</w:t></w:r></w:p>"
                              "</w:tc></w:tr><w:tblGrid><w:gridCol w:w=\"5\"/></w:tblGrid></w:tbl>"),
            "<table class=\"ql-content-table\"><tr><td style=\"border:1px solid "
            "#d0d5dd\">x</td></tr></table>");
}

}  // namespace
}  // namespace larkspan::opc
