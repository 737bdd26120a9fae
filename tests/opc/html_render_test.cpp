/*
 * Feeds WordprocessingML fragments to opc_content_to_html_with_mathml and compares the returned
 * HTML string with an expected one. The table-driven test reads cases from a text file, peels
 * leading option lines off each input into CallArgs, and passes those on as the optional
 * arguments. Other tests build their fragments in code to reach extreme nesting, unterminated
 * tags, very large text and broken UTF-8. ElementScanner is checked directly on small strings, and
 * the last test takes its fragment from the body of a real .docx package read with libzip.
 */
#include "larkspan/opc/html_render.h"

#include <gtest/gtest.h>

#include <string>

#include "larkspan/opc/omml.h"
#include "opc/render_cases.h"

namespace larkspan::opc {
namespace {

// The optional arguments of one case. An option that was never given must reach the renderer as a
// null pointer, which differs from an empty map or set, so avail is an optional and the two maps
// have has_ flags.
struct CallArgs {
  std::string question_id, db_path;
  std::optional<RidSet> avail;
  TextMap rels, media;
  bool has_rels = false, has_media = false;
};

// Reads "key>value" items separated by semicolons: "rId1>a.png;rId2>b.png" gives two entries. An
// item without '>' is dropped, and a repeated key keeps its last value.
TextMap parse_map(const std::string& text) {
  TextMap m;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t semi = text.find(';', pos);
    std::string item = text.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos);
    size_t gt = item.find('>');
    if (gt != std::string::npos) m[item.substr(0, gt)] = item.substr(gt + 1);
    if (semi == std::string::npos) break;
    pos = semi + 1;
  }
  return m;
}

// Splits the "@" option lines off a case's input.
std::string take_options(const std::string& input, CallArgs& args) {
  std::string rest = input;
  // Options are read only from the top of the input. The first line that does not start with "@"
  // ends them, so a later line starting with "@" stays in the fragment.
  while (rest.rfind("@", 0) == 0) {
    size_t nl = rest.find('\n');
    std::string line = rest.substr(1, nl == std::string::npos ? std::string::npos : nl - 1);
    rest = nl == std::string::npos ? "" : rest.substr(nl + 1);
    size_t eq = line.find('=');
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "qid") args.question_id = value;
    else if (key == "db") args.db_path = value;
    else if (key == "avail") {
      // The set is created before the value is looked at, so "@avail=" with nothing after it means
      // an empty set of ids, not an absent one.
      args.avail = RidSet{};
      size_t p = 0;
      // Without the test for an empty value, the first pass would insert an empty string as an id.
      while (!value.empty() && p <= value.size()) {
        size_t c = value.find(',', p);
        args.avail->insert(value.substr(p, c == std::string::npos ? std::string::npos : c - p));
        if (c == std::string::npos) break;
        p = c + 1;
      }
    } else if (key == "rels") {
      args.rels = parse_map(value);
      args.has_rels = true;
    } else if (key == "media") {
      args.media = parse_map(value);
      args.has_media = true;
    }
  }
  return rest;
}

TEST(OpcContentToHtml, CaseFile) {
  auto cases = test::read_render_cases(std::string(LARKSPAN_TEST_CASES) + "/render/html_cases.txt");
  // With no cases the loop below would pass without checking anything.
  ASSERT_FALSE(cases.empty());
  const std::string math_ns = "xmlns=\"" + std::string(kMathmlNs) + "\"";
  for (const auto& c : cases) {
    CallArgs args;
    std::string fragment = take_options(c.input, args);
    // Case files write the MathML namespace as the short form xmlns="M", which is expanded here to
    // the real declaration before comparing.
    std::string expected = test::replace_all_in(c.expected, "xmlns=\"M\"", math_ns);
    std::string got = opc_content_to_html_with_mathml(
        fragment, args.question_id, args.db_path, args.avail ? &*args.avail : nullptr,
        args.has_rels ? &args.rels : nullptr, args.has_media ? &args.media : nullptr);
    EXPECT_EQ(got, expected) << "case: " << c.name;
  }
}

