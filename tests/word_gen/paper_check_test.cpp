// Whole exam papers checked by independent readers: xmllint, pandoc and LibreOffice.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "larkspan/common/regex.h"
#include "larkspan/word_gen/exam_paper.h"
#include "docx_util.h"

namespace fs = std::filesystem;

namespace larkspan::word_gen {
namespace {

using testing::fixture;
using testing::item;
using testing::para;
using testing::quote;
using testing::read_zip;
using testing::run;

struct Paper {
  std::vector<QuestionItem> items;
  QuestionMediaCache cache;
  ExamConfig config;
};

// Six questions in basket order, of three types in contiguous runs, with an
// image and a formula from a pandoc-made document, a table, a fragment that is
// not well-formed XML and an image whose bytes are missing.
Paper sample_paper() {
  Paper p;
  p.config.title = "高二物理期中考试";
  p.config.subtitle = "考试时间：90分钟";
  p.config.scores = {{"choice", 5}, {"fill", 4}};
  p.config.per_question_scores = {{"q6", 12}};
  std::string image_stem = test::read_file(fixture("stem_image.xml"));
  std::string rid = test::read_file(fixture("stem_image.rid"));
  std::string ns = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
                   "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
                   "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"";
  std::string missing_image = "<w:p " + ns + "><w:r><w:t>甲题缺图</w:t></w:r><w:r><w:drawing><a:blip r:embed=\"rId44\"/>"
                              "</w:drawing></w:r></w:p>";
  std::string table = "<w:tbl " + ns + "><w:tblGrid><w:gridCol w:w=\"2000\"/></w:tblGrid><w:tr><w:tc><w:p><w:r>"
                      "<w:t>丁题表格</w:t></w:r></w:p></w:tc></w:tr></w:tbl>";
  p.items = {
      item("q1", "choice", para("1．甲题：关于加速度") + para("A．大 B．小"), para("A"), para("甲题解析")),
      item("q2", "choice", image_stem, para("B"), ""),
      item("q3", "choice", missing_image, para("C")),
      item("q4", "fill", table, para("丁题答案")),
      item("q5", "fill", "<w:p><w:r><w:t>戊题坏片段</w:r>", para("戊题答案")),
      item("q6", "essay", para("己题：计算 3.14 与 10:30"), "", para("己题解析")),
  };
  p.cache["q2"].set(rid, {"dot.png", test::read_file(fixture("dot.png"))});
  return p;
}

std::vector<size_t> positions(const std::string& text, const std::vector<std::string>& needles) {
  std::vector<size_t> out;
  for (const auto& n : needles) out.push_back(text.find(n));
  return out;
}

void expect_in_order(const std::string& text, const std::vector<std::string>& needles) {
  auto pos = positions(text, needles);
  for (size_t i = 0; i < pos.size(); ++i) {
    ASSERT_NE(pos[i], std::string::npos) << "missing: " << needles[i] << "\n" << text;
    if (i) {
      EXPECT_LT(pos[i - 1], pos[i]) << needles[i - 1] << " / " << needles[i];
    }
  }
}

TEST(WholePaper, PartsAreWellFormedAndReferencesResolve) {
  test::TempDir dir;
  Paper p = sample_paper();
  auto r = generate_exam_paper(p.items, (dir.path() / "paper.docx").string(), p.config, {}, {}, p.cache);
  ASSERT_TRUE(r.success) << r.errors[0];
  EXPECT_EQ(r.media_files_copied, 1);
  EXPECT_EQ(r.dead_rids_count, 1);
  auto entries = read_zip(r.output_path);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].first, "[Content_Types].xml");

