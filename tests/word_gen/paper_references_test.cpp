// Question content that points at other parts of its source document
// (footnotes, endnotes, comments, hyperlinks, linked pictures, embedded
// objects, charts) and stems held in content controls: the paper keeps what
// it holds and takes the rest out cleanly, so that every reference it keeps
// names a part it has, and says what it took out.
#include <gtest/gtest.h>

#include <set>

#include "larkspan/common/regex.h"
#include "larkspan/word_gen/exam_paper.h"
#include "docx_util.h"

namespace larkspan::word_gen {
namespace {

using testing::entry;
using testing::item;
using testing::para;
using testing::quote;
using testing::read_zip;
using testing::run;

// Covers the prefixes that the cases use, since a fragment is read apart from its source document.
const std::string kNs =
    "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
    "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\" "
    "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
    "xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\" "
    "xmlns:a14=\"http://schemas.microsoft.com/office/drawing/2010/main\" "
    "xmlns:c=\"http://schemas.openxmlformats.org/drawingml/2006/chart\" "
    "xmlns:v=\"urn:schemas-microsoft-com:vml\" xmlns:o=\"urn:schemas-microsoft-com:office:office\"";

// Declares the namespaces on the paragraph. A case whose root is something else, such as a comment
// mark or a content control, has to add kNs itself.
std::string p(const std::string& inner) { return "<w:p " + kNs + ">" + inner + "</w:p>"; }
// Keeps blanks at the ends of the text, which matter once a number is put in front.
std::string r(const std::string& text) { return "<w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r>"; }
// Fixed inline frame around a picture. The chart case builds its own, as its graphicData carries
// another uri.
std::string drawing(const std::string& graphic) {
  return "<w:r><w:drawing><wp:inline><wp:extent cx=\"571500\" cy=\"381000\"/><wp:docPr id=\"7\" name=\"图\"/>"
         "<a:graphic><a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/picture\">" +
         graphic + "</a:graphicData></a:graphic></wp:inline></w:drawing></w:r>";
}
// blip_attrs goes in as written and decides whether the picture is embedded or linked; blip_inner
// holds children such as an effect layer.
std::string picture(const std::string& blip_attrs, const std::string& blip_inner = "") {
  return drawing("<pic:pic><pic:nvPicPr><pic:cNvPr id=\"0\" name=\"p.png\"/><pic:cNvPicPr/></pic:nvPicPr>"
                 "<pic:blipFill><a:blip " + blip_attrs + ">" + blip_inner +
                 "</a:blip><a:stretch><a:fillRect/></a:stretch></pic:blipFill><pic:spPr/></pic:pic>");
}

// One kind of reference, with what the paper must keep of it, what must be gone and what the user
// is told.
struct Case {
  const char* name;
  std::string stem;
  // An id used in the stem but not listed here is one the bank cannot resolve.
  std::vector<std::string> media_rids;  // rids the question's media holds (a small PNG each)
  // Exact markup where position matters: in the comment case the question number must sit directly
  // before the text, in the same paragraph, although a range mark came before that paragraph in
  // the source.
  std::vector<std::string> present;     // in word/document.xml
  // Plain substrings, so a short one covers a family: "comment" catches both range marks and the
  // reference.
  std::vector<std::string> absent;
  // Several kinds are joined by "、" in the order the warning uses, as in "脚注、尾注".
  std::string left_out;  // the kinds its warning names, "" for none
  // Counted apart from left_out: a linked picture or an effect layer that is not found adds 1 here
  // and names no kind.
  int dead = 0;          // pictures no source resolves
};

// The rule behind the table: text survives, and a wrapper goes when its target is not held. A link
// to a lost target leaves its words, while one with an anchor keeps the link and drops only the
// id. An object with a stored preview keeps the preview and loses the embedded part; without one
// it goes altogether. The content control case also expects the source's own "1. " to be replaced
// by the paper's number inside the control, not in a paragraph before it.
std::vector<Case> cases() {
  return {
      {"a footnote in the stem",
       p(r("甲题正文") + "<w:r><w:rPr><w:vertAlign w:val=\"superscript\"/></w:rPr><w:footnoteReference w:id=\"1\"/></w:r>" +
         r("甲题续")),
       {},
       {"甲题正文", "甲题续"},
       {"footnoteReference"},
       "脚注"},
      {"an endnote and a note's own mark",
       p(r("乙题正文") + "<w:r><w:endnoteReference w:id=\"2\"/></w:r><w:r><w:footnoteRef/></w:r>"),
       {},
       {"乙题正文"},
       {"endnoteReference", "footnoteRef"},
       "脚注、尾注"},
      {"a comment's range marks in the paragraph and before it",
       "<w:commentRangeStart " + kNs + " w:id=\"0\"/>" +
           p(r("丙题") + "<w:commentRangeEnd w:id=\"0\"/><w:r><w:commentReference w:id=\"0\"/></w:r>" + r("正文")),
       {},
       {"<w:t xml:space=\"preserve\">1． </w:t></w:r><w:r><w:t xml:space=\"preserve\">丙题"},
       {"comment"},
       "批注"},
      {"a hyperlink to a target the bank did not keep",
       p(r("丁题见") + "<w:hyperlink r:id=\"rId9\" w:history=\"1\"><w:r><w:t>课本第三页</w:t></w:r></w:hyperlink>"),
       {},
       {"丁题见", "课本第三页"},
       {"hyperlink", "rId9"},
       "超链接"},
      {"a link within the document keeps its anchor",
       p("<w:hyperlink w:anchor=\"_Toc1\" r:id=\"rId9\"><w:r><w:t>戊题见第一节</w:t></w:r></w:hyperlink>"),
       {},
       {"<w:hyperlink w:anchor=\"_Toc1\">", "戊题见第一节"},
       {"rId9"},
       "超链接"},
      {"a linked picture whose picture the bank holds",
       p(r("己题") + picture("r:link=\"rIdL1\"")),
       {"rIdL1"},
       {"<a:blip r:embed=\"rId100\""},
       {"r:link"},
       ""},
      {"a linked picture no source holds",
       p(r("庚题") + picture("r:link=\"rIdL2\"")),
       {},
       {"庚题"},
       {"<w:drawing", "r:link"},
       "",
       1},
      {"a picture with an effect layer the bank lacks keeps the picture",
       p(r("辛题") + picture("r:embed=\"rId5\"",
                             "<a:extLst><a:ext uri=\"{BEBA8EAE-BF5A-486C-A8C5-ECC9F3942E4B}\"><a14:imgProps>"
                             "<a14:imgLayer r:embed=\"rId6\"/></a14:imgProps></a:ext></a:extLst>")),
       {"rId5"},
       {"<a:blip r:embed=\"rId100\""},
       {"imgLayer", "imgProps"},
       "",
       1},  // the layer counts as a picture not found
      {"a hyperlink on a picture",
       p(r("壬题") + drawing("<pic:pic><pic:nvPicPr><pic:cNvPr id=\"0\" name=\"p.png\"><a:hlinkClick r:id=\"rId8\"/>"
                             "</pic:cNvPr><pic:cNvPicPr/></pic:nvPicPr><pic:blipFill><a:blip r:embed=\"rId5\"/>"
                             "</pic:blipFill><pic:spPr/></pic:pic>")),
       {"rId5"},
       {"<a:blip r:embed=\"rId100\""},
       {"hlinkClick"},
       "超链接"},
      {"an embedded object keeps its picture",
       p(r("癸题") +
         "<w:r><w:object w:dxaOrig=\"600\" w:dyaOrig=\"400\"><v:shape id=\"s1\" style=\"width:30pt;height:20pt\">"
         "<v:imagedata r:id=\"rId7\" o:title=\"\"/></v:shape><o:OLEObject Type=\"Embed\" ProgID=\"Equation.3\" "
         "ShapeID=\"s1\" r:id=\"rId8\"/></w:object></w:r>"),
       {"rId7"},
       {"<w:object", "<v:imagedata r:id=\"rId100\""},
       {"OLEObject", "rId8"},
       "嵌入对象"},
      {"an embedded object without its picture",
       p(r("子题") + "<w:r><w:object><o:OLEObject Type=\"Embed\" ProgID=\"Package\" r:id=\"rId8\"/></w:object></w:r>"),
       {},
       {"子题"},
       {"<w:object", "OLEObject"},
       "嵌入对象"},
      {"a chart",
       p(r("丑题") +
         "<w:r><w:drawing><wp:inline><wp:extent cx=\"1\" cy=\"1\"/><wp:docPr id=\"9\" name=\"图表\"/><a:graphic>"
         "<a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/chart\"><c:chart r:id=\"rId12\"/>"
         "</a:graphicData></a:graphic></wp:inline></w:drawing></w:r>"),
       {},
       {"丑题"},
       {"c:chart", "<w:drawing"},
       "图表"},
      {"a reference of a kind met nowhere else",
       p(r("寅题") + "<w:subDoc r:id=\"rId13\"/>"),
       {},
       {"寅题"},
       {"subDoc", "rId13"},
       "其他链接内容"},
      {"a stem held in a content control",
       "<w:sdt " + kNs + "><w:sdtPr><w:id w:val=\"5\"/></w:sdtPr><w:sdtContent>" + p(r("1. 卯题在内容控件中")) +
           p(r("A. 甲 B. 乙")) + "</w:sdtContent></w:sdt>",
       {},
       {"<w:sdtContent><w:p><w:r><w:rPr><w:b/><w:bCs/></w:rPr><w:t xml:space=\"preserve\">1． </w:t></w:r>",
        "卯题在内容控件中"},
       {"1. 卯题", "<w:t xml:space=\"preserve\">1．</w:t>"},
       ""},
  };
}

// Read once and shared by all cases.
const std::string& png() {
  static const std::string bytes = test::read_file(testing::fixture("dot.png"));
  return bytes;
}

// Every relationship reference of the main part names a relationship of
// the package whose target is in the archive.
void expect_references_resolve(const std::vector<std::pair<std::string, std::string>>& entries) {
  static const Regex rel_re(R"re(<Relationship Id="([^"]*)" Type="[^"]*" Target="([^"]*)")re");
  // Ids are gathered first, then the references of the document are looked up among them.
  std::set<std::string> ids;
  const std::string rels = entry(entries, "word/_rels/document.xml.rels");
  for (const auto& m : rel_re.find_all(rels)) {
    ids.insert(m.str(1));
    EXPECT_TRUE(testing::has_entry(entries, "word/" + m.str(2))) << m.str(2);
  }
  // Takes in any attribute with the r prefix, not just embed and id, so a kind of reference that
  // nobody listed is still checked. An emptied reference matches too and fails, since no
  // relationship has an empty id.
  static const Regex ref_re(R"re(\b(?:r:[A-Za-z]+|o:relid)="([^"]*)")re");
  const std::string doc = entry(entries, "word/document.xml");
  for (const auto& m : ref_re.find_all(doc)) EXPECT_TRUE(ids.count(m.str(1))) << m.str(0);
}

TEST(PaperReferences, EachKindIsKeptWhereThePaperHoldsItAndTakenOutCleanlyElsewhere) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    // The question stands alone in its paper, so what is found or missing can come only from this
    // case.
    std::vector<QuestionItem> items = {item("q1", "choice", c.stem, para("答案甲"))};
    QuestionMediaCache cache;
    // The same bytes under each id. Whatever the source called it, the first picture of the paper
    // comes out as rId100, which the table relies on.
    for (const auto& rid : c.media_rids) cache["q1"].set(rid, {"dot.png", png()});
    ExamConfig config;
    // Leaves stem and answer as the only question content, with the answer directly after the
    // question.
    config.include_analysis = false;
    config.answer_position = "after";
    auto res = generate_exam_paper(items, (dir.path() / "paper.docx").string(), config, {}, {}, cache);
    ASSERT_TRUE(res.success) << res.errors[0];
    EXPECT_EQ(res.dead_rids_count, c.dead);
    auto entries = read_zip(res.output_path);
    const std::string doc = entry(entries, "word/document.xml");
    // The whole document is printed on failure, as a missing piece is hard to place otherwise.
    for (const auto& s : c.present) EXPECT_NE(doc.find(s), std::string::npos) << s << "\n" << doc;
    for (const auto& s : c.absent) EXPECT_EQ(doc.find(s), std::string::npos) << s << "\n" << doc;
    expect_references_resolve(entries);
    std::vector<std::string> told;
    for (const auto& w : res.warnings) {
      // Picks out the warnings about content left out; a picture that was not found may bring a
      // warning of its own.
      if (w.find("无法放入试卷（题库中没有保存") != std::string::npos) told.push_back(w);
    }
    if (c.left_out.empty()) {
      // The message is built only when the check fails, so told[0] is not touched while the list
      // is empty.
      EXPECT_TRUE(told.empty()) << told[0];
    } else {
      ASSERT_EQ(told.size(), 1u);
      // rfind from position 0 tests for a prefix. The excerpt of the stem that follows is not
      // pinned; the ending is, with the question type and the kinds named.
      EXPECT_EQ(told[0].rfind("题目“", 0), 0u) << told[0];
      EXPECT_TRUE(told[0].ends_with("”（选择题）中的" + c.left_out +
                                    "无法放入试卷（题库中没有保存它们指向的内容），已从试卷中去掉，题目文字保留"))
          << told[0];
    }
    // The answer still follows its question.
    EXPECT_NE(doc.find("答案甲"), std::string::npos);
  }
}

// All of them in one paper with answers and analyses at the end, where the
// same question's stem, answer and analysis are told once: well-formed,
// every reference resolving, and pandoc reads each question's text.
TEST(PaperReferences, OnePaperOfThemAllReadsBackInPandoc) {
  test::TempDir dir;
  std::vector<QuestionItem> items;
  QuestionMediaCache cache;
  int n = 0;
  for (const Case& c : cases()) {
    std::string qid = "q" + std::to_string(++n);
    // The stem serves as the answer too, so whatever is lost is lost twice within one question.
    // The types alternate, which spreads the cases over two sections of the paper.
    items.push_back(item(qid, n % 2 ? "choice" : "fill", c.stem, c.stem, para("解析" + std::to_string(n))));
    // Filed under the question's own id, because several cases use rId5 for their picture.
    for (const auto& rid : c.media_rids) cache[qid].set(rid, {"dot.png", png()});
  }
  auto res = generate_exam_paper(items, (dir.path() / "all.docx").string(), ExamConfig{}, {}, {}, cache);
  ASSERT_TRUE(res.success) << res.errors[0];
  auto entries = read_zip(res.output_path);
  expect_references_resolve(entries);
  // xmllint reads a file, so the main part is taken out of the archive first.
  test::write_file(dir.path() / "document.xml", entry(entries, "word/document.xml"));
  auto [lint, lint_out] = run("xmllint --noout " + quote((dir.path() / "document.xml").string()) + " 2>&1");
  EXPECT_EQ(lint, 0) << lint_out;
  size_t told = 0;
  // The comparison yields 0 or 1, so this counts the matching warnings.
  for (const auto& w : res.warnings) told += w.find("无法放入试卷（题库中没有保存") != std::string::npos;
  // Ten of the fourteen cases name a kind in left_out; the other four concern pictures or the
  // content control.
  EXPECT_EQ(told, 10u);  // one per question that lost something, its answer's copy not told again
  auto [rc, text] = run("pandoc -f docx -t plain --wrap=none " + quote(res.output_path) + " 2>&1");
  ASSERT_EQ(rc, 0) << text;
  // One piece of text from each stem, and the analysis of the fourteenth question to show that the
  // paper was read to its end.
  for (const char* s : {"甲题正文", "乙题正文", "丙题", "课本第三页", "戊题见第一节", "己题", "庚题", "辛题", "壬题",
                        "癸题", "子题", "丑题", "寅题", "卯题在内容控件中", "解析14"}) {
    EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
  }
}

}  // namespace
}  // namespace larkspan::word_gen