// Blank means more than ASCII whitespace here: U+3000, the ideographic space, also renders to
// nothing.
TEST(OpcContentToHtml, EmptyInputsGiveEmptyString) {
  EXPECT_EQ(opc_content_to_html_with_mathml(std::nullopt), "");
  EXPECT_EQ(opc_content_to_html_with_mathml(""), "");
  EXPECT_EQ(opc_content_to_html_with_mathml("  \n \n"), "");
  EXPECT_EQ(opc_content_to_html_with_mathml("\u3000"), "");
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  out.reserve(s.size() * n);
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Hostile fragments return their fallback rendering instead of failing.
TEST(OpcContentToHtml, HostileFragmentsFallBack) {
  // 10,000 nested elements of several kinds.
  std::string nested_p = repeat("<w:p>", 10000) + "<w:r><w:t>deep</w:t></w:r>" + repeat("</w:p>", 10000);
  EXPECT_EQ(opc_content_to_html_with_mathml(nested_p), "deep");

  // The depth is inside the formula this time. The text before it must survive, while the formula
  // comes out as bracketed plain text instead of a math element.
  std::string nested_math = "<w:p><w:r><w:t>a</w:t></w:r><m:oMath>" + repeat("<m:e>", 10000) +
                            "<m:r><m:t>x</m:t></m:r>" + repeat("</m:e>", 10000) + "</m:oMath></w:p>";
  EXPECT_EQ(opc_content_to_html_with_mathml(nested_math), "a[公式: x]");

  std::string nested_box = "<w:p>" +
                           repeat("<w:r><w:drawing><w:txbxContent><w:p><w:r><w:t>t</w:t></w:r>", 10000) +
                           repeat("</w:p></w:txbxContent></w:drawing></w:r>", 10000) + "</w:p>";
  std::string boxes = opc_content_to_html_with_mathml(nested_box);
  // The count runs over the whole output, markup included, so it holds only if no tag or attribute
  // around the texts contains a 't'.
  EXPECT_EQ(std::count(boxes.begin(), boxes.end(), 't'), 10000) << "every text box keeps its text";

  std::string nested_tbl = repeat("<w:tbl><w:tr><w:tc>", 10000) + "<w:p><w:r><w:t>c</w:t></w:r></w:p>" +
                           repeat("</w:tc></w:tr></w:tbl>", 10000);
  std::string table = opc_content_to_html_with_mathml(nested_tbl);
  // Only the start of the outer table and the innermost cell's text are checked, not how the
  // levels between them are rendered.
  EXPECT_EQ(table.rfind("<table class=\"ql-content-table\">", 0), 0u);
  EXPECT_NE(table.find(">c</td>"), std::string::npos);

  // Unterminated tags: nothing complete, nothing rendered.
  EXPECT_EQ(opc_content_to_html_with_mathml("<w:p><w:r><w:t>abc"), "");
  EXPECT_EQ(opc_content_to_html_with_mathml("<w:p"), "");
  EXPECT_EQ(opc_content_to_html_with_mathml(repeat("<w:p><w:r>", 10000)), "");
  // The paragraph is closed here but the formula inside it is not, and the result is still empty.
  EXPECT_EQ(opc_content_to_html_with_mathml("<w:p><m:oMath><m:r><m:t>x</m:t></m:r></w:p>"), "");

  // A 20 MB text run comes through whole.
  std::string big(20 * 1024 * 1024, 'a');
  std::string html = opc_content_to_html_with_mathml("<w:p><w:r><w:t>" + big + "</w:t></w:r></w:p>");
  EXPECT_EQ(html.size(), big.size());
  // Compared as a bool because a failing EXPECT_EQ would print both 20 MB strings.
  EXPECT_TRUE(html == big);

  // Invalid UTF-8 is repaired to U+FFFD, in runs and in formulas.
  EXPECT_EQ(opc_content_to_html_with_mathml("<w:p><w:r><w:t>a\xff\xfe" "b</w:t></w:r></w:p>"),
            "a\uFFFD\uFFFD" "b");
  EXPECT_EQ(opc_content_to_html_with_mathml("<w:p><m:oMath><m:r><m:t>\xc3</m:t></m:r></m:oMath></w:p>"),
            "<math xmlns=\"" + std::string(kMathmlNs) + "\"><mi>\uFFFD</mi></math>");
  // The bad byte directly follows the paragraph's tag name, and the run's text must still come
  // out.
  EXPECT_EQ(opc_content_to_html_with_mathml("<w:p\xff><w:r><w:t>x</w:t></w:r></w:p>"), "x");
}

// A nested element of the same name belongs to the outer one and is not listed separately. When
// closing tags run short, the element ends at the last one found; with none after the opening tag
// there is no element. The name must match in full, so w:pPr is not a w:p, and neither w:tab nor
// w:tbl is a w:t.
TEST(ElementScannerTest, NestingSelfClosingAndUnbalanced) {
  struct Row {
    const char* text;
    const char* name;
    std::vector<std::string> elements;
  } rows[] = {
      {"<w:p>a<w:p>b</w:p>c</w:p><w:p/>", "w:p", {"<w:p>a<w:p>b</w:p>c</w:p>", "<w:p/>"}},
      {"<w:pPr/><w:p x=\"1\">y</w:p>", "w:p", {"<w:p x=\"1\">y</w:p>"}},
      {"<w:p><w:p>x</w:p>", "w:p", {"<w:p><w:p>x</w:p>"}},
      {"</w:p><w:p>x", "w:p", {}},
      {"<w:tab/><w:t>a</w:t><w:tbl>", "w:t", {"<w:t>a</w:t>"}},
      {"<w:pé>x</w:p>", "w:p", {}},
  };
  for (const auto& r : rows) {
    std::string_view text(r.text);
    std::vector<std::string> got;
    // Each span is a half-open byte range into text, so end minus start is its length.
    for (const auto& s : ElementScanner(text, r.name).all())
      got.emplace_back(text.substr(s.start, s.end - s.start));
    EXPECT_EQ(got, r.elements) << r.text;
  }
}

}  // namespace
}  // namespace larkspan::opc

