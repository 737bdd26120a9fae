// The bytes of a written paper: every entry of a paper with a template,
// images, a table and formulas against the paper committed beside the
// fixtures (written by the writer as it was when the fixture was made).
// Setting LARKSPAN_WRITE_PAPER_FIXTURE to a path writes the paper there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "larkspan/word_gen/exam_paper.h"
#include "docx_util.h"

namespace fs = std::filesystem;

namespace larkspan::word_gen {
namespace {

using testing::item;
using testing::read_zip;

// Put on the root of each paragraph and table, so a fragment is complete XML by itself.
const std::string kNs =
    "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
    "xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\" "
    "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"";

std::string p(const std::string& inner) { return "<w:p " + kNs + ">" + inner + "</w:p>"; }
std::string run(const std::string& t) { return "<w:r><w:t>" + t + "</w:t></w:r>"; }
// Declares no namespaces, so it has to stand inside p(), like run() and kFormula.
std::string image(const std::string& rid) {
  return "<w:r><w:drawing><a:blip r:embed=\"" + rid + "\"/></w:drawing></w:r>";
}
const std::string kFormula =
    "<m:oMath><m:f><m:num><m:r><m:t>1</m:t></m:r></m:num><m:den><m:r><m:t>x</m:t></m:r></m:den></m:f></m:oMath>";

// Reads in binary mode, byte for byte; a file that cannot be opened gives an empty string, not an
// error.
std::string read_file(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

// The committed paper was made from these inputs, so a change to any text, score or image here
// calls for a new fixture.
GenerateResult write_sample_paper(const fs::path& out) {
  const std::string dot = read_file(testing::fixture("dot.png"));
  const std::string square = read_file(testing::fixture("square.png"));
  QuestionMediaCache cache;
  // Ids are local to a question: rId5 is the dot in q1 and the square in q2, and the paper must
  // keep them apart.
  cache["q1"].set("rId5", {"dot.png", dot});
  cache["q2"].set("rId5", {"图 2.png", square});  // a name stored under a safe part name
  cache["q2"].set("rId6", {"dot.png", dot});      // the same image again: stored once
  // Not a real JPEG; it is still stored and counted as an image.
  cache["q3"].set("rId9", {"photo.jpeg", "JPEG-BYTES"});
  const std::string table = "<w:tbl " + kNs + "><w:tr><w:tc>" + p(run("甲")) + "</w:tc><w:tc>" + p(run("乙")) +
                            "</w:tc></w:tr></w:tbl>";
  // The last picture of q3 uses rId404, which the cache does not hold, so the sample also covers a
  // dead reference.
  std::vector<QuestionItem> qs = {
      item("q1", "choice", p(run("函数") + kFormula + image("rId5")) + p(run("A．1　B．2")), p(run("B")),
           p(run("由") + kFormula)),
      item("q2", "fill", p(run("填空") + image("rId5") + image("rId6")), p(run("3")), p(run("见图") + image("rId6"))),
      item("q3", "calculate", p(run("计算下表")) + table + p(image("rId9") + image("rId404")), p(kFormula)),
      item("q4", "essay", p(run("论述")), "", p(run("略"))),
  };
  ExamConfig cfg;
  cfg.title = "期中考试";
  cfg.template_path = testing::fixture("template.docx");
  cfg.scores = {{"choice", 5}, {"fill", 4}, {"calculate", 10}, {"essay", 12}};
  return generate_exam_paper(qs, out.string(), cfg, {}, {}, cache);
}

TEST(PaperBytes, EveryEntryAsTheCommittedPaper) {
  test::TempDir dir;
  GenerateResult r = write_sample_paper(dir.path() / "paper.docx");
  ASSERT_TRUE(r.success) << (r.errors.empty() ? "" : r.errors[0]);
  // Four images are cached, but the dot appears twice, which leaves three.
  EXPECT_EQ(r.media_files_copied, 3);
  // Comes before the comparison, so a paper that differs can still be saved as the new fixture.
  // copy_file throws if the target exists.
  if (const char* keep = std::getenv("LARKSPAN_WRITE_PAPER_FIXTURE")) fs::copy_file(r.output_path, keep);

  std::map<std::string, std::string> want, got;
  // Keyed by name, so contents are compared and the order of entries is not.
  for (auto& [name, bytes] : read_zip(testing::fixture("paper_expected.docx"))) want[name] = bytes;
  for (auto& [name, bytes] : read_zip(r.output_path)) {
    // emplace refuses a name it already has, which is how a doubled entry shows up.
    EXPECT_TRUE(got.emplace(name, bytes).second) << "entry twice: " << name;
  }
  ASSERT_FALSE(want.empty());
  for (const auto& [name, bytes] : want) {
    auto it = got.find(name);
    // Reports and goes on, so one run lists all differences.
    if (it == got.end()) {
      ADD_FAILURE() << "missing entry " << name;
      continue;
    }
    EXPECT_EQ(it->second, bytes) << name;
  }
  // The loop above starts from the expected names and cannot see an entry that only the new paper
  // has.
  for (const auto& [name, bytes] : got) EXPECT_TRUE(want.count(name)) << "extra entry " << name;
  // Named outright, so a fixture regenerated without the theme or the renamed second image does
  // not pass unnoticed.
  EXPECT_TRUE(got.count("word/theme/theme1.xml"));
  EXPECT_TRUE(got.count("word/media/image2.png"));
}

}  // namespace
}  // namespace larkspan::word_gen