  fs::path unpacked = dir.path() / "unpacked";
  for (const auto& [name, data] : entries) {
    test::write_file(unpacked / name, data);
    if (name.size() > 4 && (name.ends_with(".xml") || name.ends_with(".rels"))) {
      auto [rc, out] = run("xmllint --noout " + quote((unpacked / name).string()) + " 2>&1");
      EXPECT_EQ(rc, 0) << name << ": " << out;
    }
  }
  // Every declared relationship points at a part of the package, and every
  // reference of the main document and the footers names a relationship.
  static const Regex rel_re(R"re(<Relationship Id="([^"]*)" Type="[^"]*" Target="([^"]*)")re");
  std::set<std::string> ids;
  // Matches point into the text they were found in: each text outlives its loop.
  const std::string rels = testing::entry(entries, "word/_rels/document.xml.rels");
  for (const auto& m : rel_re.find_all(rels)) {
    ids.insert(m.str(1));
    EXPECT_TRUE(testing::has_entry(entries, "word/" + m.str(2))) << m.str(2);
  }
  static const Regex ref_re(R"re(r:(?:embed|id)="([^"]*)")re");
  size_t references = 0;
  for (const char* part : {"word/document.xml", "word/footer1.xml", "word/footer2.xml"}) {
    const std::string text = testing::entry(entries, part);
    for (const auto& m : ref_re.find_all(text)) {
      if (m.str(1).empty()) continue;  // a dead image reference is emptied, never left pointing elsewhere
      ++references;
      EXPECT_TRUE(ids.count(m.str(1))) << part << ": " << m.str(1);
    }
  }
  EXPECT_GE(references, 3u);  // the image and the two footers
  // Every part in the archive has a content type.
  std::string ct = testing::entry(entries, "[Content_Types].xml");
  for (const auto& [name, data] : entries) {
    std::string ext = name.substr(name.rfind('.') + 1);
    bool typed = ct.find("Extension=\"" + ext + "\"") != std::string::npos ||
                 ct.find("PartName=\"/" + name + "\"") != std::string::npos;
    EXPECT_TRUE(typed) << name;
  }
  // The warnings name the missing image and the bad fragment still leaves a paper.
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_NE(r.warnings[0].find("rId44"), std::string::npos);
}

TEST(WholePaper, PandocReadsQuestionsInBasketOrder) {
  test::TempDir dir;
  Paper p = sample_paper();
  auto r = generate_exam_paper(p.items, (dir.path() / "paper.docx").string(), p.config, {}, {}, p.cache);
  ASSERT_TRUE(r.success);
  auto [rc, text] = run("pandoc -f docx -t plain --wrap=none " + quote(r.output_path) + " 2>&1");
  ASSERT_EQ(rc, 0) << text;
  expect_in_order(text, {"高二物理期中考试", "一．选择题（本大题共3小题，每小题5分，共15分）", "1．（5分） 甲题：关于加速度",
                         "2．（5分） 已知函数", "3．（5分） 甲题缺图", "二．填空题（本大题共2小题，每小题4分，共8分）",
                         "1．（4分）", "丁题表格", "三．简答题（本大题共1小题，共12分）",
                         "1．（12分） 己题：计算 3.14 与 10:30", "答案与解析", "1．【答案】A", "【解析】甲题解析",
                         "2．【答案】B", "1．【答案】丁题答案", "2．【答案】戊题答案", "【解析】己题解析"});
  EXPECT_EQ(text.find("1．甲题"), std::string::npos);  // the source's own number is gone
}

// Slow: starts LibreOffice once.
TEST(WholePaperLibreOffice, OpensAndShowsTitleHeadingsNumbersScoresAndFooter) {
  test::TempDir dir;
  Paper p = sample_paper();
  p.config.template_path = fixture("template.docx");
  auto r = generate_exam_paper(p.items, (dir.path() / "paper.docx").string(), p.config, {}, {}, p.cache);
  ASSERT_TRUE(r.success);
  std::string profile = "file://" + (dir.path() / "lo_profile").string();
  auto [rc, out] = run("timeout 180 soffice -env:UserInstallation=" + quote(profile) +
                       " --headless --convert-to pdf --outdir " + quote(dir.path().string()) + " " +
                       quote(r.output_path) + " 2>&1");
  ASSERT_EQ(rc, 0) << out;
  fs::path pdf = dir.path() / "paper.pdf";
  ASSERT_TRUE(fs::exists(pdf)) << out;
  auto [trc, raw] = run("pdftotext -layout " + quote(pdf.string()) + " - 2>&1");
  ASSERT_EQ(trc, 0) << raw;
  // pdftotext puts blanks between Chinese and Latin characters; compare without them.
  std::string text;
  for (char c : raw) {
    if (c != ' ') text += c;
  }
  for (const char* needle : {"高二物理期中考试", "一．选择题", "二．填空题", "三．简答题", "（5分）", "（12分）",
                             "答案与解析", "【答案】", "试卷第1页，共"}) {
    EXPECT_NE(text.find(needle), std::string::npos) << needle << "\n" << text;
  }
  static const Regex footer(R"(试卷第1页，共(\d+)页)");
  auto m = footer.search(text);
  ASSERT_TRUE(m.has_value()) << text;
  EXPECT_GE(std::stoi(m->str(1)), 1);
  EXPECT_NE(text.find("答案第1页，共"), std::string::npos) << text;
}

}  // namespace
}  // namespace larkspan::word_gen