// ---- a document written by LibreOffice ---------------------------------------

#include <zip.h>

namespace larkspan::opc {
namespace {

// Returns the body's content without its final section properties. An archive that cannot be
// opened, or a missing entry or marker, gives an empty string, which the caller asserts against.
std::string docx_body(const std::string& path) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!z) return "";
  std::string doc;
  zip_stat_t st;
  if (zip_stat(z, "word/document.xml", 0, &st) == 0) {
    if (zip_file_t* f = zip_fopen(z, "word/document.xml", 0)) {
      // The stat size is the uncompressed one, so the buffer holds the whole entry in a single
      // read.
      doc.resize(st.size);
      zip_fread(f, doc.data(), st.size);
      zip_fclose(f);
    }
  }
  zip_close(z);
  // The search for w:sectPr runs from the end because earlier paragraphs may carry section
  // properties of their own; the body's come last. The 8 below is the length of the opening body
  // tag.
  size_t b = doc.find("<w:body>"), e = doc.rfind("<w:sectPr");
  if (b == std::string::npos || e == std::string::npos) return "";
  return doc.substr(b + 8, e - b - 8);
}

// A text box inside a paragraph (written twice, as a shape and as its VML
// fallback) keeps the paragraph around it whole and shows its text once.
TEST(OpcContentToHtml, TextBoxFromLibreOffice) {
  std::string body = docx_body(std::string(LARKSPAN_TEST_FIXTURES) + "/render/textbox.docx");
  ASSERT_FALSE(body.empty());
  const std::string left = "<div style=\"text-align:left\">";
  EXPECT_EQ(opc_content_to_html_with_mathml(body),
            left + "beforeafter" + left + "inside box</div><br/>" + left + "second line</div></div>\n" +
                left + "next paragraph</div>");
}

}  // namespace
}  // namespace larkspan::opc
